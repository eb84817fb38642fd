#include "recompiler/idle_probe.h"

#include <algorithm>

namespace {
// Three watched iterations are enough for a waiting loop: the first may still do the work that
// ended the last wait (or run the tick's handler), the second may still carry what that work
// left in the registers. A loop that keeps changing something (a counting loop, one that writes
// memory) is watched again only after a pause that grows each time, so that real work pays
// almost nothing for the watching. The pause ends with its slice: a waiting loop reached in a
// later slice is found at once.
constexpr uint32_t WATCHES_BEFORE_PAUSE = 3;
constexpr uint32_t FIRST_PAUSE_LOOP_TOPS = 64;
constexpr uint32_t MAX_PAUSE_DOUBLINGS = 4;

bool same_registers(const CpuState& a, const CpuState& b) {
    return a.ax == b.ax && a.cx == b.cx && a.dx == b.dx && a.bx == b.bx && a.sp == b.sp &&
           a.bp == b.bp && a.si == b.si && a.di == b.di && a.es == b.es && a.cs == b.cs &&
           a.ss == b.ss && a.ds == b.ds && a.ip == b.ip && a.flags.to_u16() == b.flags.to_u16() &&
           a.halted == b.halted;
}
}  // namespace

uint32_t IdleProbe::start_slice(bool tick_due, uint32_t steps_budget) {
    watching = false;
    disturbed = false;
    failures = 0;
    pause = 0;
    if (idle_length == 0 || tick_due != idle_tick_due) {
        idle_length = 0;
        return 0;
    }
    return steps_budget - steps_budget % idle_length;
}

uint32_t IdleProbe::at_loop_top(const CpuState& cpu, bool tick_due, uint32_t steps_done,
                                uint32_t steps_budget) {
    if (watching) {
        watching = false;
        if (!disturbed && same_registers(cpu, at_top)) {
            failures = 0;
            pause_rounds = 0;
            const uint32_t length = steps_done - top_step;
            idle_length = length;
            idle_tick_due = tick_due;
            const uint32_t left = steps_budget - steps_done;
            return left - left % length;
        }
        ++failures;
    }
    if (pause > 0) {
        --pause;
        return 0;
    }
    if (failures >= WATCHES_BEFORE_PAUSE) {
        failures = 0;
        pause = FIRST_PAUSE_LOOP_TOPS << pause_rounds;
        pause_rounds = std::min(pause_rounds + 1, MAX_PAUSE_DOUBLINGS);
        return 0;
    }
    watching = true;
    disturbed = false;
    at_top = cpu;
    top_step = steps_done;
    return 0;
}
