// Running the tune: the bounded call (a JSR-like push of $0000, a return decided by the stack
// pointer alone, a budget of 2,000,001 instructions, a stop at an opcode the processor lacks), the
// imitated frame interrupt for tunes without a play routine (the pushed frame, A/X/Y only for a
// KERNAL-vector handler, the live P left alone), and the play-call rhythm of render_sample.
#include "sid_player/psid_builder.h"
#include "sid_player/sid_player.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// A player whose init is RTS at $1000, with RAM otherwise free for the test to fill.
std::unique_ptr<SidPlayer> make_player(uint16_t play_address, uint32_t rate = 48000,
                                       std::vector<uint8_t> code = {0x60}) {
    // Loading prints a line to stdout, which is captured here and thrown away. GoogleTest allows
    // one stdout capture at a time, so this one has to end before a caller starts its own.
    testing::internal::CaptureStdout();
    // make_psid keeps the load and init address at $1000, so the given code lands there and runs
    // as init before the player is returned. Bytes a test puts into RAM afterwards overwrite what
    // init left.
    auto player =
        SidPlayer::from_tune(make_psid({.play_address = play_address}, code), "t.sid", rate);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(player, nullptr);
    return player;
}

// Writes straight into the RAM array, without a processor store. The cast wraps at 16 bits, so
// bytes past $FFFF would continue at $0000.
void put(SidPlayer& player, uint16_t address, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        player.memory.ram[static_cast<uint16_t>(address + i)] = bytes[i];
    }
}

// The call pushes two bytes and counts as returned once SP is back at its starting value. In the
// nested row SP goes from 0xF0 to 0xEE on the call, 0xEC on JSR, 0xEE on the inner RTS and 0xF0 on
// the outer one: JSR, INX, RTS and RTS make four instructions.
TEST(BoundedCall, EndsOnTheStackPointer) {
    struct Case {
        const char* why;
        std::vector<uint8_t> code;  // at $2000
        uint8_t sp;
        RoutineEnd end;
        uint32_t instructions;
        // RTS adds 1 to the address it pops, so the pushed $0000 comes out as $0001.
        uint16_t pc_after;
    };
    const Case cases[] = {
        {"RTS pops the pushed $0000 and ends the call",
         {0x60},
         0x00,
         RoutineEnd::Returned,
         1,
         0x0001},
        {"a nested JSR/RTS does not end it early",
         {0x20, 0x04, 0x20, 0x60, 0xE8, 0x60},  // JSR $2004 / RTS / INX / RTS
         0xF0,
         RoutineEnd::Returned,
         4,
         0x0001},
        {"two PLAs bring SP back: that counts as the return",
         {0x68, 0x68, 0xEA},
         0x80,
         RoutineEnd::Returned,
         2,
         0x2002},
        {"an opcode the processor lacks ends the run without executing it",
         {0xEA, 0x02},  // NOP / KIL
         0x00,
         RoutineEnd::Stuck,
         1,
         0x2001},
        {"an endless loop is cut after 2,000,001 instructions",
         {0x4C, 0x00, 0x20},
         0x00,
         RoutineEnd::BudgetSpent,
         2'000'001,
         0x2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto player = make_player(0);
        ASSERT_NE(player, nullptr);
        put(*player, 0x2000, c.code);
        player->cpu.sp = c.sp;
        // Compared as a difference because init has already spent cycles. The exact match below,
        // 6,000,003 cycles for 2,000,001 jumps, also means that the imitated push adds none.
        const uint64_t cycles_before = player->cpu.cycles;
        const RoutineRun run = call_routine(player->cpu, player->memory, 0x2000);
        EXPECT_EQ(run.end, c.end);
        EXPECT_EQ(run.instructions, c.instructions);
        EXPECT_EQ(player->cpu.pc, c.pc_after);
        if (c.end == RoutineEnd::BudgetSpent) {
            // Counted by the processor itself: JMP absolute takes 3 cycles.
            EXPECT_EQ(player->cpu.cycles - cycles_before, 3u * 2'000'001u);
        }
        if (c.end == RoutineEnd::Returned) {
            EXPECT_EQ(player->cpu.sp, c.sp);
        }
    }
}

// Like JSR, the call stores the high byte at $0100 + SP and then the low byte one lower, with SP
// wrapping inside the page: from 0x00 the second byte goes to $01FF, not $00FF, and SP ends at
// 0xFE.
TEST(BoundedCall, PushesReturnAddressZeroWrappingInTheStackPage) {
    struct Case {
        const char* why;
        uint8_t sp;
        uint16_t high, low;
        uint8_t sp_inside;
    };
    const Case cases[] = {
        {"SP 0x00: $0100 then $01FF", 0x00, 0x0100, 0x01FF, 0xFE},
        {"SP 0x01: $0101 then $0100", 0x01, 0x0101, 0x0100, 0xFF},
        {"SP 0xFF: $01FF then $01FE", 0xFF, 0x01FF, 0x01FE, 0xFD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto player = make_player(0);
        ASSERT_NE(player, nullptr);
        put(*player, 0x2000, {0x02});  // stops at once: the pushed frame stays as it is
        // Non-zero filler, because both expected bytes are zero and untouched RAM could otherwise
        // pass for a push.
        player->memory.ram[c.high] = 0xAA;
        player->memory.ram[c.low] = 0xBB;
        player->cpu.sp = c.sp;
        player->cpu.a = 0x12;
        player->cpu.p = 0xC3;
        call_routine(player->cpu, player->memory, 0x2000);
        EXPECT_EQ(player->memory.ram[c.high], 0x00);
        EXPECT_EQ(player->memory.ram[c.low], 0x00);
        EXPECT_EQ(player->cpu.sp, c.sp_inside);
        EXPECT_EQ(player->cpu.a, 0x12) << "registers pass unchanged";
        EXPECT_EQ(player->cpu.p, 0xC3);
    }
}

// With play address 0, play_call pushes $00, $00 and a copy of P, then enters the handler at
// $0314's address, or at $FFFE's when $0314 is zero. In the pushed copy bit 4 is cleared and bits
// 5 and 2 are set: 0x30 becomes 0x24, and 0xC3, whose bit 4 is clear already, becomes 0xE7.
TEST(FrameInterrupt, PushedFrameDependsOnTheVector) {
    struct Case {
        const char* why;
        uint16_t kernal_vector;  // $0314
        uint16_t cpu_vector;     // $FFFE
        uint8_t p;
        // Index 0 is $01FF, the first byte pushed. The 0x5A entries are filler that must survive:
        // in the processor-vector row the one at $01FC shows that A was not pushed.
        std::vector<uint8_t> stack;  // from $01FF down
        uint8_t sp_after;
        uint16_t pc_after;
    };
    // Every handler is an opcode the processor lacks, so the run stops before touching the stack.
    const Case cases[] = {
        {"KERNAL vector: frame, then A, X, Y; P 0x30 is pushed as 0x24",
         0x2000,
         0,
         0x30,
         {0x00, 0x00, 0x24, 0x11, 0x22, 0x33},
         0xF9,
         0x2000},
        {"P 0xC3 is pushed as 0xE7",
         0x2000,
         0,
         0xC3,
         {0x00, 0x00, 0xE7, 0x11, 0x22, 0x33},
         0xF9,
         0x2000},
        {"processor vector alone: the three-byte frame",
         0,
         0x3000,
         0x30,
         {0x00, 0x00, 0x24, 0x5A},
         0xFC,
         0x3000},
        {"the KERNAL vector wins over the processor's",
         0x2000,
         0x3000,
         0x30,
         {0x00, 0x00, 0x24, 0x11, 0x22, 0x33},
         0xF9,
         0x2000},
        {"both vectors 0: no call at all", 0, 0, 0x30, {0x5A, 0x5A, 0x5A, 0x5A}, 0xFF, 0x4321},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto player = make_player(0);
        ASSERT_NE(player, nullptr);
        put(*player, 0x2000, {0x02});
        put(*player, 0x3000, {0x02});
        put(*player, 0x0314,
            {static_cast<uint8_t>(c.kernal_vector), static_cast<uint8_t>(c.kernal_vector >> 8)});
        put(*player, 0xFFFE,
            {static_cast<uint8_t>(c.cpu_vector), static_cast<uint8_t>(c.cpu_vector >> 8)});
        // Fills $01F9 to $01FF. This has to follow make_player, because init's own call already
        // left a zero at $01FF.
        put(*player, 0x01F9, std::vector<uint8_t>(7, 0x5A));
        player->cpu.sp = 0xFF;
        player->cpu.pc = 0x4321;
        player->cpu.p = c.p;
        player->cpu.a = 0x11;
        player->cpu.x = 0x22;
        player->cpu.y = 0x33;
        player->play_call();
        for (size_t i = 0; i < c.stack.size(); ++i) {
            EXPECT_EQ(player->memory.ram[0x01FF - i], c.stack[i])
                << "at $01" << std::hex << (0xFF - i);
        }
        EXPECT_EQ(player->cpu.sp, c.sp_after);
        EXPECT_EQ(player->cpu.pc, c.pc_after);
        EXPECT_EQ(player->cpu.p, c.p) << "the live P keeps its interrupt-disable flag as it was";
    }
}

// The stub at $EA31 is PLA, TAY, PLA, TAX, PLA, RTI: it takes Y, X and A back in the reverse of
// the order they were pushed, then returns. $EA81 is the RTI alone, for handlers entered without
// saved registers.
TEST(FrameInterrupt, HandlersReturnThroughTheStubs) {
    struct Case {
        const char* why;
        uint16_t vector;
        std::vector<uint8_t> handler;  // at $2000
    };
    const Case cases[] = {
        {"a KERNAL-vector handler ends with JMP $EA31, which restores Y, X, A",
         0x0314,
         {0xA9, 0x99, 0xA2, 0x98, 0xA0, 0x97, 0x8D, 0x00, 0x30, 0x4C, 0x31, 0xEA}},
        {"a processor-vector handler ends with RTI", 0xFFFE, {0xA9, 0x99, 0x8D, 0x00, 0x30, 0x40}},
        {"... or with JMP $EA81", 0xFFFE, {0xA9, 0x99, 0x8D, 0x00, 0x30, 0x4C, 0x81, 0xEA}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto player = make_player(0);
        ASSERT_NE(player, nullptr);
        put(*player, 0x2000, c.handler);
        put(*player, c.vector, {0x00, 0x20});
        player->cpu.sp = 0xF0;
        player->cpu.a = 0x11;
        player->cpu.x = 0x22;
        player->cpu.y = 0x33;
        for (int frame = 1; frame <= 3; ++frame) {
            player->play_call();
            EXPECT_EQ(player->memory.ram[0x3000], 0x99);
            EXPECT_EQ(player->cpu.sp, 0xF0) << "frame " << frame;
            // RTI, unlike RTS, does not add 1 to the popped address, so pc ends at $0000 here and
            // not at $0001.
            EXPECT_EQ(player->cpu.pc, 0x0000) << "RTI returned to the pushed $0000";
            // The processor-vector path saves no registers, so there A still holds the handler's
            // 0x99.
            if (c.vector == 0x0314) {
                EXPECT_EQ(player->cpu.a, 0x11);
                EXPECT_EQ(player->cpu.x, 0x22);
                EXPECT_EQ(player->cpu.y, 0x33);
            }
            // Cleared so that the next frame's check passes only if the handler ran again.
            player->memory.ram[0x3000] = 0;
        }
    }
}

TEST(RenderSample, PlayCallsEveryFrameStartingWithTheFirstSample) {
    // Play routine at $1003: INC $2000 / RTS.
    const std::vector<uint8_t> code = {0x60, 0xEA, 0xEA, 0xEE, 0x00, 0x20, 0x60};
    struct Case {
        const char* why;
        uint32_t rate;
        uint32_t frame;
    };
    const Case cases[] = {
        {"48 kHz: every 960 samples", 48000, 960},
        {"44.1 kHz: every 882 samples", 44100, 882},
        {"rate 0: every sample", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto player = make_player(0x1003, c.rate, code);
        ASSERT_NE(player, nullptr);
        const uint8_t& calls = player->memory.ram[0x2000];
        // Samples on both sides of the first two frame boundaries, then a longer run. With a frame
        // of 960, calls fall on samples 1, 961 and 1,921, so the counter is 1 after 960 samples, 2
        // after 961, 3 after 1,921 and 10 after 9,600.
        const uint32_t marks[] = {1,           c.frame,         c.frame + 1,
                                  2 * c.frame, 2 * c.frame + 1, 10 * c.frame};
        uint32_t rendered = 0;
        for (uint32_t mark : marks) {
            while (rendered < mark) {
                const float sample = player->render_sample();
                ASSERT_GE(sample, -1.0f);
                ASSERT_LE(sample, 32767.0f / 32768.0f);
                ++rendered;
            }
            EXPECT_EQ(calls, static_cast<uint8_t>((mark + c.frame - 1) / c.frame))
                << "after " << mark << " samples";
        }
        EXPECT_EQ(player->cpu.sp, 0x00) << "each play call returned";
    }
}

TEST(RenderSample, TheInterruptPathKeepsTheSameRhythm) {
    // Play address 0; init stores $2000 in $0314. The handler counts at $3000 and leaves via $EA31.
    const std::vector<uint8_t> init = {0xA9, 0x00, 0x8D, 0x14, 0x03, 0xA9,
                                       0x20, 0x8D, 0x15, 0x03, 0x60};
    auto player = make_player(0, 48000, init);
    ASSERT_NE(player, nullptr);
    put(*player, 0x2000, {0xEE, 0x00, 0x30, 0x4C, 0x31, 0xEA});
    // 9,601 samples: calls fall on samples 1, 961 and so on up to 9,601, which makes 11.
    for (int i = 0; i < 960 * 10 + 1; ++i) {
        player->render_sample();
    }
    EXPECT_EQ(player->memory.ram[0x3000], 11);
    EXPECT_EQ(player->cpu.sp, 0x00);
}

TEST(RenderSample, AStuckPlayRoutineStartsOverAtTheNextCall) {
    // $1003: INC $2000 then an opcode the processor lacks. Each call runs the INC once more.
    auto player = make_player(0x1003, 100, {0x60, 0xEA, 0xEA, 0xEE, 0x00, 0x20, 0x02});
    ASSERT_NE(player, nullptr);
    // Rate 100 gives two samples per frame, so calls fall on samples 1, 3 and 5. Each begins again
    // at $1003, not at the opcode where the last one stopped.
    for (int i = 0; i < 6; ++i) {
        player->render_sample();
    }
    EXPECT_EQ(player->memory.ram[0x2000], 3);
    // Three calls leave six bytes on the stack: 0x00 - 6 wraps to 0xFA.
    EXPECT_EQ(player->cpu.sp, static_cast<uint8_t>(0x00 - 2 * 3))
        << "each abandoned call left its frame";
}

// A play call that spends its budget sets stopped, prints one line and leaves the rest of the run
// silent. Three rows reach this by the three entry routes; the last shows that a long routine
// which does return is left alone.
TEST(RenderSample, APlayRoutineThatNeverReturnsStopsTheSoundtrackOnce) {
    // Init stores $2000 in $0314 and $3000 in $FFFE for the rows without a play routine.
    const std::vector<uint8_t> init = {0xA9, 0x00, 0x8D, 0x14, 0x03, 0xA9, 0x20,
                                       0x8D, 0x15, 0x03, 0xA9, 0x00, 0x8D, 0xFE,
                                       0xFF, 0xA9, 0x30, 0x8D, 0xFF, 0xFF, 0x60};
    struct Case {
        const char* why;
        uint16_t play_address;
        bool kernal_vector;  // for play address 0: leave $0314 set, else clear it
        std::vector<uint8_t> routine;
        const char* line;  // nullptr: the soundtrack keeps playing
    };
    const Case cases[] = {
        {"a play routine jumping to itself",
         0x4000,
         true,
         {0x4C, 0x00, 0x40},
         "[SID] The tune's play routine at $4000 did not return within "},
        {"a KERNAL-vector handler jumping to itself",
         0,
         true,
         {0x4C, 0x00, 0x20},
         "[SID] The tune's interrupt handler at $2000 did not return"},
        {"a processor-vector handler jumping to itself",
         0,
         false,
         {0x4C, 0x00, 0x30},
         "[SID] The tune's interrupt handler at $3000 did not return"},
        // LDX #10 / LDY #0 / DEY / BNE -3 / DEX / BNE -6 / RTS: about 5,000 instructions.
        {"a slow play routine that returns",
         0x4000,
         true,
         {0xA2, 0x0A, 0xA0, 0x00, 0x88, 0xD0, 0xFD, 0xCA, 0xD0, 0xFA, 0x60},
         nullptr},
    };
    constexpr uint32_t FIVE_SECONDS = 5 * 48000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto player = make_player(c.play_address, 48000, init);
        ASSERT_NE(player, nullptr);
        const uint16_t at = c.play_address != 0 ? c.play_address
                            : c.kernal_vector   ? uint16_t{0x2000}
                                                : uint16_t{0x3000};
        put(*player, at, c.routine);
        // A non-zero $0314 takes precedence, so it is cleared to let $FFFE decide. This must come
        // after init, which set it.
        if (!c.kernal_vector) {
            put(*player, 0x0314, {0x00, 0x00});
        }
        testing::internal::CaptureStdout();
        uint32_t silent_after_stop = 0;
        for (uint32_t k = 0; k < FIVE_SECONDS; ++k) {
            const float sample = player->render_sample();
            // Counts samples that are zero with the stop already set. The total can match the
            // whole run only if the very first render_sample makes the play call, stops and
            // returns 0.
            silent_after_stop += player->stopped && sample == 0.0f ? 1 : 0;
        }
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.line == nullptr) {
            EXPECT_FALSE(player->stopped);
            EXPECT_EQ(out, "");
            // Y starts at 0 and DEY wraps it, so the inner loop runs 256 times; the outer branch
            // goes back to DEY with Y at 0 again. That makes 2 + 10 * (512 + 2) + 1 = 5,143
            // instructions a call, or 1,285,750 over 250 calls, against the 1,250,000 asked for.
            EXPECT_GT(player->play_instructions, 250u * 5000u) << "all 250 play calls ran";
            continue;
        }
        EXPECT_TRUE(player->stopped);
        EXPECT_EQ(out.find(c.line), 0u) << out;
        EXPECT_NE(out.find(std::to_string(PLAY_INSTRUCTION_BUDGET) + " instructions"),
                  std::string::npos)
            << out;
        // Searching from position 1 skips the first tag, so a hit would be a second message.
        EXPECT_EQ(out.find("[SID]", 1), std::string::npos) << "one line, not one per call";
        EXPECT_EQ(silent_after_stop, FIVE_SECONDS) << "silence from the first sample on";
        // Five seconds cost one play call's budget, not 250 calls of 2,000,001 instructions.
        EXPECT_EQ(player->play_instructions, PLAY_INSTRUCTION_BUDGET);
    }
}

}  // namespace
