// reSID 0.16 through libsidplay2's builder. The builder's chip clocks itself up to "now" on every
// write, read and output, asking its event context how many cycles have passed since it last
// caught up; our context is a plain counter that next_sample advances, so the chip runs exactly
// the cycles the rate rule gives and nothing else moves its clock.
#include "sid_player/sid_chip.h"

#include <algorithm>
#include <mutex>
#include <sidplay/builders/resid.h>
#include <sidplay/c64env.h>
#include <sidplay/event.h>
#include <sidplay/sidbuilder.h>

namespace {

// Delta clocking (1) runs the oscillators and the filter in chunks between events instead of cycle
// by cycle (0): the same sound for a small fraction of the cost, which matters in the audio
// callback (60 s at 48 kHz: about 0.2 s against 1.4 s of one core).
constexpr uint_least8_t RESID_OPTIMISATION = 1;

class CycleCounter final : public EventContext {
  public:
    void advance(event_clock_t cycles) { now += cycles; }
    void restart() { now = 0; }

    // Nothing of the chip schedules events; the builder only asks for the time.
    void cancel(Event*) override {}
    void schedule(Event*, event_clock_t, event_phase_t) override {}
    event_clock_t getTime(event_phase_t) const override { return now; }
    event_clock_t getTime(event_clock_t since, event_phase_t) const override { return now - since; }
    event_phase_t phase() const override { return EVENT_CLOCK_PHI1; }

  private:
    event_clock_t now = 0;
};

// The chip sees no other C64 component: interrupts, bus stalls and RAM reads go nowhere.
class LoneChipEnvironment final : public c64env {
  public:
    explicit LoneChipEnvironment(EventContext* context) : c64env(context) {}
    void interruptIRQ(bool) override {}
    void interruptNMI() override {}
    void interruptRST() override {}
    void signalAEC(bool) override {}
    uint8_t readMemRamByte(uint_least16_t) override { return 0; }
    void sid2crc(uint8_t) override {}
    void lightpen() override {}
};

// The emulator's constructor fills a static credits buffer: chips are built one at a time.
std::mutex& creation_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

struct SidChip::Engine {
    CycleCounter counter;
    LoneChipEnvironment environment{&counter};
    ReSIDBuilder builder{"reSID"};
    sidemu* chip = nullptr;

    ~Engine() {
        if (chip != nullptr) {
            builder.unlock(chip);
        }
    }
};

std::unique_ptr<SidChip> SidChip::create(SidModel model, uint32_t clock_hz,
                                         uint32_t output_rate_hz) {
    const uint32_t rate_hz = std::max<uint32_t>(output_rate_hz, 1);
    auto engine = std::make_unique<Engine>();
    {
        std::lock_guard guard(creation_lock());
        if (!engine->builder || engine->builder.create(1) != 1) {
            return nullptr;
        }
        engine->chip = engine->builder.lock(
            &engine->environment, model == SidModel::Mos8580 ? SID2_MOS8580 : SID2_MOS6581);
    }
    if (engine->chip == nullptr) {
        return nullptr;
    }
    // Only the builder's own resampling uses this; our samples come from output() after clocking.
    engine->builder.sampling(rate_hz);
    engine->builder.filter(true);
    engine->chip->optimisation(RESID_OPTIMISATION);
    // Reset puts the chip's own notion of "last caught up" back to 0, so our clock restarts with
    // it; a clock behind the chip's would wrap to an enormous cycle count.
    engine->chip->reset(0);
    engine->counter.restart();
    // reSID's reset leaves the waveform registers as they were; a fresh chip has them all zero.
    for (uint8_t reg = 0x00; reg <= 0x18; ++reg) {
        engine->chip->write(reg, 0);
    }
    return std::unique_ptr<SidChip>(new SidChip(std::move(engine), clock_hz, rate_hz));
}

SidChip::SidChip(std::unique_ptr<Engine> engine, uint32_t clock_hz, uint32_t rate_hz)
    : engine(std::move(engine)), clock_hz(clock_hz), rate_hz(rate_hz) {}

SidChip::~SidChip() = default;

void SidChip::write(uint8_t reg, uint8_t value) {
    engine->chip->write(reg & 0x1F, value);
}

uint8_t SidChip::read(uint8_t reg) {
    return engine->chip->read(reg & 0x1F);
}

uint64_t SidChip::cycles() const {
    return engine->counter.getTime(EVENT_CLOCK_PHI1);
}

int16_t SidChip::next_sample() {
    remainder += clock_hz;
    const uint64_t run = remainder / rate_hz;
    remainder %= rate_hz;
    if (run == 0) {
        return last_output;
    }
    engine->counter.advance(run);
    const int_least32_t output = engine->chip->output(16);
    last_output = static_cast<int16_t>(std::clamp<int_least32_t>(output, -32768, 32767));
    return last_output;
}

bool SidChip::restore_clock(uint64_t remainder_cycles, int16_t previous) {
    if (remainder_cycles >= rate_hz) {
        return false;
    }
    remainder = remainder_cycles;
    last_output = previous;
    return true;
}
