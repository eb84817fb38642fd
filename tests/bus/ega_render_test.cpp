// Plane memory to RGB in both colour sets (bit order, plane weights, palette registers, the
// shown 8000-byte window), the presented frame (45 ms capture fallback, smooth mode off), and the
// mode tag: box geometry, colours, glyphs bit for bit and its 90-frame countdown.
#include "bus/memory_bus.h"
#include "bus/picture.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {
constexpr uint32_t MARK = 0x123456;  // a colour neither set contains

std::unique_ptr<MemoryBus> make_bus() {
    return std::make_unique<MemoryBus>();
}

// Sets the same eight pixels in all four planes. It writes the plane arrays directly, not through
// the bus, so it has to raise vram_dirty itself: without the flag render_ega_to_rgb would not
// capture the change.
void set_plane_bytes(MemoryBus& bus, uint32_t offset, std::array<uint8_t, 4> bytes) {
    for (int p = 0; p < 4; ++p) {
        bus.ega.vram[p][offset] = bytes[p];
    }
    bus.ega.vram_dirty = true;
}

uint32_t pixel(const std::vector<uint32_t>& picture, int x, int y) {
    return picture[y * SCREEN_WIDTH + x];
}

std::vector<uint32_t> converted(const MemoryBus& bus) {
    // Starting from MARK rather than black makes a pixel the conversion failed to write stand out,
    // since black is itself a valid result.
    std::vector<uint32_t> picture(SCREEN_PIXELS, MARK);
    bus.convert_planes(picture.data());
    return picture;
}

// The presented frame over a uniform MARK picture, tag drawn once.
std::vector<uint32_t> presented_tag(const std::string& text, bool c64) {
    auto bus = make_bus();
    // A clean flag keeps the render call from capturing the empty planes over the MARK picture.
    // With smooth mode off as well, what comes out is cur_frame plus the tag, so a pixel that is
    // not MARK belongs to the box.
    bus->ega.vram_dirty = false;
    bus->smooth_mode = false;
    bus->c64_mode = c64;
    std::fill(bus->frames.cur_frame.begin(), bus->frames.cur_frame.end(), MARK);
    bus->tag.overlay_text = text;
    // One count is enough: the tag is still drawn in the call that brings the count down to 0.
    bus->tag.overlay_frames = 1;
    std::vector<uint32_t> out(SCREEN_PIXELS, 0);
    bus->render_ega_to_rgb(out.data());
    return out;
}

// Glyph rows read back from the cell of character `index`, counting `text_colour` as set.
Glyph read_cell(const std::vector<uint32_t>& picture, int box_left, int index,
                uint32_t text_colour) {
    Glyph rows{};
    // The text starts 4 columns into the box, after 1 of border and 3 of gap, and a character
    // takes 6 columns: 5 of glyph and 1 of space. Rows start at 9, which is the box top at 6 plus
    // 1 of border and 2 of gap.
    const int cell_x = box_left + 4 + 6 * index;
    for (int r = 0; r < 7; ++r) {
        for (int c = 0; c < 5; ++c) {
            if (pixel(picture, cell_x + c, 9 + r) == text_colour) {
                // Bit 4 is the leftmost column and bit 0 the rightmost, so a row with only its
                // three middle pixels set reads back as 0x0E.
                rows[r] |= static_cast<uint8_t>(0x10 >> c);
            }
        }
    }
    return rows;
}
}  // namespace

TEST(EgaRender, PlaneBitsBecomeColoursInBothSets) {
    struct Case {
        const char* why;
        std::array<uint8_t, 4> planes;  // b0..b3 at offset 0
        std::array<uint32_t, 8> ega;    // pixels 0-7 of row 0
        std::array<uint32_t, 8> c64;
    };
    // The last two cases run through all 16 values, so both colour tables are checked here against
    // written-out numbers. Reading the columns of 0xF0, 0xCC, 0xAA: the top bits are 1, 1, 1,
    // which gives 1 + 2 + 4 = 7; the next bits are 1, 1, 0, which gives 3.
    const Case cases[] = {
        {"all planes zero: black",
         {0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0, 0, 0}},
        {"top bit of plane 0 is the leftmost pixel, value 1",
         {0x80, 0, 0, 0},
         {0x0000AA, 0, 0, 0, 0, 0, 0, 0},
         {0x2E2C9B, 0, 0, 0, 0, 0, 0, 0}},
        {"plane 3 weighs 8, bit 0 is the rightmost pixel",
         {0, 0, 0, 0x01},
         {0, 0, 0, 0, 0, 0, 0, 0x555555},
         {0, 0, 0, 0, 0, 0, 0, 0x4A4A4A}},
        {"values 7 3 5 1 6 2 4 0 from planes 0-2",
         {0xF0, 0xCC, 0xAA, 0x00},
         {0xAAAAAA, 0x00AAAA, 0xAA00AA, 0x0000AA, 0xAA5500, 0x00AA00, 0xAA0000, 0x000000},
         {0xB2B2B2, 0x75CEC8, 0x8E3C97, 0x2E2C9B, 0x553800, 0x56AC4D, 0x813338, 0x000000}},
        {"values 15 11 13 9 14 10 12 8 with plane 3 set",
         {0xF0, 0xCC, 0xAA, 0xFF},
         {0xFFFFFF, 0x55FFFF, 0xFF55FF, 0x5555FF, 0xFFFF55, 0x55FF55, 0xFF5555, 0x555555},
         {0xFFFFFF, 0x75CEC8, 0x8E5029, 0x706DEB, 0xEDF171, 0xA9FF9F, 0xC46C71, 0x4A4A4A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        for (const bool c64 : {false, true}) {
            SCOPED_TRACE(c64 ? "C64 colours" : "EGA colours");
            auto bus = make_bus();
            bus->c64_mode = c64;
            set_plane_bytes(*bus, 0, c.planes);
            const auto picture = converted(*bus);
            const auto& expected = c64 ? c.c64 : c.ega;
            for (int x = 0; x < 8; ++x) {
                EXPECT_EQ(pixel(picture, x, 0), expected[x]) << "x " << x;
            }
            // One plane byte covers eight pixels, so the neighbours to the right and below must
            // still be black.
            EXPECT_EQ(pixel(picture, 8, 0), 0u);
            EXPECT_EQ(pixel(picture, 0, 1), 0u);
        }
    }
}

TEST(EgaRender, OnlyTheFirst8000PlaneBytesAreShown) {
    auto bus = make_bus();
    set_plane_bytes(*bus, 40, {0x80, 0, 0, 0});    // first byte of row 1
    // 199 * 40 + 39 = 7999, and bit 0 is the rightmost pixel of its byte, so this lights x 319, y
    // 199.
    set_plane_bytes(*bus, 7999, {0x01, 0, 0, 0});  // last byte of row 199
    // The loop starts exactly at the first hidden byte, so a window one byte too long is caught
    // too. The bytes are 0xFF in all planes and would show up as extra lit pixels in the count.
    for (uint32_t offset = 8000; offset < PLANE_SIZE; offset += 997) {
        set_plane_bytes(*bus, offset, {0xFF, 0xFF, 0xFF, 0xFF});
    }
    const auto picture = converted(*bus);
    EXPECT_EQ(pixel(picture, 0, 1), 0x0000AAu);
    EXPECT_EQ(pixel(picture, 319, 199), 0x0000AAu);
    const auto lit = std::count_if(picture.begin(), picture.end(), [](uint32_t p) { return p; });
    EXPECT_EQ(lit, 2) << "bytes from offset 8000 on never appear";
}

TEST(EgaRender, PaletteRegistersChooseTheColourIndex) {
    auto bus = make_bus();
    bus->ega.palette_regs[1] = 0x1C;  // only the low nibble counts: index 12
    bus->ega.palette_regs[15] = 0;
    // Plane 0 holds 0xC0 and the others 0x40, so pixel 0 has value 1 and pixel 1 has value 15.
    // They go through registers 1 and 15, giving index 12 (light red) and index 0 (black).
    set_plane_bytes(*bus, 0, {0x80 | 0x40, 0x40, 0x40, 0x40});
    const auto picture = converted(*bus);
    EXPECT_EQ(pixel(picture, 0, 0), 0xFF5555u);
    EXPECT_EQ(pixel(picture, 1, 0), 0x000000u);
}

namespace {
// The conversion rule pixel by pixel, as plainly as it can be written.
std::vector<uint32_t> converted_by_rule(const Ega& ega, bool c64) {
    // This shares the colour tables with the code under test, so it checks offsets, bit order,
    // plane weights and palette lookup but not the colours themselves;
    // PlaneBitsBecomeColoursInBothSets has those as numbers.
    std::vector<uint32_t> picture(SCREEN_PIXELS);
    for (int y = 0; y < SCREEN_HEIGHT; ++y) {
        for (int x = 0; x < SCREEN_WIDTH; ++x) {
            // A row is 40 bytes of 8 pixels, with the leftmost pixel in bit 7. Pixel (319, 199)
            // gives offset 199 * 40 + 39 = 7999 and bit 7 - 7 = 0.
            const int offset = y * 40 + x / 8;
            const int bit = 7 - x % 8;
            int value = 0;
            for (int p = 0; p < 4; ++p) {
                value |= ((ega.vram[p][offset] >> bit) & 1) << p;
            }
            const int index = ega.palette_regs[value] & 0x0F;
            picture[y * SCREEN_WIDTH + x] = c64 ? C64_COLOURS[index] : EGA_COLOURS[index];
        }
    }
    return picture;
}
}  // namespace

// The capture converts only the rows whose plane bytes or colours changed since its last
// conversion and copies the rest: after every kind of change the picture must be the one the
// rule gives, and the plain conversion must give it too.
TEST(EgaRender, RowByRowConversionFollowsEveryChange) {
    struct Step {
        const char* why;
        std::function<void(MemoryBus&)> change;
    };
    // A fixed seed gives the same planes on each run, so a failure can be repeated. The arithmetic
    // wraps modulo 2^32, where the low bits repeat after short periods; that is why the top byte
    // is taken.
    uint32_t seed = 7;
    const auto random_byte = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<uint8_t>(seed >> 24);
    };
    // The steps build on each other: bus and row cache live through the whole list, and each
    // change is applied to what the earlier ones left. Reordering or removing a step alters what
    // the later ones test, for example the byte changed back needs the flip before it.
    const Step steps[] = {
        {"first conversion: nothing to copy yet", [](MemoryBus&) {}},
        {"random planes everywhere",
         [&](MemoryBus& bus) {
             for (auto& plane : bus.ega.vram) {
                 for (int i = 0; i < 8000; ++i) {
                     plane[i] = random_byte();
                 }
             }
         }},
        {"nothing changed: every row copied", [](MemoryBus&) {}},
        {"one byte of plane 3 only, in the last column of row 120",
         [](MemoryBus& bus) { bus.ega.vram[3][120 * 40 + 39] ^= 0x01; }},
        {"one byte of plane 0 only, in the first column of row 0",
         [](MemoryBus& bus) { bus.ega.vram[0][0] ^= 0x80; }},
        {"the byte of plane 0 changed back", [](MemoryBus& bus) { bus.ega.vram[0][0] ^= 0x80; }},
        {"a palette register: every row in new colours",
         [](MemoryBus& bus) { bus.ega.palette_regs[5] = 0x0E; }},
        {"the C64 colour set: every row recoloured", [](MemoryBus& bus) { bus.c64_mode = true; }},
        {"back to EGA colours with one row changed too",
         [](MemoryBus& bus) {
             // Two reasons to convert meet in one step: the colour set changes for the whole
             // picture while the plane bytes change in row 199 only. A cache that looked at just
             // one of them would leave wrong rows.
             bus.c64_mode = false;
             bus.ega.vram[1][199 * 40 + 17] ^= 0xFF;
         }},
        {"bytes past the shown 8000 change nothing shown",
         [](MemoryBus& bus) { bus.ega.vram[2][8000] ^= 0xFF; }},
        {"palette register changed and back between two conversions",
         [](MemoryBus& bus) {
             bus.ega.palette_regs[5] = 5;
             bus.ega.vram[2][50 * 40 + 3] ^= 0x10;
         }},
    };
    auto bus = make_bus();
    // Kept across the steps, because it carries what the previous conversion saw. A new one per
    // step would turn each step into a first conversion and leave the copying untested.
    ConvertedRows rows;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.why);
        step.change(*bus);
        const std::vector<uint32_t> expected = converted_by_rule(bus->ega, bus->c64_mode);
        // The target is new and full of MARK in each step, so rows that did not change must still
        // be written out from the cache. Leaving them untouched, as if the caller's buffer held
        // the last picture, would show as MARK.
        std::vector<uint32_t> by_rows(SCREEN_PIXELS, MARK);
        bus->ega.convert_planes(by_rows.data(), bus->c64_mode, rows);
        EXPECT_EQ(by_rows, expected) << "row by row";
        EXPECT_EQ(converted(*bus), expected) << "plain";
    }
}

TEST(EgaRender, ColourSetIsFixedWhenAFrameIsCaptured) {
    // The clock is declared before the bus and so is destroyed after it, which matters because the
    // bus goes on reading the clock it was given.
    ManualClock clock;
    auto bus = make_bus();
    bus->use_clock(clock);
    bus->smooth_mode = false;
    set_plane_bytes(*bus, 0, {0x80, 0, 0, 0});
    bus->on_engine_frame_boundary();
    // Set as a plain field on purpose: set_c64_mode() would recolour the captured frames at once,
    // and this test is about the colours a capture leaves in them.
    bus->c64_mode = true;
    std::vector<uint32_t> out(SCREEN_PIXELS);
    // 100 ms is well past the 45 ms fallback, so only the clean vram_dirty flag holds back a new
    // capture in the next call.
    clock.advance(100ms);
    bus->render_ega_to_rgb(out.data());
    EXPECT_EQ(out[0], 0x0000AAu) << "no video write since the capture: EGA colours stay";
    // Offset 0x1000 is byte 4096 of the planes, in row 102, so pixel 0 keeps value 1. The write
    // serves only to mark the video memory as drawn; the time is already up, so the next call
    // captures.
    bus->write_u8(0xA000, 0x1000, 0);  // any video write
    bus->render_ega_to_rgb(out.data());
    EXPECT_EQ(out[0], 0x2E2C9Bu) << "the next capture uses the C64 set";
}

// F10 on a still picture: the frames already captured take the new colour set at once, both the
// latest and the one the in-between pictures start from, converted again from their own planes
// (so light and dark cyan, one colour in the C64 set, come back apart).
TEST(EgaRender, ModeSwitchRecoloursTheCapturedFrames) {
    ManualClock clock;
    auto bus = make_bus();
    bus->use_clock(clock);
    bus->smooth_mode = false;
    // Pixel 0 of row 0 has value 3 in the older frame and 11 in the newer; pixel 1 has value 1.
    set_plane_bytes(*bus, 0, {0xC0, 0x80, 0, 0});
    bus->on_engine_frame_boundary();
    // The expected pictures are taken while the planes still hold each frame, since the next
    // set_plane_bytes overwrites them.
    const std::vector<uint32_t> older_planes = converted(*bus);
    clock.advance(100ms);
    set_plane_bytes(*bus, 0, {0xC0, 0x80, 0, 0x80});
    bus->on_engine_frame_boundary();
    const std::vector<uint32_t> newer_planes = converted(*bus);
    // A second boundary moves the earlier capture to prev_frame and puts the new one in cur_frame.
    // The switch below has to recolour both.
    ASSERT_EQ(bus->frames.prev_frame, older_planes);
    ASSERT_EQ(bus->frames.cur_frame, newer_planes);

    struct Step {
        bool c64;
        uint32_t older_first, newer_first, second;  // pixels 0 and 1 of row 0
    };
    // Values 3 and 11 are 0x00AAAA and 0x55FFFF in EGA but both 0x75CEC8 in the C64 set.
    // Recolouring by looking up the old colour could not separate them on the way back, so the
    // middle step passes only when the frames are converted from their own planes.
    const Step steps[] = {
        {true, 0x75CEC8, 0x75CEC8, 0x2E2C9B},   // both cyans are one VIC-II colour
        {false, 0x00AAAA, 0x55FFFF, 0x0000AA},  // and come back apart
        {true, 0x75CEC8, 0x75CEC8, 0x2E2C9B},
    };
    std::vector<uint32_t> out(SCREEN_PIXELS);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.c64 ? "to C64" : "to DOS");
        bus->set_c64_mode(step.c64);
        // If the switch raised the flag, a later render could capture and so hide a frame that had
        // been recoloured wrongly.
        EXPECT_FALSE(bus->ega.vram_dirty) << "nothing was drawn";
        EXPECT_EQ(pixel(bus->frames.prev_frame, 0, 0), step.older_first);
        EXPECT_EQ(pixel(bus->frames.cur_frame, 0, 0), step.newer_first);
        EXPECT_EQ(pixel(bus->frames.prev_frame, 1, 0), step.second);
        EXPECT_EQ(pixel(bus->frames.cur_frame, 1, 0), step.second);
        // This comparison works for cur_frame only: the planes still hold what it was captured
        // from, while prev_frame came from plane bytes that have since been overwritten.
        EXPECT_EQ(bus->frames.cur_frame, converted(*bus)) << "as a fresh capture would give";
        bus->render_ega_to_rgb(out.data());
        EXPECT_EQ(out, bus->frames.cur_frame) << "the next presented picture";
    }

    // The row cache follows: a capture after the switch converts as it should.
    set_plane_bytes(*bus, 40, {0x80, 0, 0, 0});
    clock.advance(100ms);
    bus->on_engine_frame_boundary();
    EXPECT_EQ(bus->frames.cur_frame, converted(*bus));
    // The boundary pushed the recoloured frame back to prev_frame, so the value 11 of pixel 0 has
    // to be there in its C64 colour.
    EXPECT_EQ(pixel(bus->frames.prev_frame, 0, 0), 0x75CEC8u);
}

// Frames that no capture of this machine made (a loaded save brings its own) have no planes to
// convert from: each colour becomes the same index's colour of the other set, and setting the
// mode it already has changes nothing.
TEST(EgaRender, ModeSwitchSwapsColoursOfFramesWithoutTheirPlanes) {
    auto bus = make_bus();
    // Filled by hand, without a capture. The colours are those of index 2 and 14, which each have
    // a C64 colour of their own and so survive the way there and back; index 3 and 11 share one
    // and could not be told apart from the colour alone.
    bus->frames.cur_frame.assign(SCREEN_PIXELS, 0x00AA00);
    bus->frames.prev_frame.assign(SCREEN_PIXELS, MARK);
    bus->frames.cur_frame[5] = 0xFFFF55;
    bus->set_c64_mode(false);
    EXPECT_EQ(pixel(bus->frames.cur_frame, 0, 0), 0x00AA00u) << "already in DOS mode";
    bus->set_c64_mode(true);
    EXPECT_EQ(pixel(bus->frames.cur_frame, 0, 0), 0x56AC4Du);
    EXPECT_EQ(pixel(bus->frames.cur_frame, 5, 0), 0xEDF171u);
    // A colour found in neither table has no index to carry over, so it must stay as it is.
    EXPECT_EQ(pixel(bus->frames.prev_frame, 0, 0), MARK) << "not a colour of either set";
    bus->set_c64_mode(false);
    EXPECT_EQ(pixel(bus->frames.cur_frame, 0, 0), 0x00AA00u);
    EXPECT_EQ(pixel(bus->frames.cur_frame, 5, 0), 0xFFFF55u);
}

TEST(EgaRender, PresentedFrameCapturesAfter45msOfUncapturedDrawing) {
    ManualClock clock;
    auto bus = make_bus();
    bus->use_clock(clock);
    bus->smooth_mode = false;
    set_plane_bytes(*bus, 0, {0x80, 0, 0, 0});
    std::vector<uint32_t> out(SCREEN_PIXELS);

    // No frame boundary has come yet, so the 45 ms count from where the clock stood when the bus
    // received it. One nanosecond less has to fall short.
    clock.advance(45ms - 1ns);
    bus->render_ega_to_rgb(out.data());
    EXPECT_EQ(out[0], 0u) << "44.999999 ms truncates to 44 ms: no capture yet";
    EXPECT_TRUE(bus->ega.vram_dirty);

    // Now exactly 45 ms have passed: the limit itself already triggers the capture.
    clock.advance(1ns);
    bus->render_ega_to_rgb(out.data());
    EXPECT_EQ(out[0], 0x0000AAu);
    EXPECT_FALSE(bus->ega.vram_dirty);
    // The fallback capture counts as a boundary, so the next 45 ms start here and not at the last
    // one the engine reported.
    EXPECT_EQ(bus->frames.last_boundary, clock.now());

    // A full second is far beyond the limit, which leaves the flag as the only thing that can
    // prevent a capture. The planes are black now, so the blue pixel proves that the old frame was
    // shown.
    clock.advance(1s);
    set_plane_bytes(*bus, 0, {0, 0, 0, 0});
    bus->ega.vram_dirty = false;  // drawn behind the bus' back: nothing to capture
    bus->render_ega_to_rgb(out.data());
    EXPECT_EQ(out[0], 0x0000AAu);
}

TEST(EgaRender, TagBoxSitsAtTheRightEdgeWithItsWidth) {
    // A box of n characters is 6n + 6 wide and normally ends at column 315, so its left edge is
    // 316 - (6n + 6). For 12 characters that is 316 - 78 = 238. For 52 it would be 316 - 318 = -2,
    // which becomes 0, and the 318 columns then end at 317.
    struct Case {
        std::string text;
        int left;
        int right;
    };
    const Case cases[] = {
        {"[ DOS MODE ]", 238, 315},              // 12 characters, 78 wide
        {"[ 20 FPS CLASSIC ]", 202, 315},        // 18 characters, 114 wide
        {"[ 60 FPS INTERPOLATION ]", 166, 315},  // 24 characters, 150 wide
        {std::string(51, 'A'), 4, 315},          // 312 wide: the widest box that still fits
        {std::string(52, 'A'), 0, 317},          // too wide for the gap: from column 0
        {std::string(53, 'A'), 0, 319},          // wider than the picture: clipped at 319
        {std::string(400, 'A'), 0, 319},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (const bool c64 : {false, true}) {
            // Border, background and text, in this order. None of them equals MARK, which the
            // search for the box edges below depends on.
            const TagColours colours = c64 ? TagColours{0xEDF171, 0x2E2C9B, 0x75CEC8}
                                           : TagColours{0xFFFFFF, 0x000000, 0x55FF55};
            const auto out = presented_tag(c.text, c64);
            // The limits start inside out, so the first box pixel sets all four. If no tag were
            // drawn they would stay at 320 and -1 and the comparisons would fail.
            int min_x = SCREEN_WIDTH, max_x = -1, min_y = SCREEN_HEIGHT, max_y = -1;
            for (int y = 0; y < SCREEN_HEIGHT; ++y) {
                for (int x = 0; x < SCREEN_WIDTH; ++x) {
                    if (pixel(out, x, y) != MARK) {
                        min_x = std::min(min_x, x);
                        max_x = std::max(max_x, x);
                        min_y = std::min(min_y, y);
                        max_y = std::max(max_y, y);
                    }
                }
            }
            EXPECT_EQ(min_x, c.left);
            EXPECT_EQ(max_x, c.right);
            // 13 rows from 6 to 18: 7 of glyph, 2 of gap above and below, and 1 of border on
            // either side.
            EXPECT_EQ(min_y, 6);
            EXPECT_EQ(max_y, 18);
            for (const int y : {6, 18}) {
                EXPECT_EQ(pixel(out, c.left, y), colours.border);
                // Rows 6 and 18 are border over their whole length, so this holds even for a box
                // cut off at column 319.
                EXPECT_EQ(pixel(out, c.right, y), colours.border);
                EXPECT_EQ(pixel(out, (c.left + c.right) / 2, y), colours.border);
            }
            EXPECT_EQ(pixel(out, c.left, 12), colours.border);
            EXPECT_EQ(pixel(out, c.left + 1, 12), colours.background);
            EXPECT_EQ(pixel(out, c.left + 3, 12), colours.background) << "gap before the text";
            EXPECT_EQ(pixel(out, c.left + 1, 7), colours.background);
            EXPECT_EQ(pixel(out, c.left + 1, 17), colours.background);
            // For a box wider than the picture the right border lies past column 319, and row 12
            // has part of a letter there. The side border is therefore checked only where the box
            // ends in its normal place.
            if (c.right == 315) {
                EXPECT_EQ(pixel(out, 315, 12), colours.border);
                EXPECT_EQ(pixel(out, 314, 12), colours.background);
            }
        }
    }
}

TEST(EgaRender, TagDrawsTheGivenGlyphsBitForBit) {
    struct Known {
        char c;
        Glyph rows;
    };
    // Seven rows from top to bottom, with the five pixels in the low bits and 0x10 as the
    // leftmost: 0x1F is a full row, 0x11 just the two outer pixels.
    const Known known[] = {
        {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
        {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
        {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
        {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
        {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
        {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
        {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}},
        {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
        {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
        {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
        {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
        {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
        {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
        {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
        {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
        {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
        {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
        {'[', {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E}},
        {']', {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E}},
    };
    std::string text;
    for (const auto& k : known) {
        text += k.c;
    }
    for (const bool c64 : {false, true}) {
        const uint32_t text_colour = c64 ? 0x75CEC8 : 0x55FF55;
        const auto out = presented_tag(text, c64);
        // 19 characters make a box 6 * 19 + 6 = 120 wide, so it starts at column 196 and all of
        // them fit into one tag.
        const int left = 316 - (6 * static_cast<int>(text.size()) + 6);
        for (size_t i = 0; i < text.size(); ++i) {
            SCOPED_TRACE(std::string(1, known[i].c));
            // The drawn pixels and the glyph lookup are each compared with the written-out rows,
            // so a failure tells whether the drawing or the font is wrong.
            EXPECT_EQ(read_cell(out, left, static_cast<int>(i), text_colour), known[i].rows);
            EXPECT_EQ(tag_glyph(static_cast<uint8_t>(known[i].c)), known[i].rows);
        }
    }
}

TEST(EgaRender, FontCoversEveryCharacterFromZeroToClosingBracket) {
    std::set<Glyph> seen;
    // The range is 0x30 to 0x5D, 46 characters with the punctuation between the digits, the
    // capitals and the brackets.
    for (uint32_t c = '0'; c <= ']'; ++c) {
        SCOPED_TRACE(static_cast<char>(c));
        const Glyph g = tag_glyph(c);
        EXPECT_NE(g, Glyph{}) << "no hole in the tag texts";
        for (const uint8_t row : g) {
            EXPECT_EQ(row & ~0x1F, 0) << "5 pixels wide";
        }
        // insert() reports false for a glyph already in the set. This is what keeps pairs such as
        // 0 and O apart: the zero has a diagonal in its middle rows, the letter does not.
        EXPECT_TRUE(seen.insert(g).second) << "every character is told apart";
    }
    // '/' and '^' are the direct neighbours of the covered range, so they catch a bound that is
    // off by one. Lower case is not folded to capitals, and code points beyond one byte must come
    // back blank instead of reading past the font.
    for (const uint32_t c : {uint32_t{' '}, uint32_t{'/'}, uint32_t{'^'}, uint32_t{'a'},
                             uint32_t{0xC9}, uint32_t{0x1F600}}) {
        EXPECT_EQ(tag_glyph(c), Glyph{}) << "U+" << std::hex << c;
    }
}

TEST(EgaRender, TagTextCountsCharactersNotBytes) {
    const auto ascii = presented_tag("[ EUR ]", false);
    // É takes two bytes in UTF-8, so the text has 8 bytes but 7 characters. Counted in bytes the
    // box would be 54 wide and start at 262 instead of 268.
    const auto accented = presented_tag("[ \xC3\x89UR ]", false);  // "[ ÉUR ]", É blank
    const int left = 316 - (6 * 7 + 6);
    EXPECT_EQ(pixel(accented, left, 12), 0xFFFFFFu) << "seven characters, same box";
    EXPECT_EQ(read_cell(accented, left, 1, 0x55FF55), Glyph{}) << "space";
    EXPECT_EQ(read_cell(accented, left, 2, 0x55FF55), Glyph{}) << "no glyph for É";
    // U, R, the space and the bracket must stand in the same cells as in the plain text; a glyph
    // position advanced per byte would move them one cell to the right.
    for (int i = 3; i < 7; ++i) {
        EXPECT_EQ(read_cell(accented, left, i, 0x55FF55), read_cell(ascii, left, i, 0x55FF55));
    }
}

TEST(EgaRender, TagShowsForItsFrameCountWithTheModeTextByDefault) {
    for (const bool c64 : {false, true}) {
        SCOPED_TRACE(c64 ? "C64" : "DOS");
        auto bus = make_bus();
        bus->ega.vram_dirty = false;
        bus->smooth_mode = false;
        bus->c64_mode = c64;
        std::fill(bus->frames.cur_frame.begin(), bus->frames.cur_frame.end(), MARK);
        // The count goes 2, 1, 0 over the first two calls, and both of them draw the tag. The text
        // is left empty so that the default is used.
        bus->tag.overlay_frames = 2;
        std::vector<uint32_t> out(SCREEN_PIXELS);
        bus->render_ega_to_rgb(out.data());
        EXPECT_EQ(out, presented_tag(c64 ? "[ C64 MODE ]" : "[ DOS MODE ]", c64))
            << "an empty tag text names the colour mode";
        EXPECT_EQ(bus->tag.overlay_frames, 1u);
        bus->render_ega_to_rgb(out.data());
        EXPECT_EQ(bus->tag.overlay_frames, 0u);
        // Both default texts have 12 characters, so column 238 is the left edge of the box in
        // either mode.
        EXPECT_NE(pixel(out, 238, 6), MARK) << "drawn in the call that takes the last count";
        bus->render_ega_to_rgb(out.data());
        EXPECT_EQ(out, bus->frames.cur_frame) << "and gone in the next";
        // The count must stay at 0 once it has run out: it is unsigned, and taking one more from
        // it would wrap to a huge number and bring the tag back.
        EXPECT_EQ(bus->tag.overlay_frames, 0u);
    }
}
