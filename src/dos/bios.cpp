#include "bus/memory_bus.h"
#include "common/log.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"

#include <cstdio>

namespace {
uint16_t key_word(const std::pair<uint8_t, uint8_t>& key) {
    return static_cast<uint16_t>(key.second << 8 | key.first);
}

// Each group of services returns whether it changed anything beyond registers and flags.
bool video_services(const DosEnvironment& dos, CpuState& cpu, MemoryBus& bus) {
    switch (high_byte(cpu.ax)) {
    case 0x00:
        // The mode byte keeps its "keep screen contents" bit: only function 0Fh ever reads it.
        bus.video_mode = low_byte(cpu.ax);
        char line[48];
        std::snprintf(line, sizeof line, "[BIOS INT 10h] Set video mode: 0x%02X", bus.video_mode);
        dos.log_line(line);
        return true;
    case 0x0F:
        cpu.ax = static_cast<uint16_t>(0x2800 | bus.video_mode);
        cpu.bx = low_byte(cpu.bx);
        return false;
    case 0x10: cpu.flags.cf = false; return false;
    default: return false;
    }
}

bool keyboard_services(CpuState& cpu, std::deque<std::pair<uint8_t, uint8_t>>& keys) {
    switch (high_byte(cpu.ax)) {
    case 0x00:
    case 0x10:
        if (keys.empty()) {
            // Waiting costs one step per try: the INT runs again while the frame loop goes on
            // delivering timer ticks and polling the host keyboard.
            cpu.ip = static_cast<uint16_t>(cpu.ip - 2);
            return false;
        }
        cpu.ax = key_word(keys.front());
        keys.pop_front();
        return true;
    case 0x01:
    case 0x11:
        cpu.flags.zf = keys.empty();
        if (!keys.empty()) {
            cpu.ax = key_word(keys.front());
        }
        return false;
    default: return false;
    }
}
}  // namespace

bool DosEnvironment::handle_interrupt(uint8_t vector, CpuState& cpu, MemoryBus& bus) {
    log_cs = cpu.cs;
    log_ip = cpu.ip;
    switch (vector) {
    case 0x10: return video_services(*this, cpu, bus);
    case 0x11: cpu.ax = 0x0021; return false;  // equipment list
    case 0x12: cpu.ax = 640; return false;     // conventional memory in KiB
    case 0x16: return keyboard_services(cpu, key_queue);
    case 0x1A:
        if (high_byte(cpu.ax) == 0x00) {
            cpu.cx = static_cast<uint16_t>(tick_count >> 16);
            cpu.dx = static_cast<uint16_t>(tick_count & 0xFFFF);
            cpu.ax = 0;  // the midnight flag never rises
        }
        return false;
    case 0x20:
        log_text(Stream::Out, "[DOS] Program exited via INT 20h\n");
        cpu.halted = true;
        return true;
    case 0x21:
        // The DOS services are not told apart: a waiting loop rarely calls them, and each file
        // or memory function would need its own answer.
        handle_int21(cpu, bus);
        return true;
    default:
        // A handler the game installed is reached only by hardware interrupts. Counted as a
        // change, as the vectors that are not services always were.
        return true;
    }
}
