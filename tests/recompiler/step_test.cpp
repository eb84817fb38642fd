// The step driver: halted CPUs do nothing, the frame-boundary hook fires only at the entry
// segment's frame routine with video memory written, the fetch window ends at the segment's end,
// undecodable bytes halt with "[CPU ERROR]", unimplemented ones print "[UNHANDLED]" and run on.
// The decode cache must never change what executes: a hit counts only while memory still holds
// the cached bytes at the same CS:IP. Also the start-up listing.
#include "recompiler/rig.h"

#include <gtest/gtest.h>
#include <string>

TEST(Step, HaltedCpuDoesNothing) {
    Rig rig;
    rig.recompiler.code_segment = rig.cpu.cs;
    rig.cpu.ip = FRAME_ROUTINE_OFFSET;
    rig.bus.ega.vram_dirty = true;
    rig.cpu.halted = true;
    rig.load({0x40});  // inc ax
    EXPECT_FALSE(rig.step());
    EXPECT_EQ(rig.cpu.ax, 0);
    EXPECT_EQ(rig.cpu.ip, FRAME_ROUTINE_OFFSET);
    EXPECT_TRUE(rig.bus.ega.vram_dirty) << "no frame-boundary check either";
}

TEST(Step, FrameBoundaryHookFiresOnlyAtTheEntrySegmentsRoutineAfterVideoWrites) {
    struct HookCase {
        const char* why;
        bool same_segment;
        bool dirty;
        bool fires;
    };
    const HookCase cases[] = {
        {"entry segment, video written", true, true, true},
        {"entry segment, video clean", true, false, false},
        {"same offset in another segment", false, true, false},
    };
    for (const HookCase& c : cases) {
        SCOPED_TRACE(c.why);
        Rig rig;
        rig.cpu.ip = FRAME_ROUTINE_OFFSET;
        rig.recompiler.code_segment = c.same_segment ? rig.cpu.cs : 0x0F00;
        rig.bus.ega.vram_dirty = c.dirty;
        rig.load({0x90});  // nop
        ASSERT_TRUE(rig.step());
        // The hook clears the flag; nothing else here does.
        EXPECT_EQ(rig.bus.ega.vram_dirty, c.dirty && !c.fires);
    }
}

TEST(Step, FetchWindowEndsAtTheSegmentEnd) {
    {
        SCOPED_TRACE("a 3-byte instruction at FFFEh is cut off: invalid, IP kept");
        Rig rig;
        rig.cpu.ip = 0xFFFE;
        rig.load({0xB8, 0x34});  // mov ax, imm16 ... cut at the segment end
        rig.mem(static_cast<uint16_t>(rig.cpu.cs + 0x1000), 0) = 0x12;  // next byte in memory
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rig.step());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[CPU ERROR] Invalid instruction at 1010:FFFE (byte=0xB8)\n");
        EXPECT_TRUE(rig.cpu.halted);
        EXPECT_EQ(rig.cpu.ip, 0xFFFE);
        EXPECT_FALSE(rig.step()) << "stays halted";
    }
    {
        SCOPED_TRACE("a one-byte instruction at FFFFh runs and IP wraps to 0");
        Rig rig;
        rig.cpu.ip = 0xFFFF;
        rig.load({0x40});  // inc ax
        ASSERT_TRUE(rig.step());
        EXPECT_EQ(rig.cpu.ax, 1);
        EXPECT_EQ(rig.cpu.ip, 0x0000);
    }
    {
        SCOPED_TRACE("code at the top of memory wraps to address 0, never past the array");
        Rig rig;
        rig.cpu.cs = 0xFFFF;
        rig.cpu.ip = 0x000E;           // linear FFFFE
        rig.load({0xB8, 0x34, 0x12});  // mov ax, 0x1234 (its last byte at linear 00000)
        ASSERT_TRUE(rig.step());
        EXPECT_EQ(rig.cpu.ax, 0x1234);
    }
}

TEST(Step, UnimplementedInstructionsPrintAndRunOn) {
    struct UnhandledCase {
        std::vector<uint8_t> code;
        const char* line;
    };
    const UnhandledCase cases[] = {
        {{0xF4}, "[UNHANDLED] Hlt at 1010:0101\n"},         // hlt
        {{0xD0, 0xF0}, "[UNHANDLED] Sal at 1010:0102\n"},   // undocumented sal al, 1
        {{0x0F, 0x0B}, "[UNHANDLED] Ud2 at 1010:0102\n"},   // ud2: known, not invalid
        {{0xA7}, "[UNHANDLED] Cmpsw at 1010:0101\n"},       // cmpsw
        {{0xD8, 0xC1}, "[UNHANDLED] Fadd at 1010:0102\n"},  // an ESC form
    };
    for (const UnhandledCase& c : cases) {
        SCOPED_TRACE(c.line);
        Rig rig;
        rig.load(c.code);
        rig.cpu.ax = 0x0081;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(rig.step());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(rig.cpu.ax, 0x0081);
        EXPECT_FALSE(rig.cpu.halted);
    }
}

TEST(Step, DecodeCacheFollowsMemoryAndCsIp) {
    for (const bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "with the cache" : "without the cache");
        Rig rig;
        rig.recompiler.use_decode_cache = cached;

        rig.load({0x05, 0x01, 0x00});  // add ax, 1
        ASSERT_TRUE(rig.step());
        EXPECT_EQ(rig.cpu.ax, 1);

        rig.cpu.ip = 0x0100;
        rig.mem(0x1010, 0x0101) = 0x10;  // now add ax, 0x10: same length, one byte changed
        ASSERT_TRUE(rig.step());
        EXPECT_EQ(rig.cpu.ax, 0x11) << "the changed immediate is used";

        rig.cpu.ip = 0x0100;
        rig.load({0x40, 0x40, 0x00});  // inc ax; inc ax: a shorter instruction in its place
        ASSERT_TRUE(rig.step());
        EXPECT_EQ(rig.cpu.ax, 0x12);
        EXPECT_EQ(rig.cpu.ip, 0x0101);

        // The same linear address reached as another CS:IP: relative targets follow the IP.
        rig.cpu.cs = 0x1000;
        rig.cpu.ip = 0x0200;
        rig.put(0x1000, 0x0200, {0xEB, 0x02});  // jmp short +2
        ASSERT_TRUE(rig.step());
        EXPECT_EQ(rig.cpu.ip, 0x0204);
        rig.cpu.cs = 0x1010;
        rig.cpu.ip = 0x0100;  // linear 10200 again
        ASSERT_TRUE(rig.step());
        EXPECT_EQ(rig.cpu.ip, 0x0104);
        EXPECT_EQ(rig.cpu.cs, 0x1010);
    }
}

TEST(Step, CodeLoadedByTheProgramRunsAsItStandsInMemory) {
    Rig rig;
    // mov byte [cs:0x0106], 0x40 ; then the byte at 0106 (was NOP) runs as inc ax
    rig.load({0x2E, 0xC6, 0x06, 0x06, 0x01, 0x40, 0x90});
    ASSERT_TRUE(rig.step());
    rig.cpu.ip = 0x0106;
    rig.step();
    rig.mem(0x1010, 0x0106) = 0x90;
    rig.cpu.ip = 0x0100;  // run both again: the store rewrites the NOP that the cache now holds
    ASSERT_TRUE(rig.step());
    ASSERT_TRUE(rig.step());
    EXPECT_EQ(rig.cpu.ax, 2);
}

TEST(Listing, StopsAfterTheFirstReturnOrJump) {
    Rig rig;
    rig.recompiler.code_segment = 0x1010;
    rig.put(0x1010, 0x0100, {0xB8, 0x34, 0x12, 0x40, 0xC3, 0x90, 0x90});  // mov; inc; ret; nop
    testing::internal::CaptureStdout();
    rig.recompiler.dump_instructions(rig.bus, 0x0100, 15);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "=== Disassembly at 1010:0100 ===\n"
                                                      "1010:0100  mov ax, 0x1234\n"
                                                      "1010:0103  inc ax\n"
                                                      "1010:0104  ret\n");

    testing::internal::CaptureStdout();
    rig.recompiler.dump_instructions(rig.bus, 0x0100, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "=== Disassembly at 1010:0100 ===\n"
                                                      "1010:0100  mov ax, 0x1234\n");

    testing::internal::CaptureStdout();
    rig.recompiler.dump_instructions(rig.bus, 0x0100, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "=== Disassembly at 1010:0100 ===\n");
}

TEST(Listing, WindowEndsAtTheSegmentEnd) {
    Rig rig;
    rig.recompiler.code_segment = 0x1010;
    rig.put(0x1010, 0xFFFE, {0x40, 0xB8});  // inc ax; then a mov cut off by the segment end
    testing::internal::CaptureStdout();
    rig.recompiler.dump_instructions(rig.bus, 0xFFFE, 15);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("=== Disassembly at 1010:FFFE ===\n1010:FFFE  inc ax\n1010:FFFF  ", 0), 0u)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << "nothing past offset FFFF";
}
