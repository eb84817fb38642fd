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
        rig.recompiler.code_segment = c.same_segment ? rig.cpu.cs : RIG_ENTRY_SEGMENT;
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

// A loop over an unhandled instruction prints its line at the 1st, 10th, 100th, ... pass, and
// builds the text only for those: formatting it at every pass made such a loop run at a tenth
// of the speed of a handled one.
TEST(Step, UnhandledLineInALoopIsBuiltOnlyWhenPrinted) {
    for (const bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "with the cache" : "without the cache");
        Rig rig;
        rig.recompiler.use_decode_cache = cached;
        rig.load({0x9F, 0xEB, 0xFD});  // lahf; jmp short back to it
        RunRequest request;
        request.max_steps = 200000;
        testing::internal::CaptureStdout();
        EXPECT_EQ(rig.recompiler.run(rig.cpu, rig.bus, rig.dos, request).executed, 200000u);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "[UNHANDLED] Lahf at 1010:0101\n"
                  "[UNHANDLED] Lahf at 1010:0101 (10 times)\n"
                  "[UNHANDLED] Lahf at 1010:0101 (100 times)\n"
                  "[UNHANDLED] Lahf at 1010:0101 (1000 times)\n"
                  "[UNHANDLED] Lahf at 1010:0101 (10000 times)\n"
                  "[UNHANDLED] Lahf at 1010:0101 (100000 times)\n");
        EXPECT_EQ(rig.bus.log.texts_built, 6u) << "one text per printed line";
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

// A kept instruction is trusted until a byte under it is written; every writer must reach the
// cache. Each program below runs `add dx, 1` at 0103h, then a writer changes its bytes, then it
// runs again from the same cache: DX tells which bytes ran the second time.
TEST(Step, ProgramWritesOverKeptCodeRunAsTheyStand) {
    struct WriterCase {
        const char* why;
        std::vector<uint8_t> writer;  // between the ADD and the loop's end
        uint32_t writer_steps;
        uint16_t expected_dx;  // 1 + the immediate the second pass finds
    };
    const WriterCase cases[] = {
        {"a byte store into the immediate",
         {0x2E, 0xC6, 0x06, 0x05, 0x01, 0x10},
         1,
         0x11},  // mov byte [cs:0x0105], 0x10
        {"a byte store into the instruction's last byte only: it starts three bytes earlier",
         {0x2E, 0xC6, 0x06, 0x06, 0x01, 0x01},
         1,
         0x102},  // mov byte [cs:0x0106], 0x01
        {"a word store over the immediate",
         {0x2E, 0xC7, 0x06, 0x05, 0x01, 0x20, 0x00},
         1,
         0x21},  // mov word [cs:0x0105], 0x0020
        {"REP STOSB over the immediate",
         {0x0E, 0x07, 0xBF, 0x05, 0x01, 0xB9, 0x01, 0x00, 0xB0, 0x30, 0xF3, 0xAA},
         6,
         0x31},  // push cs; pop es; mov di, 0x0105; mov cx, 1; mov al, 0x30; rep stosb
        {"MOVSB from data into the immediate",
         {0x0E, 0x07, 0xBF, 0x05, 0x01, 0x31, 0xF6, 0xA4},
         5,
         0x41},  // push cs; pop es; mov di, 0x0105; xor si, si; movsb (DS:0000 holds 40h)
    };
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.why);
        Rig rig;
        std::vector<uint8_t> code = {0xBD, 0x02, 0x00,         // mov bp, 2
                                     0x81, 0xC2, 0x01, 0x00};  // add dx, 1
        code.insert(code.end(), c.writer.begin(), c.writer.end());
        const auto back = static_cast<uint8_t>(3 - static_cast<int>(code.size() + 3));
        code.insert(code.end(), {0x4D, 0x75, back});  // dec bp; jnz 0x0103
        rig.load(code);
        rig.mem(0x2000, 0) = 0x40;
        RunRequest request;  // the whole program in one run: mov, then two passes of the loop
        request.max_steps = 1 + 2 * (1 + c.writer_steps + 2);
        EXPECT_EQ(rig.recompiler.run(rig.cpu, rig.bus, rig.dos, request).executed,
                  request.max_steps);
        EXPECT_EQ(rig.cpu.ip, 0x0100 + code.size()) << "both passes ran";
        EXPECT_EQ(rig.cpu.dx, c.expected_dx);
    }
}

TEST(Step, HostWritesOverKeptCodeRunAsTheyStand) {
    struct HostCase {
        const char* why;
        std::function<void(Rig&)> write;  // over `add ax, 1` at 1010:0100, after it ran once
        uint16_t expected_ax;
    };
    const HostCase cases[] = {
        {"the bus's byte write, as the services write",
         [](Rig& rig) { rig.bus.write_u8(0x1010, 0x0101, 0x10); }, 0x10},
        {"a writable byte of memory", [](Rig& rig) { rig.mem(0x1010, 0x0102) = 0x01; }, 0x101},
        {"a block written through the memory's data, as the loader copies",
         [](Rig& rig) { rig.bus.memory.data()[linear_address(0x1010, 0x0101)] = 0x20; }, 0x20},
        {"a timer interrupt's pushes onto a stack over the code",
         [](Rig& rig) {
             // IP is pushed last, at SS:SP - 6: over the immediate. The handler is the ADD.
             rig.put(0, 8 * 4, {0x00, 0x01, 0x10, 0x10});
             rig.cpu.ss = 0x1010;
             rig.cpu.sp = 0x0107;
             rig.cpu.ip = 0x0030;
             ASSERT_TRUE(rig.bus.trigger_interrupt(rig.cpu, 0x08));
         },
         0x30},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.why);
        Rig rig;
        rig.load({0x05, 0x01, 0x00});  // add ax, 1
        ASSERT_TRUE(rig.step());
        ASSERT_EQ(rig.cpu.ax, 1);
        rig.cpu.ax = 0;
        rig.cpu.ip = 0x0100;
        c.write(rig);
        ASSERT_EQ(rig.cpu.ip, 0x0100);
        ASSERT_TRUE(rig.step());
        EXPECT_EQ(rig.cpu.ax, c.expected_ax);
    }
}

TEST(Step, ServiceWritingKeptCodeInsideARunIsSeenAtOnce) {
    // Code in the interrupt vector table's slot of vector 41h; INT 21h AH=25h writes DX there.
    Rig rig;
    rig.cpu.cs = 0x0000;
    rig.cpu.ip = 0x0120;
    rig.put(0, 0x0104, {0x41, 0xC3});  // inc cx; ret
    rig.load({
        0xE8, 0xE1, 0xFF,  // call 0x0104
        0xBA, 0x49, 0xC3,  // mov dx, 0xC349: dec cx; ret
        0xB8, 0x41, 0x25,  // mov ax, 0x2541
        0xCD, 0x21,        // int 0x21: set vector 41h to DS:DX
        0xE8, 0xD6, 0xFF,  // call 0x0104
    });
    RunRequest request;
    request.max_steps = 9;
    testing::internal::CaptureStdout();
    const RunCount count = rig.recompiler.run(rig.cpu, rig.bus, rig.dos, request);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(count.executed, 9u);
    EXPECT_EQ(rig.cpu.ip, 0x012E);
    EXPECT_EQ(rig.cpu.cx, 0) << "the second call ran the rewritten DEC CX";
}

TEST(Step, ManyCodeBytesRewrittenAtOnceAreAllSeen) {
    // More rewritten bytes than the memory lists one by one: the cache forgets everything.
    constexpr uint16_t COUNT = 5000;
    Rig rig;
    rig.load(std::vector<uint8_t>(COUNT, 0x40));  // inc ax, 5000 times
    RunRequest request;
    request.max_steps = COUNT;
    EXPECT_EQ(rig.recompiler.run(rig.cpu, rig.bus, rig.dos, request).executed, COUNT);
    EXPECT_EQ(rig.cpu.ax, COUNT);
    for (uint16_t i = 0; i < COUNT; ++i) {
        rig.mem(0x1010, static_cast<uint16_t>(0x0100 + i)) = 0x48;  // dec ax
    }
    rig.cpu.ip = 0x0100;
    EXPECT_EQ(rig.recompiler.run(rig.cpu, rig.bus, rig.dos, request).executed, COUNT);
    EXPECT_EQ(rig.cpu.ax, 0);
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
