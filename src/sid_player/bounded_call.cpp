#include "sid_player/sid_player.h"

RoutineRun run_until_return(Mos6502& cpu, Mos6502Memory& memory, uint8_t return_sp,
                            uint32_t budget) {
    RoutineRun run;
    // The stack pointer alone decides the return: the first time it is back, however it got
    // there, the routine is over.
    for (;;) {
        if (!cpu.step(memory)) {
            run.end = RoutineEnd::Stuck;
            return run;
        }
        ++run.instructions;
        if (run.instructions >= budget) {
            run.end = RoutineEnd::BudgetSpent;
            return run;
        }
        if (cpu.sp == return_sp) {
            run.end = RoutineEnd::Returned;
            return run;
        }
    }
}

RoutineRun call_routine(Mos6502& cpu, Mos6502Memory& memory, uint16_t address, uint32_t budget) {
    const uint8_t s = cpu.sp;
    // Return address $0000, pushed high byte first as JSR does.
    cpu.push(memory, 0x00);
    cpu.push(memory, 0x00);
    cpu.pc = address;
    return run_until_return(cpu, memory, s, budget);
}
