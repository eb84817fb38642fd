// The C64's sound chip as the player uses it: register writes and reads, and one output sample per
// call at the host's rate. reSID does the chip; its headers bring many global names, so they stay
// inside sid_chip.cpp behind this interface.
#pragma once

#include <cstdint>
#include <memory>

enum class SidModel { Mos6581, Mos8580 };

// What a save keeps of a chip beside its registers: the output rate it ran at, the part of a
// period carried to the next sample and the output a sample that runs no cycle repeats.
struct SidClock {
    uint32_t rate_hz = 1;
    uint64_t clock_remainder = 0;
    int16_t previous_output = 0;

    bool operator==(const SidClock&) const = default;
    template <typename Io> void serialize(Io& io) {
        io(rate_hz, clock_remainder, previous_output);
        io.check(rate_hz != 0 && clock_remainder < rate_hz,
                 "has a SID clock remainder outside its period");
    }
};

// The PAL C64's chip clock.
constexpr uint32_t PAL_SID_CLOCK_HZ = 985248;

class SidChip {
  public:
    // A chip in its reset state, or nullptr when the emulator could not be built. An output rate
    // of 0 is taken as 1.
    static std::unique_ptr<SidChip> create(SidModel model, uint32_t clock_hz,
                                           uint32_t output_rate_hz);
    ~SidChip();
    SidChip(const SidChip&) = delete;
    SidChip& operator=(const SidChip&) = delete;

    // Registers 0..31; higher bits of reg are ignored. A write takes effect before the next sample.
    void write(uint8_t reg, uint8_t value);
    uint8_t read(uint8_t reg);

    // Advances the chip by one output period and returns its output. The period is a whole number
    // of chip cycles: the remainder of clock / rate is carried from call to call, so over one
    // second exactly clock_hz cycles run. A call that runs no cycle (rate above the clock)
    // returns the previous output again.
    int16_t next_sample();

    uint32_t output_rate_hz() const { return rate_hz; }
    uint32_t chip_clock_hz() const { return clock_hz; }
    // The part of a period carried to the next sample (below the output rate), and the output a
    // sample that runs no cycle repeats: with the registers, what a save keeps of the chip.
    // reSID's builder hands out no inner state (oscillator phases, envelopes, filter), so a
    // restored chip is a fresh one given its registers again.
    uint64_t clock_remainder() const { return remainder; }
    int16_t previous_output() const { return last_output; }
    // False (and nothing changed) when `remainder_cycles` is not below the output rate.
    bool restore_clock(uint64_t remainder_cycles, int16_t previous);
    // Chip cycles run since creation.
    uint64_t cycles() const;

  private:
    struct Engine;
    SidChip(std::unique_ptr<Engine> engine, uint32_t clock_hz, uint32_t rate_hz);

    std::unique_ptr<Engine> engine;
    uint32_t clock_hz;
    uint32_t rate_hz;
    uint64_t remainder = 0;
    int16_t last_output = 0;
};

// The chip's signed 16-bit output as the float the audio path uses: -1.0 up to 32767/32768.
constexpr float sid_sample_to_float(int16_t sample) {
    return static_cast<float>(sample) / 32768.0f;
}
