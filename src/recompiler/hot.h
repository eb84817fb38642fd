// The interpreter's per-instruction helpers must fold into each instruction's code; -O2
// heuristics would keep some of them as calls.
#pragma once

#define TORVANE_HOT inline __attribute__((always_inline))
// Rare paths kept out of the handlers they would otherwise bloat.
#define TORVANE_COLD __attribute__((noinline, cold))
