// Timer pacing of the interactive loop: the PIT rate the program sets becomes ticks spread over
// ten slices per presented frame, owed ticks wait while IF is clear (at most 10), each tick is
// counted in the BIOS tick word and goes to INT 8, else INT 1Ch, else nowhere. Also the loop's
// own lines ("[FRAME]", "[TIMER DIAG]", the present failure) and the halted CPU.
#include "loop_rig.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {
// 1193182 / 65536 / 600: the BIOS default rate spread over the ten slices of 60 frames.
constexpr double TICKS_PER_SLICE_DIVISOR_0 = 0.03034418741861979;

// Which interrupt vectors a case installs before the loop starts. The last choice puts INT 8 at a
// segment below the game image, to check that the vector's segment decides whether it counts as
// installed.
enum class Handlers { None, Int8, Int1C, Int8BelowGameSegment };

// One row of the pacing table. Below the cap, the debt left over is ten slices per frame times
// ticks_per_slice, less the ticks delivered: divisor 11932 for two frames gives 20 * 0.16666 =
// 3.333, so three ticks are delivered and 0.333 stays owed.
struct PacingCase {
    const char* why;
    uint16_t divisor;
    Handlers handlers;
    // Set on the CPU before the run and expected unchanged after it, so a row with false keeps
    // interrupts masked for all its frames.
    bool if_flag;
    uint64_t frames;
    uint32_t ticks;      // BIOS tick count afterwards
    uint16_t int8_runs;  // handler runs
    uint16_t int1c_runs;
    double timer_accum;  // owed afterwards, to 1e-9
};

// Rows with divisors 1 and 100 earn more than ten ticks per slice (about 1988.6 and 19.9). The
// excess is dropped rather than carried over, which is why they end with exactly 0.0 owed. With IF
// clear for seven frames, 70 * 0.16666 = 11.67 ticks would be owed, but the debt stops at 10.
const PacingCase pacing_cases[] = {
    {"divisor 0 is the BIOS 18.2 Hz: the first tick falls due in slice 33", 0, Handlers::Int8, true,
     3, 0, 0, 0, 30 * TICKS_PER_SLICE_DIVISOR_0},
    {"divisor 0, frame 4 brings the first tick", 0, Handlers::Int8, true, 4, 1, 1, 0,
     40 * TICKS_PER_SLICE_DIVISOR_0 - 1.0},
    {"divisor 0 over a second: 18 ticks", 0, Handlers::Int8, true, 60, 18, 18, 0,
     600 * TICKS_PER_SLICE_DIVISOR_0 - 18.0},
    {"19886 is 60 Hz: one tick per presented frame", 19886, Handlers::Int8, true, 3, 3, 3, 0,
     30 * ticks_per_slice(19886) - 3.0},
    {"11932 is 100 Hz: first frame one tick", 11932, Handlers::Int8, true, 1, 1, 1, 0,
     10 * ticks_per_slice(11932) - 1.0},
    {"11932 is 100 Hz: two frames three ticks", 11932, Handlers::Int8, true, 2, 3, 3, 0,
     20 * ticks_per_slice(11932) - 3.0},
    {"11932 is 99.998 Hz, so three frames fall just short of the fifth tick", 11932, Handlers::Int8,
     true, 3, 4, 4, 0, 30 * ticks_per_slice(11932) - 4.0},
    {"11932: the fifth tick comes in the fourth frame", 11932, Handlers::Int8, true, 4, 6, 6, 0,
     40 * ticks_per_slice(11932) - 6.0},
    {"1194 is ~1 kHz: every owed tick arrives once the handler has returned", 1194, Handlers::Int8,
     true, 6, 99, 99, 0, 60 * ticks_per_slice(1194) - 99.0},
    {"divisor 1: the cap holds ten ticks per slice, a hundred per frame", 1, Handlers::Int8, true,
     2, 200, 200, 0, 0.0},
    {"divisor 100: capped the same way", 100, Handlers::Int8, true, 1, 100, 100, 0, 0.0},
    {"divisor 1 without handlers: one tick per instruction while owed", 1, Handlers::None, true, 1,
     100, 0, 0, 0.0},
    {"IF clear for a whole frame: nothing delivered, the debt grows", 11932, Handlers::Int8, false,
     1, 0, 0, 0, 10 * ticks_per_slice(11932)},
    {"IF clear for seven frames: the debt stops at 10", 11932, Handlers::Int8, false, 7, 0, 0, 0,
     10.0},
    {"no handlers: ticks still counted at the PIT rate", 11932, Handlers::None, true, 3, 4, 0, 0,
     30 * ticks_per_slice(11932) - 4.0},
    {"only INT 1Ch installed: it gets the ticks", 11932, Handlers::Int1C, true, 3, 4, 0, 4,
     30 * ticks_per_slice(11932) - 4.0},
    {"INT 8 at 1000:xxxx counts as not installed", 11932, Handlers::Int8BelowGameSegment, true, 3,
     4, 0, 0, 30 * ticks_per_slice(11932) - 4.0},
};
}  // namespace

// The rate is 1193182 / divisor Hz shared among 600 slices a second. Divisor 0 has to act as
// 65536, as on the real timer chip; scaling the result for 65535 by 65535/65536 checks this
// without relying on the constant above.
TEST(FrameLoop, TicksPerSliceFollowTheDivisor) {
    EXPECT_DOUBLE_EQ(ticks_per_slice(0), TICKS_PER_SLICE_DIVISOR_0);
    EXPECT_DOUBLE_EQ(ticks_per_slice(0), ticks_per_slice(65535) * 65535.0 / 65536.0);
    EXPECT_NEAR(ticks_per_slice(19886), 0.1, 1e-5);
    EXPECT_NEAR(ticks_per_slice(11932), 1.0 / 6.0, 1e-5);
    EXPECT_DOUBLE_EQ(ticks_per_slice(1), 1193182.0 / 600.0);
}

// Runs each row on a fresh rig, so tick counts, handler counters and the stack start from the same
// state and no row depends on the one before it.
TEST(FrameLoop, PacingTable) {
    for (const PacingCase& c : pacing_cases) {
        SCOPED_TRACE(c.why);
        LoopRig rig;
        rig.bus->pit.pit_ch0_divisor = c.divisor;
        rig.cpu.flags.if_flag = c.if_flag;
        switch (c.handlers) {
        case Handlers::None: break;
        case Handlers::Int8: rig.set_vector(8, RIG_SEGMENT, RIG_INT8_HANDLER); break;
        case Handlers::Int1C: rig.set_vector(0x1C, RIG_SEGMENT, RIG_INT1C_HANDLER); break;
        // Adding 0x100 to the offset makes up for a segment 16 paragraphs lower: 1000:0200 is the
        // same byte as 1010:0100. The row therefore tests the segment number, not a different
        // place in memory.
        case Handlers::Int8BelowGameSegment: rig.set_vector(8, PSP_SEGMENT, 0x0100 + 0x100); break;
        }
        FrameLoop loop;
        // The display's frame limit is what ends run(); the program in the rig loops forever and
        // would not stop by itself.
        FakeDisplay display(c.frames);
        loop.run(rig.emu, display);

        EXPECT_EQ(display.presented, c.frames);
        EXPECT_EQ(loop.frame_count, c.frames);
        // The emulator's tick count, the tick word in BIOS memory and the loop's own counter must
        // agree, even in rows where no handler runs.
        EXPECT_EQ(rig.dos.tick_count, c.ticks);
        EXPECT_EQ(rig.bios_tick_count(), c.ticks);
        EXPECT_EQ(loop.ticks, c.ticks);
        EXPECT_EQ(rig.int8_runs(), c.int8_runs);
        EXPECT_EQ(rig.int1c_runs(), c.int1c_runs);
        EXPECT_NEAR(loop.timer_accum, c.timer_accum, 1e-9);
        // Every handler has returned: the program sits in its loop with its stack as it was.
        EXPECT_EQ(rig.cpu.cs, RIG_SEGMENT);
        EXPECT_EQ(rig.cpu.ip, 0);
        // An interrupt pushes flags, CS and IP, six bytes in all. A handler cut off before its
        // IRET, or a tick delivered twice, would leave SP below the top.
        EXPECT_EQ(rig.cpu.sp, RIG_STACK_TOP);
        // Entering an interrupt clears IF and IRET restores it from the pushed flags, so a true
        // here also shows that the last handler returned properly.
        EXPECT_EQ(rig.cpu.flags.if_flag, c.if_flag);
        EXPECT_EQ(loop.instructions, c.frames * SLICES_PER_FRAME * STEPS_PER_SLICE)
            << "every slice runs its full budget of steps";
    }
}

// Checks when a reprogrammed divisor takes effect. The program writes the low byte 9Ch and then
// the high byte 2Eh to port 40h, giving 2E9Ch = 11932.
TEST(FrameLoop, DivisorChangeAppliesFromTheNextFrame) {
    LoopRig rig;
    // mov al, 9Ch / out 40h, al / mov al, 2Eh / out 40h, al (11932) / jmp $
    rig.put(0, {0xB0, 0x9C, 0xE6, 0x40, 0xB0, 0x2E, 0xE6, 0x40, 0xEB, 0xFE});
    rig.bus->pit.pit_ch0_divisor = 0;
    FrameLoop loop;
    FakeDisplay first(1);
    loop.run(rig.emu, first);
    EXPECT_EQ(rig.bus->pit.pit_ch0_divisor, 11932);
    EXPECT_NEAR(loop.timer_accum, 10 * TICKS_PER_SLICE_DIVISOR_0, 1e-12)
        << "the first frame keeps the divisor it started with";
    // Same loop, new display: the debt from the first run is kept in the loop, so the second run
    // continues as the next frame.
    FakeDisplay second(1);
    loop.run(rig.emu, second);
    // The first frame leaves 0.3034 owed and the second adds 1.6666 at the new rate. That makes
    // 1.9701: one tick is delivered and 0.9701 remains.
    EXPECT_NEAR(loop.timer_accum, 10 * (TICKS_PER_SLICE_DIVISOR_0 + ticks_per_slice(11932)) - 1.0,
                1e-12);
    EXPECT_EQ(rig.dos.tick_count, 1u);
}

// The 32-bit count rolls over from FFFFFFFFh to 0, and the copy in BIOS memory has to follow it
// instead of keeping a stale value.
TEST(FrameLoop, BiosTickWordWrapsWithTheCount) {
    LoopRig rig;
    rig.dos.tick_count = 0xFFFFFFFF;
    // Ten slices at this divisor add up to 1.00002 ticks, just enough for exactly one tick in the
    // single frame that is run.
    rig.bus->pit.pit_ch0_divisor = 19886;
    FrameLoop loop;
    FakeDisplay display(1);
    loop.run(rig.emu, display);
    EXPECT_EQ(rig.dos.tick_count, 0u);
    EXPECT_EQ(rig.bios_tick_count(), 0u);
}

// A halted CPU must not freeze the window: presenting goes on while execution and timer debt stand
// still.
TEST(FrameLoop, HaltedCpuKeepsPresentingWithoutTimeOrTicks) {
    LoopRig rig;
    // The fastest rate together with an installed handler would deliver ticks at once if a slice
    // were started, so the zero counts below mean something.
    rig.bus->pit.pit_ch0_divisor = 1;
    rig.set_vector(8, RIG_SEGMENT, RIG_INT8_HANDLER);
    rig.cpu.halted = true;
    rig.bus->frames.cur_frame.assign(SCREEN_PIXELS, 0x00AA5500);
    // Smoothing is off and video memory is marked unchanged, so the picture assigned above should
    // reach the display as it is.
    rig.bus->smooth_mode = false;
    rig.bus->ega.vram_dirty = false;
    FrameLoop loop;
    FakeDisplay display(5);
    loop.run(rig.emu, display);
    EXPECT_EQ(display.presented, 5u);
    EXPECT_EQ(loop.instructions, 0u);
    EXPECT_EQ(rig.dos.tick_count, 0u);
    EXPECT_EQ(loop.timer_accum, 0.0) << "no slice starts, so nothing is owed";
    EXPECT_EQ(display.picture[12345], 0x00AA5500u) << "the last picture stays on show";
}

// Fills registers and game memory with recognisable values, then runs 600 frames and compares the
// printed text. Being halted, the CPU leaves those values alone, so one rig serves all the cases.
TEST(FrameLoop, FrameAndDiagnosticLines) {
    LoopRig rig;
    rig.cpu.halted = true;  // cheap frames; the lines do not depend on execution
    rig.cpu.cs = 0x1234;
    rig.cpu.ip = 0x5678;
    rig.cpu.ds = GAME_DATA_SEGMENT;
    rig.set_vector(8, GAME_IMAGE_SEGMENT, 0x0100);
    rig.bus->pit.pit_ch0_divisor = 11932;
    rig.bus->write_u16(GAME_DATA_SEGMENT, GAME_TICKS_HIGH_OFFSET, 0x0001);
    rig.bus->write_u16(GAME_DATA_SEGMENT, GAME_TICKS_LOW_OFFSET, 0xBEEF);
    rig.bus->write_u16(GAME_DATA_SEGMENT, GAME_CD_A_OFFSET, 7);
    rig.bus->write_u16(GAME_DATA_SEGMENT, GAME_CD_B_OFFSET, 300);

    struct LineCase {
        const char* why;
        // The null pointer stands for an unset variable, which is why the code below tests the
        // pointer and not the text.
        const char* debug;  // VORLA_DEBUG, nullptr = unset
        size_t diagnostic_lines;
    };
    const LineCase cases[] = {
        {"unset: no diagnostic line", nullptr, 0},
        {"empty text still counts as set", "", 5},
        {"any text", "1", 5},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.why);
        // The environment has to be settled before the FrameLoop below is constructed, since that
        // is when the loop looks at it.
        if (c.debug) {
            setenv("VORLA_DEBUG", c.debug, 1);
        } else {
            // Removes a value inherited from the shell that started the tests, which would
            // otherwise switch the lines on.
            unsetenv("VORLA_DEBUG");
        }
        FrameLoop loop;
        FakeDisplay display(600);
        testing::internal::CaptureStdout();
        loop.run(rig.emu, display);
        const std::string out = testing::internal::GetCapturedStdout();
        // Cleared again so the setting does not carry over into later tests in the same process.
        unsetenv("VORLA_DEBUG");

        EXPECT_NE(out.find("[FRAME] Rendered frame 300, current CS:IP = 1234:5678\n"),
                  std::string::npos);
        EXPECT_NE(out.find("[FRAME] Rendered frame 600, current CS:IP = 1234:5678\n"),
                  std::string::npos);
        // Counts the lines by searching on from one character past the last match. Lines at 300,
        // 360, 420, 480 and 540 completed frames make the expected five.
        size_t count = 0;
        for (size_t at = out.find("[TIMER DIAG]"); at != std::string::npos;
             at = out.find("[TIMER DIAG]", at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, c.diagnostic_lines) << out;
        if (c.diagnostic_lines > 0) {
            // The count shown is of frames completed before, so "frame: 300" follows the line
            // that frame 300 ended with; 600 would only come in frame 601.
            EXPECT_GT(out.find("[TIMER DIAG] frame: 300 |"),
                      out.find("[FRAME] Rendered frame 300"));
            EXPECT_NE(out.find("[TIMER DIAG] frame: 540 |"), std::string::npos);
            EXPECT_EQ(out.find("[TIMER DIAG] frame: 600 |"), std::string::npos);
            // The rate is rounded for printing: 1193182 / 11932 is 99.998 Hz and shows as 100.0.
            // The debt reads 0.00 because a halted CPU starts no slices.
            EXPECT_NE(out.find("[TIMER DIAG] frame: 360 | CS:IP: 1234:5678 | DS: 209F | IF: true "
                               "| IVT8: 1010:0100 | PIT ch0: 11932 (100.0Hz) | ticks_209f: "
                               "0001:BEEF | cd: 7/300 | timer_accum: 0.00\n"),
                      std::string::npos)
                << out;
        }
    }
}

// The variable is asked for once, when the loop is made: changing it while the loop runs
// neither starts nor stops the lines.
TEST(FrameLoop, DiagnosticIsAskedForWhenTheLoopIsMade) {
    struct WhenCase {
        const char* why;
        bool set_when_made;
        size_t diagnostic_lines;
    };
    const WhenCase cases[] = {
        {"set when the loop is made, unset before it runs: the lines still come", true, 5},
        {"set only after the loop is made: no line", false, 0},
    };
    LoopRig rig;
    rig.cpu.halted = true;
    for (const WhenCase& c : cases) {
        SCOPED_TRACE(c.why);
        // The variable is set to one state before the loop is constructed and to the opposite
        // state before it runs, so the two moments cannot be confused.
        if (c.set_when_made) {
            setenv("VORLA_DEBUG", "1", 1);
        } else {
            unsetenv("VORLA_DEBUG");
        }
        FrameLoop loop;
        if (c.set_when_made) {
            unsetenv("VORLA_DEBUG");
        } else {
            setenv("VORLA_DEBUG", "1", 1);
        }
        FakeDisplay display(600);
        testing::internal::CaptureStdout();
        loop.run(rig.emu, display);
        const std::string out = testing::internal::GetCapturedStdout();
        unsetenv("VORLA_DEBUG");
        size_t count = 0;
        for (size_t at = out.find("[TIMER DIAG]"); at != std::string::npos;
             at = out.find("[TIMER DIAG]", at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, c.diagnostic_lines);
    }
}

// Calls the printing method directly, without running frames, so the loop's fields can be given
// known values first. The vector and the divisor are left as the rig starts them, both zero.
TEST(FrameLoop, DiagnosticShowsTheBiosRateForDivisorZero) {
    LoopRig rig;
    rig.cpu.flags.if_flag = false;
    FrameLoop loop;
    loop.frame_count = 300;
    loop.timer_accum = 3.14159;
    testing::internal::CaptureStdout();
    loop.print_timer_diagnostic(rig.emu);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("| IF: false | IVT8: 0000:0000 | PIT ch0: 0 (18.2Hz) |"), std::string::npos)
        << out;
    // 3.14159 is cut to two decimals.
    EXPECT_NE(out.find("| timer_accum: 3.14\n"), std::string::npos) << out;
}

// A failed present must stop the loop early, although the display would allow ten frames, and
// print exactly one line on standard error.
TEST(FrameLoop, PresentFailureEndsTheLoopWithTheErrorLine) {
    LoopRig rig;
    rig.cpu.halted = true;
    FrameLoop loop;
    FakeDisplay display(10);
    // Three presents succeed and the next one fails, which gives the frame count of 3 checked
    // below.
    display.fail_at_present = 3;
    testing::internal::CaptureStderr();
    loop.run(rig.emu, display);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[WINDOW ERROR] Buffer update error: device lost\n");
    EXPECT_EQ(loop.frame_count, 3u) << "the failed frame is not counted";
}

// Host time as the step count makes it: every instruction executed costs one microsecond, so a
// frame's 350000 steps would take 350 ms of host time.
struct StepClock final : Clock {
    // Held by reference, so the clock sees the instruction count move while the loop runs; the
    // loop must outlive the clock.
    const FrameLoop& loop;
    explicit StepClock(const FrameLoop& loop) : loop(loop) {}
    TimePoint now() const override {
        return TimePoint{} + std::chrono::microseconds(loop.instructions);
    }
};

// Uses the simulated clock to make time limits repeatable, independent of the speed of the machine
// running the tests.
TEST(FrameLoop, SlowFramesEndAfterTheirHostTimeBudget) {
    // At one microsecond per instruction the budget in microseconds is also a number of steps: 100
    // ms allows 100000 of a frame's 350000.
    const uint64_t budget_steps =
        std::chrono::duration_cast<std::chrono::microseconds>(SLICE_TIME_BUDGET).count();
    struct Case {
        const char* why;
        bool clock;
        uint64_t frames;
        // A range, because the loop reads the clock only at intervals of STEPS_PER_CLOCK_CHECK
        // steps and may overrun the budget by up to one interval in each frame.
        uint64_t instructions_min, instructions_max;
        uint64_t cut_short;
    };
    const Case cases[] = {
        {"without a clock the instruction budget alone counts", false, 2,
         2ull * SLICES_PER_FRAME * STEPS_PER_SLICE, 2ull * SLICES_PER_FRAME * STEPS_PER_SLICE, 0},
        {"a slow frame stops soon after 100 ms", true, 1, budget_steps,
         budget_steps + STEPS_PER_CLOCK_CHECK, 1},
        {"each frame gets a fresh budget", true, 3, 3 * budget_steps,
         3 * (budget_steps + STEPS_PER_CLOCK_CHECK), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        LoopRig rig;
        // A loop that counts in AX is never idle: every instruction runs and costs this clock
        // its microsecond (a bare `jmp $` would be skipped to the slice's end at no host cost).
        rig.put(0x0000, {0x40,          // inc ax
                         0xEB, 0xFD});  // jmp short 0
        FrameLoop loop;
        const StepClock clock(loop);
        if (c.clock) {
            // The loop keeps a plain pointer to a local object, so the clock has to stay alive
            // until run() returns. Left unset, the loop has no time limit.
            loop.slice_clock = &clock;
        }
        FakeDisplay display(c.frames);
        loop.run(rig.emu, display);
        EXPECT_EQ(display.presented, c.frames) << "every frame is still presented";
        EXPECT_GE(loop.instructions, c.instructions_min);
        EXPECT_LE(loop.instructions, c.instructions_max);
        // One count for each frame that ran out of time, so three slow frames give 3 and the case
        // without a clock gives 0.
        EXPECT_EQ(loop.frames_cut_short, c.cut_short);
    }
}
