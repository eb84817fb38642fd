// The interpreter: executes the game's 8086 code one instruction at a time against the bus.
#pragma once

#include "bus/game_facts.h"
#include "recompiler/decode_cache.h"
#include "recompiler/idle_probe.h"
#include "recompiler/instruction.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct CpuState;
struct MemoryBus;
struct MachineMemory;
struct DosEnvironment;

// A run of instructions: how far it may go and where it must stop early.
struct RunRequest {
    uint32_t max_steps = 1;  // instructions to run at most
    // A timer tick is owed: stop before any instruction after the first that would find IF set,
    // so that the caller delivers the tick there.
    bool tick_due = false;
    // Count a waiting loop's remaining iterations without running them, up to the slice's end:
    // `slice_done` instructions of the slice ran before this run, `slice_budget` is its length.
    bool idle_skipping = false;
    uint32_t slice_done = 0;
    uint32_t slice_budget = 0;
};

struct RunCount {
    uint32_t executed = 0;  // instructions run
    uint32_t skipped = 0;   // instructions counted by idle skipping; the run ends with them
};

struct Recompiler {
    explicit Recompiler(uint16_t code_segment = 0);

    uint16_t code_segment = 0;  // the program's entry CS, fixed after loading
    // Bare 1 MiB of RAM, nothing on the ports: the board of the real-8086 recordings.
    bool plain_machine = false;
    // Off only to measure what the cache saves; the behaviour is the same either way.
    bool use_decode_cache = true;
    // With the decode cache: run decoded blocks of straight-line code rather than one kept
    // instruction at a time. Off only to compare; the behaviour is the same either way.
    bool use_blocks = true;
    DecodeCache decode_cache;
    // The frame loop's watch over a loop that may only be waiting (idle skipping).
    IdleProbe idle_probe;

    // Executes one instruction; false when nothing ran (halted CPU or invalid instruction).
    bool step(CpuState& cpu, MemoryBus& bus, DosEnvironment& dos);
    // Executes instructions one after another as `step` would, in one loop, until the request's
    // limit, a halt or an invalid instruction.
    RunCount run(CpuState& cpu, MemoryBus& bus, DosEnvironment& dos, const RunRequest& request);
    // Prints up to `count` instructions at code_segment:offset.
    void dump_instructions(MemoryBus& bus, uint16_t offset, size_t count);

  private:
    // Decodes the instruction at CS:IP into its decode cache slot; nullptr when its bytes are
    // invalid.
    const Instruction* decode_into_cache(uint16_t cs, uint16_t ip, MachineMemory& memory);
    // Decodes the block at CS:IP into its slot; nullptr when its first instruction is invalid.
    CodeBlock* decode_block(uint16_t cs, uint16_t ip, MachineMemory& memory);
    template <bool cached>
    RunCount run_instructions(CpuState& cpu, MemoryBus& bus, DosEnvironment& dos,
                              const RunRequest& request);
    RunCount run_blocks(CpuState& cpu, MemoryBus& bus, DosEnvironment& dos,
                        const RunRequest& request);
    // The engine's frame routine offset reached in segment `cs`.
    void at_frame_routine(uint16_t cs, MemoryBus& bus);
};
