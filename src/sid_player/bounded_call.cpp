#include "sid_player/sid_player.h"

namespace {

constexpr uint16_t STACK_PAGE = 0x0100;

}  // namespace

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
    // Return address $0000, pushed high byte first as JSR does; the stack wraps within its page.
    memory.write_byte(static_cast<uint16_t>(STACK_PAGE + s), 0x00);
    memory.write_byte(static_cast<uint16_t>(STACK_PAGE + static_cast<uint8_t>(s - 1)), 0x00);
    cpu.sp = static_cast<uint8_t>(s - 2);
    cpu.pc = address;
    return run_until_return(cpu, memory, s, budget);
}
