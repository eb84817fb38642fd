/*
 * Turns one constant key table into the help lines and paints them as a framed box straight into
 * the caller's picture. The lines are built anew from the table at each draw, and nothing is kept
 * between calls, so an edited row needs no other change here. Each character is looked up first
 * among the few marks defined here and then in the tag font. All painting ends in one
 * bounds-checked pixel write, and the box is filled before its text because both go into the same
 * pixels.
 */
#include "main/key_help.h"

#include "bus/picture.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

namespace {
// Rows in the order the README lists them. The help lines stay within the box's 50 characters
// beside the widest key column, and use only what the help can draw.
constexpr RunnerKeyRow RUNNER_KEYS[] = {
    {"F1", "shows these keys over the picture until pressed again", "Show / hide the key help"},
    {"F2",
     "held: rewind, the game runs backwards through its last seconds, silent, under \"[ REWIND "
     "]\"; on release it goes on from there (pad: left shoulder button)",
     "Hold to rewind"},
    {"F3",
     "held: fast-forward, up to 8 times real time, silent, under \"[ FAST 5.3x ]\" with the "
     "factor reached (pad: right shoulder button)",
     "Hold to fast-forward"},
    {"F4 / Shift+F4",
     "chooses the save slot F5 and F6 use: quick, 1 to 9, then quick again (Shift+F4 goes "
     "back); the tag shows the time of the slot's save",
     "Next / previous save slot"},
    {"F5",
     "saves the whole machine in the chosen slot (`saves/quick.tvs`, `saves/slot1.tvs` ... "
     "`saves/slot9.tvs` beside the program)",
     "Save in the chosen slot"},
    {"F6", "loads the chosen slot's latest save", "Load the chosen slot's save"},
    {"F7 / F8", "volume down / up in steps of 10 (0 is mute)", "Volume down / up"},
    {"F9", "60 FPS motion interpolation on/off (on at start)", "60 FPS interpolation on/off"},
    {"F10", "C64 mode on/off: C64 colours and the C64 soundtrack", "C64 mode on/off"},
    {"F11", "picture shape: 4:3 as on the monitor of the time (default) or square pixels",
     "Picture shape 4:3 or square pixels"},
    {"Pause", "pause and resume: no game time passes, the sound is silent", "Pause / resume"},
    {"Alt+Enter", "borderless full screen on/off (the picture keeps its shape, centred)",
     "Full screen on/off"},
    {"F12",
     "saves the game's picture (the native 320x200, PNG, without the runner's tags) in "
     "`captures/` beside the program",
     "Save the picture as PNG"},
    {"Shift+F12",
     "starts / stops recording video: the game's picture (960x720, 4:3, 60 frames per second, "
     "without the runner's tags) and its sound as an MP4 file (H.264 and AAC) named by date and "
     "time, `captures/torvane-2026-12-16-22-30-05.mp4`; \"[ REC ]\" stays in the window's "
     "corner meanwhile",
     "Start / stop video recording"},
};

constexpr const char* HELP_HEADING = "Runner keys (F1 closes)";

// Marks the key names and help lines need that the tag font has no glyph for, in its style.
struct ExtraGlyph {
    char c;
    Glyph rows;
};
// Each glyph lists its rows from top to bottom, with the leftmost pixel in the highest of the
// GLYPH_WIDTH bits. In '/', the row 0x01 lights the rightmost column and 0x10 further down lies to
// its left.
constexpr ExtraGlyph EXTRA_GLYPHS[] = {
    {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
    {'\'', {0x04, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00}},
};

constexpr int CELL_WIDTH = GLYPH_WIDTH + 1;
// Two blank rows part the lines, as one blank column parts the characters.
constexpr int LINE_HEIGHT = GLYPH_HEIGHT + 2;
constexpr int BOX_LEFT = 4;
// Both edges are drawn, so on a 320-pixel row the box covers columns 4 to 315 and leaves four free
// on either side.
constexpr int BOX_RIGHT = SCREEN_WIDTH - 5;  // the tag box's right edge too
constexpr int BOX_TOP = TAG_BOTTOM_ROW + 4;
constexpr int TEXT_INSET = 4;

// The marks here win over the tag font's glyph for the same character. The cast keeps a char above
// 0x7F from being passed on as a negative number where char is signed.
Glyph help_glyph(char c) {
    for (const ExtraGlyph& extra : EXTRA_GLYPHS) {
        if (extra.c == c) {
            return extra.rows;
        }
    }
    return tag_glyph(static_cast<uint8_t>(c));
}

// Pixels outside the picture are dropped, so a table grown too long for the screen loses its
// lowest rows instead of writing past the buffer.
void put_pixel(uint32_t* picture, int x, int y, uint32_t colour) {
    if (x >= 0 && x < SCREEN_WIDTH && y >= 0 && y < SCREEN_HEIGHT) {
        picture[y * SCREEN_WIDTH + x] = colour;
    }
}

std::string capitals(std::string_view text) {
    std::string out(text);
    // The lambda takes an unsigned char because std::toupper is undefined for negative values
    // other than EOF.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}
}  // namespace

// The span points into a constant with static lifetime, so callers may keep it.
std::span<const RunnerKeyRow> runner_keys() {
    return RUNNER_KEYS;
}

bool key_help_draws(char c) {
    // An all-zero glyph counts as not drawable, so the blank, which rightly has no pixels, needs
    // its own test.
    return c == ' ' || help_glyph(c) != Glyph{};
}

std::vector<std::string> key_help_lines() {
    size_t key_column = 0;
    for (const RunnerKeyRow& row : RUNNER_KEYS) {
        key_column = std::max(key_column, std::strlen(row.keys));
    }
    // Two blanks follow the widest key text: "F4 / Shift+F4" has 13 characters, so every help text
    // starts at column 15. No key text is longer than the column, so the resize below only pads
    // and never cuts.
    key_column += 2;
    std::vector<std::string> lines{capitals(HELP_HEADING)};
    for (const RunnerKeyRow& row : RUNNER_KEYS) {
        std::string line = capitals(row.keys);
        line.resize(key_column, ' ');
        lines.push_back(line + capitals(row.help));
    }
    return lines;
}

void draw_key_help(uint32_t* picture, bool c64_mode) {
    const TagColours& colours = c64_mode ? C64_TAG_COLOURS : DOS_TAG_COLOURS;
    const std::vector<std::string> lines = key_help_lines();
    // The last line's height includes two blank rows it does not need, hence the - 2. The heading
    // and 14 rows make 15 lines, which puts the lower border 15 * LINE_HEIGHT + 6 rows below
    // BOX_TOP.
    const int bottom = BOX_TOP + 2 * TEXT_INSET - 2 + LINE_HEIGHT * static_cast<int>(lines.size());
    for (int y = BOX_TOP; y <= bottom; ++y) {
        for (int x = BOX_LEFT; x <= BOX_RIGHT; ++x) {
            const bool edge = y == BOX_TOP || y == bottom || x == BOX_LEFT || x == BOX_RIGHT;
            put_pixel(picture, x, y, edge ? colours.border : colours.background);
        }
    }
    for (size_t line = 0; line < lines.size(); ++line) {
        const int top = BOX_TOP + TEXT_INSET + LINE_HEIGHT * static_cast<int>(line);
        for (size_t i = 0; i < lines[line].size(); ++i) {
            const int left = BOX_LEFT + TEXT_INSET + CELL_WIDTH * static_cast<int>(i);
            if (left + GLYPH_WIDTH > BOX_RIGHT) {
                break;  // a line too long is cut at the box, never drawn over its border
            }
            const Glyph glyph = help_glyph(lines[line][i]);
            for (int row = 0; row < GLYPH_HEIGHT; ++row) {
                for (int col = 0; col < GLYPH_WIDTH; ++col) {
                    // Column 0 tests the highest glyph bit. Clear bits write nothing, so the
                    // background filled in above shows through.
                    if ((glyph[static_cast<size_t>(row)] >> (GLYPH_WIDTH - 1 - col)) & 1) {
                        put_pixel(picture, left + col, top + row, colours.text);
                    }
                }
            }
        }
    }
}
