// Exact idle skipping. A program waiting for its timer spins in a loop that polls a key service
// and compares a tick count. Within one slice nothing outside the CPU changes: ticks owed stay
// owed, keys arrive between frames. So when one iteration of a loop comes back to its top with
// every register and flag as it found them, and did nothing else (no memory or video access
// that changes state, no port with a side effect, no service beyond a read, no interrupt, no
// printed line, no frame boundary), every later iteration in the slice is the same one, and the
// slice can run to its end state directly.
//
// Such a loop also outlives its slice when nothing reaches the machine before the next one: no
// tick is taken and a tick is owed in both or in neither (IF may be set and cleared within an
// iteration, and an owed tick would then be taken there). Its iterations then go on exactly as
// before, from wherever in the loop the last slice ended.
#pragma once

#include "cpu/cpu_state.h"

#include <cstdint>

struct IdleProbe {
    // Set while one iteration is watched; the memory and port paths, the services and the
    // step driver then report anything beyond registers and flags through disturb().
    bool watching = false;
    bool disturbed = false;

    // Anything beyond registers and flags: spoils the watched iteration and the loop found idle.
    void disturb() {
        disturbed = true;
        idle_length = 0;
    }
    // A new slice, with a tick owed in it or not. Returns how many of its steps can be counted
    // without running them: whole iterations of the last slice's idle loop, when it goes on
    // unchanged, so that the rest of the slice, run step by step, ends exactly where running
    // every step would. Otherwise every loop is watched afresh.
    uint32_t start_slice(bool tick_due, uint32_t steps_budget);
    // Between frames keys, saves and the host reach the machine: no loop found before counts.
    void forget_loop() { idle_length = 0; }
    // After a jump that moved IP backward or onto itself (the top of a loop), with whether the
    // run was asked to take an owed tick, the steps the slice has run so far and its budget.
    // Returns how many more steps can be counted without running them: whole iterations, so
    // that the rest of the slice, run step by step, ends exactly where running every step would.
    uint32_t at_loop_top(const CpuState& cpu, bool tick_due, uint32_t steps_done,
                         uint32_t steps_budget);

  private:
    CpuState at_top{};      // registers and flags where the watched iteration began
    uint32_t top_step = 0;  // the slice's step count there
    uint32_t failures = 0;  // watched iterations in a row that changed something
    uint32_t pause = 0;     // loop tops to let pass before watching again
    uint32_t pause_rounds = 0;
    // The steps of one iteration of the loop found idle, 0 when there is none; the machine has
    // stayed in it since, apart from its own iterations.
    uint32_t idle_length = 0;
    bool idle_tick_due = false;  // whether a tick was owed in the run that found it
};
