// The demo's own C64 tune (demo/tune.asm, built into the demo folder) as the program plays it. Its
// header is one that PSID players read the same way we do; the program's tune search finds it
// beside the program in the demo folder; init and every play call return through documented
// opcodes and fit easily into a PAL frame; all three voices gate notes, each after a hard restart,
// the bass under the lead; the filtered voice's cut-off sweeps over many values; the song comes
// back to its start after 16-30 s and from then on repeats its register writes exactly; and every
// second of it sounds.
#include "sid_player/sid_player.h"
#include "sid_player/signal.h"
#include "support/testdata.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t RATE = 48000;
constexpr uint32_t PLAY_CALLS = 3600;  // 72 s: room for two whole rounds of a 30 s song
constexpr uint64_t PAL_FRAME_CYCLES = 985248 / 50;
constexpr uint32_t LOOP_MIN_CALLS = 16 * PLAY_CALLS_PER_SECOND;
constexpr uint32_t LOOP_MAX_CALLS = 30 * PLAY_CALLS_PER_SECOND;

// SID registers of voice v are at 7 v + offset.
constexpr uint8_t SID_VOICE_STRIDE = 7;
constexpr uint8_t SID_FREQ_LO = 0, SID_FREQ_HI = 1, SID_CONTROL = 4;
constexpr uint8_t SID_CUTOFF_LO = 0x15, SID_CUTOFF_HI = 0x16, SID_RES_FILT = 0x17,
                  SID_MODE_VOL = 0x18;

fs::path demo_folder() {
    return fs::path(TORVANE_TEST_BINARY_DIR) / "demo";
}

std::vector<uint8_t> tune_bytes() {
    return read_file_bytes(demo_folder() / "Torvane.sid");
}

std::unique_ptr<SidPlayer> load_tune() {
    testing::internal::CaptureStdout();
    auto player = SidPlayer::from_tune(tune_bytes(), "Torvane.sid", RATE);
    testing::internal::GetCapturedStdout();
    return player;
}

uint16_t be16(const std::vector<uint8_t>& file, size_t offset) {
    return static_cast<uint16_t>(file.at(offset) << 8 | file.at(offset + 1));
}

// A NUL-padded 32-byte text field of the header.
std::string text_field(const std::vector<uint8_t>& file, size_t offset) {
    std::string text;
    for (size_t i = offset; i < offset + 32 && file.at(i) != 0; ++i) {
        text.push_back(static_cast<char>(file[i]));
    }
    return text;
}

struct SidWrite {
    uint8_t reg, value;
    bool operator==(const SidWrite&) const = default;
};

// Passes every access on to the player's memory and notes the writes that reach the SID.
struct RecordingMemory final : Mos6502Memory {
    explicit RecordingMemory(C64Memory& memory) : inner(memory) {}
    uint8_t get_byte(uint16_t address) override { return inner.get_byte(address); }
    void write_byte(uint16_t address, uint8_t value) override {
        if (address >= SID_WINDOW_FIRST && address <= SID_WINDOW_LAST) {
            writes.push_back({static_cast<uint8_t>(address & 0x1F), value});
        }
        inner.write_byte(address, value);
    }

    C64Memory& inner;
    std::vector<SidWrite> writes;
};

struct PlayCall {
    RoutineRun run;
    uint64_t cycles = 0;
    std::vector<SidWrite> writes;
    std::array<uint8_t, 32> registers{};  // the register file after the call
};

// The play calls as the player makes them (the same bounded call at the header's play address),
// recorded one by one. Made once and shared by the tests below.
const std::vector<PlayCall>& play_calls() {
    static const std::vector<PlayCall> calls = [] {
        std::vector<PlayCall> result;
        auto player = load_tune();
        if (player == nullptr || player->play_address == 0) {
            return result;
        }
        RecordingMemory memory(player->memory);
        for (uint32_t i = 0; i < PLAY_CALLS; ++i) {
            PlayCall call;
            const uint64_t cycles_before = player->cpu.cycles;
            call.run = call_routine(player->cpu, memory, player->play_address);
            call.cycles = player->cpu.cycles - cycles_before;
            call.writes = std::move(memory.writes);
            memory.writes.clear();
            call.registers = player->memory.sid_written;
            result.push_back(std::move(call));
        }
        return result;
    }();
    return calls;
}

// The smallest number of play calls after which the writes repeat call for call through the
// whole recording; 0 when they never do.
uint32_t loop_length(const std::vector<PlayCall>& calls) {
    for (size_t p = 1; p <= calls.size() / 2; ++p) {
        bool repeats = true;
        for (size_t k = 0; k + p < calls.size() && repeats; ++k) {
            repeats = calls[k].writes == calls[k + p].writes;
        }
        if (repeats) {
            return static_cast<uint32_t>(p);
        }
    }
    return 0;
}

TEST(DemoTune, HeaderIsAPlainPsidWithItsImageInRam) {
    const auto file = tune_bytes();
    ASSERT_GE(file.size(), PSID_MIN_FILE_BYTES) << (demo_folder() / "Torvane.sid");
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "PSID");
    struct Field {
        const char* why;
        size_t offset;
        uint16_t expected;
    };
    const Field fields[] = {
        {"version 2, whose header is 124 bytes", 4, 2},
        {"the data follows the header at once", 6, 0x7C},
        {"the load address is in the data, as a C64 program file has it", 8, 0},
        {"one song", 14, 1},
        {"which starts at song 1", 16, 1},
        {"speed: play calls on the 50 Hz vertical blank, as our player makes them (high word)", 18,
         0},
        {"speed (low word): no CIA timer", 20, 0},
        {"flags: built-in player, PAL clock, MOS6581", 0x76, 0x0014},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.why);
        EXPECT_EQ(be16(file, f.offset), f.expected);
    }
    EXPECT_EQ(text_field(file, 0x16), "Torvane demo tune");
    EXPECT_FALSE(text_field(file, 0x36).empty()) << "author";
    EXPECT_FALSE(text_field(file, 0x56).empty()) << "released";

    // The image must stay clear of the zero page, the stack and the I/O area (the SID window
    // would swallow it), and init and play must lie inside it.
    const uint16_t load = static_cast<uint16_t>(file.at(0x7C) | file.at(0x7D) << 8);
    const size_t image_end = load + (file.size() - 0x7E);
    EXPECT_GE(load, 0x0800);
    EXPECT_LE(image_end, 0xD000u);
    for (size_t offset : {size_t{10}, size_t{12}}) {
        SCOPED_TRACE(offset == 10 ? "init" : "play");
        EXPECT_GE(be16(file, offset), load);
        EXPECT_LT(be16(file, offset), image_end);
    }
}

TEST(DemoTune, TheProgramsSearchFindsItInTheDemoFolder) {
    testing::internal::CaptureStdout();
    auto player = SidPlayer::create(RATE, demo_folder());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(player, nullptr) << out;
    EXPECT_NE(out.find("[SID] Loaded Commodore 64 soundtrack from '" +
                       (demo_folder() / "Torvane.sid").string() + "' (" +
                       std::to_string(tune_bytes().size()) + " bytes)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(player->play_address, 0) << "the tune has a play routine, not an interrupt handler";
}

TEST(DemoTune, InitAndPlayReturnQuicklyThroughDocumentedOpcodes) {
    auto player = load_tune();
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->cpu.sp, 0x00) << "init returned to the stack pointer it was called with";

    // Init once more, now counted; it starts the song afresh.
    const uint16_t init_address = be16(tune_bytes(), 10);
    const RoutineRun init = call_routine(player->cpu, player->memory, init_address);
    EXPECT_EQ(init.end, RoutineEnd::Returned);
    EXPECT_LT(init.instructions, 1000u);

    const auto& calls = play_calls();
    ASSERT_EQ(calls.size(), PLAY_CALLS);
    uint32_t most_instructions = 0;
    uint64_t most_cycles = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        ASSERT_EQ(calls[i].run.end, RoutineEnd::Returned) << "play call " << i;
        most_instructions = std::max(most_instructions, calls[i].run.instructions);
        most_cycles = std::max(most_cycles, calls[i].cycles);
    }
    // A real C64 has one PAL frame, 19705 cycles, for everything; the tune takes a fraction.
    EXPECT_LT(most_cycles, PAL_FRAME_CYCLES / 5);
    EXPECT_LT(most_instructions, 1000u);
    std::printf("[ INFO     ] play call: at most %u instructions, %llu cycles\n", most_instructions,
                static_cast<unsigned long long>(most_cycles));
}

TEST(DemoTune, LoopsAfterSixteenToThirtySecondsAndRepeatsExactly) {
    const auto& calls = play_calls();
    ASSERT_EQ(calls.size(), PLAY_CALLS);
    const uint32_t loop = loop_length(calls);
    ASSERT_NE(loop, 0u) << "the writes never repeat";
    EXPECT_GE(loop, LOOP_MIN_CALLS);
    EXPECT_LE(loop, LOOP_MAX_CALLS);
    std::printf("[ INFO     ] the song repeats every %u play calls (%.2f s)\n", loop,
                static_cast<double>(loop) / PLAY_CALLS_PER_SECOND);
    // The register file too, once the first round has written every register it uses.
    for (size_t k = loop; k + loop < calls.size(); ++k) {
        ASSERT_EQ(calls[k].registers, calls[k + loop].registers) << "play call " << k;
    }
}

// The 6581's envelope notices a shorter rate period only after its 15-bit counter wraps, which can
// hold an attack back by 33 ms; a note that opens its gate after two play calls with the gate
// closed and attack, decay and release at the fastest rate starts on time.
constexpr uint32_t HARD_RESTART_CALLS = 2;
constexpr uint8_t SID_AD = 5, SID_SR = 6;

TEST(DemoTune, EveryVoiceGatesNotesAfterAHardRestartAndTheBassStaysUnderTheLead) {
    const auto& calls = play_calls();
    ASSERT_EQ(calls.size(), PLAY_CALLS);
    const uint32_t loop = std::max(loop_length(calls), LOOP_MIN_CALLS);

    struct Voice {
        const char* why;
        int voice;
        uint16_t lowest = 0xFFFF, highest = 0;  // frequencies written while the gate was on
        int gate_ons = 0;
        int late_attacks = 0;  // gate-ons without a hard restart before them
    };
    Voice voices[] = {{"voice 1, the lead", 0}, {"voice 2, the bass", 1}, {"voice 3", 2}};
    for (auto& v : voices) {
        const uint8_t base = static_cast<uint8_t>(v.voice * SID_VOICE_STRIDE);
        uint8_t control = 0;
        uint32_t released_calls = HARD_RESTART_CALLS;  // init leaves every voice silent
        for (uint32_t k = 0; k < loop; ++k) {
            for (const SidWrite& w : calls[k].writes) {
                if (w.reg == base + SID_CONTROL) {
                    const bool gate_on = (w.value & 1) != 0 && (control & 1) == 0;
                    v.gate_ons += gate_on;
                    v.late_attacks += gate_on && released_calls < HARD_RESTART_CALLS;
                    control = w.value;
                }
            }
            const auto& r = calls[k].registers;
            const bool released =
                (r[base + SID_CONTROL] & 1) == 0 && r[base + SID_AD] == 0 && r[base + SID_SR] == 0;
            released_calls = released ? released_calls + 1 : 0;
            const uint16_t frequency =
                static_cast<uint16_t>(r[base + SID_FREQ_LO] | r[base + SID_FREQ_HI] << 8);
            if ((r[base + SID_CONTROL] & 1) != 0) {
                v.lowest = std::min(v.lowest, frequency);
                v.highest = std::max(v.highest, frequency);
            }
        }
        SCOPED_TRACE(v.why);
        // At least one new note a second in every voice.
        EXPECT_GE(v.gate_ons, 16);
        EXPECT_EQ(v.late_attacks, 0);
    }
    EXPECT_LT(voices[1].highest, voices[0].lowest) << "the bass climbs into the lead's range";
}

TEST(DemoTune, FilteredVoiceHasACutOffSweep) {
    const auto& calls = play_calls();
    ASSERT_EQ(calls.size(), PLAY_CALLS);
    const auto& first = calls.front().registers;
    EXPECT_NE(first[SID_RES_FILT] & 0x07, 0) << "no voice goes through the filter";
    EXPECT_NE(first[SID_MODE_VOL] & 0x70, 0) << "no filter mode is on";
    EXPECT_EQ(first[SID_MODE_VOL] & 0x0F, 15) << "the master volume is not full";

    std::set<uint16_t> cutoffs;
    for (uint32_t k = 0; k < LOOP_MIN_CALLS; ++k) {
        const auto& r = calls[k].registers;
        EXPECT_EQ(r[SID_RES_FILT] & 0x07, first[SID_RES_FILT] & 0x07) << "play call " << k;
        cutoffs.insert(static_cast<uint16_t>(r[SID_CUTOFF_HI] << 3 | (r[SID_CUTOFF_LO] & 7)));
    }
    // A sweep, not a few fixed settings: many values over a wide part of the 11-bit range.
    EXPECT_GE(cutoffs.size(), 100u);
    EXPECT_GE(*cutoffs.rbegin() - *cutoffs.begin(), 512);
}

TEST(DemoTune, EverySecondSounds) {
    auto player = load_tune();
    ASSERT_NE(player, nullptr);
    constexpr int SECONDS = 20;
    std::vector<float> second(RATE);
    for (int s = 0; s < SECONDS; ++s) {
        size_t at_limit = 0;
        for (float& sample : second) {
            sample = player->render_sample();
            at_limit += sample <= -1.0f || sample >= 32767.0f / 32768.0f;
        }
        SCOPED_TRACE("second " + std::to_string(s));
        EXPECT_GT(ac_rms(second), 0.02);
        EXPECT_LT(at_limit, RATE / 1000) << "the mix clips";
    }
}

}  // namespace
