#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"
#include "recompiler/recompiler.h"

#include <cstdio>

// Placeholder until the interpreter lands: nothing executes.
bool Recompiler::step(CpuState& cpu, MemoryBus&, DosEnvironment&) {
    if (cpu.halted) {
        return false;
    }
    return false;
}

void Recompiler::dump_instructions(MemoryBus&, uint16_t offset, size_t) {
    std::printf("=== Disassembly at %04X:%04X ===\n", code_segment, offset);
}
