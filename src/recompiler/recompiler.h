// The interpreter: executes the game's 8086 code one instruction at a time against the bus.
#pragma once

#include <cstddef>
#include <cstdint>

struct CpuState;
struct MemoryBus;
struct DosEnvironment;

// The game's engine signals the end of a frame when it reaches this offset of its entry segment.
constexpr uint16_t FRAME_ROUTINE_OFFSET = 0x681E;

struct Recompiler {
    uint16_t code_segment = 0;  // the program's entry CS, fixed after loading

    // Executes one instruction; false when nothing ran (halted CPU or invalid instruction).
    bool step(CpuState& cpu, MemoryBus& bus, DosEnvironment& dos);
    // Prints up to `count` instructions at code_segment:offset.
    void dump_instructions(MemoryBus& bus, uint16_t offset, size_t count);
};
