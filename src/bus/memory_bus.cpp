#include "bus/memory_bus.h"

#include "cpu/cpu_state.h"

namespace {
constexpr bool in_video_window(uint32_t address) {
    return address >= VIDEO_WINDOW_START && address < VIDEO_WINDOW_END;
}

constexpr uint8_t rotate_right(uint8_t value, unsigned count) {
    count &= 7;
    return static_cast<uint8_t>((value >> count) | (value << ((8 - count) & 7)));
}

constexpr uint8_t all_or_nothing(unsigned bit) {
    return bit != 0 ? 0xFF : 0x00;
}
}  // namespace

MemoryBus::MemoryBus()
    : memory(MEMORY_SIZE, 0), vram(4), prev_frame(SCREEN_PIXELS, 0), cur_frame(SCREEN_PIXELS, 0),
      spare_frame(SCREEN_PIXELS, 0) {
    for (auto& plane : vram) {
        plane.fill(0);
    }
    last_boundary = clock->now();
    for (uint8_t i = 0; i < palette_regs.size(); ++i) {
        palette_regs[i] = i;
    }
}

MemoryBus::~MemoryBus() = default;

uint8_t MemoryBus::read_u8(uint16_t segment, uint16_t offset) {
    const uint32_t address = linear_address(segment, offset);
    if (in_video_window(address)) {
        return read_video(address - VIDEO_WINDOW_START);
    }
    return memory[address];
}

uint16_t MemoryBus::read_u16(uint16_t segment, uint16_t offset) {
    const uint8_t low = read_u8(segment, offset);
    const uint8_t high = read_u8(segment, static_cast<uint16_t>(offset + 1));
    return static_cast<uint16_t>(low | (high << 8));
}

void MemoryBus::write_u8(uint16_t segment, uint16_t offset, uint8_t value) {
    const uint32_t address = linear_address(segment, offset);
    if (in_video_window(address)) {
        write_video(address - VIDEO_WINDOW_START, value);
        return;
    }
    memory[address] = value;
}

void MemoryBus::write_u16(uint16_t segment, uint16_t offset, uint16_t value) {
    write_u8(segment, offset, static_cast<uint8_t>(value & 0xFF));
    write_u8(segment, static_cast<uint16_t>(offset + 1), static_cast<uint8_t>(value >> 8));
}

void MemoryBus::use_clock(const Clock& source) {
    clock = &source;
    last_boundary = clock->now();
}

void MemoryBus::push_u16(CpuState& cpu, uint16_t value) {
    const uint16_t old_sp = cpu.sp;
    cpu.sp = static_cast<uint16_t>(old_sp - 2);
    write_u8(cpu.ss, static_cast<uint16_t>(old_sp - 2), static_cast<uint8_t>(value & 0xFF));
    write_u8(cpu.ss, static_cast<uint16_t>(old_sp - 1), static_cast<uint8_t>(value >> 8));
}

// Every read of the window loads all four latches, whatever the read mode: the EGA copies
// screen to screen by reading (latching) and then writing in write mode 1.
uint8_t MemoryBus::read_video(uint32_t plane_offset) {
    plane_offset &= PLANE_SIZE - 1;
    for (unsigned p = 0; p < 4; ++p) {
        latches[p] = vram[p][plane_offset];
    }
    if ((gc_mode & 0x08) == 0) {
        return latches[read_map_select & 3];
    }
    // Read mode 1: a 1 bit where every plane that counts matches its colour-compare bit.
    uint8_t result = 0xFF;
    for (unsigned p = 0; p < 4; ++p) {
        if ((color_dont_care >> p) & 1) {
            const bool want_one = ((color_compare >> p) & 1) != 0;
            result &= want_one ? latches[p] : static_cast<uint8_t>(~latches[p]);
        }
    }
    return result;
}

void MemoryBus::write_video(uint32_t plane_offset, uint8_t value) {
    plane_offset &= PLANE_SIZE - 1;
    vram_dirty = true;
    const uint8_t rotated = rotate_right(value, data_rotate & 7u);
    const unsigned function = (data_rotate >> 3) & 3u;
    const unsigned write_mode = gc_mode & 3u;
    for (unsigned p = 0; p < 4; ++p) {
        if (((map_mask >> p) & 1) == 0) {
            continue;
        }
        const uint8_t latch = latches[p];
        if (write_mode == 1) {
            vram[p][plane_offset] = latch;
            continue;
        }
        uint8_t data = 0;
        switch (write_mode) {
        case 0:
            data = ((enable_set_reset >> p) & 1) ? all_or_nothing((set_reset >> p) & 1) : rotated;
            break;
        case 2: data = all_or_nothing((value >> p) & 1); break;
        default: data = all_or_nothing((set_reset >> p) & 1); break;  // write mode 3
        }
        switch (function) {
        case 1: data &= latch; break;
        case 2: data |= latch; break;
        case 3: data ^= latch; break;
        default: break;
        }
        vram[p][plane_offset] = static_cast<uint8_t>((latch & ~bit_mask) | (data & bit_mask));
    }
}
