// Instruction semantics of this machine's 8086: the flag rules of arithmetic, logic, shifts and
// BCD adjustment (AF untouched outside the BCD group, shift counts modulo the width, no divide
// interrupt, the 8086's DAA/DAS decision on the old AL and CF), operand addressing (default and
// overridden segments, offset wrap) and the byte/word width rule. One instruction per row.
#include "recompiler/rig.h"

#include <functional>
#include <gtest/gtest.h>

namespace {
using Case = RigCase;
// No row in this file branches, so the runner is told that IP moves on to the following
// instruction. Rows that may jump need the AnyTarget setting instead.
void run_cases(const std::vector<Case>& cases) {
    run_rig_cases(cases, NextIp::FallsThrough);
}

// Cuts AX down to its low byte, for rows that say nothing about AH. Rows where AH matters compare
// the whole of AX instead.
uint8_t al(const Rig& r) {
    return static_cast<uint8_t>(r.cpu.ax);
}
}  // namespace

// flag_names lists the flags that are set, from the lowest bit up: CF PF AF ZF SF IF OF. Comparing
// the whole string also catches a flag that should be clear. IF appears in these strings because
// the rig starts with it set.
TEST(Execute, ArithmeticFlagsAndAuxCarryLeftAlone) {
    run_cases({
        {"ADD AL,80h with AL=80h wraps to 0: CF OF ZF PF, AF keeps its old value",
         {0x04, 0x80},  // add al, 0x80
         [](Rig& r) { r.cpu.ax = 0x0080, r.cpu.flags.af = true; },
         [](Rig& r) {
             EXPECT_EQ(r.cpu.ax, 0x0000);
             // 80h + 80h = 100h, so the byte is 0 with a carry, and two negative operands giving a
             // non-negative result set OF. The low digits 0 + 0 would clear AF on a real 8086, so
             // its survival shows that ADD leaves it alone.
             EXPECT_EQ(flag_names(r.cpu.flags), "CF PF AF ZF IF OF");
         }},
        {"SUB AX,1 from 0 borrows without signed overflow",
         {0x2D, 0x01, 0x00},  // sub ax, 1
         [](Rig& r) { r.cpu.ax = 0; },
         [](Rig& r) {
             EXPECT_EQ(r.cpu.ax, 0xFFFF);
             // As signed numbers 0 - 1 = -1 fits, so OF stays clear while the unsigned borrow sets
             // CF. PF looks at the low byte FFh, which has eight set bits.
             EXPECT_EQ(flag_names(r.cpu.flags), "CF PF SF IF");
         }},
        {"SBB AL,0 with AL=0 and CF: borrow out",
         {0x1C, 0x00},  // sbb al, 0
         [](Rig& r) { r.cpu.ax = 0, r.cpu.flags.cf = true; },
         [](Rig& r) {
             // The incoming carry is subtracted as well: 0 - 0 - 1 = FFh. The borrow comes from
             // the carry alone, as the operand is zero.
             EXPECT_EQ(al(r), 0xFF);
             EXPECT_EQ(flag_names(r.cpu.flags), "CF PF SF IF");
         }},
        {"SBB AL,0 with AL=1 and CF: zero, no borrow",
         {0x1C, 0x00},  // sbb al, 0
         [](Rig& r) { r.cpu.ax = 1, r.cpu.flags.cf = true; },
         [](Rig& r) {
             // 1 - 0 - 1 = 0 uses up the carry exactly, so CF must end clear although it was set
             // on entry.
             EXPECT_EQ(al(r), 0x00);
             EXPECT_EQ(flag_names(r.cpu.flags), "PF ZF IF");
         }},
        {"ADC carries the incoming CF into a signed overflow",
         {0x14, 0x7F},  // adc al, 0x7f
         [](Rig& r) { r.cpu.ax = 0, r.cpu.flags.cf = true; },
         [](Rig& r) {
             // 0 + 7Fh + 1 = 80h. Neither operand overflows without the carry, so OF must be
             // worked out from the full three-part sum. CF ends clear because the sum fits in
             // eight bits.
             EXPECT_EQ(al(r), 0x80);
             EXPECT_EQ(flag_names(r.cpu.flags), "SF IF OF");
         }},
        {"INC of byte 7Fh overflows and leaves CF alone",
         {0xFE, 0xC0},  // inc al
         [](Rig& r) { r.cpu.ax = 0x7F, r.cpu.flags.cf = true; },
         [](Rig& r) {
             EXPECT_EQ(al(r), 0x80);
             // CF is set beforehand because INC must not write it. Treating INC as ADD 1 would
             // clear it, as 7Fh + 1 gives no carry.
             EXPECT_EQ(flag_names(r.cpu.flags), "CF SF IF OF");
         }},
        {"DEC of word 8000h overflows",
         {0x48},  // dec ax
         [](Rig& r) { r.cpu.ax = 0x8000; },
         [](Rig& r) {
             EXPECT_EQ(r.cpu.ax, 0x7FFF);
             // -32768 - 1 does not fit in a signed word, hence OF. PF is set because it counts
             // only the low byte FFh; the whole of 7FFFh has fifteen set bits, an odd number.
             EXPECT_EQ(flag_names(r.cpu.flags), "PF IF OF");
         }},
        {"NEG 0 clears CF and sets ZF",
         {0xF6, 0xD8},  // neg al
         [](Rig& r) { r.cpu.ax = 0, r.cpu.flags.cf = true; },
         [](Rig& r) { EXPECT_EQ(flag_names(r.cpu.flags), "PF ZF IF"); }},
        {"NEG 80h stays 80h with OF",
         {0xF6, 0xD8},  // neg al
         [](Rig& r) { r.cpu.ax = 0x80; },
         [](Rig& r) {
             EXPECT_EQ(al(r), 0x80);
             // 0 - 80h gives 80h again, since +128 has no signed byte form, and that sets OF. CF
             // is set because the operand was not zero.
             EXPECT_EQ(flag_names(r.cpu.flags), "CF SF IF OF");
         }},
        {"ADD AX,imm8 sign-extends 80h to FF80h",
         {0x83, 0xC0, 0x80},  // add ax, -128
         [](Rig& r) { r.cpu.ax = 0x0100; },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0x0080); }},
        {"ADD AL,imm8 of the byte group takes 80h as it stands",
         {0x80, 0xC0, 0x80},  // add al, 0x80
         [](Rig& r) { r.cpu.ax = 0x1201; },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0x1281) << "AH untouched"; }},
        {"logic clears CF and OF, keeps AF",
         {0x30, 0xC0},  // xor al, al
         [](Rig& r) { r.cpu.ax = 0x55, r.cpu.flags.cf = r.cpu.flags.of = r.cpu.flags.af = true; },
         [](Rig& r) { EXPECT_EQ(flag_names(r.cpu.flags), "PF AF ZF IF"); }},
    });
}

// Byte division takes AX as the dividend and leaves the quotient in AL and the remainder in AH;
// word division uses DX:AX, AX and DX. Where a real 8086 would raise the divide interrupt, these
// rows expect truncated results or no change at all.
TEST(Execute, MultiplyAndDivideNeverTrap) {
    run_cases({
        {"MUL BL: 10h x 10h sets CF and OF",
         {0xF6, 0xE3},  // mul bl
         [](Rig& r) { r.cpu.ax = 0x10, r.cpu.bx = 0x10; },
         [](Rig& r) {
             EXPECT_EQ(r.cpu.ax, 0x0100);
             // 10h x 10h = 100h leaves 01h in AH. CF and OF report that the upper half of the
             // product is in use.
             EXPECT_EQ(flag_names(r.cpu.flags), "CF IF OF");
         }},
        {"IMUL word: -2 x 3 fits, DX is the sign extension",
         {0xF7, 0xEB},  // imul bx
         [](Rig& r) { r.cpu.ax = 0xFFFE, r.cpu.bx = 3; },
         [](Rig& r) {
             EXPECT_EQ(r.cpu.ax, 0xFFFA);
             // -2 x 3 = -6, which is FFFAh in AX. DX only repeats its sign, so nothing is lost in
             // the low word and both CF and OF stay clear.
             EXPECT_EQ(r.cpu.dx, 0xFFFF);
             EXPECT_EQ(flag_names(r.cpu.flags), "IF");
         }},
        {"IMUL three operands with a sign-extended imm8",
         {0x6B, 0xC3, 0xFF},  // imul ax, bx, -1
         [](Rig& r) { r.cpu.bx = 0x8000; },
         [](Rig& r) {
             // -32768 x -1 = +32768, whose bits are 8000h. Read as a signed word that would be
             // -32768, so CF and OF mark the result as truncated.
             EXPECT_EQ(r.cpu.ax, 0x8000);
             EXPECT_EQ(flag_names(r.cpu.flags), "CF IF OF") << "32768 does not fit 16 bits";
         }},
        {"DIV BL by zero changes nothing",
         {0xF6, 0xF3},  // div bl
         [](Rig& r) { r.cpu.ax = 0x1234, r.cpu.flags.cf = true; },
         [](Rig& r) {
             // The row sets no BX, so the zero divisor is the rig's starting value. The CF set
             // beforehand shows that the flags are left alone along with AX.
             EXPECT_EQ(r.cpu.ax, 0x1234);
             EXPECT_EQ(flag_names(r.cpu.flags), "CF IF");
         }},
        {"DIV BL with an oversized quotient keeps its low byte",
         {0xF6, 0xF3},  // div bl
         [](Rig& r) { r.cpu.ax = 0x1000, r.cpu.bx = 2; },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0x0000); }},
        {"IDIV BL: -7 / 2 truncates toward zero, remainder takes the dividend's sign",
         {0xF6, 0xFB},  // idiv bl
         [](Rig& r) { r.cpu.ax = 0xFFF9, r.cpu.bx = 2; },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0xFFFD); }},
        {"IDIV BL: 8000h / -1 has no byte quotient and must not trap the host",
         {0xF6, 0xFB},  // idiv bl
         [](Rig& r) { r.cpu.ax = 0x8000, r.cpu.bx = 0xFF; },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0x0000) << "quotient 8000h keeps its low byte"; }},
        {"IDIV BX: 80000000h / -1 must not trap the host",
         {0xF7, 0xFB},  // idiv bx
         [](Rig& r) { r.cpu.dx = 0x8000, r.cpu.ax = 0, r.cpu.bx = 0xFFFF; },
         [](Rig& r) {
             // The true quotient is +80000000h, one more than a signed 32-bit integer can hold,
             // and an x86 host faults on that division. The low word of the quotient is 0, and so
             // is the remainder.
             EXPECT_EQ(r.cpu.ax, 0x0000);
             EXPECT_EQ(r.cpu.dx, 0x0000);
         }},
        {"DIV BX takes DX:AX",
         {0xF7, 0xF3},  // div bx
         [](Rig& r) { r.cpu.dx = 1, r.cpu.ax = 3, r.cpu.bx = 2; },
         [](Rig& r) {
             // DX:AX is 10003h, or 65539. Halved, it gives 32769 = 8001h with remainder 1; a
             // division that left DX out would give 1.
             EXPECT_EQ(r.cpu.ax, 0x8001);
             EXPECT_EQ(r.cpu.dx, 1);
         }},
    });
}

// Byte counts of 8 and 20h both leave the value in place, yet they differ in the flags: 8 still
// sets them from the operand, while 20h leaves them as they were. Rotates through CF have one more
// place in their cycle than the operand has bits.
TEST(Execute, ShiftCountsAreTakenModuloTheWidth) {
    run_cases({
        {"SHL AL,CL with CL=8 keeps AL, CF = bit 0",
         {0xD2, 0xE0},  // shl al, cl
         [](Rig& r) { r.cpu.ax = 0x81, r.cpu.cx = 8; },
         [](Rig& r) {
             EXPECT_EQ(al(r), 0x81);
             // CF is the last bit a full eight-place shift would push out, which is bit 0. PF and
             // SF describe the unchanged 81h, with its two set bits and its top bit.
             EXPECT_EQ(flag_names(r.cpu.flags), "CF PF SF IF");
         }},
        {"SHL AL,CL with CL=20h does nothing at all",
         {0xD2, 0xE0},  // shl al, cl
         [](Rig& r) { r.cpu.ax = 0x81, r.cpu.cx = 0x20, r.cpu.flags.zf = true; },
         [](Rig& r) {
             EXPECT_EQ(al(r), 0x81);
             // ZF is set beforehand although AL is not zero, so any flag update would clear it and
             // give the row away.
             EXPECT_EQ(flag_names(r.cpu.flags), "ZF IF");
         }},
        {"SAR AL,1 copies the sign",
         {0xD0, 0xF8},  // sar al, 1
         [](Rig& r) { r.cpu.ax = 0x81; },
         [](Rig& r) {
             // 81h shifted right is 40h, and the copied sign bit makes it C0h. The 1 that drops
             // out of bit 0 becomes CF.
             EXPECT_EQ(al(r), 0xC0);
             EXPECT_EQ(flag_names(r.cpu.flags), "CF PF SF IF");
         }},
        {"ROL AX,4 (the 80186 immediate form)",
         {0xC1, 0xC0, 0x04},  // rol ax, 4
         [](Rig& r) { r.cpu.ax = 0x1234; },
         [](Rig& r) {
             EXPECT_EQ(r.cpu.ax, 0x2341);
             // The top digit 1 moves round to the bottom, and CF takes the last bit moved, which
             // is now bit 0. PF stays clear although 41h has two set bits, as rotates do not touch
             // it.
             EXPECT_EQ(flag_names(r.cpu.flags), "CF IF");
         }},
        {"RCR AL,1 brings CF in at the top",
         {0xD0, 0xD8},  // rcr al, 1
         [](Rig& r) { r.cpu.ax = 0x01, r.cpu.flags.cf = true; },
         [](Rig& r) {
             // The old CF enters at bit 7 while bit 0 leaves into CF, so both the value 80h and
             // the new carry depend on reading CF before writing it.
             EXPECT_EQ(al(r), 0x80);
             EXPECT_EQ(flag_names(r.cpu.flags), "CF IF");
         }},
        {"RCL word by 17 is a full turn through CF",
         {0xD3, 0xD0},  // rcl ax, cl
         [](Rig& r) { r.cpu.ax = 0xA5A5, r.cpu.cx = 17, r.cpu.flags.cf = true; },
         [](Rig& r) {
             // Sixteen bits and CF form a ring of 17 places, so 17 steps restore both. Reducing
             // the count modulo 16 would rotate by one and give 4B4Bh.
             EXPECT_EQ(r.cpu.ax, 0xA5A5);
             EXPECT_EQ(flag_names(r.cpu.flags), "CF IF");
         }},
        {"SHR word by CL=255 shifts by 15 and never shifts the host by 255",
         {0xD3, 0xE8},  // shr ax, cl
         [](Rig& r) { r.cpu.ax = 0x8000, r.cpu.cx = 0xFF; },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0x0001); }},
        {"shifts leave OF alone",
         {0xD0, 0xE0},  // shl al, 1
         [](Rig& r) { r.cpu.ax = 0x40, r.cpu.flags.of = false; },
         [](Rig& r) { EXPECT_EQ(flag_names(r.cpu.flags), "SF IF"); }},
    });
}

// DAA and DAS correct in two steps: 6 for the low digit and 60h for the high one. Both choices
// depend on AL as it was on entry, so the first correction must not influence the second.
TEST(Execute, DecimalAdjustDecidesOnTheOldAlAndCarry) {
    run_cases({
        {"DAA after 99h + 61h = FAh gives 60h with carry (decimal 160)",
         {0x27},  // daa
         [](Rig& r) { r.cpu.ax = 0xFA; },
         [](Rig& r) {
             // The low digit Ah calls for 6 and FAh is above 99h, which calls for 60h: FAh + 66h =
             // 160h, so 60h stays in AL and the hundred goes to CF.
             EXPECT_EQ(al(r), 0x60);
             EXPECT_EQ(flag_names(r.cpu.flags), "CF PF AF IF");
         }},
        {"DAA with AL=9Ah gives 00h, CF, AF, ZF",
         {0x27},  // daa
         [](Rig& r) { r.cpu.ax = 0x9A; },
         [](Rig& r) {
             // 9Ah + 6 = A0h, and adding 60h gives 100h. AL becomes 0 with ZF set, and CF holds
             // the decimal hundred.
             EXPECT_EQ(al(r), 0x00);
             EXPECT_EQ(flag_names(r.cpu.flags), "CF PF AF ZF IF");
         }},
        {"DAA with AF and AL=9Fh: the high step waits for AL > 9Fh",
         {0x27},  // daa
         [](Rig& r) { r.cpu.ax = 0x9F, r.cpu.flags.af = true; },
         [](Rig& r) {
             // Only 6 is added: 9Fh + 6 = A5h. With AF set on entry the limit for the high step is
             // 9Fh, not 99h, and 9Fh does not exceed it.
             EXPECT_EQ(al(r), 0xA5);
             EXPECT_EQ(flag_names(r.cpu.flags), "PF AF SF IF");
         }},
        {"DAS with AF and AL=00h: only the 6 step, no carry",
         {0x2F},  // das
         [](Rig& r) { r.cpu.ax = 0x00, r.cpu.flags.af = true; },
         [](Rig& r) {
             // 00h - 6 = FAh borrows out of the byte, but that borrow is not passed on to CF. The
             // high step depends on the old AL of 0 and the old clear CF, so it is skipped.
             EXPECT_EQ(al(r), 0xFA);
             EXPECT_EQ(flag_names(r.cpu.flags), "PF AF SF IF");
         }},
        {"DAS with AL=9Ah: both steps, borrow",
         {0x2F},  // das
         [](Rig& r) { r.cpu.ax = 0x9A; },
         [](Rig& r) {
             // 9Ah - 6 = 94h, and 94h - 60h = 34h. PF is clear because 34h has three set bits.
             EXPECT_EQ(al(r), 0x34);
             EXPECT_EQ(flag_names(r.cpu.flags), "CF AF IF");
         }},
        {"AAA adjusts AL alone: AH + 1, no carry from AL into AH",
         {0x37},  // aaa
         [](Rig& r) { r.cpu.ax = 0x01FF; },
         [](Rig& r) {
             // AL becomes FFh + 6 = 105h, of which only the digit 5 is kept, and AH goes from 1 to
             // 2. Adding 6 to the whole of AX would carry into AH and end with 3 there.
             EXPECT_EQ(r.cpu.ax, 0x0205);
             EXPECT_EQ(flag_names(r.cpu.flags), "CF AF IF");
         }},
        {"AAM with AL=0 gives AX=0 and ZF",
         {0xD4, 0x0A},  // aam
         [](Rig& r) { r.cpu.ax = 0x1200; },
         [](Rig& r) {
             // AH receives the quotient 0 / 10, so the 12h it held before is replaced, not added
             // to. ZF describes the zero left in AL.
             EXPECT_EQ(r.cpu.ax, 0x0000);
             EXPECT_EQ(flag_names(r.cpu.flags), "PF ZF IF");
         }},
        {"AAM with base 0 changes nothing",
         {0xD4, 0x00},  // aam 0
         [](Rig& r) { r.cpu.ax = 0x0025; },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0x0025); }},
        {"AAD 0105h gives 000Fh, SF clear",
         {0xD5, 0x0A},  // aad
         [](Rig& r) { r.cpu.ax = 0x0105, r.cpu.flags.sf = true; },
         [](Rig& r) {
             // 1 x 10 + 5 = 15 goes to AL and AH is cleared. SF is set beforehand to show that it
             // is recomputed, and the four set bits of 0Fh give PF.
             EXPECT_EQ(r.cpu.ax, 0x000F);
             EXPECT_EQ(flag_names(r.cpu.flags), "PF IF");
         }},
    });
}

// Each memory operand is placed in one particular segment, with DS = 2000h, ES = 3000h and SS =
// 4000h, so that a read through the wrong one misses it. Words are planted low byte first.
TEST(Execute, DataMovementAndAddressing) {
    run_cases({
        {"[BP+SI+5] defaults to SS",
         {0x8B, 0x42, 0x05},  // mov ax, [bp+si+5]
         [](Rig& r) {
             // The offset is 10h + 20h + 5 = 35h. BP as a base selects SS even with SI beside it.
             r.cpu.bp = 0x10, r.cpu.si = 0x20, r.put(0x4000, 0x35, {0x34, 0x12});
         },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0x1234); }},
        {"[BX+SI] defaults to DS",
         {0x8B, 0x00},  // mov ax, [bx+si]
         [](Rig& r) {
             // 10h + 20h = 30h, and with no BP among the registers the segment is DS.
             r.cpu.bx = 0x10, r.cpu.si = 0x20, r.put(0x2000, 0x30, {0x78, 0x56});
         },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0x5678); }},
        {"ES: override on [BP]",
         {0x26, 0x8B, 0x46, 0x00},  // mov ax, [es:bp+0]
         [](Rig& r) {
             // Without the prefix [BP] would read SS:0040h, so the word is planted at the same
             // offset in ES instead.
             r.cpu.bp = 0x40, r.put(0x3000, 0x40, {0xCD, 0xAB});
         },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0xABCD); }},
        {"DS: override on [BP+2]",
         {0x3E, 0x8B, 0x46, 0x02},  // mov ax, [ds:bp+2]
         [](Rig& r) {
             r.cpu.bp = 0x40, r.put(0x2000, 0x42, {0x11, 0x22});
         },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0x2211); }},
        {"[BX+FFFFh] with BX=2 wraps to offset 1",
         {0x8B, 0x87, 0xFF, 0xFF},  // mov ax, [bx-1]
         [](Rig& r) {
             // 2 + FFFFh = 10001h, which is cut to 16 bits before the segment is added. Read the
             // other way, the displacement is simply -1.
             r.cpu.bx = 2, r.put(0x2000, 0x0001, {0xEF, 0xBE});
         },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0xBEEF); }},
        {"a word at offset FFFFh takes its high byte from offset 0 of the same segment",
         {0xA1, 0xFF, 0xFF},  // mov ax, [0xffff]
         [](Rig& r) { r.put(0x2000, 0xFFFF, {0x34}), r.put(0x2000, 0x0000, {0x12}); },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0x1234); }},
        {"a word written at offset FFFFh wraps the same way",
         {0xA3, 0xFF, 0xFF},  // mov [0xffff], ax
         [](Rig& r) { r.cpu.ax = 0xA55A; },
         [](Rig& r) {
             // AX = A55Ah is written low byte first, so 5Ah goes to the last byte of the segment
             // and A5h to its first.
             EXPECT_EQ(r.mem(0x2000, 0xFFFF), 0x5A);
             EXPECT_EQ(r.mem(0x2000, 0x0000), 0xA5);
             // 2000h:10000h without the wrap would be linear 30000h, the first byte of ES.
             EXPECT_EQ(r.mem(0x3000, 0x0000), 0x00) << "not the next segment";
         }},
        {"a byte memory operand touches one byte",
         {0xC6, 0x06, 0x10, 0x00, 0x80},  // mov byte [0x10], 0x80
         [](Rig& r) {
             // The 77h next to the target is a guard: a store of word width would overwrite it.
             r.put(0x2000, 0x10, {0x00, 0x77});
         },
         [](Rig& r) {
             EXPECT_EQ(r.mem(0x2000, 0x10), 0x80);
             EXPECT_EQ(r.mem(0x2000, 0x11), 0x77);
         }},
        {"writing AH keeps AL",
         {0xB4, 0x12},  // mov ah, 0x12
         [](Rig& r) { r.cpu.ax = 0x00FF; },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0x12FF); }},
        {"MOV to a segment register",
         {0x8E, 0xD8},  // mov ds, ax
         [](Rig& r) { r.cpu.ax = 0x5555; },
         [](Rig& r) { EXPECT_EQ(r.cpu.ds, 0x5555); }},
        {"XCHG swaps register and memory",
         {0x87, 0x06, 0x20, 0x00},  // xchg ax, [0x20]
         [](Rig& r) {
             // Register and memory hold different values, so both must be read before either is
             // written. Otherwise one value would end up in both places.
             r.cpu.ax = 0x1111, r.put(0x2000, 0x20, {0x22, 0x22});
         },
         [](Rig& r) {
             EXPECT_EQ(r.cpu.ax, 0x2222);
             EXPECT_EQ(r.word(0x2000, 0x20), 0x1111);
         }},
        {"LEA gives the offset only, wrapped",
         {0x8D, 0x40, 0x10},  // lea ax, [bx+si+0x10]
         [](Rig& r) { r.cpu.bx = 0xFFF0, r.cpu.si = 0x0001; },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0x0001); }},
        {"LDS loads offset and segment",
         {0xC5, 0x36, 0x00, 0x01},  // lds si, [0x100]
         [](Rig& r) {
             // The offset 1234h comes first and the segment 5000h two bytes later. Both are read
             // through the old DS, so DS may change only after the second word has been fetched.
             r.put(0x2000, 0x100, {0x34, 0x12, 0x00, 0x50});
         },
         [](Rig& r) {
             EXPECT_EQ(r.cpu.si, 0x1234);
             EXPECT_EQ(r.cpu.ds, 0x5000);
         }},
        {"CBW and its sign",
         {0x98},
         [](Rig& r) { r.cpu.ax = 0x1280; },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0xFF80); }},
        {"CWD of a negative AX",
         {0x99},
         [](Rig& r) { r.cpu.ax = 0x8000; },
         [](Rig& r) { EXPECT_EQ(r.cpu.dx, 0xFFFF); }},
        {"SALC copies CF into all of AL",
         {0xD6},
         [](Rig& r) { r.cpu.ax = 0x1200, r.cpu.flags.cf = true; },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0x12FF); }},
    });
}

// Each way of forming a memory offset (a displacement alone, one register, two registers) reads,
// writes and updates its operand at the place the 8086 computes, whatever the instruction: a lone
// SI or DI forms its offset as BX does, and the segment still follows the registers named. BX=10h,
// SI=20h, DI=30h, BP=40h in every row.
TEST(Execute, EveryAddressingFormReachesItsOperand) {
    // Gives the address registers the same values in each row. A row that needs another value
    // assigns it after this call, which works because the comma operator evaluates from left to
    // right.
    const auto regs = [](Rig& r) {
        r.cpu.bx = 0x10, r.cpu.si = 0x20, r.cpu.di = 0x30, r.cpu.bp = 0x40;
    };
    run_cases({
        {"[SI+4] read from DS",
         {0x8B, 0x44, 0x04},  // mov ax, [si+4]
         [&](Rig& r) {
             // SI + 4 = 24h. SI on its own selects DS, just as BX does.
             regs(r), r.put(0x2000, 0x24, {0x34, 0x12});
         },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0x1234); }},
        {"[DI] read from DS",
         {0x8B, 0x05},  // mov ax, [di]
         [&](Rig& r) {
             regs(r), r.put(0x2000, 0x30, {0x78, 0x56});
         },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0x5678); }},
        {"[SI-1] with SI=0 wraps to offset FFFFh",
         {0x8A, 0x84, 0xFF, 0xFF},  // mov al, [si-1]
         [&](Rig& r) { regs(r), r.cpu.si = 0, r.put(0x2000, 0xFFFF, {0x5A}); },
         [](Rig& r) { EXPECT_EQ(al(r), 0x5A); }},
        {"[SS:SI] keeps its override",
         {0x36, 0x8B, 0x04},  // mov ax, [ss:si]
         [&](Rig& r) {
             // SI would read from DS by default, so placing the word in SS makes the result depend
             // on the prefix.
             regs(r), r.put(0x4000, 0x20, {0x22, 0x11});
         },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0x1122); }},
        {"[BP+DI] defaults to SS",
         {0x8B, 0x03},  // mov ax, [bp+di]
         [&](Rig& r) {
             // 40h + 30h = 70h. BP decides the segment here, although DI alone would mean DS.
             regs(r), r.put(0x4000, 0x70, {0xEF, 0xBE});
         },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0xBEEF); }},
        {"[ES:BP+SI] keeps its override",
         {0x26, 0x8B, 0x02},  // mov ax, [es:bp+si]
         [&](Rig& r) {
             // 40h + 20h = 60h. The override replaces the SS that BP would select, also when two
             // registers form the offset.
             regs(r), r.put(0x3000, 0x60, {0x0D, 0xF0});
         },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0xF00D); }},
        {"[BX+SI+FFF0h] wraps within the segment",
         {0x8B, 0x80, 0xF0, 0xFF},  // mov ax, [bx+si-0x10]
         [&](Rig& r) {
             // 10h + 20h + FFF0h = 10020h, and dropping the carry leaves offset 0020h.
             regs(r), r.put(0x2000, 0x20, {0x01, 0x02});
         },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0x0201); }},
        {"MOV [BX+DI+4], AX writes there",
         {0x89, 0x41, 0x04},  // mov [bx+di+4], ax
         [&](Rig& r) { regs(r), r.cpu.ax = 0xCAFE; },
         [](Rig& r) { EXPECT_EQ(r.word(0x2000, 0x44), 0xCAFE); }},
        {"ADD byte [SI+4], 7 updates in place",
         {0x80, 0x44, 0x04, 0x07},  // add byte [si+4], 7
         [&](Rig& r) { regs(r), r.put(0x2000, 0x24, {0xFE}); },
         [](Rig& r) {
             // FEh + 7 = 105h, so 05h is written back and the carry goes to CF, not to the next
             // byte in memory.
             EXPECT_EQ(r.mem(0x2000, 0x24), 0x05);
             EXPECT_TRUE(r.cpu.flags.cf);
         }},
        {"INC word [DI] carries into the high byte",
         {0xFF, 0x05},  // inc word [di]
         [&](Rig& r) {
             // 00FFh + 1 = 0100h. An increment of byte width would leave 0000h, so this row also
             // checks the operand size.
             regs(r), r.put(0x2000, 0x30, {0xFF, 0x00});
         },
         [](Rig& r) { EXPECT_EQ(r.word(0x2000, 0x30), 0x0100); }},
        {"NEG word [30h] with a displacement alone",
         {0xF7, 0x1E, 0x30, 0x00},  // neg word [0x30]
         [&](Rig& r) {
             // Negating 0001h gives FFFFh, so both bytes of the word change. No register takes
             // part in this address, and DS is the default.
             regs(r), r.put(0x2000, 0x30, {0x01, 0x00});
         },
         [](Rig& r) { EXPECT_EQ(r.word(0x2000, 0x30), 0xFFFF); }},
        {"SHL byte [BX+4], 1 shifts the operand",
         {0xD0, 0x67, 0x04},  // shl byte [bx+4], 1
         [&](Rig& r) { regs(r), r.put(0x2000, 0x14, {0x81}); },
         [](Rig& r) {
             // 81h doubled is 102h: 02h stays in memory and the top bit moves to CF.
             EXPECT_EQ(r.mem(0x2000, 0x14), 0x02);
             EXPECT_TRUE(r.cpu.flags.cf);
         }},
        {"PUSH word [BP+4] reads from SS",
         {0xFF, 0x76, 0x04},  // push word [bp+4]
         [&](Rig& r) {
             // The operand and the stack share SS here but not an offset: the word is read at BP +
             // 4 = 44h and pushed at 00FEh.
             regs(r), r.put(0x4000, 0x44, {0x22, 0x11});
         },
         [](Rig& r) {
             EXPECT_EQ(r.cpu.sp, 0x00FE);
             EXPECT_EQ(r.word(0x4000, 0x00FE), 0x1122);
         }},
        {"POP word [SI+4] writes to DS",
         {0x8F, 0x44, 0x04},  // pop word [si+4]
         [&](Rig& r) {
             // The word is popped from SS:0100h and stored at DS:0024h, so source and destination
             // use different segments within one instruction.
             regs(r), r.put(0x4000, 0x100, {0xCD, 0xAB});
         },
         [](Rig& r) {
             EXPECT_EQ(r.word(0x2000, 0x24), 0xABCD);
             EXPECT_EQ(r.cpu.sp, 0x0102);
         }},
        {"CMP AX, [BP+SI+2] compares the SS operand",
         {0x3B, 0x42, 0x02},  // cmp ax, [bp+si+2]
         [&](Rig& r) {
             // 40h + 20h + 2 = 62h in SS. ZF is set only if the word read there equals AX, which
             // makes the comparison itself the check on the address.
             regs(r), r.cpu.ax = 0x1234, r.put(0x4000, 0x62, {0x34, 0x12});
         },
         [](Rig& r) { EXPECT_TRUE(r.cpu.flags.zf); }},
    });
}

// A word at offset FFFFh takes its high byte from offset 0 of its segment in every instruction
// that reads or writes memory, not only in MOV: each row's word is split so.
TEST(Execute, EveryHandlerWrapsAWordAtTheSegmentEnd) {
    // Plants the two halves of a word on either side of the wrap. The segment is a parameter
    // because the rows use both DS and SS.
    const auto split = [](Rig& r, uint16_t segment, uint8_t low, uint8_t high) {
        r.put(segment, 0xFFFF, {low}), r.put(segment, 0x0000, {high});
    };
    // Reads such a word back byte by byte, so the check does not depend on how a word read treats
    // the segment end.
    const auto word_at_end = [](Rig& r, uint16_t segment) {
        return static_cast<uint16_t>(r.mem(segment, 0xFFFF) | r.mem(segment, 0x0000) << 8);
    };
    run_cases({
        {"ADD word [FFFFh], 1 carries into offset 0",
         {0x83, 0x06, 0xFF, 0xFF, 0x01},  // add word [0xffff], 1
         [&](Rig& r) { split(r, 0x2000, 0xFF, 0x12); },
         [&](Rig& r) {
             // The word is 12FFh, and adding 1 gives 1300h. The low byte at FFFFh turns to 00h,
             // and its carry must reach the high byte at offset 0.
             EXPECT_EQ(word_at_end(r, 0x2000), 0x1300);
             // An address that ran on past FFFFh would touch linear 30000h, which is 3000h:0000h,
             // so that byte must still be zero.
             EXPECT_EQ(r.mem(0x3000, 0x0000), 0x00) << "not the next segment";
         }},
        {"ADD AX, [FFFFh] reads both halves",
         {0x03, 0x06, 0xFF, 0xFF},  // add ax, [0xffff]
         [&](Rig& r) { r.cpu.ax = 1, split(r, 0x2000, 0x34, 0x12); },
         [](Rig& r) { EXPECT_EQ(r.cpu.ax, 0x1235); }},
        {"CMP word [BX], imm compares the split word",
         {0x81, 0x3F, 0x34, 0x12},  // cmp word [bx], 0x1234
         [&](Rig& r) { r.cpu.bx = 0xFFFF, split(r, 0x2000, 0x34, 0x12); },
         [](Rig& r) { EXPECT_TRUE(r.cpu.flags.zf); }},
        {"INC word [SI] carries into offset 0",
         {0xFF, 0x04},  // inc word [si]
         [&](Rig& r) { r.cpu.si = 0xFFFF, split(r, 0x2000, 0xFF, 0x00); },
         [&](Rig& r) { EXPECT_EQ(word_at_end(r, 0x2000), 0x0100); }},
        {"SHL word [BP+DI], 1 shifts across the split",
         {0xD1, 0x23},  // shl word [bp+di], 1
         [&](Rig& r) { r.cpu.bp = 0xFFF0, r.cpu.di = 0x000F, split(r, 0x4000, 0x80, 0x00); },
         [&](Rig& r) { EXPECT_EQ(word_at_end(r, 0x4000), 0x0100); }},
        {"PUSH word [FFFFh] pushes the split word",
         {0xFF, 0x36, 0xFF, 0xFF},  // push word [0xffff]
         [&](Rig& r) { split(r, 0x2000, 0xCD, 0xAB); },
         [](Rig& r) { EXPECT_EQ(r.word(0x4000, 0x00FE), 0xABCD); }},
        {"POP word [FFFFh] writes both halves",
         {0x8F, 0x06, 0xFF, 0xFF},  // pop word [0xffff]
         [](Rig& r) {
             // The popped word lies whole at SS:0100h, so only the write to DS:FFFFh is split in
             // this row.
             r.put(0x4000, 0x100, {0x78, 0x56});
         },
         [&](Rig& r) { EXPECT_EQ(word_at_end(r, 0x2000), 0x5678); }},
        {"MOV word [FFFFh], imm writes both halves",
         {0xC7, 0x06, 0xFF, 0xFF, 0xEF, 0xBE},  // mov word [0xffff], 0xbeef
         [](Rig&) {},
         [&](Rig& r) { EXPECT_EQ(word_at_end(r, 0x2000), 0xBEEF); }},
    });
}
