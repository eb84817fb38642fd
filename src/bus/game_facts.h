// What this machine knows of the one game it runs. Everything else is a general PC; these values
// come from the game's own code and data, and hold only while start-up loads it where it always
// does. Test machines that want none of it take other places on purpose.
#pragma once

#include <cstdint>

// Where start-up loads the game: its PSP at this segment, its image right after the PSP's 256
// bytes. The game's code and data segments, and so the places below, follow from this one.
// Interrupt vectors below the image's segment were never set by the game.
constexpr uint16_t PSP_SEGMENT = 0x1000;
constexpr uint16_t GAME_IMAGE_SEGMENT = PSP_SEGMENT + 0x10;

// The game's engine has drawn a whole picture when it reaches this offset of its entry segment:
// the frame boundary.
constexpr uint16_t FRAME_ROUTINE_OFFSET = 0x681E;

// The game's own timer counters in its data segment (209Fh with the load segment above), which
// the debug diagnostic line shows and never writes: a 32-bit count kept as a low and a high word
// ("ticks_209f: high:low"), and the two words of its "cd: a/b".
constexpr uint16_t GAME_DATA_SEGMENT = PSP_SEGMENT + 0x109F;
constexpr uint16_t GAME_TICKS_LOW_OFFSET = 0x7FE8;
constexpr uint16_t GAME_TICKS_HIGH_OFFSET = 0x7FEA;
constexpr uint16_t GAME_CD_B_OFFSET = 0x7FF0;
constexpr uint16_t GAME_CD_A_OFFSET = 0x7FF2;

// The game draws its dashboard from this row to the bottom of the 200-row picture; it never moves
// with the road, so motion estimation and in-between pictures leave it alone.
constexpr int DASHBOARD_FIRST_ROW = 136;
