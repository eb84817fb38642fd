// Hardware interrupt delivery: the timer and keyboard interrupts enter the game's own handlers
// through the interrupt vector table, as the 8086 enters them on a real PC.
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"

bool MemoryBus::trigger_interrupt(CpuState& cpu, uint8_t vector) {
    if (!cpu.flags.if_flag) {
        return false;
    }
    const uint32_t entry = 4u * vector;
    const auto table_word = [this](uint32_t at) {
        const MachineMemory& table = memory;
        return static_cast<uint16_t>(table[at] | (table[at + 1] << 8));
    };
    const uint16_t handler_offset = table_word(entry);
    const uint16_t handler_segment = table_word(entry + 2);
    // The table starts all zero; a vector below the game's image was never set by the game.
    if (handler_segment < GAME_IMAGE_SEGMENT) {
        return false;
    }
    push_u16(cpu, cpu.flags.to_u16());
    push_u16(cpu, cpu.cs);
    push_u16(cpu, cpu.ip);
    cpu.flags.tf = false;
    cpu.flags.if_flag = false;
    cpu.cs = handler_segment;
    cpu.ip = handler_offset;
    return true;
}
