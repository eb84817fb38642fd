// The picture's size, its colour sets and the mode tag's colours, font and box geometry, shared
// by the renderer and its tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr int SCREEN_WIDTH = 320;
inline constexpr int SCREEN_HEIGHT = 200;
inline constexpr int SCREEN_PIXELS = SCREEN_WIDTH * SCREEN_HEIGHT;
// Each plane holds the picture's rows one after another, a bit per pixel, from offset 0.
inline constexpr int BYTES_PER_ROW = SCREEN_WIDTH / 8;
inline constexpr size_t PICTURE_PLANE_BYTES = static_cast<size_t>(SCREEN_HEIGHT) * BYTES_PER_ROW;

using RowFlags = std::array<bool, SCREEN_HEIGHT>;  // one per row of a picture

// Indexed by the 4-bit colour index that the palette registers give.
inline constexpr std::array<uint32_t, 16> EGA_COLOURS = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};
// The VIC-II colour nearest in spirit to each EGA colour; 3 and 11 share one.
inline constexpr std::array<uint32_t, 16> C64_COLOURS = {
    0x000000, 0x2E2C9B, 0x56AC4D, 0x75CEC8, 0x813338, 0x8E3C97, 0x553800, 0xB2B2B2,
    0x4A4A4A, 0x706DEB, 0xA9FF9F, 0x75CEC8, 0xC46C71, 0x8E5029, 0xEDF171, 0xFFFFFF,
};

struct TagColours {
    uint32_t border;
    uint32_t background;
    uint32_t text;
};
inline constexpr TagColours DOS_TAG_COLOURS{0xFFFFFF, 0x000000, 0x55FF55};
inline constexpr TagColours C64_TAG_COLOURS{0xEDF171, 0x2E2C9B, 0x75CEC8};

// 5 x 7 glyph, top row first; bit 4 of a row is its leftmost pixel.
using Glyph = std::array<uint8_t, 7>;
inline constexpr int GLYPH_WIDTH = 5;
inline constexpr int GLYPH_HEIGHT = 7;
inline constexpr uint32_t FIRST_GLYPH = '0';
inline constexpr uint32_t LAST_GLYPH = ']';

// The glyph of a Unicode code point; all rows 0 (a blank cell) outside "0" to "]".
Glyph tag_glyph(uint32_t code_point);

// Where the tag box of `characters` characters sits: rows 6-18, right edge at column 315 when it
// fits, else from column 0 and clipped at the picture's right edge.
struct TagBox {
    int left;   // first column
    int width;  // 6 per character + 6; may reach past column 319
};
TagBox tag_box(size_t characters);

inline constexpr int TAG_TOP_ROW = 6;
inline constexpr int TAG_BOTTOM_ROW = 18;
inline constexpr int TAG_TEXT_ROW = 9;
