// The real-mode address space as the machine decodes it (where start-up puts the game in it is
// one of the game's facts).
#pragma once

#include "bus/ega.h"
#include "bus/game_facts.h"

#include <cstdint>

constexpr uint32_t MEMORY_SIZE = 0x100000;
constexpr uint32_t ADDRESS_MASK = 0xFFFFF;
constexpr uint32_t VIDEO_WINDOW_START = 0xA0000;
constexpr uint32_t VIDEO_WINDOW_END = VIDEO_WINDOW_START + PLANE_SIZE;  // exclusive

// Linear address of segment:offset, reduced to 20 bits (FFFF:0010 is 00000).
constexpr uint32_t linear_address(uint16_t segment, uint16_t offset) {
    return ((static_cast<uint32_t>(segment) << 4) + offset) & ADDRESS_MASK;
}

// Whether a linear address falls in the EGA window. A board without the window (the bare RAM of
// the real-8086 recordings) passes MEMORY_SIZE as its start, which no address reaches.
constexpr bool in_video_window(uint32_t address, uint32_t window_start = VIDEO_WINDOW_START) {
    return address - window_start < PLANE_SIZE;
}
