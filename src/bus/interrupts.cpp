// Hardware interrupt delivery: the timer and keyboard interrupts enter the game's own handlers
// through the interrupt vector table, as the 8086 enters them on a real PC.
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"

namespace {
// Vectors below the game's first segment were never set by the game (the table starts all zero).
constexpr uint16_t FIRST_GAME_SEGMENT = 0x1010;
}  // namespace

bool MemoryBus::trigger_interrupt(CpuState& cpu, uint8_t vector) {
    if (!cpu.flags.if_flag) {
        return false;
    }
    const uint32_t entry = 4u * vector;
    const auto table_word = [this](uint32_t at) {
        return static_cast<uint16_t>(memory[at] | (memory[at + 1] << 8));
    };
    const uint16_t handler_offset = table_word(entry);
    const uint16_t handler_segment = table_word(entry + 2);
    if (handler_segment < FIRST_GAME_SEGMENT) {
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
