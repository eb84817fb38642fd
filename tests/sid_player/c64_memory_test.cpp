// The 6502's memory map: the SID window $D400-$D7FF with its 32 registers repeating every 32 bytes,
// only the voice 3 registers readable, writes reaching the chip and never the RAM beneath; plain
// RAM everywhere else, the I/O area outside the window included.
#include "sid_player/c64_memory.h"
#include "sid_player/signal.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

C64Memory make_memory() {
    C64Memory memory;
    memory.sid = SidChip::create(SidModel::Mos6581, PAL_SID_CLOCK_HZ, 48000);
    EXPECT_NE(memory.sid, nullptr);
    return memory;
}

TEST(C64Memory, ReadsInTheSidWindow) {
    C64Memory memory = make_memory();
    ASSERT_NE(memory.sid, nullptr);
    // Voice 3: sawtooth at a high pitch, full sustain, gate on; let it run 10 ms.
    memory.sid->write(0x0F, 0x80);
    memory.sid->write(0x13, 0x00);
    memory.sid->write(0x14, 0xF0);
    memory.sid->write(0x12, 0x21);
    for (int i = 0; i < 480; ++i) {
        memory.sid->next_sample();
    }
    struct Case {
        const char* why;
        uint16_t address;
        int chip_register;  // -1: reads 0xFF
    };
    const Case cases[] = {
        {"$D41B is the voice 3 oscillator", 0xD41B, 0x1B},
        {"$D43B mirrors it 32 bytes higher", 0xD43B, 0x1B},
        {"$D7FB mirrors it at the top of the window", 0xD7FB, 0x1B},
        {"$D41C is the voice 3 envelope", 0xD41C, 0x1C},
        {"$D5FC mirrors the envelope", 0xD5FC, 0x1C},
        {"$D418, volume and filter mode, is write-only", 0xD418, -1},
        {"$D400 is write-only", 0xD400, -1},
        {"$D419, a paddle, is not emulated", 0xD419, -1},
        {"$D7FF, register 0x1F, is unused", 0xD7FF, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        memory.ram[c.address] = 0x5A;  // whatever the RAM holds must not show through
        const uint8_t expected =
            c.chip_register < 0 ? 0xFF : memory.sid->read(static_cast<uint8_t>(c.chip_register));
        EXPECT_EQ(memory.get_byte(c.address), expected);
    }
    EXPECT_EQ(memory.get_byte(0xD41C), 0xFF) << "the envelope is at full sustain";
    const uint8_t oscillator = memory.get_byte(0xD41B);
    memory.sid->next_sample();
    EXPECT_NE(memory.get_byte(0xD43B), oscillator) << "the mirror reads the running chip";
}

TEST(C64Memory, WritesInTheSidWindowReachTheChipNotRam) {
    // Two chips play voice 1; only one gets frequency low byte 0xFF, through the mirror $D500.
    C64Memory mirrored = make_memory();
    C64Memory direct = make_memory();
    C64Memory untouched = make_memory();
    for (C64Memory* m : {&mirrored, &direct, &untouched}) {
        ASSERT_NE(m->sid, nullptr);
        m->write_byte(0xD401, 0x04);
        m->write_byte(0xD406, 0xF0);
        m->write_byte(0xD418, 0x0F);
        m->write_byte(0xD404, 0x21);
    }
    mirrored.write_byte(0xD500, 0xFF);
    direct.sid->write(0x00, 0xFF);
    std::vector<int16_t> a, b, c;
    for (int i = 0; i < 2400; ++i) {
        a.push_back(mirrored.sid->next_sample());
        b.push_back(direct.sid->next_sample());
        c.push_back(untouched.sid->next_sample());
    }
    EXPECT_EQ(a, b) << "writing $D500 is writing register 0";
    EXPECT_NE(a, c) << "register 0 changed the sound";
    EXPECT_EQ(mirrored.ram[0xD500], 0x00) << "the RAM under the window is not written";
    EXPECT_EQ(mirrored.sid_written[0x00], 0xFF);
}

TEST(C64Memory, OutsideTheWindowIsPlainRam) {
    C64Memory memory = make_memory();
    ASSERT_NE(memory.sid, nullptr);
    const uint16_t addresses[] = {0x0000, 0x0001, 0xD000, 0xD3FF, 0xD800, 0xDC0D, 0xFFFF};
    uint8_t value = 0x10;
    for (uint16_t address : addresses) {
        SCOPED_TRACE(address);
        memory.write_byte(address, value);
        EXPECT_EQ(memory.get_byte(address), value);
        EXPECT_EQ(memory.ram[address], value);
        ++value;
    }
    EXPECT_EQ(memory.sid_written, (std::array<uint8_t, 32>{})) << "no write reached the SID";
}

}  // namespace
