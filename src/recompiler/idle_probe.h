// Exact idle skipping. A program waiting for its timer spins in a loop that polls a key service
// and compares a tick count. Within one slice nothing outside the CPU changes: ticks owed stay
// owed, keys arrive between frames. So when one iteration of a loop comes back to its top with
// every register and flag as it found them, and did nothing else (no memory or video access
// that changes state, no port with a side effect, no service beyond a read, no interrupt, no
// printed line, no frame boundary), every later iteration in the slice is the same one, and the
// slice can run to its end state directly.
#pragma once

#include "cpu/cpu_state.h"

#include <cstdint>

struct IdleProbe {
    // Set while one iteration is watched; the memory and port paths, the services and the
    // step driver then report anything beyond registers and flags through disturb().
    bool watching = false;
    bool disturbed = false;

    void disturb() { disturbed = true; }
    // A new slice: the ticks owed have changed, so no iteration seen before counts.
    void restart();
    // After a step that moved CS:IP backward or onto itself (the top of a loop), with the steps
    // the slice has run so far and its budget. Returns how many more steps can be counted
    // without running them: whole iterations, so that the rest of the slice, run step by step,
    // ends exactly where running every step would.
    uint32_t at_loop_top(const CpuState& cpu, uint32_t steps_done, uint32_t steps_budget);

  private:
    CpuState at_top{};      // registers and flags where the watched iteration began
    uint32_t top_step = 0;  // the slice's step count there
    uint32_t failures = 0;  // watched iterations in a row that changed something
    uint32_t pause = 0;     // loop tops to let pass before watching again
    uint32_t pause_rounds = 0;
};
