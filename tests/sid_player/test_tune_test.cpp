// The shared test tune (../shared/testdata/sid) played as the program plays it: both variants (a
// play routine, and an interrupt handler through $0314 leaving via $EA31) make the same register
// writes frame for frame and render the same samples, and what its README's timeline says can be
// heard is there: the bass alone at C3 under a moving filter, the lead's notes at their times, the
// quieter second, and silence once every gate is released.
#include "sid_player/sid_player.h"
#include "sid_player/signal.h"
#include "support/testdata.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t RATE = 48000;
constexpr double RENDER_SECONDS = 10.0;

std::unique_ptr<SidPlayer> load_variant(const std::string& name) {
    const auto bytes = read_file_bytes(testdata_dir() / "sid" / name);
    testing::internal::CaptureStdout();
    auto player = SidPlayer::from_tune(bytes, name, RATE);
    testing::internal::GetCapturedStdout();
    return player;
}

// Rendered once per variant and shared by the tests below.
const std::vector<float>& rendered(const std::string& name) {
    static std::map<std::string, std::vector<float>> cache;
    auto [it, fresh] = cache.try_emplace(name);
    if (fresh) {
        auto player = load_variant(name);
        if (player != nullptr) {
            const auto count = static_cast<size_t>(RENDER_SECONDS * RATE);
            it->second.reserve(count);
            for (size_t i = 0; i < count; ++i) {
                it->second.push_back(player->render_sample());
            }
        }
    }
    return it->second;
}

std::span<const float> window(const std::vector<float>& samples, double from_s, double to_s) {
    const auto from = static_cast<size_t>(from_s * RATE);
    const auto to = static_cast<size_t>(to_s * RATE);
    return std::span<const float>(samples).subspan(from, to - from);
}

const char* const VARIANTS[] = {"testtune.sid", "testtune_irq.sid"};

TEST(TestTune, BothVariantsRenderTheSameSamples) {
    SKIP_WITHOUT_TESTDATA("sid");
    const auto& plain = rendered(VARIANTS[0]);
    const auto& irq = rendered(VARIANTS[1]);
    ASSERT_EQ(plain.size(), static_cast<size_t>(RENDER_SECONDS * RATE));
    ASSERT_EQ(irq.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        ASSERT_EQ(plain[i], irq[i]) << "sample " << i;
    }
}

TEST(TestTune, RegisterFileAfterPlayCalls) {
    SKIP_WITHOUT_TESTDATA("sid");
    struct Row {
        uint32_t calls;
        const char* registers;  // $D400-$D418 as the README lists them
    };
    const Row rows[] = {
        {0, "00 00 00 04 40 09 A4 00 00 00 00 20 58 69 00 00 00 00 10 00 00 00 08 C2 1F"},
        {1, "00 00 20 04 40 09 A4 B4 08 00 00 21 58 69 00 00 00 00 10 00 00 00 0A C2 1F"},
        {80, "00 00 00 0A 40 09 A4 B4 08 00 00 20 58 69 00 00 00 00 10 00 00 00 28 C2 1F"},
        {81, "89 3A E0 09 41 09 A4 CF 05 00 00 21 58 69 3B 17 00 00 11 26 43 00 26 C2 1F"},
        {200, "DA 2B 00 0B 40 09 A4 51 07 00 00 20 58 69 89 3A 00 00 10 26 43 00 18 C2 1F"},
        {201, "DA 2B E0 0A 40 09 A4 51 07 00 00 20 58 69 00 08 00 00 81 08 00 00 1A C2 1F"},
        {301, "DA 2B A0 09 41 09 A4 B4 08 00 00 21 58 69 00 1C 00 00 81 06 00 00 22 C2 16"},
        {351, "DA 20 20 08 41 09 A4 85 06 00 00 21 58 69 00 C0 00 00 81 03 00 00 4A C2 1F"},
        {400, "CE 22 00 06 40 09 A4 B4 08 00 00 20 58 69 00 C0 00 00 80 03 00 00 28 C2 1F"},
        {401, "CE 22 20 06 40 09 A4 B4 08 00 00 20 58 69 00 C0 00 00 80 03 00 00 2A C2 1F"},
        {500, "CE 22 80 05 40 09 A4 B4 08 00 00 20 58 69 00 C0 00 00 80 03 00 00 30 C2 1F"},
    };
    for (const char* variant : VARIANTS) {
        SCOPED_TRACE(variant);
        auto player = load_variant(variant);
        ASSERT_NE(player, nullptr);
        EXPECT_EQ(player->cpu.sp, 0x00) << "init returned";
        uint32_t calls = 0;
        for (const auto& row : rows) {
            while (calls < row.calls) {
                player->play_call();
                ASSERT_EQ(player->cpu.sp, 0x00) << "play call " << calls << " returned";
                ++calls;
            }
            std::ostringstream actual;
            for (int reg = 0; reg <= 0x18; ++reg) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%02X", player->memory.sid_written[reg]);
                actual << (reg == 0 ? "" : " ") << hex;
            }
            EXPECT_EQ(actual.str(), row.registers) << "after " << row.calls << " play calls";
        }
    }
}

TEST(TestTune, BassAloneAtC3UnderTheFilterSweep) {
    SKIP_WITHOUT_TESTDATA("sid");
    const auto& samples = rendered(VARIANTS[0]);
    const double c3 = 130.81;
    const auto bass = window(samples, 0.05, 0.7);
    for (double other : {110.0, 120.0, 140.0, 155.0}) {
        EXPECT_GT(power_at(bass, RATE, c3), 50.0 * power_at(bass, RATE, other)) << other << " Hz";
    }
    // The cut-off rises from $08 at 0 s to $68 at 0.96 s and falls back by 1.92 s: the sawtooth's
    // upper harmonics, against its lowest two, follow it.
    const auto brightness = [&](double from_s) {
        const auto part = window(samples, from_s, from_s + 0.1);
        double low = 0.0, high = 0.0;
        for (int k = 1; k <= 2; ++k) {
            low += power_at(part, RATE, c3 * k);
        }
        for (int k = 6; k <= 13; ++k) {
            high += power_at(part, RATE, c3 * k);
        }
        return high / low;
    };
    const double closed = brightness(0.05);
    const double open = brightness(0.85);
    const double closing = brightness(1.45);
    EXPECT_GT(open, 20.0 * closed);
    EXPECT_GT(open, 20.0 * closing);
}

TEST(TestTune, LeadNotesAtTheirTimes) {
    SKIP_WITHOUT_TESTDATA("sid");
    const auto& samples = rendered(VARIANTS[0]);
    const std::map<std::string, double> hz = {{"B4", 493.88}, {"C5", 523.25}, {"D5", 587.33},
                                              {"E5", 659.26}, {"F5", 698.46}, {"G5", 783.99},
                                              {"A5", 880.00}};
    struct Part {
        double start_s;
        std::vector<const char*> notes;  // one every 0.4 s
    };
    const Part parts[] = {
        {1.6, {"A5", "F5", "D5", "B4", "C5", "E5"}},
        {4.8, {"G5", "D5", "C5", "E5", "D5", "B4", "E5", "C5"}},
    };
    for (const auto& part : parts) {
        for (size_t i = 0; i < part.notes.size(); ++i) {
            const double start = part.start_s + 0.4 * static_cast<double>(i);
            SCOPED_TRACE(std::string(part.notes[i]) + " at " + std::to_string(start) + " s");
            const auto note = window(samples, start + 0.02, start + 0.3);
            const double expected = power_at(note, RATE, hz.at(part.notes[i]));
            for (const auto& [name, other_hz] : hz) {
                if (name != part.notes[i]) {
                    EXPECT_GT(expected, 5.0 * power_at(note, RATE, other_hz)) << "against " << name;
                }
            }
        }
    }
    // Before 1.6 s the lead is silent: its first note is new at A5.
    const double before = power_at(window(samples, 1.3, 1.58), RATE, 880.0);
    const double after = power_at(window(samples, 1.62, 1.9), RATE, 880.0);
    EXPECT_GT(after, 1000.0 * before);
}

TEST(TestTune, LoudnessFollowsVolumeAndGates) {
    SKIP_WITHOUT_TESTDATA("sid");
    const auto& samples = rendered(VARIANTS[0]);
    const double full = ac_rms(window(samples, 5.1, 5.9));
    const double volume_6 = ac_rms(window(samples, 6.1, 6.9));
    const double full_again = ac_rms(window(samples, 7.1, 7.9));
    EXPECT_GT(full, 0.05);
    // Volume 6 of 15 during 6.0-7.0 s, the same music around it.
    EXPECT_NEAR(volume_6 / full, 6.0 / 15.0, 0.1);
    EXPECT_NEAR(volume_6 / full_again, 6.0 / 15.0, 0.1);
    EXPECT_GT(ac_rms(window(samples, 4.05, 4.75)), 0.01) << "the drums alone are heard";
    // Gates off at 8.0 s; the longest release is 750 ms.
    EXPECT_LT(ac_rms(window(samples, 8.8, 9.0)), 0.001);
    EXPECT_EQ(ac_rms(window(samples, 9.0, 10.0)), 0.0) << "silence once every envelope is at 0";
}

}  // namespace
