/*
 * Carries memory accesses to the EGA window or to plain memory. Words are split into two byte
 * accesses and pushes go through `write_u8`, so each byte gets its own window check.
 */
#include "bus/memory_bus.h"

#include "cpu/cpu_state.h"

#include <utility>

MemoryBus::MemoryBus(AudioHost* audio_output, const SidPlayerFactory& make_sid_player) {
    if (audio_output != nullptr) {
        speaker.open_output(*audio_output, make_sid_player);
    }
}

MemoryBus::~MemoryBus() = default;

uint8_t MemoryBus::read_u8(uint16_t segment, uint16_t offset) {
    const uint32_t address = linear_address(segment, offset);
    if (in_video_window(address)) {
        return ega.read_window(address - VIDEO_WINDOW_START);
    }
    // The const view matters: the writable `operator[]` would note a write on a mere read.
    return std::as_const(memory)[address];
}

uint16_t MemoryBus::read_u16(uint16_t segment, uint16_t offset) {
    const uint8_t low = read_u8(segment, offset);
    // The cast wraps the offset inside the segment: a word at FFFF takes its high byte from offset
    // 0.
    const uint8_t high = read_u8(segment, static_cast<uint16_t>(offset + 1));
    return static_cast<uint16_t>(low | (high << 8));
}

void MemoryBus::write_u8(uint16_t segment, uint16_t offset, uint8_t value) {
    const uint32_t address = linear_address(segment, offset);
    if (in_video_window(address)) {
        ega.write_window(address - VIDEO_WINDOW_START, value);
        return;
    }
    // `unnoted` skips the bookkeeping, so without this call the interpreter would keep running the
    // old instruction.
    memory.note_write(address);
    memory.unnoted()[address] = value;
}

void MemoryBus::write_u16(uint16_t segment, uint16_t offset, uint16_t value) {
    write_u8(segment, offset, static_cast<uint8_t>(value & 0xFF));
    write_u8(segment, static_cast<uint16_t>(offset + 1), static_cast<uint8_t>(value >> 8));
}

void MemoryBus::use_clock(const Clock& source) {
    frames.use_clock(source);
}

void MemoryBus::push_u16(CpuState& cpu, uint16_t value) {
    push_u16_with(cpu, value, [this](uint16_t segment, uint16_t offset, uint8_t byte) {
        write_u8(segment, offset, byte);
    });
}
