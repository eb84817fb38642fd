#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"

#include <cstdio>

namespace {
// Vectors below the game's first segment were never set by the game (the table starts all zero).
constexpr uint16_t FIRST_GAME_SEGMENT = 0x1010;

// Channel data ports take the low byte, then the high byte; returns true when the high byte
// completed the divisor.
bool load_divisor_byte(uint16_t& divisor, bool& high_next, uint8_t value) {
    if (!high_next) {
        divisor = static_cast<uint16_t>((divisor & 0xFF00) | value);
        high_next = true;
        return false;
    }
    divisor = static_cast<uint16_t>((value << 8) | (divisor & 0x00FF));
    high_next = false;
    return true;
}

void report_channel0(uint16_t divisor) {
    const uint32_t shown = divisor == 0 ? 65536u : divisor;
    std::printf("[PIT] Channel 0 divisor set to %u (frequency: %.2f Hz)\n", shown,
                pit_frequency_hz(divisor));
    std::fflush(stdout);
}
}  // namespace

void MemoryBus::port_out_u8(uint16_t port, uint8_t value) {
    switch (port) {
    case 0x40:  // PIT channel 0 data
        if (load_divisor_byte(pit_ch0_divisor, pit_ch0_high_next, value)) {
            report_channel0(pit_ch0_divisor);
        }
        break;
    case 0x42:  // PIT channel 2 data: the speaker pitch
        if (load_divisor_byte(pit_ch2_divisor, pit_ch2_high_next, value)) {
            update_speaker();
        }
        break;
    case 0x43:  // PIT control word; access and operating modes are ignored (always low, high)
        switch (value >> 6) {
        case 0: pit_ch0_high_next = false; break;
        case 2: pit_ch2_high_next = false; break;
        default: break;  // channel 1 and read-back
        }
        break;
    case 0x61:  // speaker gate
        port61 = value;
        update_speaker();
        break;
    case 0x3C4: seq_index = value; break;
    case 0x3C5:
        if (seq_index == 2) {
            map_mask = value & 0x0F;
        }
        break;
    case 0x3CE: gc_index = value; break;
    case 0x3CF:
        switch (gc_index) {
        case 0: set_reset = value & 0x0F; break;
        case 1: enable_set_reset = value & 0x0F; break;
        case 2: color_compare = value & 0x0F; break;
        case 3: data_rotate = value; break;
        case 4: read_map_select = value & 3; break;
        case 5: gc_mode = value; break;
        case 6: gc_misc = value; break;
        case 7: color_dont_care = value & 0x0F; break;
        case 8: bit_mask = value; break;
        default: break;
        }
        break;
    default: break;  // PIC, keyboard status, attribute and CRT controllers: no effect here
    }
}

uint8_t MemoryBus::port_in_u8(uint16_t port) {
    // Bits 0 and 3 (display enable, vertical retrace) flip together on every read so that wait
    // loops on either edge end. Shared by every bus and never reset, like the real status line.
    static uint8_t VBLANK_TOGGLE = 0;
    switch (port) {
    case 0x40:
    case 0x42:
        // Games read the counters only to see them move; one counter serves both channels.
        ++pit_read_counter;
        return static_cast<uint8_t>(pit_read_counter & 0xFF);
    case 0x60: return key_latch;
    case 0x61:
        // Bit 4 is the refresh toggle that delay loops poll.
        port61 ^= 0x10;
        return port61;
    case 0x3DA: VBLANK_TOGGLE ^= 0x09; return VBLANK_TOGGLE;
    default: return 0xFF;
    }
}

void MemoryBus::port_out_u16(uint16_t port, uint16_t value) {
    port_out_u8(port, static_cast<uint8_t>(value & 0xFF));
    port_out_u8(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8));
}

uint16_t MemoryBus::port_in_u16(uint16_t port) {
    const uint8_t low = port_in_u8(port);
    const uint8_t high = port_in_u8(static_cast<uint16_t>(port + 1));
    return static_cast<uint16_t>(low | (high << 8));
}

void MemoryBus::update_speaker() {
    const uint32_t frequency_hz = pit_ch2_divisor == 0 ? 0 : PIT_INPUT_HZ / pit_ch2_divisor;
    if (speaker) {
        // The audio thread reads these cells without a lock: gate first, then pitch.
        speaker->enabled.store((port61 & 3) == 3);
        speaker->frequency.store(frequency_hz);
    }
}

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
