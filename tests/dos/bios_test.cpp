// Software interrupt dispatch: the BIOS video, equipment, memory, keyboard and clock services
// answered from host state, INT 20h ending the run, and every other vector ignored without a
// trace (no register, flag, memory or console change, whatever the game installed).
#include "dos/dos_fixture.h"

namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own, and each test
// starts with a new machine and an empty key queue.
class Bios : public DosFixture {};

TEST_F(Bios, VideoModeIsKeptForFunction0F) {
    const ConsoleOutput output = interrupt(0x10, 0x000D);
    EXPECT_EQ(output.out, "[BIOS INT 10h] Set video mode: 0x0D\n");
    EXPECT_EQ(bus->video_mode, 0x0D);
    cpu.bx = 0x3377;
    interrupt(0x10, 0x0F00);
    // AH holds the number of text columns, 28h = 40, and AL the mode set above, 0Dh.
    EXPECT_EQ(cpu.ax, 0x280D);
    EXPECT_EQ(cpu.bx, 0x0077) << "BH (page) reads 0, BL unchanged";

    // 93h is mode 13h with bit 7 set, the request to keep the screen contents. The bit must not be
    // stripped when the mode is stored.
    interrupt(0x10, 0x0093);
    EXPECT_EQ(bus->video_mode, 0x93) << "the keep-contents bit is stored as given";

    // CF is set beforehand so that the service clearing it can be seen.
    cpu.flags.cf = true;
    interrupt(0x10, 0x1000);
    EXPECT_FALSE(cpu.flags.cf);
    EXPECT_EQ(cpu.ax, 0x1000);

    // interrupt() loads AX itself, so the snapshot must already hold the same 0B00h for the
    // comparison below to be fair.
    cpu.ax = 0x0B00;
    const CpuState before = cpu;
    EXPECT_EQ(interrupt(0x10, 0x0B00).out, "");
    EXPECT_EQ(cpu.ax, before.ax);
    EXPECT_EQ(cpu.bx, before.bx);
    EXPECT_EQ(cpu.flags.to_u16(), before.flags.to_u16());
}

// The 1234h passed in AX is only a leftover: both services must replace the whole register, not
// just AL.
TEST_F(Bios, EquipmentAndMemorySize) {
    interrupt(0x11, 0x1234);
    EXPECT_EQ(cpu.ax, 0x0021);
    interrupt(0x12, 0x1234);
    EXPECT_EQ(cpu.ax, 640);
}

// With no key queued the service moves IP back by 2, the length of an INT instruction, so the
// guest executes the same INT again until a key arrives. AX must stay as it was, since the
// repeated call reads its function number from AH.
TEST_F(Bios, ReadKeyWaitsByRunningAgain) {
    for (uint16_t ax : {0x0000, 0x1000}) {
        SCOPED_TRACE(ax);
        cpu.ip = 0x0010;
        interrupt(0x16, ax);
        EXPECT_EQ(cpu.ip, 0x000E);
        EXPECT_EQ(cpu.ax, ax);
        // A queued key is the character, then the scan code. They come back as AL and AH, so {1Bh,
        // 01h} reads as 011Bh.
        dos->key_queue.push_back({0x1B, 0x01});
        interrupt(0x16, ax);
        EXPECT_EQ(cpu.ax, 0x011B);
        // IP is still where the first call left it; a second step back would have made it 000Ch.
        EXPECT_EQ(cpu.ip, 0x000E);
        EXPECT_TRUE(dos->key_queue.empty());
    }
}

// ZF tells the guest whether a key is waiting: set for none, clear for one. The queue has to keep
// its single entry through both checks, so that the read at the end still finds it.
TEST_F(Bios, CheckKeyPeeksWithoutRemoving) {
    interrupt(0x16, 0x0100);
    EXPECT_TRUE(cpu.flags.zf);
    EXPECT_EQ(cpu.ax, 0x0100);
    dos->key_queue.push_back({0x0D, 0x1C});
    for (uint16_t ax : {0x0100, 0x1100}) {
        interrupt(0x16, ax);
        EXPECT_FALSE(cpu.flags.zf);
        EXPECT_EQ(cpu.ax, 0x1C0D);
        EXPECT_EQ(dos->key_queue.size(), 1u);
    }
    interrupt(0x16, 0x0000);
    EXPECT_EQ(cpu.ax, 0x1C0D);
    EXPECT_TRUE(dos->key_queue.empty());
}

// The 32-bit count is split over two registers, the high word in CX and the low word in DX.
TEST_F(Bios, TickCount) {
    dos->tick_count = 0x00012345;
    interrupt(0x1A, 0x0000);
    EXPECT_EQ(cpu.cx, 0x0001);
    EXPECT_EQ(cpu.dx, 0x2345);
    EXPECT_EQ(cpu.ax, 0);
    // CX:DX is the count that function 01h would store. With both at 0, a service that did store
    // it would change 12345h to 0 and be noticed.
    cpu.cx = cpu.dx = 0;
    interrupt(0x1A, 0x0100);
    EXPECT_EQ(cpu.cx, 0);
    EXPECT_EQ(dos->tick_count, 0x00012345u) << "setting the count is not served";
}

TEST_F(Bios, Int20Halts) {
    const ConsoleOutput output = interrupt(0x20, 0);
    EXPECT_EQ(output.out, "[DOS] Program exited via INT 20h\n");
    EXPECT_TRUE(cpu.halted);
}

TEST_F(Bios, OtherVectorsChangeNothing) {
    // A handler the game installed for 1Ch must not run for an INT 1Ch instruction.
    bus->memory[0x70] = 0x34;
    // The table entry of vector 1Ch is at 1Ch * 4 = 70h, the offset in the first word and the
    // segment in the second, so the handler is at 0012:0034.
    bus->memory[0x72] = 0x12;
    for (int vector : {0x00, 0x08, 0x09, 0x13, 0x1C, 0x2F, 0x33, 0x67, 0xFF}) {
        SCOPED_TRACE(vector);
        cpu = CpuState{};
        cpu.ax = 0x0100;
        cpu.bx = 0x2222;
        cpu.flags.cf = true;
        cpu.ip = 0x0200;
        const CpuState before = cpu;
        const ConsoleOutput output =
            capture([&] { dos->handle_interrupt(static_cast<uint8_t>(vector), cpu, *bus); });
        EXPECT_EQ(output.out, "");
        EXPECT_EQ(output.err, "");
        EXPECT_EQ(cpu.ax, before.ax);
        EXPECT_EQ(cpu.bx, before.bx);
        EXPECT_EQ(cpu.ip, before.ip);
        EXPECT_EQ(cpu.flags.to_u16(), before.flags.to_u16());
        EXPECT_FALSE(cpu.halted);
    }
}

// Idle skipping trusts a service's own word that it only read: a service that changed the machine
// (or printed) while saying it did not would let a waiting loop be counted without running it.
TEST_F(Bios, ServicesSayWhetherTheyChangedTheMachine) {
    // The last field is the expected return value of handle_interrupt.
    struct Case {
        const char* why;
        uint8_t vector;
        uint16_t ax;
        bool key_queued;
        bool changed;
    };
    // Changes to registers and flags alone do not count: the palette call clears CF and the key
    // wait moves IP back, yet both return false. Vectors without a service return true although
    // nothing happens, which costs a skip but never hides a change.
    const Case cases[] = {
        {"setting the video mode stores it and prints", 0x10, 0x000D, false, true},
        {"reading the video mode", 0x10, 0x0F00, false, false},
        {"the palette call only clears CF", 0x10, 0x1000, false, false},
        {"an unserved video function", 0x10, 0x0B00, false, false},
        {"equipment list", 0x11, 0x0000, false, false},
        {"memory size", 0x12, 0x0000, false, false},
        {"waiting for a key with none queued runs the INT again", 0x16, 0x0000, false, false},
        {"the extended wait with none queued", 0x16, 0x1000, false, false},
        {"reading a queued key takes it", 0x16, 0x0000, true, true},
        {"the extended read takes it too", 0x16, 0x1000, true, true},
        {"checking for a key leaves it queued", 0x16, 0x0100, true, false},
        {"the extended check", 0x16, 0x1100, true, false},
        {"tick count", 0x1A, 0x0000, false, false},
        {"setting the tick count is not served", 0x1A, 0x0100, false, false},
        {"the program's end halts and prints", 0x20, 0x0000, false, true},
        {"the DOS services all count as changes", 0x21, 0x3000, false, true},
        {"so do vectors without a service", 0x1C, 0x0000, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        dos->key_queue.clear();
        if (c.key_queued) {
            dos->key_queue.push_back({0x0D, 0x1C});
        }
        bus->video_mode = 3;
        cpu = CpuState{};
        cpu.ax = c.ax;
        cpu.ip = 0x0010;
        // A new throttle lets each case print as if it were the first call, since printed output
        // counts as a change below.
        dos->log = LogThrottle{};
        const size_t keys_before = dos->key_queue.size();
        const uint32_t ticks_before = dos->tick_count;
        bool changed = false;
        const ConsoleOutput output =
            capture([&] { changed = dos->handle_interrupt(c.vector, cpu, *bus); });
        EXPECT_EQ(changed, c.changed);
        const bool seen_change = dos->key_queue.size() != keys_before || bus->video_mode != 3 ||
                                 dos->tick_count != ticks_before || cpu.halted ||
                                 !output.out.empty() || !output.err.empty();
        // The check goes one way only. A visible change demands true, but true without a visible
        // change is accepted, as for vector 1Ch. It compares the machine itself, so it also
        // catches a wrong expectation in the table.
        if (seen_change) {
            EXPECT_TRUE(changed) << "a service that changed the machine said it only read";
        }
    }
}

}  // namespace
