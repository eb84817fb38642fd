// Decoding names the operation this machine runs and what the run must watch around it. The
// decoder's mnemonics are not the 8086 manual's everywhere (jnb, jnle, fwait), RET and RETF share
// one mnemonic, and the shift group's reg 6 (the undocumented SAL) is left unhandled; the
// instructions that may change IF or halt are the ones the run looks at afterwards, and those that
// may go on elsewhere end a block of straight-line code.
#include "recompiler/instruction.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

TEST(Decode, OperationAndRunChecksFollowTheEncoding) {
    using RunCheck::BRANCH;
    using RunCheck::IF_OR_HALT;
    using RunCheck::NONE;
    struct DecodeCase {
        const char* why;
        std::vector<uint8_t> bytes;
        Op op;
        uint8_t checks;
    };
    const DecodeCase cases[] = {
        {"mov ax,bx: a plain row", {0x89, 0xD8}, Op::Mov, NONE},
        {"jnb is JAE", {0x73, 0x00}, Op::Jae, BRANCH},
        {"jz is JE", {0x74, 0x00}, Op::Je, BRANCH},
        {"jnbe is JA", {0x77, 0x00}, Op::Ja, BRANCH},
        {"jnl is JGE", {0x7D, 0x00}, Op::Jge, BRANCH},
        {"jnle is JG", {0x7F, 0x00}, Op::Jg, BRANCH},
        {"fwait is WAIT", {0x9B}, Op::Wait, NONE},
        {"salc, undocumented but run", {0xD6}, Op::Salc, NONE},
        {"near ret", {0xC3}, Op::Ret, BRANCH},
        {"far ret: RET's mnemonic with a far branch", {0xCB}, Op::Retf, BRANCH},
        {"far ret releasing stack", {0xCA, 0x04, 0x00}, Op::Retf, BRANCH},
        {"shl al,1 (D0 /4)", {0xD0, 0xE0}, Op::Shl, NONE},
        {"D0 /6, the undocumented SAL, is not run", {0xD0, 0xF0}, Op::Unhandled, NONE},
        {"hlt is not implemented", {0xF4}, Op::Unhandled, NONE},
        {"cli clears IF", {0xFA}, Op::Cli, IF_OR_HALT},
        {"sti sets IF", {0xFB}, Op::Sti, IF_OR_HALT},
        {"popf loads IF", {0x9D}, Op::Popf, IF_OR_HALT},
        {"iret loads IF", {0xCF}, Op::Iret, IF_OR_HALT},
        {"int: a service may halt", {0xCD, 0x21}, Op::Int, IF_OR_HALT},
        {"pushf only reads IF", {0x9C}, Op::Pushf, NONE},
        {"cmpsb, last of the strings", {0xA6}, Op::Cmpsb, NONE},
        {"out, last row", {0xEE}, Op::Out, NONE},
        {"loop: a branch", {0xE2, 0xFE}, Op::Loop, BRANCH},
        {"near call", {0xE8, 0x00, 0x00}, Op::Call, BRANCH},
        {"far jmp", {0xEA, 0x00, 0x00, 0x00, 0x10}, Op::Jmp, BRANCH},
    };
    Instruction unhandled;
    ASSERT_TRUE(decode_instruction(std::vector<uint8_t>{0xF4}, 0x0100, unhandled));
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.why);
        Instruction insn;
        ASSERT_TRUE(decode_instruction(c.bytes, 0x0100, insn));
        EXPECT_EQ(static_cast<int>(insn.op), static_cast<int>(c.op));
        EXPECT_EQ(insn.checks, c.checks);
        ASSERT_NE(insn.handler, nullptr);
        if (c.op != Op::Unhandled) {
            EXPECT_NE(insn.handler, unhandled.handler) << "an implemented row must get its own";
        } else {
            EXPECT_EQ(insn.handler, unhandled.handler);
        }
    }
}
