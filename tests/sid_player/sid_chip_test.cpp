// The SID chip wrapper: the rate rule (a remainder carried across calls, so one second of output
// runs exactly one second of chip cycles, and a call with no cycle repeats the last output), a
// fresh chip that is silent, register writes that are heard at once, and the voice 3 readback.
#include "sid_player/sid_chip.h"
#include "sid_player/signal.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

std::unique_ptr<SidChip> make_chip(uint32_t rate_hz) {
    auto chip = SidChip::create(SidModel::Mos6581, PAL_SID_CLOCK_HZ, rate_hz);
    EXPECT_NE(chip, nullptr);
    return chip;
}

std::vector<float> render(SidChip& chip, size_t count) {
    std::vector<float> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        out.push_back(sid_sample_to_float(chip.next_sample()));
    }
    return out;
}

// Voice 1 sawtooth at full sustain, filter off, volume 15.
void play_sawtooth(SidChip& chip, uint16_t frequency_reg) {
    chip.write(0x00, static_cast<uint8_t>(frequency_reg & 0xFF));
    chip.write(0x01, static_cast<uint8_t>(frequency_reg >> 8));
    chip.write(0x05, 0x00);  // attack 2 ms, decay 6 ms
    chip.write(0x06, 0xF0);  // sustain 15
    chip.write(0x18, 0x0F);
    chip.write(0x04, 0x21);  // sawtooth, gate on
}

TEST(SidChip, CyclesFollowTheCarriedRemainder) {
    struct Case {
        const char* why;
        uint32_t rate_hz;
        size_t calls;
        uint64_t expected_cycles;
    };
    const Case cases[] = {
        {"48 kHz: the first sample runs floor(985248 / 48000) cycles", 48000, 1, 20},
        {"48 kHz: the carried remainder makes the second sample 21 cycles", 48000, 2, 41},
        {"one second at 48 kHz is exactly the chip clock", 48000, 48000, 985248},
        {"one second at 44.1 kHz is exactly the chip clock", 44100, 44100, 985248},
        {"rate 0 is taken as 1: one sample is a whole second", 0, 1, 985248},
        {"a rate above the clock runs no cycle until the remainder fills", 2000000, 2, 0},
        {"... and then one", 2000000, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto chip = make_chip(c.rate_hz);
        ASSERT_NE(chip, nullptr);
        render(*chip, c.calls);
        EXPECT_EQ(chip->cycles(), c.expected_cycles);
    }
}

TEST(SidChip, ACallWithoutCyclesRepeatsThePreviousOutput) {
    auto chip = make_chip(3000000);
    ASSERT_NE(chip, nullptr);
    play_sawtooth(*chip, 0xFFFF);
    int16_t previous = chip->next_sample();
    size_t repeats = 0, changes = 0;
    for (int i = 0; i < 30000; ++i) {
        const uint64_t before = chip->cycles();
        const int16_t sample = chip->next_sample();
        if (chip->cycles() == before) {
            EXPECT_EQ(sample, previous) << "call " << i;
            ++repeats;
        } else if (sample != previous) {
            ++changes;
        }
        previous = sample;
    }
    EXPECT_GT(repeats, 0u);
    EXPECT_GT(changes, 0u) << "the tone must still move the output when cycles run";
}

TEST(SidChip, AFreshChipIsSilent) {
    // Built after another chip made sound: nothing of that chip's waveform state carries over.
    {
        auto loud = make_chip(48000);
        ASSERT_NE(loud, nullptr);
        play_sawtooth(*loud, 0x1D45);
        render(*loud, 4800);
    }
    auto chip = make_chip(48000);
    ASSERT_NE(chip, nullptr);
    const auto samples = render(*chip, 4800);
    EXPECT_EQ(ac_rms(samples), 0.0);
}

TEST(SidChip, AWrittenToneIsHeardAtItsPitch) {
    const uint32_t rate = 48000;
    auto chip = make_chip(rate);
    ASSERT_NE(chip, nullptr);
    play_sawtooth(*chip, 0x1D45);  // A4, 440 Hz at the PAL clock
    const auto samples = render(*chip, rate / 2);
    const std::span<const float> steady(samples.begin() + rate / 20, samples.end());
    EXPECT_GT(ac_rms(steady), 0.05);
    EXPECT_NEAR(rising_crossings_hz(steady, rate), 440.0, 5.0);
    EXPECT_GT(power_at(steady, rate, 440.0), 20.0 * power_at(steady, rate, 370.0));
}

TEST(SidChip, Voice3OscillatorAndEnvelopeReadBack) {
    auto chip = make_chip(48000);
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->read(0x1C), 0x00) << "envelope of a voice never gated";
    chip->write(0x0E, 0x00);
    chip->write(0x0F, 0x40);
    chip->write(0x13, 0x00);  // attack 2 ms
    chip->write(0x14, 0xF0);  // sustain 15
    chip->write(0x12, 0x21);  // sawtooth, gate on
    render(*chip, 480);       // 10 ms
    EXPECT_EQ(chip->read(0x1C), 0xFF) << "envelope at full sustain";
    const uint8_t first = chip->read(0x1B);
    chip->next_sample();
    EXPECT_NE(chip->read(0x1B), first) << "the oscillator's top byte moves";
    EXPECT_EQ(chip->read(0x3B), chip->read(0x1B)) << "register numbers wrap at 32";
}

TEST(SidChip, OutputScaling) {
    struct Case {
        const char* why;
        int16_t sample;
        float expected;
    };
    const Case cases[] = {
        {"the most negative output is -1.0", -32768, -1.0f},
        {"the most positive output stays below 1.0", 32767, 0.999969482421875f},
        {"zero stays zero", 0, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(sid_sample_to_float(c.sample), c.expected);
    }
}

}  // namespace
