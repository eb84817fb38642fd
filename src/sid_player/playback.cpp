#include "sid_player/sid_player.h"

namespace {

constexpr uint16_t STACK_PAGE = 0x0100;
constexpr uint16_t KERNAL_IRQ_VECTOR = 0x0314;
constexpr uint16_t CPU_IRQ_VECTOR = 0xFFFE;

uint16_t word_at(const C64Memory& memory, uint16_t address) {
    return static_cast<uint16_t>(memory.ram[address] | memory.ram[address + 1] << 8);
}

void push(Mos6502& cpu, Mos6502Memory& memory, uint8_t value) {
    memory.write_byte(static_cast<uint16_t>(STACK_PAGE + cpu.sp), value);
    cpu.sp = static_cast<uint8_t>(cpu.sp - 1);
}

}  // namespace

float SidPlayer::render_sample() {
    if (frame_countdown == 0) {
        play_call();
        frame_countdown = samples_per_frame - 1;
    } else {
        --frame_countdown;
    }
    return sid_sample_to_float(memory.sid->next_sample());
}

void SidPlayer::play_call() {
    if (play_address != 0) {
        (void)call_routine(cpu, memory, play_address);
        return;
    }
    // The tune installed a handler for the C64's frame interrupt. The KERNAL's vector comes first;
    // a tune that switched the KERNAL off points the processor's own vector at its handler.
    bool through_kernal = true;
    uint16_t handler = word_at(memory, KERNAL_IRQ_VECTOR);
    if (handler == 0) {
        through_kernal = false;
        handler = word_at(memory, CPU_IRQ_VECTOR);
    }
    if (handler == 0) {
        return;
    }
    const uint8_t s = cpu.sp;
    push(cpu, memory, 0x00);  // return address $0000
    push(cpu, memory, 0x00);
    push(cpu, memory, interrupt_pushed_status(cpu.p));
    if (through_kernal) {
        // The KERNAL's entry saves A, X and Y before jumping through $0314; the handler ends with
        // JMP $EA31, which pulls them again.
        push(cpu, memory, cpu.a);
        push(cpu, memory, cpu.x);
        push(cpu, memory, cpu.y);
    }
    cpu.pc = handler;
    (void)run_until_return(cpu, memory, s);
}
