// Hardware interrupt delivery: the IRET frame on the game's stack, its wrap within the stack
// segment, and the refusals (interrupts disabled, a vector the game never set) that change nothing.
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {
// Drives `trigger_interrupt` on a bus with one filled vector table entry and checks what delivery
// leaves in the registers, the flags and the stack. Each test builds its own setup, so a changed
// stack pointer or a cleared interrupt flag cannot leak into the next. A delivered interrupt
// pushes FLAGS, CS and IP, then loads CS:IP from the entry; a refused one has to leave the
// registers, the flags and all of memory as they were.
struct InterruptSetup {
    std::unique_ptr<MemoryBus> bus = std::make_unique<MemoryBus>();
    CpuState cpu;

    InterruptSetup(uint8_t vector, uint16_t segment, uint16_t offset) {
        // An entry takes four bytes, offset before segment and low byte first: vector 9 fills 0x24
        // to 0x27.
        const uint32_t entry = 4u * vector;
        bus->memory[entry] = static_cast<uint8_t>(offset & 0xFF);
        bus->memory[entry + 1] = static_cast<uint8_t>(offset >> 8);
        bus->memory[entry + 2] = static_cast<uint8_t>(segment & 0xFF);
        bus->memory[entry + 3] = static_cast<uint8_t>(segment >> 8);
        cpu.cs = 0x2345;
        cpu.ip = 0x0678;
        cpu.ss = 0x3000;
        cpu.sp = 0x0100;
        // Together with IF, which is on from the start, these make FLAGS 0x0703: CF 0x001, bit 1
        // 0x002, TF 0x100, IF 0x200 and DF 0x400.
        cpu.flags.cf = true;
        cpu.flags.tf = true;
        cpu.flags.df = true;
    }
};
}  // namespace

TEST(Interrupts, DeliveryBuildsTheIretFrame) {
    InterruptSetup s(9, 0x1010, 0x0100);
    ASSERT_TRUE(s.bus->trigger_interrupt(s.cpu, 9));
    EXPECT_EQ(s.cpu.sp, 0x00FA);
    const uint8_t expected_stack[] = {
        0x78, 0x06,  // IP
        0x45, 0x23,  // CS
        0x03, 0x07,  // FLAGS: CF, bit 1, TF, IF, DF as they were before delivery
    };
    // SS 0x3000 and the new SP 0x00FA give linear 0x30000 + 0xFA = 0x300FA, the lowest byte of the
    // frame.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(s.bus->memory[0x300FA + i], expected_stack[i]) << "stack byte " << i;
    }
    EXPECT_EQ(s.cpu.cs, 0x1010);
    EXPECT_EQ(s.cpu.ip, 0x0100);
    EXPECT_FALSE(s.cpu.flags.if_flag);
    EXPECT_FALSE(s.cpu.flags.tf);
    EXPECT_TRUE(s.cpu.flags.cf) << "other flags are kept";
    EXPECT_TRUE(s.cpu.flags.df);

    EXPECT_FALSE(s.bus->trigger_interrupt(s.cpu, 9)) << "IF is clear inside the handler";
    EXPECT_EQ(s.cpu.sp, 0x00FA);
}

TEST(Interrupts, FrameWrapsWithinTheStackSegment) {
    InterruptSetup s(8, 0x2000, 0x0010);
    // Room for one word only: FLAGS goes to offset 0000, then SP wraps and CS lands at FFFE, IP at
    // FFFC.
    s.cpu.sp = 0x0002;
    ASSERT_TRUE(s.bus->trigger_interrupt(s.cpu, 8));
    EXPECT_EQ(s.cpu.sp, 0xFFFC);
    EXPECT_EQ(s.bus->memory[0x3FFFC], 0x78) << "IP low at SS:FFFC";
    EXPECT_EQ(s.bus->memory[0x3FFFE], 0x45) << "CS low at SS:FFFE";
    EXPECT_EQ(s.bus->memory[0x30000], 0x03) << "FLAGS low at SS:0000, not at 0x40000";
    EXPECT_EQ(s.bus->memory[0x40000], 0x00);
}

TEST(Interrupts, RefusedWithoutChange) {
    struct Case {
        const char* why;
        uint8_t vector;
        uint16_t segment;
        uint16_t offset;
        bool if_flag;
        bool delivered;
    };
    const Case cases[] = {
        {"the start state: an all-zero table", 0x1C, 0x0000, 0x0000, true, false},
        {"segment just below the game image", 9, GAME_IMAGE_SEGMENT - 1, 0x0100, true, false},
        {"first game segment is accepted", 9, GAME_IMAGE_SEGMENT, 0x0000, true, true},
        {"highest vector reads the table's last entry", 0xFF, 0xF000, 0x1234, true, true},
        {"interrupts disabled", 8, 0x1010, 0x0100, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        InterruptSetup s(c.vector, c.segment, c.offset);
        // Set after the constructor, so the last row has a valid vector and only IF can cause its
        // refusal.
        s.cpu.flags.if_flag = c.if_flag;
        const CpuState before = s.cpu;
        const MachineMemory& memory = s.bus->memory;
        // A full copy of memory, since a refusal that came after a push would leave bytes on the
        // stack even with SP put back.
        const std::vector<uint8_t> memory_before(memory.begin(), memory.end());
        EXPECT_EQ(s.bus->trigger_interrupt(s.cpu, c.vector), c.delivered);
        if (c.delivered) {
            EXPECT_EQ(s.cpu.cs, c.segment);
            EXPECT_EQ(s.cpu.ip, c.offset);
        } else {
            EXPECT_EQ(s.cpu.sp, before.sp);
            EXPECT_EQ(s.cpu.cs, before.cs);
            EXPECT_EQ(s.cpu.ip, before.ip);
            EXPECT_EQ(s.cpu.flags.to_u16(), before.flags.to_u16());
            EXPECT_TRUE(std::equal(memory.begin(), memory.end(), memory_before.begin()));
        }
    }
}
