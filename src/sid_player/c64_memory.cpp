/*
 * Sends the 6502's reads and writes to RAM or, inside the SID window, to the chip's 32 mirrored
 * registers.
 */
#include "sid_player/c64_memory.h"

namespace {

bool in_sid_window(uint16_t address) {
    return address >= SID_WINDOW_FIRST && address <= SID_WINDOW_LAST;
}

uint8_t sid_register(uint16_t address) {
    // Keeps the low five bits, so 0xD43B gives 0x1B just as 0xD41B does.
    return static_cast<uint8_t>(address & 0x1F);
}

}  // namespace

uint8_t C64Memory::get_byte(uint16_t address) {
    if (!in_sid_window(address)) {
        return ram[address];
    }
    const uint8_t reg = sid_register(address);
    if (sid != nullptr && (reg == SID_REG_OSC3 || reg == SID_REG_ENV3)) {
        return sid->read(reg);
    }
    return 0xFF;
}

void C64Memory::write_byte(uint16_t address, uint8_t value) {
    if (in_sid_window(address)) {
        const uint8_t reg = sid_register(address);
        // Recorded even when no chip is attached.
        sid_written[reg] = value;
        if (sid != nullptr) {
            sid->write(reg, value);
        }
        return;
    }
    ram[address] = value;
}
