/*
 * Models the path of CPU bytes into and out of the four planes. Port writes set the registers,
 * read_window() fills the latches, and write_window() mixes those latches with the CPU byte plane
 * by plane. The latches persist between calls, so a write's result can depend on which offset was
 * read last.
 */
#include "bus/ega.h"

namespace {
constexpr uint8_t rotate_right(uint8_t value, unsigned count) {
    count &= 7;
    // Bits leaving at the bottom return at the top: 0x81 rotated by 1 gives 0xC0.
    return static_cast<uint8_t>((value >> count) | (value << ((8 - count) & 7)));
}

constexpr uint8_t all_or_nothing(unsigned bit) {
    return bit != 0 ? 0xFF : 0x00;
}
}  // namespace

Ega::Ega() : vram(4) {
    for (auto& plane : vram) {
        plane.fill(0);
    }
    for (uint8_t i = 0; i < palette_regs.size(); ++i) {
        palette_regs[i] = i;
    }
}

// Every read of the window loads all four latches, whatever the read mode: the EGA copies
// screen to screen by reading (latching) and then writing in write mode 1.
uint8_t Ega::read_window(uint32_t plane_offset) {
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
            // With color_compare 5 and all planes counted, a bit stays 1 only where planes 0 and 2
            // hold 1 and planes 1 and 3 hold 0. If no plane counts, the result is 0xFF.
            result &= want_one ? latches[p] : static_cast<uint8_t>(~latches[p]);
        }
    }
    return result;
}

void Ega::write_window(uint32_t plane_offset, uint8_t value) {
    plane_offset &= PLANE_SIZE - 1;
    // Noted before map_mask is looked at, so even a write that reaches no plane makes a capture
    // due.
    vram_dirty.note(plane_offset);
    const uint8_t rotated = rotate_right(value, data_rotate & 7u);
    const unsigned function = (data_rotate >> 3) & 3u;
    const unsigned write_mode = gc_mode & 3u;
    for (unsigned p = 0; p < 4; ++p) {
        if (((map_mask >> p) & 1) == 0) {
            continue;
        }
        const uint8_t latch = latches[p];
        if (write_mode == 1) {
            // The CPU byte, the function and bit_mask play no part in this mode.
            vram[p][plane_offset] = latch;
            continue;
        }
        uint8_t data = 0;
        switch (write_mode) {
        case 0:
            data = ((enable_set_reset >> p) & 1) ? all_or_nothing((set_reset >> p) & 1) : rotated;
            break;
        // The low four bits are a colour: value 5 fills planes 0 and 2 with ones, the others with
        // zeros.
        case 2: data = all_or_nothing((value >> p) & 1); break;
        default: data = all_or_nothing((set_reset >> p) & 1); break;  // write mode 3
        }
        switch (function) {
        case 1: data &= latch; break;
        case 2: data |= latch; break;
        case 3: data ^= latch; break;
        default: break;
        }
        // Bits outside bit_mask come from the latch, not from the plane, so keeping neighbouring
        // pixels needs a read of the same offset first. Latch 0xAA, data 0xFF and mask 0x0F give
        // 0xAF.
        vram[p][plane_offset] = static_cast<uint8_t>((latch & ~bit_mask) | (data & bit_mask));
    }
}

void Ega::write_sequencer_data(uint8_t value) {
    if (seq_index == 2) {
        map_mask = value & 0x0F;
    }
}

void Ega::write_graphics_data(uint8_t value) {
    switch (gc_index) {
    // Registers with one bit per plane keep four bits, the range serialize() checks.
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
}
