// The machine's port map: EGA register writes (byte and OUT AX pairs), the PIT byte flip-flops
// with their control word and the channel 0 report line, the speaker gate, the read side effects
// (counter, refresh bit, 3DAh toggle, IN AX order) and the 0xFF of unknown ports.
#include "bus/memory_bus.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {
// Drives the bus through its port functions and compares the registers, the printed timer line and
// the speaker cells with what each sequence should leave. Word accesses are split into two byte
// accesses, low byte at the given port and high byte at the next, which is how one OUT AX sets an
// index and its data. Order matters throughout: index registers and timer flip-flops remember the
// previous write, and some reads move a counter or a toggle. The closing test compares whole
// snapshots to prove that each read reports truthfully whether it changed anything.
std::unique_ptr<MemoryBus> make_bus() {
    return std::make_unique<MemoryBus>();
}

// Every register a port write may change, in one comparable value.
std::vector<unsigned> port_state(const MemoryBus& bus) {
    // A register missing from this list would go unnoticed by the tests that compare it. The
    // speaker cells and the 3DAh toggle are not in it and are checked separately.
    return {bus.ega.seq_index,         bus.ega.map_mask,         bus.ega.gc_index,
            bus.ega.set_reset,         bus.ega.enable_set_reset, bus.ega.color_compare,
            bus.ega.data_rotate,       bus.ega.read_map_select,  bus.ega.gc_mode,
            bus.ega.gc_misc,           bus.ega.color_dont_care,  bus.ega.bit_mask,
            bus.pit.pit_ch0_divisor,   bus.pit.pit_ch2_divisor,  bus.pit.pit_ch0_high_next,
            bus.pit.pit_ch2_high_next, bus.pit.pit_read_counter, bus.pit.port61,
            bus.keyboard.key_latch};
}

using PortWrites = std::vector<std::pair<uint16_t, uint8_t>>;

// Writes in list order, which the timer cases depend on: the same port takes a low byte first and
// a high byte next.
void write_all(MemoryBus& bus, const PortWrites& writes) {
    for (const auto& [port, value] : writes) {
        bus.port_out_u8(port, value);
    }
}
}  // namespace

TEST(Ports, WordWritesSetEgaRegistersThroughIndexAndData) {
    // `field` points to the register the row should change; null means that only the index may
    // change.
    struct Case {
        const char* why;
        uint16_t port;
        uint16_t ax;  // AL to the index port, AH to the data port
        uint8_t Ega::*field;
        uint8_t expected;
    };
    // Traced: 0xF302 to 0x3C4 puts 02 in the index and offers 0xF3 to the map mask, which keeps
    // 0xF3 & 0x0F = 0x03.
    const Case cases[] = {
        {"map mask, the usual all-planes write", 0x3C4, 0x0F02, &Ega::map_mask, 0x0F},
        {"map mask keeps only four planes", 0x3C4, 0xF302, &Ega::map_mask, 0x03},
        {"set/reset keeps the low nibble", 0x3CE, 0xFA00, &Ega::set_reset, 0x0A},
        {"enable set/reset keeps the low nibble", 0x3CE, 0xF501, &Ega::enable_set_reset, 0x05},
        {"colour compare keeps the low nibble", 0x3CE, 0xE702, &Ega::color_compare, 0x07},
        {"data rotate keeps all bits", 0x3CE, 0xFF03, &Ega::data_rotate, 0xFF},
        {"read map select is 0-3", 0x3CE, 0xFE04, &Ega::read_map_select, 0x02},
        {"mode keeps all bits", 0x3CE, 0x0B05, &Ega::gc_mode, 0x0B},
        {"misc is kept", 0x3CE, 0x5A06, &Ega::gc_misc, 0x5A},
        {"colour don't care keeps the low nibble", 0x3CE, 0xF307, &Ega::color_dont_care, 0x03},
        {"bit mask", 0x3CE, 0xFF08, &Ega::bit_mask, 0xFF},
        {"sequencer index 4 is not the map mask", 0x3C4, 0x0304, nullptr, 0},
        {"graphics controller index 9 does not exist", 0x3CE, 0x5509, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto bus = make_bus();
        // A second bus is edited by hand into the wanted result, so comparing the two also catches
        // a write that spills into another register.
        auto expected = make_bus();
        // The map mask starts at 0x0F, the same value that the first row writes, so without this
        // an ignored write would pass. Both buses are cleared alike to keep the comparison fair.
        for (MemoryBus* b : {bus.get(), expected.get()}) {
            b->ega.map_mask = 0;  // start away from the values the cases write
            b->ega.color_dont_care = 0;
            b->ega.bit_mask = 0;
        }
        bus->port_out_u16(c.port, c.ax);

        // The index is stored even when no register answers to it, so the rows with a null field
        // still expect it to change.
        uint8_t Ega::*index = c.port == 0x3C4 ? &Ega::seq_index : &Ega::gc_index;
        expected->ega.*index = static_cast<uint8_t>(c.ax & 0xFF);
        if (c.field != nullptr) {
            expected->ega.*(c.field) = c.expected;
        }
        EXPECT_EQ(port_state(*bus), port_state(*expected));
    }
}

TEST(Ports, DataPortWritesFollowTheCurrentIndex) {
    auto bus = make_bus();
    bus->port_out_u8(0x3C4, 4);
    bus->port_out_u8(0x3C5, 0x01);
    // The fresh value 0x0F survives the data write.
    EXPECT_EQ(bus->ega.map_mask, 0x0F) << "index 4 is ignored";
    bus->port_out_u8(0x3C4, 2);
    bus->port_out_u8(0x3C5, 0x01);
    // A second data write without a new index, which must replace the 0x01 just stored.
    bus->port_out_u8(0x3C5, 0x04);
    EXPECT_EQ(bus->ega.map_mask, 0x04) << "the index stays selected for further data writes";
}

TEST(Ports, PitChannelsLoadLowThenHighAndReportChannel0) {
    // `ch0_high_next` tells whether channel 0 is left waiting for its high byte, and `printed` is
    // the entire expected output, empty when no pair for channel 0 was completed.
    struct Case {
        const char* why;
        PortWrites writes;
        uint16_t ch0_divisor;
        uint16_t ch2_divisor;
        bool ch0_high_next;
        std::string printed;
    };
    // 0x2E9C is 11932, and 1193182 / 11932 is 100.00 after rounding to two places.
    const std::string line_11932 = "[PIT] Channel 0 divisor set to 11932 (frequency: 100.00 Hz)\n";
    // clang-format off
    const Case cases[] = {
        {"control word then low, high: 100 Hz",
         {{0x43, 0x36}, {0x40, 0x9C}, {0x40, 0x2E}}, 0x2E9C, 0, false, line_11932},
        {"divisor 0 counts as 65536",
         {{0x40, 0x00}, {0x40, 0x00}}, 0, 0, false, "[PIT] Channel 0 divisor set to 65536 (frequency: 18.21 Hz)\n"},
        {"divisor 1 is the input clock",
         {{0x40, 0x01}, {0x40, 0x00}}, 1, 0, false, "[PIT] Channel 0 divisor set to 1 (frequency: 1193182.00 Hz)\n"},
        {"a low byte alone keeps the old high byte and prints nothing",
         {{0x40, 0x34}, {0x40, 0x12}, {0x40, 0xAB}}, 0x12AB, 0, true, "[PIT] Channel 0 divisor set to 4660 (frequency: 256.05 Hz)\n"},
        {"control word for channel 0 restarts a half-loaded pair",
         {{0x40, 0x11}, {0x43, 0x36}, {0x40, 0x9C}, {0x40, 0x2E}}, 0x2E9C, 0, false, line_11932},
        {"control words for channels 1 and 2 and read-back leave channel 0's flip-flop",
         {{0x40, 0x9C}, {0x43, 0x76}, {0x43, 0xB6}, {0x43, 0xC2}, {0x40, 0x2E}}, 0x2E9C, 0, false, line_11932},
        {"channel 2 has its own divisor and flip-flop and no report",
         {{0x40, 0x9C}, {0x42, 0xA9}, {0x42, 0x04}, {0x40, 0x2E}}, 0x2E9C, 0x04A9, false, line_11932},
        {"control word for channel 2 restarts its pair only",
         {{0x42, 0x55}, {0x43, 0xB6}, {0x42, 0xA9}, {0x42, 0x04}}, 0, 0x04A9, false, ""},
        {"the bytes go by the flip-flop, not by the access mode of the control word",
         {{0x43, 0x10}, {0x40, 0x9C}, {0x40, 0x2E}}, 0x2E9C, 0, false, line_11932},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto bus = make_bus();
        // Started after the bus is built and ended before the expectations, so only what the port
        // writes print is compared.
        testing::internal::CaptureStdout();
        write_all(*bus, c.writes);
        const std::string printed = testing::internal::GetCapturedStdout();
        // A lone low byte already shows here: after the pair 34, 12 the byte AB turns 0x1234 into
        // 0x12AB, while the report still waits for the high byte.
        EXPECT_EQ(bus->pit.pit_ch0_divisor, c.ch0_divisor);
        EXPECT_EQ(bus->pit.pit_ch2_divisor, c.ch2_divisor);
        EXPECT_EQ(bus->pit.pit_ch0_high_next, c.ch0_high_next);
        EXPECT_EQ(printed, c.printed);
    }
}

TEST(Ports, SpeakerCellsFollowTheGateAndChannel2) {
    // `enabled` needs bits 0 and 1 of port 61h together, so 0x03 and 0xF3 open the gate while 0x01
    // and 0x02 do not. The pitch is kept apart from it, and a divisor of 0 gives frequency 0 even
    // with the gate open.
    struct Case {
        const char* why;
        PortWrites writes;
        bool enabled;
        uint32_t frequency_hz;
    };
    // 1193 = 04A9h; 1193182 / 1193 = 1000 Hz.
    const Case cases[] = {
        {"gate open, then a full divisor", {{0x61, 0x03}, {0x42, 0xA9}, {0x42, 0x04}}, true, 1000},
        {"closing the gate keeps the pitch",
         {{0x61, 0x03}, {0x42, 0xA9}, {0x42, 0x04}, {0x61, 0x01}},
         false,
         1000},
        {"divisor before the gate: the gate write recomputes the tone",
         {{0x42, 0xA9}, {0x42, 0x04}, {0x61, 0x03}},
         true,
         1000},
        {"only bit 1 set: no tone", {{0x42, 0xA9}, {0x42, 0x04}, {0x61, 0x02}}, false, 1000},
        {"other bits of 61h do not matter", {{0x42, 0xA9}, {0x42, 0x04}, {0x61, 0xF3}}, true, 1000},
        {"divisor 0 is silence", {{0x61, 0x03}, {0x42, 0x00}, {0x42, 0x00}}, true, 0},
        {"a low byte alone does not touch the cells",
         {{0x61, 0x03}, {0x42, 0xA9}, {0x42, 0x04}, {0x42, 0x01}},
         true,
         1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto bus = make_bus();
        write_all(*bus, c.writes);
        EXPECT_EQ(bus->speaker.cells->enabled.load(), c.enabled);
        // The frequency is a whole number: 1193182 / 1193 is about 1000.15 and is stored as 1000.
        EXPECT_EQ(bus->speaker.cells->frequency.load(), c.frequency_hz);
    }
}

TEST(Ports, GateAndPitchStayReadableAsPorts) {
    auto bus = make_bus();
    write_all(*bus, {{0x61, 0x03}, {0x42, 0xA9}, {0x42, 0x04}});
    EXPECT_EQ(bus->pit.port61, 0x03);
    EXPECT_EQ(bus->pit.pit_ch2_divisor, 0x04A9);
}

TEST(Ports, UnlistedPortsIgnoreWritesAndReadHigh) {
    auto bus = make_bus();
    const std::vector<unsigned> before = port_state(*bus);
    // 0x60 and 0x3DA stand only in this list, because they ignore writes but do answer reads.
    for (const uint16_t port : {0x20, 0x21, 0x41, 0x60, 0x64, 0x3C0, 0x3D4, 0x3D5, 0x3DA, 0xFFFF}) {
        SCOPED_TRACE(port);
        bus->port_out_u8(port, 0x5A);
        EXPECT_EQ(port_state(*bus), before);
    }
    // Some of these ports accept writes, such as 0x43 and 0x3C4, yet have nothing to read back.
    for (const uint16_t port : {0x20, 0x21, 0x41, 0x43, 0x64, 0x3C4, 0x3C5, 0x3CF, 0x3D5, 0xFFFF}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(bus->port_in_u8(port), 0xFF);
    }
    EXPECT_EQ(port_state(*bus), before) << "reading them has no side effect either";
}

TEST(Ports, ReadsHaveTheirSideEffectsInOrder) {
    auto bus = make_bus();
    bus->keyboard.key_latch = 0x1E;
    bus->pit.port61 = 0x03;
    // Port 60h is read first, then 61h, whose bit 4 flips before the value is returned: 0x03 ^
    // 0x10 = 0x13.
    EXPECT_EQ(bus->port_in_u16(0x60), 0x131E) << "AL = key latch, AH = 61h with bit 4 flipped";
    EXPECT_EQ(bus->pit.port61, 0x13);
    EXPECT_EQ(bus->port_in_u8(0x61), 0x03) << "the refresh bit flips back on the next read";
    EXPECT_EQ(bus->port_in_u8(0x60), 0x1E) << "the key latch is not consumed";

    // The counter starts at 0 and is incremented before its low byte is returned, so the first
    // read gives 1.
    EXPECT_EQ(bus->port_in_u8(0x40), 0x01);
    EXPECT_EQ(bus->port_in_u8(0x42), 0x02) << "channels 0 and 2 share the one counter";
    // The low byte is the third step of the counter; the high byte comes from port 41h and reads
    // 0xFF.
    EXPECT_EQ(bus->port_in_u16(0x40), 0xFF03) << "41h is not mapped";
    // Shows that the carry reaches the high byte although a read returns only the low one.
    bus->pit.pit_read_counter = 0x12FF;
    EXPECT_EQ(bus->port_in_u8(0x42), 0x00) << "low byte of 1300h";
    bus->pit.pit_read_counter = 0xFFFF;
    EXPECT_EQ(bus->port_in_u8(0x40), 0x00);
    EXPECT_EQ(bus->pit.pit_read_counter, 0x0000) << "the counter wraps in 16 bits";
}

TEST(Ports, StatusPortTogglesFromZeroOnEachBus) {
    auto bus = make_bus();
    EXPECT_EQ(bus->ega.input_status, 0);
    for (int i = 0; i < 6; ++i) {
        // Bits 0 and 3 flip together before the value is returned, so odd reads give 0x09 and even
        // reads 0x00.
        const uint8_t expected = i % 2 == 0 ? 0x09 : 0x00;
        EXPECT_EQ(bus->port_in_u8(0x3DA), expected) << "read " << i + 1;
        EXPECT_EQ(bus->ega.input_status, expected) << "the toggle is the machine's own field";
    }
    // Six reads left this toggle at 0, so a seventh moves it to 0x09. If the two machines shared
    // one toggle, the new one would then read 0x00.
    bus->port_in_u8(0x3DA);
    auto other = make_bus();
    EXPECT_EQ(other->port_in_u8(0x3DA), 0x09) << "a new machine starts its own toggle at 0";
}

namespace {
// Everything a port read could reach, copied whole: the chips and the machine's mode bytes.
struct ReachableState {
    Pit pit;
    Keyboard keyboard;
    Ega ega;
    uint8_t video_mode;
    bool c64_mode;
    bool smooth_mode;
    bool speaker_enabled;
    uint32_t speaker_frequency;

    explicit ReachableState(const MemoryBus& bus)
        : pit(bus.pit), keyboard(bus.keyboard), ega(bus.ega), video_mode(bus.video_mode),
          c64_mode(bus.c64_mode), smooth_mode(bus.smooth_mode),
          speaker_enabled(bus.speaker.cells->enabled.load()),
          speaker_frequency(bus.speaker.cells->frequency.load()) {}
    // Compares every member, so a new one joins the comparison by itself but still has to be
    // filled in the constructor, and added to `restore` if a read can move it.
    bool operator==(const ReachableState&) const = default;
    // Puts back what a read may have moved, so that one machine serves every port.
    void restore(MemoryBus& bus) const {
        // Only the chips are put back. The mode bytes and speaker cells are compared but not
        // restored, so a read that moved one would also show as a change at later ports.
        bus.pit = pit;
        bus.keyboard = keyboard;
        bus.ega = ega;
    }
};
}  // namespace

// Idle skipping counts a loop's repeats without running them when its reads said they changed
// nothing; a read that changed the machine while saying so would make the skipped repeats differ
// from run ones. Every port of the map and its neighbours, from a fresh machine and a busy one.
TEST(Ports, ReadsSayWhetherTheyChangedTheMachine) {
    std::vector<uint16_t> ports;
    for (uint16_t port = 0x00; port <= 0x100; ++port) {
        ports.push_back(port);
    }
    for (uint16_t port = 0x3B0; port <= 0x3E0; ++port) {
        ports.push_back(port);
    }
    ports.push_back(0xFFFF);  // the word read's second port wraps to 0

    struct Start {
        const char* why;
        // A plain function pointer is enough because the setups capture nothing and get the bus as
        // an argument.
        void (*setup)(MemoryBus&);
    };
    const Start starts[] = {
        {"a fresh machine", [](MemoryBus&) {}},
        {"a machine in use",
         [](MemoryBus& bus) {
             bus.keyboard.key_latch = 0x9E;
             bus.pit.port61 = 0x13;
             // The next read wraps the counter to 0, and that must still be reported as a change.
             bus.pit.pit_read_counter = 0xFFFF;
             // With the toggle already set, a read takes it back to 0, the opposite direction from
             // a fresh machine.
             bus.ega.input_status = 0x09;
             bus.port_out_u8(0x3C4, 2);
             bus.port_out_u8(0x3CE, 8);
         }},
    };
    // This applies to byte reads. A word read can also change state through its second port, as at
    // 0x3F, which reaches 0x40, or at 0x60, which reaches 0x61.
    const std::vector<uint16_t> changing = {0x40, 0x42, 0x61, 0x3DA};
    for (const Start& start : starts) {
        SCOPED_TRACE(start.why);
        auto bus = make_bus();
        start.setup(*bus);
        // Taken after the setup, since the setup itself writes ports and fields.
        const ReachableState start_state(*bus);
        for (const uint16_t port : ports) {
            SCOPED_TRACE(port);
            const PortRead byte = bus->port_read_u8(port);
            const bool byte_changed = !(ReachableState(*bus) == start_state);
            // Must hold in both directions: a change left unreported and a report without a change
            // both fail.
            EXPECT_EQ(byte.changed_state, byte_changed) << "byte read";
            // Compares the observed change with the fixed list, so a port that stopped moving its
            // counter fails even if its report agrees.
            EXPECT_EQ(byte_changed, std::ranges::count(changing, port) == 1)
                << "only the counters and toggles move on a read";
            // Without this the word read would be compared with a state that the byte read had
            // already moved.
            start_state.restore(*bus);

            const PortRead word = bus->port_read_u16(port);
            EXPECT_EQ(word.changed_state, !(ReachableState(*bus) == start_state)) << "word read";
            start_state.restore(*bus);
        }
    }
}
