// The 6502's view of the miniature C64: 64 KiB of RAM with the SID chip in its I/O window. No ROMs,
// no banking, no VIC-II or CIAs: everything outside $D400-$D7FF is plain RAM.
#pragma once

#include "sid_player/mos6502.h"
#include "sid_player/sid_chip.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

constexpr uint16_t SID_WINDOW_FIRST = 0xD400;
constexpr uint16_t SID_WINDOW_LAST = 0xD7FF;
constexpr uint8_t SID_REG_OSC3 = 0x1B;  // voice 3 oscillator, top 8 bits
constexpr uint8_t SID_REG_ENV3 = 0x1C;  // voice 3 envelope

struct C64Memory final : Mos6502Memory {
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x10000);  // the whole address space
    std::unique_ptr<SidChip> sid;
    // The last value the 6502 wrote to each SID register. The chip's own registers are write-only;
    // this copy is for inspecting what a tune did and is never read back by the 6502.
    std::array<uint8_t, 32> sid_written{};

    // In the SID window the 32 registers repeat every 32 bytes. Only the two voice 3 registers can
    // be read back from the chip; the write-only ones read 0xFF. Writes there reach the chip, not
    // the RAM beneath.
    uint8_t get_byte(uint16_t address) override;
    void write_byte(uint16_t address, uint8_t value) override;
};
