// Memory access rules: 20-bit address wrap, offsets wrapping inside their segment, and the EGA
// plane window at A0000-AFFFF with its latches, read modes 0/1 and write modes 0-3.
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"

#include <gtest/gtest.h>
#include <memory>

namespace {
// Checks how reads and writes by segment and offset reach either plain memory or the four EGA
// planes. Most tests set the EGA registers directly, make one access through the bus, and then
// look at the planes, the latches or the returned byte. The latches are the state that links
// accesses: a window read loads them from all four planes, and a later write may merge with them
// or copy them. Each test makes a fresh bus, whose starting registers some of the checks rely on.
std::unique_ptr<MemoryBus> make_bus() {
    return std::make_unique<MemoryBus>();
}
}  // namespace

// A fresh bus as a program first meets it: a byte written into the window reaches all four planes
// unmasked, a colour-compare read counts every plane, pixel values keep their own EGA colours,
// and the first boundary captures the planes even before anything was drawn.
TEST(MemoryBus, AFreshBusWritesAllPlanesAndShowsEgaColours) {
    auto bus = make_bus();
    bus->write_u8(0xA000, 0x0000, 0xA5);
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(bus->ega.vram[p][0], 0xA5) << "plane " << p;
    }
    // AL 05 selects the mode register and AH 08 sets its bit 3, which turns on read mode 1.
    bus->port_out_u16(0x3CE, 0x0805);  // read mode 1, compare against colour 0
    EXPECT_EQ(bus->read_u8(0xA000, 0x0001), 0xFF) << "all planes 0 there";
    // Every plane holds 0xA5, so colour 0 matches exactly at the clear bits: ~0xA5 = 0x5A.
    EXPECT_EQ(bus->read_u8(0xA000, 0x0000), 0x5A) << "matches where no plane has a bit";

    // Each plane byte covers eight pixels with bit 7 leftmost, so offset 1 starts at pixel 8.
    // Plane p adds 1 << p to the pixel's value.
    bus->ega.vram[0][1] = 0x80;  // pixel 8: value 1
    bus->ega.vram[0][2] = 0x80;  // pixel 16: value 15
    bus->ega.vram[1][2] = 0x80;
    bus->ega.vram[2][2] = 0x80;
    bus->ega.vram[3][2] = 0x80;
    const uint64_t before = bus->frames.boundaries_taken;
    bus->on_engine_frame_boundary();
    EXPECT_EQ(bus->frames.boundaries_taken, before + 1);
    EXPECT_EQ(bus->frames.cur_frame[8], 0x0000AAu);
    EXPECT_EQ(bus->frames.cur_frame[16], 0xFFFFFFu);
    // Pixel 24 comes from offset 3, which nothing wrote, so it shows colour 0.
    EXPECT_EQ(bus->frames.cur_frame[24], 0x000000u);
}

TEST(MemoryBus, AddressesWrapAt20BitsAndOffsetsWithinTheirSegment) {
    auto bus = make_bus();
    bus->memory[0] = 0x5A;
    // 0xFFFF0 + 0x10 = 0x100000, and only the low 20 bits are kept.
    EXPECT_EQ(bus->read_u8(0xFFFF, 0x0010), 0x5A) << "FFFF:0010 is linear 0";
    bus->write_u8(0xF000, 0xFFFF, 0x77);
    EXPECT_EQ(bus->memory[0xFFFFF], 0x77);

    bus->memory[0x1FFFF] = 0x34;  // 1000:FFFF
    bus->memory[0x10000] = 0x12;  // 1000:0000
    // A marker at the next linear address: a read that ran past the segment end would return
    // 0xEE34.
    bus->memory[0x20000] = 0xEE;
    EXPECT_EQ(bus->read_u16(0x1000, 0xFFFF), 0x1234) << "high byte from 1000:0000, not 0x20000";

    bus->write_u16(0x2000, 0xFFFF, 0xBEEF);
    EXPECT_EQ(bus->memory[0x2FFFF], 0xEF);
    EXPECT_EQ(bus->memory[0x20000], 0xBE);
    // The same check for the write: the high byte must not spill into the following segment.
    EXPECT_EQ(bus->memory[0x30000], 0x00);
}

TEST(MemoryBus, PushWritesBelowTheOldStackPointerAndWraps) {
    auto bus = make_bus();
    CpuState cpu;
    cpu.ss = 0x3000;
    // The low byte goes to the new SP and the high byte one above it, each offset wrapped
    // separately, so the word is split between the two ends of the segment.
    cpu.sp = 0x0001;  // SP - 2 wraps to FFFF, SP - 1 is 0000
    bus->push_u16(cpu, 0xA1B2);
    EXPECT_EQ(cpu.sp, 0xFFFF);
    EXPECT_EQ(bus->memory[0x3FFFF], 0xB2);
    EXPECT_EQ(bus->memory[0x30000], 0xA1);
}

TEST(MemoryBus, OrdinaryWritesLeaveTheVideoStateAlone) {
    auto bus = make_bus();
    // Cleared by hand so that only the two writes below could set it again.
    bus->ega.vram_dirty = false;
    bus->write_u8(0x9FFF, 0x000F, 0x11);  // linear 9FFFF, just below the window
    bus->write_u8(0xB000, 0x0000, 0x22);  // linear B0000, just above
    EXPECT_FALSE(bus->ega.vram_dirty);
    EXPECT_EQ(bus->memory[0x9FFFF], 0x11);
    EXPECT_EQ(bus->memory[0xB0000], 0x22);
}

// One write into the window with the registers of the row, on planes that all hold `before`
// and latches that hold `latch`; the row gives each plane byte afterwards.
struct WriteCase {
    // The register values as the bus holds them, except that `function` and `rotate` share one
    // register and are packed together by the test.
    uint8_t map_mask, write_mode, function, rotate, bit_mask, set_reset, enable_set_reset;
    uint8_t latch, before, value;
    std::array<uint8_t, 4> after;
    const char* why;
};

// Two rows traced. Bit mask 0x0F with latch 0xA0 and value 0xFF gives (0xFF & 0x0F) | (0xA0 &
// 0xF0) = 0xAF. Set/reset 0x05 with enable 0x03 replaces planes 0 and 1 only: bit 0 is set, so
// plane 0 gets 0xFF; bit 1 is clear, so plane 1 gets 0x00; planes 2 and 3 take the value 0x42.
const WriteCase write_cases[] = {
    // clang-format off
    {0x01, 0, 0, 0, 0xFF, 0, 0, 0x00, 0x00, 0xAA, {0xAA, 0x00, 0x00, 0x00},       "mode 0 plain write reaches only plane 0 under map mask 1"},
    {0x0F, 0, 0, 0, 0xFF, 0, 0, 0x00, 0x00, 0x3C, {0x3C, 0x3C, 0x3C, 0x3C},       "mode 0 all planes"},
    {0x0F, 0, 0, 1, 0xFF, 0, 0, 0x00, 0x00, 0x81, {0xC0, 0xC0, 0xC0, 0xC0},       "mode 0 rotate right by 1"},
    {0x0F, 0, 0, 4, 0xFF, 0, 0, 0x00, 0x00, 0x12, {0x21, 0x21, 0x21, 0x21},       "mode 0 rotate right by 4 swaps nibbles"},
    {0x0F, 0, 0, 0, 0x0F, 0, 0, 0xA0, 0x00, 0xFF, {0xAF, 0xAF, 0xAF, 0xAF},       "mode 0 bit mask 0x0F keeps the latched high nibble"},
    {0x0F, 0, 1, 0, 0xFF, 0, 0, 0xF0, 0x00, 0x3C, {0x30, 0x30, 0x30, 0x30},       "mode 0 function AND with the latch"},
    {0x0F, 0, 2, 0, 0xFF, 0, 0, 0xF0, 0x00, 0x0C, {0xFC, 0xFC, 0xFC, 0xFC},       "mode 0 function OR with the latch"},
    {0x0F, 0, 3, 0, 0xFF, 0, 0, 0xF0, 0x00, 0xFF, {0x0F, 0x0F, 0x0F, 0x0F},       "mode 0 function XOR with the latch"},
    {0x0F, 0, 0, 0, 0xFF, 0x05, 0x03, 0x00, 0x00, 0x42, {0xFF, 0x00, 0x42, 0x42}, "mode 0 set/reset replaces the data on enabled planes only"},
    {0x0F, 1, 3, 0, 0x00, 0, 0, 0x5A, 0x00, 0xFF, {0x5A, 0x5A, 0x5A, 0x5A},       "mode 1 copies the latches, ignoring value and bit mask"},
    {0x0F, 2, 0, 0, 0xFF, 0, 0, 0x00, 0x00, 0x09, {0xFF, 0x00, 0x00, 0xFF},       "mode 2 spreads bit p of the value over plane p"},
    {0x0F, 2, 0, 3, 0xFF, 0, 0, 0x00, 0x00, 0x01, {0xFF, 0x00, 0x00, 0x00},       "mode 2 ignores the rotate count"},
    {0x0F, 2, 0, 0, 0xF0, 0, 0, 0x0F, 0x00, 0x01, {0xFF, 0x0F, 0x0F, 0x0F},       "mode 2 with bit mask merges with the latch"},
    {0x0F, 3, 0, 0, 0xFF, 0x06, 0x00, 0x00, 0x00, 0x00, {0x00, 0xFF, 0xFF, 0x00}, "mode 3 takes set/reset without consulting enable"},
    {0x0F, 3, 3, 0, 0xFF, 0x0F, 0x00, 0x0F, 0x00, 0x00, {0xF0, 0xF0, 0xF0, 0xF0}, "mode 3 with XOR function"},
    {0x00, 0, 0, 0, 0xFF, 0, 0, 0x00, 0x77, 0xAA, {0x77, 0x77, 0x77, 0x77},       "map mask 0 changes no plane"},
    // clang-format on
};

TEST(MemoryBus, VideoWritesFollowTheGraphicsControllerTable) {
    for (const WriteCase& c : write_cases) {
        SCOPED_TRACE(c.why);
        auto bus = make_bus();
        for (auto& plane : bus->ega.vram) {
            plane[0x1234] = c.before;
        }
        // Filled directly, because loading them by a read would copy `before` from the planes, and
        // rows need a latch value that differs from it.
        bus->ega.latches.fill(c.latch);
        bus->ega.map_mask = c.map_mask;
        bus->ega.gc_mode = c.write_mode;
        // The rotate count sits in bits 0-2 and the function in bits 3-4, so XOR without rotation
        // is 3 << 3 = 0x18.
        bus->ega.data_rotate = static_cast<uint8_t>((c.function << 3) | c.rotate);
        bus->ega.bit_mask = c.bit_mask;
        bus->ega.set_reset = c.set_reset;
        bus->ega.enable_set_reset = c.enable_set_reset;
        bus->ega.vram_dirty = false;

        bus->write_u8(0xA000, 0x1234, c.value);

        // This includes the row with map mask 0, where no plane byte changes.
        EXPECT_TRUE(bus->ega.vram_dirty) << "every window write marks the picture";
        for (int p = 0; p < 4; ++p) {
            EXPECT_EQ(bus->ega.vram[p][0x1234], c.after[p]) << "plane " << p;
        }
        for (int p = 0; p < 4; ++p) {
            EXPECT_EQ(bus->ega.latches[p], c.latch) << "writes never load the latches";
        }
    }
}

TEST(MemoryBus, ReadsLoadTheLatchesInEitherReadMode) {
    auto bus = make_bus();
    // A different byte in each plane, so a latch loaded from the wrong plane shows up.
    for (int p = 0; p < 4; ++p) {
        bus->ega.vram[p][0x0010] = static_cast<uint8_t>(0x10 + p);
    }
    bus->ega.read_map_select = 2;
    // The selected plane decides only the returned byte; all four latches are loaded whichever
    // plane is selected.
    EXPECT_EQ(bus->read_u8(0xA000, 0x0010), 0x12);
    EXPECT_EQ(bus->ega.latches, (std::array<uint8_t, 4>{0x10, 0x11, 0x12, 0x13}));
}

TEST(MemoryBus, LatchedCopyMovesAllFourPlanesToTheNewOffset) {
    auto bus = make_bus();
    const std::array<uint8_t, 4> source = {0x81, 0x42, 0x24, 0x18};
    for (int p = 0; p < 4; ++p) {
        bus->ega.vram[p][0x0100] = source[p];
    }
    // Write mode 1 with bit 3 clear, so the read below stays in read mode 0.
    bus->ega.gc_mode = 1;
    // The result is dropped on purpose: the read is there to fill the latches, and without it the
    // write would store what they held before.
    bus->read_u8(0xA000, 0x0100);
    // The value 0x00 must not appear in the planes, since this mode writes the latches. The copy
    // reaches all four because a fresh bus has every plane enabled in the map mask.
    bus->write_u8(0xA000, 0x0200, 0x00);
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(bus->ega.vram[p][0x0200], source[p]) << "plane " << p;
    }
}

// A plane takes part only if its bit in `color_dont_care` is 1. A result bit is 1 where each
// participating plane equals its bit of `color_compare`.
struct CompareCase {
    const char* why;
    uint8_t color_compare, color_dont_care;
    uint8_t expected;
};

// Worked values: colour 0x0F over all planes gives 0xF0 & 0xCC & 0xAA & 0xFF = 0x80, and plane 1
// alone compared with 0 gives ~0xCC = 0x33. Colour 0 over all planes gives 0, because plane 3 has
// every bit set.
TEST(MemoryBus, ReadMode1ComparesEachPlaneWithItsColourBit) {
    // Planes hold, per pixel bit: plane0 0xF0, plane1 0xCC, plane2 0xAA, plane3 0xFF.
    const CompareCase cases[] = {
        {"all four planes 1", 0x0F, 0x0F, 0xF0 & 0xCC & 0xAA & 0xFF},
        {"colour 0 on all planes", 0x00, 0x0F, static_cast<uint8_t>(~0xF0 & ~0xCC & ~0xAA & ~0xFF)},
        {"only plane 1 counts, looking for 0", 0x00, 0x02, static_cast<uint8_t>(~0xCC)},
        {"colour 0x9 over planes 0 and 3", 0x09, 0x09, 0xF0 & 0xFF},
        {"no plane counts: every bit matches", 0x05, 0x00, 0xFF},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(c.why);
        auto bus = make_bus();
        bus->ega.vram[0][7] = 0xF0;
        bus->ega.vram[1][7] = 0xCC;
        bus->ega.vram[2][7] = 0xAA;
        bus->ega.vram[3][7] = 0xFF;
        bus->ega.gc_mode = 0x08;
        bus->ega.color_compare = c.color_compare;
        bus->ega.color_dont_care = c.color_dont_care;
        EXPECT_EQ(bus->read_u8(0xA000, 7), c.expected);
    }
}

TEST(MemoryBus, WordAccessAcrossTheWindowEdges) {
    auto bus = make_bus();
    bus->ega.map_mask = 0x01;
    bus->write_u16(0xA000, 0xFFFF, 0x2211);  // plane offset FFFF, then 0000 of the same segment
    EXPECT_EQ(bus->ega.vram[0][0xFFFF], 0x11);
    EXPECT_EQ(bus->ega.vram[0][0x0000], 0x22);

    bus->memory[0x9FFFF] = 0x33;
    // 9FFF:000F is linear 0x9FFFF and the next byte is 0xA0000, so each byte is routed on its own.
    // The 0x22 is what the word write above left at plane offset 0.
    EXPECT_EQ(bus->read_u16(0x9FFF, 0x000F), 0x2233) << "low byte from RAM, high from the planes";

    bus->ega.vram[0][0x0001] = 0x44;
    bus->ega.vram[1][0x0001] = 0x55;
    // The bytes are read low then high, so offset 1 replaces the latches that offset 0 loaded; in
    // the other order latch 0 would end as 0x22.
    bus->read_u16(0xA000, 0x0000);
    EXPECT_EQ(bus->ega.latches[0], 0x44) << "a word read leaves the latches of its second byte";
    EXPECT_EQ(bus->ega.latches[1], 0x55);
}
