#include "common/log.h"
#include "sid_player/sid_player.h"

#include <cstdio>

namespace {

constexpr uint16_t KERNAL_IRQ_VECTOR = 0x0314;
constexpr uint16_t CPU_IRQ_VECTOR = 0xFFFE;

uint16_t word_at(const C64Memory& memory, uint16_t address) {
    return static_cast<uint16_t>(memory.ram[address] | memory.ram[address + 1] << 8);
}

std::string hex16(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "$%04X", value);
    return text;
}

}  // namespace

float SidPlayer::render_sample() {
    if (stopped) {
        return 0.0f;
    }
    if (frame_countdown == 0) {
        play_call();
        frame_countdown = samples_per_frame - 1;
    } else {
        --frame_countdown;
    }
    return sid_sample_to_float(memory.sid->next_sample());
}

void SidPlayer::play_call() {
    if (stopped) {
        return;
    }
    uint16_t routine = play_address;
    const RoutineRun run = play_address != 0
                               ? call_routine(cpu, memory, play_address, PLAY_INSTRUCTION_BUDGET)
                               : interrupt_call(routine);
    play_instructions += run.instructions;
    if (run.end == RoutineEnd::BudgetSpent) {
        // Once on the audio thread; every later sample is silence and costs nothing.
        stopped = true;
        const std::string line = std::string("[SID] The tune's ") +
                                 (play_address != 0 ? "play routine" : "interrupt handler") +
                                 " at " + hex16(routine) + " did not return within " +
                                 std::to_string(PLAY_INSTRUCTION_BUDGET) +
                                 " instructions; the C64 soundtrack stops.\n";
        log_text(Stream::Out, line, Reach::AtOnce);
    }
}

RoutineRun SidPlayer::interrupt_call(uint16_t& handler) {
    // The tune installed a handler for the C64's frame interrupt. The KERNAL's vector comes first;
    // a tune that switched the KERNAL off points the processor's own vector at its handler.
    bool through_kernal = true;
    handler = word_at(memory, KERNAL_IRQ_VECTOR);
    if (handler == 0) {
        through_kernal = false;
        handler = word_at(memory, CPU_IRQ_VECTOR);
    }
    if (handler == 0) {
        return RoutineRun{};
    }
    const uint8_t s = cpu.sp;
    cpu.push(memory, 0x00);  // return address $0000
    cpu.push(memory, 0x00);
    cpu.push(memory, interrupt_pushed_status(cpu.p));
    if (through_kernal) {
        // The KERNAL's entry saves A, X and Y before jumping through $0314; the handler ends with
        // JMP $EA31, which pulls them again.
        cpu.push(memory, cpu.a);
        cpu.push(memory, cpu.x);
        cpu.push(memory, cpu.y);
    }
    cpu.pc = handler;
    return run_until_return(cpu, memory, s, PLAY_INSTRUCTION_BUDGET);
}

std::optional<std::string> saved_player_fault(const SavedPlayerTiming& saved,
                                              const SidPlayer* running) {
    if (saved.samples_per_frame == 0 || saved.frame_countdown >= saved.samples_per_frame) {
        return "has a soundtrack countdown outside its frame";
    }
    if (saved.rate_hz == 0 || saved.clock_remainder >= saved.rate_hz) {
        return "has a SID clock remainder outside its period";
    }
    // The rhythm follows from the rate: any other would call the play routine more or less
    // often than 50 times a second (a rhythm of 1 at 48 kHz, 48000 times).
    if (saved.samples_per_frame != samples_per_frame_at(saved.rate_hz)) {
        return "calls its soundtrack every " + std::to_string(saved.samples_per_frame) +
               " samples at " + std::to_string(saved.rate_hz) + " Hz, where the rate gives " +
               std::to_string(samples_per_frame_at(saved.rate_hz));
    }
    // Nothing changes the play address after the tune's header set it.
    if (running != nullptr && saved.play_address != running->play_address) {
        return "plays its soundtrack from " + hex16(saved.play_address) +
               ", where the tune's play routine is at " + hex16(running->play_address);
    }
    return std::nullopt;
}
