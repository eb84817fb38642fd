// Control flow, stack, strings and ports as this machine runs them: returns addresses are the
// next IP, PUSH SP pushes SP from before the push, INT n never touches the stack, a repeated
// string instruction finishes in one step with the source always DS:SI, and word port access
// goes low port first.
#include "recompiler/rig.h"

#include <functional>
#include <gtest/gtest.h>

namespace {
using Case = RigCase;
// AnyTarget is passed because many rows here leave IP somewhere other than the next instruction. A
// row that is about the target therefore checks r.cpu.ip itself.
void run_cases(const std::vector<Case>& cases) {
    run_rig_cases(cases, NextIp::AnyTarget);
}
}  // namespace

// The expected numbers rest on the rig's starting state: CS:IP = 1010h:0100h and SS:SP =
// 4000h:0100h. A branch displacement counts from the end of the instruction, so a two-byte jump of
// +10h lands on 0102h + 10h = 0112h.
TEST(Control, JumpsLoopsCallsAndReturns) {
    run_cases({
        {"LOOP with CX=1 falls through with CX=0",
         {0xE2, 0x10},  // loop +0x10
         [](Rig& r) { r.cpu.cx = 1; },
         [](Rig& r) {
             // CX is decremented before it is tested: 1 becomes 0, so the jump is not taken and IP
             // moves past the two bytes to 0102h.
             EXPECT_EQ(r.cpu.cx, 0);
             EXPECT_EQ(r.cpu.ip, 0x0102);
         }},
        {"LOOP with CX=0 wraps CX to FFFFh and jumps",
         {0xE2, 0x10},  // loop +0x10
         [](Rig& r) { r.cpu.cx = 0; },
         [](Rig& r) {
             // The decrement comes first here too, so 0 - 1 gives FFFFh, which is not zero, and
             // the jump is taken. A loop entered with CX=0 thus runs 65536 times.
             EXPECT_EQ(r.cpu.cx, 0xFFFF);
             EXPECT_EQ(r.cpu.ip, 0x0112);
         }},
        {"LOOPNE stops on ZF",
         {0xE0, 0x10},  // loopne +0x10
         [](Rig& r) { r.cpu.cx = 5, r.cpu.flags.zf = true; },
         [](Rig& r) {
             // CX drops from 5 to 4 although the loop ends. As 4 would allow another pass, ZF
             // alone must have stopped it.
             EXPECT_EQ(r.cpu.cx, 4);
             EXPECT_EQ(r.cpu.ip, 0x0102);
         }},
        {"JCXZ jumps with CX=0 and leaves it",
         {0xE3, 0xFE},  // jcxz $
         [](Rig& r) { r.cpu.cx = 0; },
         [](Rig& r) {
             // Unlike LOOP, JCXZ tests CX without decrementing it. The displacement FEh is -2, so
             // 0102h - 2 leads back to the instruction itself at 0100h.
             EXPECT_EQ(r.cpu.cx, 0);
             EXPECT_EQ(r.cpu.ip, 0x0100);
         }},
        {"JG needs ZF clear and SF = OF",
         {0x7F, 0x10},  // jg +0x10
         [](Rig& r) { r.cpu.flags.sf = r.cpu.flags.of = true; },
         [](Rig& r) { EXPECT_EQ(r.cpu.ip, 0x0112); }},
        {"a near jump backwards wraps within the segment",
         {0xE9, 0x00, 0xFE},  // jmp -0x200
         [](Rig&) {},
         [](Rig& r) { EXPECT_EQ(r.cpu.ip, 0xFF03); }},
        {"near CALL pushes the next IP",
         {0xE8, 0x00, 0x01},  // call +0x100
         [](Rig&) {},
         [](Rig& r) {
             // The target counts from the end of the three-byte call: 0103h + 0100h = 0203h.
             EXPECT_EQ(r.cpu.ip, 0x0203);
             EXPECT_EQ(r.cpu.sp, 0x00FE);
             EXPECT_EQ(r.word(0x4000, 0x00FE), 0x0103);
         }},
        {"RET 4 pops IP, then releases 4 bytes",
         {0xC2, 0x04, 0x00},  // ret 4
         [](Rig& r) {
             // Stack words are stored low byte first, so 34h 12h at SS:SP is popped as 1234h.
             r.put(0x4000, 0x0100, {0x34, 0x12});
         },
         [](Rig& r) {
             EXPECT_EQ(r.cpu.ip, 0x1234);
             // The pop moves SP from 0100h to 0102h, and the operand then adds 4, giving 0106h.
             EXPECT_EQ(r.cpu.sp, 0x0106);
         }},
        {"far CALL pushes CS first, then IP",
         {0x9A, 0x78, 0x56, 0x34, 0x12},  // call 0x1234:0x5678
         [](Rig&) {},
         [](Rig& r) {
             // The operand holds the offset before the segment: 78h 56h is IP 5678h, and 34h 12h
             // is CS 1234h.
             EXPECT_EQ(r.cpu.cs, 0x1234);
             EXPECT_EQ(r.cpu.ip, 0x5678);
             // The first word pushed lies at the higher address, so the old CS is at 00FEh and the
             // return IP below it at 00FCh. That IP is 0100h plus the five bytes of the call.
             EXPECT_EQ(r.word(0x4000, 0x00FE), 0x1010);
             EXPECT_EQ(r.word(0x4000, 0x00FC), 0x0105);
         }},
        {"RETF pops IP, then CS",
         {0xCB},  // retf
         [](Rig& r) {
             // This is the frame a far CALL leaves: IP 0200h at the top of the stack and CS 3000h
             // in the next word. Popping both takes SP from 0100h to 0104h.
             r.put(0x4000, 0x0100, {0x00, 0x02, 0x00, 0x30});
         },
         [](Rig& r) {
             EXPECT_EQ(r.cpu.ip, 0x0200);
             EXPECT_EQ(r.cpu.cs, 0x3000);
             EXPECT_EQ(r.cpu.sp, 0x0104);
         }},
        {"far JMP through memory",
         {0xFF, 0x2E, 0x00, 0x01},  // jmp far [0x100]
         [](Rig& r) {
             // A far pointer in memory has its offset in the first word and its segment in the
             // second, so these bytes name 1010h:0100h.
             r.put(0x2000, 0x0100, {0x00, 0x01, 0x10, 0x10});
         },
         [](Rig& r) {
             EXPECT_EQ(r.cpu.cs, 0x1010);
             EXPECT_EQ(r.cpu.ip, 0x0100);
         }},
        {"a DS: prefix on an indirect JMP through [BP] is an override, not a hint",
         {0x3E, 0xFF, 0x66, 0x00},  // jmp [ds:bp+0]
         [](Rig& r) {
             // The target is put at DS:0010h because [BP] would otherwise read from SS. Reaching
             // 1122h shows that the prefix chose the segment.
             r.cpu.bp = 0x10, r.put(0x2000, 0x10, {0x22, 0x11});
         },
         [](Rig& r) { EXPECT_EQ(r.cpu.ip, 0x1122); }},
        {"IRET with 0200h as FLAGS sets IF and clears the rest",
         {0xCF},  // iret
         [](Rig& r) {
             // 0FD5h turns all nine flags on, so any flag IRET failed to replace would still show
             // in the result.
             r.cpu.flags = Flags::from_u16(0x0FD5);
             // The frame holds three words in the order they are popped: IP 0300h, CS 5000h and
             // FLAGS 0200h. SP therefore ends six bytes higher, at 0106h.
             r.put(0x4000, 0x0100, {0x00, 0x03, 0x00, 0x50, 0x00, 0x02});
         },
         [](Rig& r) {
             // The popped 0200h reads back as 0202h because bit 1 is set in the stored form of
             // FLAGS, whatever was loaded.
             EXPECT_EQ(r.cpu.flags.to_u16(), 0x0202);
             EXPECT_EQ(r.cpu.cs, 0x5000);
             EXPECT_EQ(r.cpu.ip, 0x0300);
             EXPECT_EQ(r.cpu.sp, 0x0106);
         }},
    });
}

// The stack grows down from SS:SP = 4000h:0100h, so a push by a row that leaves SP alone is found
// at 4000h:00FEh.
TEST(Control, StackInstructions) {
    run_cases({
        {"PUSH SP stores SP from before the push",
         {0x54},  // push sp
         [](Rig&) {},
         [](Rig& r) {
             // A real 8086 would store the decremented value 00FEh here, so this row pins the
             // point where the machine differs from the chip.
             EXPECT_EQ(r.word(0x4000, 0x00FE), 0x0100);
             EXPECT_EQ(r.cpu.sp, 0x00FE);
         }},
        {"POP SP leaves SP = the popped value",
         {0x5C},  // pop sp
         [](Rig& r) {
             // The popped word must be the last thing written to SP. If the pop's own increment
             // came after it, SP would end at 1236h.
             r.put(0x4000, 0x0100, {0x34, 0x12});
         },
         [](Rig& r) { EXPECT_EQ(r.cpu.sp, 0x1234); }},
        {"PUSH imm8 is sign-extended",
         {0x6A, 0x80},  // push -128
         [](Rig&) {},
         [](Rig& r) { EXPECT_EQ(r.word(0x4000, 0x00FE), 0xFF80); }},
        {"PUSHF stores the nine flags with bit 1 set",
         {0x9C},  // pushf
         [](Rig& r) { r.cpu.flags = Flags::from_u16(0xFFFF); },
         [](Rig& r) { EXPECT_EQ(r.word(0x4000, 0x00FE), 0x0FD7); }},
        {"a push at SP=0 wraps to FFFEh of the stack segment",
         {0x50},  // push ax
         [](Rig& r) { r.cpu.sp = 0, r.cpu.ax = 0xBEEF; },
         [](Rig& r) { EXPECT_EQ(r.word(0x4000, 0xFFFE), 0xBEEF); }},
    });
}

// Sources are placed in DS (2000h), while destinations and scanned bytes lie in ES (3000h). SI, DI
// and CX are checked after the step because they tell how many repetitions ran.
TEST(Control, StringInstructionsRunAllRepetitionsInOneStep) {
    run_cases({
        {"REP MOVSB with CX=0 changes nothing",
         {0xF3, 0xA4},  // rep movsb
         [](Rig& r) {
             // The source byte is nonzero so that even one mistaken copy would show at ES:0020h.
             r.cpu.cx = 0, r.cpu.si = 0x10, r.cpu.di = 0x20, r.put(0x2000, 0x10, {0x99});
         },
         [](Rig& r) {
             EXPECT_EQ(r.cpu.si, 0x10);
             EXPECT_EQ(r.cpu.di, 0x20);
             EXPECT_EQ(r.mem(0x3000, 0x20), 0x00);
         }},
        {"REP STOSW with CX=3 stores three words and clears CX",
         {0xF3, 0xAB},  // rep stosw
         [](Rig& r) { r.cpu.cx = 3, r.cpu.ax = 0xA1B2, r.cpu.di = 0x40; },
         [](Rig& r) {
             // Three words advance DI by 6, from 40h to 46h. The last is at 44h, and the zero at
             // 46h shows that no fourth was stored.
             EXPECT_EQ(r.cpu.di, 0x46);
             EXPECT_EQ(r.cpu.cx, 0);
             EXPECT_EQ(r.word(0x3000, 0x44), 0xA1B2);
             EXPECT_EQ(r.word(0x3000, 0x46), 0x0000);
         }},
        {"STD makes MOVSW walk down",
         {0xA5},  // movsw
         [](Rig& r) {
             // DF changes only the step after the copy. The word itself is still read from 10h and
             // 11h and written to 20h and 21h, after which both pointers drop by 2.
             r.cpu.flags.df = true, r.cpu.si = 0x10, r.cpu.di = 0x20;
             r.put(0x2000, 0x10, {0x01, 0x02});
         },
         [](Rig& r) {
             EXPECT_EQ(r.cpu.si, 0x0E);
             EXPECT_EQ(r.cpu.di, 0x1E);
             EXPECT_EQ(r.word(0x3000, 0x20), 0x0201);
         }},
        {"an ES: prefix does not move the source of MOVSB",
         {0x26, 0xA4},  // movsb (es prefix)
         [](Rig& r) {
             r.cpu.si = 0x10, r.cpu.di = 0x20;
             // The same offset holds 5Ah in DS and A5h in ES, so the copied byte tells which
             // segment was read.
             r.put(0x2000, 0x10, {0x5A}), r.put(0x3000, 0x10, {0xA5});
         },
         [](Rig& r) { EXPECT_EQ(r.mem(0x3000, 0x20), 0x5A); }},
        {"F2 does not repeat MOVSB",
         {0xF2, 0xA4},  // repne movsb
         [](Rig& r) { r.cpu.cx = 4; },
         [](Rig& r) {
             // One byte is moved and the count is ignored: SI goes from 0 to 1 while CX keeps its
             // 4.
             EXPECT_EQ(r.cpu.cx, 4);
             EXPECT_EQ(r.cpu.si, 1);
         }},
        {"REPNE SCASB stops just past the match",
         {0xF2, 0xAE},  // repne scasb
         [](Rig& r) {
             r.cpu.cx = 5, r.cpu.ax = 0x42, r.cpu.di = 0;
             // The match is the third byte, and the pass that finds it counts too: CX goes from 5
             // to 2 and DI from 0 to 3.
             r.put(0x3000, 0, {0x01, 0x02, 0x42, 0x03, 0x04});
         },
         [](Rig& r) {
             EXPECT_EQ(r.cpu.cx, 2);
             EXPECT_EQ(r.cpu.di, 3);
             EXPECT_EQ(flag_names(r.cpu.flags), "PF ZF IF");
         }},
        {"REPE CMPSB with CX=0 changes no flag",
         {0xF3, 0xA6},  // repe cmpsb
         [](Rig& r) { r.cpu.cx = 0, r.cpu.flags.zf = true, r.cpu.flags.cf = true; },
         [](Rig& r) {
             // With a zero count no comparison takes place, so the CF and ZF set beforehand must
             // both survive.
             EXPECT_EQ(flag_names(r.cpu.flags), "CF ZF IF");
             EXPECT_EQ(r.cpu.si, 0);
             EXPECT_EQ(r.cpu.di, 0);
         }},
        {"REPE CMPSB stops at the first difference",
         {0xF3, 0xA6},  // repe cmpsb
         [](Rig& r) {
             r.cpu.cx = 4;
             // The third pair differs, and its pass is counted before the stop: CX = 4 - 3 = 1 and
             // SI = 3.
             r.put(0x2000, 0, {1, 2, 3, 4}), r.put(0x3000, 0, {1, 2, 9, 4});
         },
         [](Rig& r) {
             EXPECT_EQ(r.cpu.cx, 1);
             EXPECT_EQ(r.cpu.si, 3);
             // 3 - 9 leaves FAh, whose six set bits give PF and whose top bit gives SF. AF stays
             // off although the low digit borrows.
             EXPECT_EQ(flag_names(r.cpu.flags), "CF PF SF IF") << "3 - 9 borrows";
         }},
        {"REP LODSB loads once and keeps CX",
         {0xF3, 0xAC},  // rep lodsb
         [](Rig& r) {
             // The second byte differs from the first, so a repeated load would leave 88h in AL
             // instead of 77h.
             r.cpu.cx = 3, r.put(0x2000, 0, {0x77, 0x88});
         },
         [](Rig& r) {
             EXPECT_EQ(r.cpu.ax & 0xFF, 0x77);
             EXPECT_EQ(r.cpu.cx, 3);
             EXPECT_EQ(r.cpu.si, 1);
         }},
    });
}

TEST(Control, WordPortAccessGoesLowPortFirst) {
    Rig rig;
    rig.load({0xEF});  // out dx, ax
    rig.cpu.dx = 0x03C4;
    // AL goes to port 03C4h and AH to 03C5h. Here AL = 02h selects the map mask register, and AH =
    // 0Fh is the value meant for it.
    rig.cpu.ax = 0x0F02;
    // The mask starts at zero so that a 0Fh found later can only come from this write.
    rig.bus.ega.map_mask = 0x00;
    ASSERT_TRUE(rig.step());
    // The order matters because the data port writes to whichever register the index selects. With
    // AH sent first, 0Fh would go to the register selected before.
    EXPECT_EQ(rig.bus.ega.seq_index, 0x02) << "AL to the index port";
    EXPECT_EQ(rig.bus.ega.map_mask, 0x0F) << "then AH to the data port, reaching the map mask";
}

TEST(Control, PlainMachinePortsReadFF) {
    Rig rig;
    rig.recompiler.plain_machine = true;
    rig.load({0xED});  // in ax, dx
    rig.cpu.dx = 0x0060;
    ASSERT_TRUE(rig.step());
    // The word read covers two ports, 60h and 61h, and each supplies FFh to its half of AX.
    EXPECT_EQ(rig.cpu.ax, 0xFFFF);
}

// A stack word at offset FFFFh of SS has its high byte at offset 0 of SS, for every instruction
// that pushes or pops, and a push there never writes the next segment.
TEST(Control, StackWordsWrapAtTheSegmentEnd) {
    // Reads the wrapped word one byte at a time, the low byte at SS:FFFFh and the high byte at
    // SS:0000h. The shift binds tighter than the OR, so 34h and 12h make 1234h.
    const auto split_word = [](Rig& r) {
        return static_cast<uint16_t>(r.mem(0x4000, 0xFFFF) | r.mem(0x4000, 0x0000) << 8);
    };
    // The counterpart of split_word for rows that pop. It places each half with its own put, so
    // both addresses are stated outright.
    const auto split = [](Rig& r, uint8_t low, uint8_t high) {
        r.put(0x4000, 0xFFFF, {low}), r.put(0x4000, 0x0000, {high});
    };
    run_cases({
        {"PUSH AX with SP=1",
         {0x50},  // push ax
         [](Rig& r) { r.cpu.sp = 1, r.cpu.ax = 0x1234; },
         [&](Rig& r) {
             // 1 - 2 wraps to FFFFh, which leaves room for just the low byte before the segment
             // ends.
             EXPECT_EQ(r.cpu.sp, 0xFFFF);
             EXPECT_EQ(split_word(r), 0x1234);
             // Without the wrap the high byte would land at linear address 50000h, which is
             // 5000h:0000h.
             EXPECT_EQ(r.mem(0x5000, 0x0000), 0x00) << "not the next segment";
         }},
        {"PUSH word [10h] with SP=1",
         {0xFF, 0x36, 0x10, 0x00},  // push word [0x10]
         [](Rig& r) {
             // Only the stack side is split here. The source word lies whole in DS, so a wrong
             // result points at the push.
             r.cpu.sp = 1, r.put(0x2000, 0x10, {0xCD, 0xAB});
         },
         [&](Rig& r) { EXPECT_EQ(split_word(r), 0xABCD); }},
        {"POP BX with SP=FFFFh",
         {0x5B},  // pop bx
         [&](Rig& r) { r.cpu.sp = 0xFFFF, split(r, 0x78, 0x56); },
         [](Rig& r) {
             EXPECT_EQ(r.cpu.bx, 0x5678);
             // SP wraps in the same way when it grows: FFFFh + 2 = 0001h.
             EXPECT_EQ(r.cpu.sp, 0x0001);
         }},
        {"POP word [10h] with SP=FFFFh",
         {0x8F, 0x06, 0x10, 0x00},  // pop word [0x10]
         [&](Rig& r) { r.cpu.sp = 0xFFFF, split(r, 0xEF, 0xBE); },
         [](Rig& r) { EXPECT_EQ(r.word(0x2000, 0x10), 0xBEEF); }},
        {"CALL near with SP=1 pushes the return address across the end",
         {0xE8, 0x10, 0x00},  // call +0x10
         [](Rig& r) { r.cpu.sp = 1; },
         [&](Rig& r) {
             // The return address is 0100h + 3, so 03h lies at FFFFh and 01h at offset 0. The
             // target is reckoned from the same 0103h.
             EXPECT_EQ(split_word(r), 0x0103);
             EXPECT_EQ(r.cpu.ip, 0x0113);
         }},
        {"RET with SP=FFFFh returns to the split word",
         {0xC3},  // ret
         [&](Rig& r) { r.cpu.sp = 0xFFFF, split(r, 0x00, 0x02); },
         [](Rig& r) {
             // The bytes 00h at FFFFh and 02h at offset 0 form the return address 0200h.
             EXPECT_EQ(r.cpu.ip, 0x0200);
             EXPECT_EQ(r.cpu.sp, 0x0001);
         }},
    });
}
