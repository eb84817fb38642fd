// The soundtrack player's NMOS 6502, where Klaus Dormann's functional test does not look or a
// fault would hide: decimal ADC/SBC for every operand byte (N, V and Z as the NMOS chip sets them,
// invalid BCD digits included), the page wrap rules of zero page, pointers, JMP ($xxFF) and the
// stack, BRK/RTI, the B and U bits on the stack, nominal cycles, and undocumented opcodes, which
// the processor refuses without touching anything.
#include "sid_player/mos6502.h"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <initializer_list>
#include <utility>
#include <vector>

namespace {

struct TestRam final : Mos6502Memory {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x10000);
    int writes = 0;

    uint8_t get_byte(uint16_t address) override { return bytes[address]; }
    void write_byte(uint16_t address, uint8_t value) override {
        bytes[address] = value;
        ++writes;
    }
    void load(uint16_t at, std::initializer_list<uint8_t> program) {
        for (const uint8_t byte : program) {
            bytes[at++] = byte;
        }
    }
};

struct Machine {
    TestRam ram;
    Mos6502 cpu;

    // Runs one instruction and returns the cycles it took, or -1 when it could not run.
    int step() {
        const uint64_t before = cpu.cycles;
        if (!cpu.step(ram)) {
            return -1;
        }
        return static_cast<int>(cpu.cycles - before);
    }
};

bool has(const Mos6502& cpu, uint8_t flag) {
    return (cpu.p & flag) != 0;
}

// Nominal cycles of every documented opcode, from the MOS programming manual's instruction list;
// 0 marks an undocumented opcode. Branches are listed at their not-taken count.
// clang-format off
constexpr std::array<uint8_t, 256> documented_cycles = {
//  x0 x1 x2 x3 x4 x5 x6 x7 x8 x9 xA xB xC xD xE xF
    7, 6, 0, 0, 0, 3, 5, 0, 3, 2, 2, 0, 0, 4, 6, 0,  // 0x BRK ORA - - - ORA ASL - PHP ORA ASL - - ORA ASL
    2, 5, 0, 0, 0, 4, 6, 0, 2, 4, 0, 0, 0, 4, 7, 0,  // 1x BPL ORA - - - ORA ASL - CLC ORA - - - ORA ASL
    6, 6, 0, 0, 3, 3, 5, 0, 4, 2, 2, 0, 4, 4, 6, 0,  // 2x JSR AND - - BIT AND ROL - PLP AND ROL - BIT AND ROL
    2, 5, 0, 0, 0, 4, 6, 0, 2, 4, 0, 0, 0, 4, 7, 0,  // 3x BMI AND - - - AND ROL - SEC AND - - - AND ROL
    6, 6, 0, 0, 0, 3, 5, 0, 3, 2, 2, 0, 3, 4, 6, 0,  // 4x RTI EOR - - - EOR LSR - PHA EOR LSR - JMP EOR LSR
    2, 5, 0, 0, 0, 4, 6, 0, 2, 4, 0, 0, 0, 4, 7, 0,  // 5x BVC EOR - - - EOR LSR - CLI EOR - - - EOR LSR
    6, 6, 0, 0, 0, 3, 5, 0, 4, 2, 2, 0, 5, 4, 6, 0,  // 6x RTS ADC - - - ADC ROR - PLA ADC ROR - JMP ADC ROR
    2, 5, 0, 0, 0, 4, 6, 0, 2, 4, 0, 0, 0, 4, 7, 0,  // 7x BVS ADC - - - ADC ROR - SEI ADC - - - ADC ROR
    0, 6, 0, 0, 3, 3, 3, 0, 2, 0, 2, 0, 4, 4, 4, 0,  // 8x - STA - - STY STA STX - DEY - TXA - STY STA STX
    2, 6, 0, 0, 4, 4, 4, 0, 2, 5, 2, 0, 0, 5, 0, 0,  // 9x BCC STA - - STY STA STX - TYA STA TXS - - STA -
    2, 6, 2, 0, 3, 3, 3, 0, 2, 2, 2, 0, 4, 4, 4, 0,  // Ax LDY LDA LDX - LDY LDA LDX - TAY LDA TAX - LDY LDA LDX
    2, 5, 0, 0, 4, 4, 4, 0, 2, 4, 2, 0, 4, 4, 4, 0,  // Bx BCS LDA - - LDY LDA LDX - CLV LDA TSX - LDY LDA LDX
    2, 6, 0, 0, 3, 3, 5, 0, 2, 2, 2, 0, 4, 4, 6, 0,  // Cx CPY CMP - - CPY CMP DEC - INY CMP DEX - CPY CMP DEC
    2, 5, 0, 0, 0, 4, 6, 0, 2, 4, 0, 0, 0, 4, 7, 0,  // Dx BNE CMP - - - CMP DEC - CLD CMP - - - CMP DEC
    2, 6, 0, 0, 3, 3, 5, 0, 2, 2, 2, 0, 4, 4, 6, 0,  // Ex CPX SBC - - CPX SBC INC - INX SBC NOP - CPX SBC INC
    2, 5, 0, 0, 0, 4, 6, 0, 2, 4, 0, 0, 0, 4, 7, 0,  // Fx BEQ SBC - - - SBC INC - SED SBC - - - SBC INC
};
// clang-format on

bool is_branch(unsigned opcode) {
    return (opcode & 0x1F) == 0x10;
}

TEST(Mos6502, RunsExactlyTheDocumentedOpcodesAtTheirNominalCycles) {
    int documented = 0;
    for (unsigned opcode = 0; opcode < 256; ++opcode) {
        SCOPED_TRACE(testing::Message() << "opcode $" << std::hex << opcode);
        Machine m;
        m.cpu.pc = 0x0200;
        m.ram.bytes[0x0200] = static_cast<uint8_t>(opcode);
        // Operands of zero cross no page; a branch to offset 0 is not taken when its flag says so.
        m.cpu.p = 0x24;
        if (is_branch(opcode)) {
            const bool wants_set = (opcode & 0x20) != 0;
            constexpr uint8_t flags[] = {p_flag::N, p_flag::V, p_flag::C, p_flag::Z};
            const uint8_t flag = flags[opcode >> 6];
            m.cpu.p = static_cast<uint8_t>(wants_set ? m.cpu.p : m.cpu.p | flag);
        }
        const int cycles = m.step();
        if (documented_cycles[opcode] == 0) {
            EXPECT_EQ(cycles, -1) << "undocumented opcodes do not run";
        } else {
            ++documented;
            EXPECT_EQ(cycles, documented_cycles[opcode]);
        }
    }
    EXPECT_EQ(documented, 151);
}

TEST(Mos6502, UndocumentedOpcodeChangesNothing) {
    for (unsigned opcode = 0; opcode < 256; ++opcode) {
        if (documented_cycles[opcode] != 0) {
            continue;
        }
        SCOPED_TRACE(testing::Message() << "opcode $" << std::hex << opcode);
        Machine m;
        for (size_t i = 0; i < m.ram.bytes.size(); ++i) {
            m.ram.bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        m.ram.bytes[0x1234] = static_cast<uint8_t>(opcode);
        const std::vector<uint8_t> memory_before = m.ram.bytes;
        m.cpu = Mos6502{0x11, 0x22, 0x33, 0x44, 0xE7, 0x1234, 99};
        const Mos6502 before = m.cpu;

        EXPECT_FALSE(m.cpu.step(m.ram));
        EXPECT_EQ(m.cpu.pc, 0x1234) << "pc stays on the opcode";
        EXPECT_EQ(m.cpu.a, before.a);
        EXPECT_EQ(m.cpu.x, before.x);
        EXPECT_EQ(m.cpu.y, before.y);
        EXPECT_EQ(m.cpu.sp, before.sp);
        EXPECT_EQ(m.cpu.p, before.p);
        EXPECT_EQ(m.cpu.cycles, before.cycles);
        EXPECT_EQ(m.ram.writes, 0);
        EXPECT_TRUE(m.ram.bytes == memory_before);
    }
}

// --- decimal mode -------------------------------------------------------------------------------

// The NMOS algorithm as Bruce Clark's "Decimal Mode" tutorial on 6502.org gives it in its appendix
// (sequences 1 and 2 for ADC, 3 for SBC), written the way the tutorial writes it: whole-byte sums
// with the adjusted low digit added in, rather than the processor's digit-by-digit form.
struct Outcome {
    uint8_t a;
    bool c, z, n, v;
};

Outcome reference_adc(uint8_t a, uint8_t b, bool carry) {
    const int c = carry ? 1 : 0;
    int al = (a & 0x0F) + (b & 0x0F) + c;  // 1a
    if (al >= 0x0A) {
        al = ((al + 0x06) & 0x0F) + 0x10;  // 1b
    }
    int sum = (a & 0xF0) + (b & 0xF0) + al;  // 1c
    if (sum >= 0xA0) {
        sum += 0x60;  // 1e
    }
    const int signed_sum =
        static_cast<int8_t>(a & 0xF0) + static_cast<int8_t>(b & 0xF0) + al;  // 2c
    return {static_cast<uint8_t>(sum & 0xFF), sum >= 0x100, ((a + b + c) & 0xFF) == 0,
            (signed_sum & 0x80) != 0, signed_sum < -128 || signed_sum > 127};
}

Outcome reference_sbc(uint8_t a, uint8_t b, bool carry) {
    const int c = carry ? 1 : 0;
    int al = (a & 0x0F) - (b & 0x0F) + c - 1;  // 3a
    if (al < 0) {
        al = ((al - 0x06) & 0x0F) - 0x10;  // 3b
    }
    int difference = (a & 0xF0) - (b & 0xF0) + al;  // 3c
    if (difference < 0) {
        difference -= 0x60;  // 3d
    }
    // The flags are those of the binary subtraction.
    const int binary = a - b - (1 - c);
    return {static_cast<uint8_t>(difference & 0xFF), binary >= 0, (binary & 0xFF) == 0,
            (binary & 0x80) != 0, ((a ^ b) & (a ^ binary) & 0x80) != 0};
}

enum class Op : uint8_t { Adc = 0x69, Sbc = 0xE9 };  // the immediate forms

Outcome run_decimal(Machine& m, Op op, uint8_t a, uint8_t operand, bool carry) {
    m.ram.load(0x0200, {static_cast<uint8_t>(op), operand});
    m.cpu.pc = 0x0200;
    m.cpu.a = a;
    m.cpu.p = static_cast<uint8_t>(0x20 | p_flag::D | (carry ? p_flag::C : 0));
    m.step();
    return {m.cpu.a, has(m.cpu, p_flag::C), has(m.cpu, p_flag::Z), has(m.cpu, p_flag::N),
            has(m.cpu, p_flag::V)};
}

void expect_outcome(const Outcome& got, const Outcome& want) {
    EXPECT_EQ(got.a, want.a);
    EXPECT_EQ(got.c, want.c) << "carry";
    EXPECT_EQ(got.z, want.z) << "zero";
    EXPECT_EQ(got.n, want.n) << "negative";
    EXPECT_EQ(got.v, want.v) << "overflow";
}

TEST(Mos6502Decimal, KnownResults) {
    struct Case {
        const char* why;
        Op op;
        uint8_t a, operand;
        bool carry;
        Outcome expected;  // a, c, z, n, v
    };
    const Case cases[] = {
        {"99 + 01 wraps to 00 with a carry; Z follows the binary sum $9A",
         Op::Adc,
         0x99,
         0x01,
         false,
         {0x00, true, false, true, false}},
        {"79 + 00 + carry is 80; N and V come from the sum before the high digit's adjustment",
         Op::Adc,
         0x79,
         0x00,
         true,
         {0x80, false, false, true, true}},
        {"plain 12 + 34", Op::Adc, 0x12, 0x34, false, {0x46, false, false, false, false}},
        {"58 + 46 + carry carries out of both digits; N and V from the unadjusted $A5",
         Op::Adc,
         0x58,
         0x46,
         true,
         {0x05, true, false, true, true}},
        {"50 + 50: Z clear though the decimal result is 00",
         Op::Adc,
         0x50,
         0x50,
         false,
         {0x00, true, false, true, true}},
        {"80 + 80: Z set from the binary sum $00, decimal result 60",
         Op::Adc,
         0x80,
         0x80,
         false,
         {0x60, true, true, false, true}},
        {"invalid digit: 0F + 01 adjusts the low digit to 6 and carries into the high",
         Op::Adc,
         0x0F,
         0x01,
         false,
         {0x16, false, false, false, false}},
        {"invalid digits: FF + FF + carry",
         Op::Adc,
         0xFF,
         0xFF,
         true,
         {0x55, true, false, true, false}},
        {"invalid high digit: A0 + 00 is adjusted past $FF and carries",
         Op::Adc,
         0xA0,
         0x00,
         false,
         {0x00, true, false, true, false}},
        {"00 - 01 borrows to 99; flags from the binary $FF",
         Op::Sbc,
         0x00,
         0x01,
         true,
         {0x99, false, false, true, false}},
        {"46 - 12", Op::Sbc, 0x46, 0x12, true, {0x34, true, false, false, false}},
        {"40 - 13 without carry borrows one more",
         Op::Sbc,
         0x40,
         0x13,
         false,
         {0x26, true, false, false, false}},
        {"32 - 02 - borrow", Op::Sbc, 0x32, 0x02, false, {0x29, true, false, false, false}},
        {"80 - 01: V from the binary difference $7F",
         Op::Sbc,
         0x80,
         0x01,
         true,
         {0x79, true, false, false, true}},
        {"invalid digit: 0A - 00 keeps the invalid digit (no adjustment without a borrow)",
         Op::Sbc,
         0x0A,
         0x00,
         true,
         {0x0A, true, false, false, false}},
        {"invalid digits: 00 - FF borrows through both digits",
         Op::Sbc,
         0x00,
         0xFF,
         true,
         {0xAB, false, false, false, false}},
    };
    Machine m;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        expect_outcome(run_decimal(m, c.op, c.a, c.operand, c.carry), c.expected);
    }
}

TEST(Mos6502Decimal, EveryOperandMatchesTheNmosReference) {
    Machine m;
    int mismatches = 0;
    for (int carry = 0; carry < 2; ++carry) {
        for (int a = 0; a < 256; ++a) {
            for (int b = 0; b < 256; ++b) {
                const auto a8 = static_cast<uint8_t>(a);
                const auto b8 = static_cast<uint8_t>(b);
                for (const Op op : {Op::Adc, Op::Sbc}) {
                    const Outcome got = run_decimal(m, op, a8, b8, carry != 0);
                    const Outcome want = op == Op::Adc ? reference_adc(a8, b8, carry != 0)
                                                       : reference_sbc(a8, b8, carry != 0);
                    if (got.a != want.a || got.c != want.c || got.z != want.z || got.n != want.n ||
                        got.v != want.v) {
                        if (++mismatches <= 5) {
                            ADD_FAILURE() << (op == Op::Adc ? "ADC" : "SBC") << std::hex
                                          << " a=" << a << " operand=" << b << " carry=" << carry;
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

int to_bcd(int value) {
    return (value / 10) * 16 + value % 10;
}

TEST(Mos6502Decimal, ValidDigitsGiveDecimalArithmetic) {
    Machine m;
    for (int carry = 0; carry < 2; ++carry) {
        for (int a = 0; a < 100; ++a) {
            for (int b = 0; b < 100; ++b) {
                const auto a8 = static_cast<uint8_t>(to_bcd(a));
                const auto b8 = static_cast<uint8_t>(to_bcd(b));
                const int sum = a + b + carry;
                const Outcome added = run_decimal(m, Op::Adc, a8, b8, carry != 0);
                ASSERT_EQ(added.a, to_bcd(sum % 100)) << a << " + " << b << " + " << carry;
                ASSERT_EQ(added.c, sum >= 100) << a << " + " << b << " + " << carry;
                const int difference = a - b - (1 - carry);
                const Outcome subtracted = run_decimal(m, Op::Sbc, a8, b8, carry != 0);
                ASSERT_EQ(subtracted.a, to_bcd((difference + 100) % 100))
                    << a << " - " << b << " - " << 1 - carry;
                ASSERT_EQ(subtracted.c, difference >= 0) << a << " - " << b << " - " << 1 - carry;
            }
        }
    }
}

TEST(Mos6502Decimal, BinaryModeIgnoresDecimalDigits) {
    Machine m;
    m.ram.load(0x0200, {
                           0xD8,        // CLD
                           0x18,        // CLC
                           0xA9, 0x09,  // LDA #$09
                           0x69, 0x01,  // ADC #$01
                       });
    m.cpu.pc = 0x0200;
    m.cpu.p = 0x24 | p_flag::D;
    for (int i = 0; i < 4; ++i) {
        m.step();
    }
    EXPECT_EQ(m.cpu.a, 0x0A) << "no digit adjustment once D is clear";
}

// --- addressing ---------------------------------------------------------------------------------

TEST(Mos6502, AddressingWrapsAndPageCrossings) {
    // Each load reads a marker byte from the address it should use; the wrong neighbour holds $99.
    struct Case {
        const char* why;
        uint16_t pc;
        std::vector<uint8_t> program;
        uint8_t x, y;
        std::vector<std::pair<uint16_t, uint8_t>> memory;
        uint8_t Mos6502::*loaded;
        uint8_t expected;
        uint16_t expected_pc;
        int expected_cycles;
    };
    const Case cases[] = {
        {"zp,X wraps within page 0: $FF + 1 is $00, not $0100",
         0x0200,
         {0xB5, 0xFF},  // LDA $FF,X
         0x01,
         0x00,
         {{0x0000, 0x11}, {0x0100, 0x99}},
         &Mos6502::a,
         0x11,
         0x0202,
         4},
        {"zp,Y wraps within page 0",
         0x0200,
         {0xB6, 0xFE},  // LDX $FE,Y
         0x00,
         0x03,
         {{0x0001, 0x22}, {0x0101, 0x99}},
         &Mos6502::x,
         0x22,
         0x0202,
         4},
        {"zp,X of LDY wraps within page 0",
         0x0200,
         {0xB4, 0x80},  // LDY $80,X
         0x90,
         0x00,
         {{0x0010, 0x23}, {0x0110, 0x99}},
         &Mos6502::y,
         0x23,
         0x0202,
         4},
        {"(zp,X): the pointer's address wraps within page 0",
         0x0200,
         {0xA1, 0xFE},  // LDA ($FE,X)
         0x04,
         0x00,
         {{0x0002, 0x34}, {0x0003, 0x12}, {0x1234, 0x33}},
         &Mos6502::a,
         0x33,
         0x0202,
         6},
        {"(zp,X): a pointer at $FF takes its high byte from $00",
         0x0200,
         {0xA1, 0xFF},  // LDA ($FF,X)
         0x00,
         0x00,
         {{0x00FF, 0x78}, {0x0000, 0x56}, {0x0100, 0x99}, {0x5678, 0x44}, {0x9978, 0x99}},
         &Mos6502::a,
         0x44,
         0x0202,
         6},
        {"(zp),Y: a pointer at $FF takes its high byte from $00",
         0x0200,
         {0xB1, 0xFF},  // LDA ($FF),Y
         0x00,
         0x01,
         {{0x00FF, 0x78}, {0x0000, 0x56}, {0x0100, 0x99}, {0x5679, 0x55}, {0x9979, 0x99}},
         &Mos6502::a,
         0x55,
         0x0202,
         5},
        {"(zp),Y: adding Y crosses into the next page and costs a cycle",
         0x0200,
         {0xB1, 0x10},  // LDA ($10),Y
         0x00,
         0x20,
         {{0x0010, 0xF0}, {0x0011, 0x12}, {0x1310, 0x66}, {0x1210, 0x99}},
         &Mos6502::a,
         0x66,
         0x0202,
         6},
        {"abs,X crosses into the next page and costs a cycle",
         0x0200,
         {0xBD, 0xFF, 0x12},  // LDA $12FF,X
         0x01,
         0x00,
         {{0x1300, 0x77}, {0x1200, 0x99}},
         &Mos6502::a,
         0x77,
         0x0203,
         5},
        {"abs,X past $FFFF wraps to $0000",
         0x0200,
         {0xBD, 0xFF, 0xFF},  // LDA $FFFF,X
         0x02,
         0x00,
         {{0x0001, 0x88}},
         &Mos6502::a,
         0x88,
         0x0203,
         5},
        {"abs,Y within the page costs no extra cycle",
         0x0200,
         {0xB9, 0x00, 0x12},  // LDA $1200,Y
         0x00,
         0xFF,
         {{0x12FF, 0x5A}},
         &Mos6502::a,
         0x5A,
         0x0203,
         4},
        {"LDX abs,Y across a page costs a cycle",
         0x0200,
         {0xBE, 0x80, 0x12},  // LDX $1280,Y
         0x00,
         0x80,
         {{0x1300, 0x5B}},
         &Mos6502::x,
         0x5B,
         0x0203,
         5},
        {"an instruction at $FFFF takes its operand from $0000 and pc wraps",
         0xFFFF,
         {0xA9},  // LDA #$xx, the operand at $0000
         0x00,
         0x00,
         {{0x0000, 0x3C}},
         &Mos6502::a,
         0x3C,
         0x0001,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Machine m;
        for (const auto& [address, value] : c.memory) {
            m.ram.bytes[address] = value;
        }
        for (size_t i = 0; i < c.program.size(); ++i) {
            m.ram.bytes[static_cast<uint16_t>(c.pc + i)] = c.program[i];
        }
        m.cpu.pc = c.pc;
        m.cpu.x = c.x;
        m.cpu.y = c.y;
        EXPECT_EQ(m.step(), c.expected_cycles);
        EXPECT_EQ(m.cpu.*c.loaded, c.expected);
        EXPECT_EQ(m.cpu.pc, c.expected_pc);
    }
}

TEST(Mos6502, StoresAndReadModifyWritesTakeTheirFullCountWithoutPenalty) {
    struct Case {
        const char* why;
        std::vector<uint8_t> program;
        uint8_t x;
        int expected_cycles;
        uint16_t written;
    };
    const Case cases[] = {
        {"STA abs,X within the page", {0x9D, 0x00, 0x12}, 0x01, 5, 0x1201},
        {"STA abs,X across a page: still 5", {0x9D, 0xFF, 0x12}, 0x01, 5, 0x1300},
        {"INC abs,X across a page: still 7", {0xFE, 0xFF, 0x12}, 0x01, 7, 0x1300},
        {"STA zp,X wraps within page 0", {0x95, 0xFF}, 0x02, 4, 0x0001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Machine m;
        for (size_t i = 0; i < c.program.size(); ++i) {
            m.ram.bytes[0x0200 + i] = c.program[i];
        }
        m.cpu.pc = 0x0200;
        m.cpu.x = c.x;
        m.cpu.a = 0xA5;
        m.ram.bytes[c.written] = 0xA4;
        EXPECT_EQ(m.step(), c.expected_cycles);
        EXPECT_EQ(m.ram.bytes[c.written], 0xA5) << "STA stores A, INC turns $A4 into $A5";
    }
}

TEST(Mos6502, JmpIndirectTakesTheHighByteFromTheSamePage) {
    struct Case {
        const char* why;
        uint16_t pointer;
        uint16_t expected_pc;
    };
    const Case cases[] = {
        {"pointer inside a page: plain little-endian word", 0x1234, 0x2211},
        {"pointer at $12FF: the high byte comes from $1200, not $1300", 0x12FF, 0x5634},
        {"pointer at $FFFF: the high byte comes from $FF00", 0xFFFF, 0x9A78},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Machine m;
        m.ram.load(0x0200, {0x6C, static_cast<uint8_t>(c.pointer),
                            static_cast<uint8_t>(c.pointer >> 8)});  // JMP (pointer)
        m.ram.load(0x1234, {0x11, 0x22});
        m.ram.load(0x12FF, {0x34, 0x99});  // $1300 holds $99
        m.ram.bytes[0x1200] = 0x56;
        m.ram.bytes[0xFFFF] = 0x78;
        m.ram.bytes[0xFF00] = 0x9A;
        m.ram.bytes[0x0000] = 0x99;
        m.cpu.pc = 0x0200;
        EXPECT_EQ(m.step(), 5);
        EXPECT_EQ(m.cpu.pc, c.expected_pc);
    }
}

TEST(Mos6502, BranchesCountFromTheNextInstruction) {
    struct Case {
        const char* why;
        uint16_t pc;
        uint8_t opcode, offset;
        uint8_t p;
        uint16_t expected_pc;
        int expected_cycles;
    };
    const Case cases[] = {
        {"not taken", 0x0200, 0xF0, 0x10, 0x20, 0x0202, 2},  // BEQ, Z clear
        {"taken forward within the page", 0x0200, 0xF0, 0x10, 0x22, 0x0212, 3},
        {"taken backward to itself", 0x0200, 0xD0, 0xFE, 0x20, 0x0200, 3},          // BNE *
        {"taken forward into the next page", 0x02F0, 0x90, 0x20, 0x20, 0x0312, 4},  // BCC
        {"next instruction in the next page, target back in the branch's page", 0x02FE, 0xB0, 0xFF,
         0x21, 0x02FF, 4},  // BCS: next is $0300, target $02FF
        {"taken past $FFFF wraps to page 0", 0xFFF0, 0x10, 0x20, 0x20, 0x0012, 4},  // BPL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Machine m;
        m.ram.bytes[c.pc] = c.opcode;
        m.ram.bytes[static_cast<uint16_t>(c.pc + 1)] = c.offset;
        m.cpu.pc = c.pc;
        m.cpu.p = c.p;
        EXPECT_EQ(m.step(), c.expected_cycles);
        EXPECT_EQ(m.cpu.pc, c.expected_pc);
    }
}

// --- stack, interrupts and status bits ---------------------------------------------------------

TEST(Mos6502, StackWrapsWithinPageOne) {
    struct Case {
        const char* why;
        uint8_t opcode;
        uint8_t sp;
        uint8_t expected_sp;
        uint16_t touched;  // the stack byte written or read
    };
    const Case cases[] = {
        {"PHA at SP=$00 writes $0100 and wraps SP to $FF", 0x48, 0x00, 0xFF, 0x0100},
        {"PLA at SP=$FF reads $0100 and wraps SP to $00", 0x68, 0xFF, 0x00, 0x0100},
        {"PHA at SP=$FF writes $01FF", 0x48, 0xFF, 0xFE, 0x01FF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Machine m;
        m.ram.bytes[0x0200] = c.opcode;
        m.ram.bytes[c.touched] = 0x5C;
        m.cpu.pc = 0x0200;
        m.cpu.sp = c.sp;
        m.cpu.a = c.opcode == 0x48 ? 0xC5 : 0x00;
        m.step();
        EXPECT_EQ(m.cpu.sp, c.expected_sp);
        if (c.opcode == 0x48) {
            EXPECT_EQ(m.ram.bytes[c.touched], 0xC5);
        } else {
            EXPECT_EQ(m.cpu.a, 0x5C);
        }
    }
}

TEST(Mos6502, JsrAndRtsAcrossTheStackWrap) {
    Machine m;
    m.ram.load(0x1233, {0x20, 0x00, 0x30});  // JSR $3000
    m.ram.load(0x3000, {0x60});              // RTS
    m.cpu.pc = 0x1233;
    m.cpu.sp = 0x00;
    EXPECT_EQ(m.step(), 6);
    EXPECT_EQ(m.cpu.pc, 0x3000);
    EXPECT_EQ(m.ram.bytes[0x0100], 0x12) << "high byte of the JSR's last byte, $1235";
    EXPECT_EQ(m.ram.bytes[0x01FF], 0x35) << "low byte, below it after the wrap";
    EXPECT_EQ(m.cpu.sp, 0xFE);
    EXPECT_EQ(m.step(), 6);
    EXPECT_EQ(m.cpu.pc, 0x1236) << "RTS adds one to the pulled address";
    EXPECT_EQ(m.cpu.sp, 0x00);
}

TEST(Mos6502, BrkAndRtiRoundTrip) {
    Machine m;
    m.ram.load(0x0200, {
                           0x00,  // BRK
                           0xEA,  // signature byte, skipped
                           0xE8,  // INX        <- RTI returns here
                       });
    m.ram.load(0x0300, {0x40});  // RTI
    m.ram.load(0xFFFE, {0x00, 0x03});
    m.cpu.pc = 0x0200;
    m.cpu.sp = 0xFF;
    m.cpu.p = 0x20 | p_flag::D | p_flag::C | p_flag::N;  // I clear

    EXPECT_EQ(m.step(), 7);
    EXPECT_EQ(m.cpu.pc, 0x0300) << "through the vector at $FFFE";
    EXPECT_EQ(m.cpu.sp, 0xFC);
    EXPECT_EQ(m.ram.bytes[0x01FF], 0x02);
    EXPECT_EQ(m.ram.bytes[0x01FE], 0x02) << "return address is the BRK's own + 2";
    EXPECT_EQ(m.ram.bytes[0x01FD], 0x20 | p_flag::B | p_flag::D | p_flag::C | p_flag::N)
        << "pushed status carries B and U";
    EXPECT_TRUE(has(m.cpu, p_flag::I));
    EXPECT_TRUE(has(m.cpu, p_flag::D)) << "the NMOS chip leaves decimal mode on";
    EXPECT_FALSE(has(m.cpu, p_flag::B)) << "B exists only on the stack";

    EXPECT_EQ(m.step(), 6);
    EXPECT_EQ(m.cpu.pc, 0x0202);
    EXPECT_EQ(m.cpu.sp, 0xFF);
    EXPECT_EQ(m.cpu.p, 0x20 | p_flag::D | p_flag::C | p_flag::N) << "I clear again, no B";
    EXPECT_EQ(m.step(), 2);
    EXPECT_EQ(m.cpu.x, 1);
}

TEST(Mos6502, PhpPushesBAndUAndPlpIgnoresThem) {
    struct PushCase {
        const char* why;
        uint8_t p, pushed;
    };
    const PushCase pushes[] = {
        {"fresh status", 0x24, 0x34},
        {"every flag", 0xEF, 0xFF},
        {"U already set, B added", 0x20, 0x30},
    };
    for (const auto& c : pushes) {
        SCOPED_TRACE(c.why);
        Machine m;
        m.ram.bytes[0x0200] = 0x08;  // PHP
        m.cpu.pc = 0x0200;
        m.cpu.sp = 0xFF;
        m.cpu.p = c.p;
        EXPECT_EQ(m.step(), 3);
        EXPECT_EQ(m.ram.bytes[0x01FF], c.pushed);
        EXPECT_EQ(m.cpu.p, c.p) << "PHP leaves the register";
    }

    struct PullCase {
        const char* why;
        uint8_t p_before, pulled, p_after;
    };
    const PullCase pulls[] = {
        {"pulled B and U do not reach the register", 0x24, 0xFF, 0xEF},
        {"U stays set when the pulled byte lacks it", 0x24, 0x00, 0x20},
        {"the other six bits come from the stack", 0xEF, 0xC3, 0xE3},
    };
    for (const auto& c : pulls) {
        SCOPED_TRACE(c.why);
        Machine m;
        m.ram.bytes[0x0200] = 0x28;  // PLP
        m.ram.bytes[0x01FF] = c.pulled;
        m.cpu.pc = 0x0200;
        m.cpu.sp = 0xFE;
        m.cpu.p = c.p_before;
        EXPECT_EQ(m.step(), 4);
        EXPECT_EQ(m.cpu.p, c.p_after);
    }
}

// --- a small program, step by step
// -----------------------------------------------------------------

TEST(Mos6502, SumLoopWithSubroutine) {
    Machine m;
    m.ram.load(0x0200, {
                           0xA9, 0x00,        // $0200 LDA #$00
                           0xA2, 0x03,        // $0202 LDX #$03
                           0x86, 0x10,        // $0204 STX $10      loop
                           0x18,              // $0206 CLC
                           0x65, 0x10,        // $0207 ADC $10
                           0xCA,              // $0209 DEX
                           0xD0, 0xF8,        // $020A BNE $0204
                           0x20, 0x12, 0x02,  // $020C JSR $0212
                           0x4C, 0x0F, 0x02,  // $020F JMP $020F
                           0x60,              // $0212 RTS
                       });
    m.cpu.pc = 0x0200;
    m.cpu.sp = 0xFF;

    EXPECT_EQ(m.step(), 2);  // LDA #$00
    EXPECT_EQ(m.cpu.a, 0x00);
    EXPECT_TRUE(has(m.cpu, p_flag::Z));
    EXPECT_EQ(m.step(), 2);  // LDX #$03
    EXPECT_EQ(m.cpu.x, 0x03);
    EXPECT_FALSE(has(m.cpu, p_flag::Z));
    for (int x = 3; x >= 1; --x) {
        SCOPED_TRACE(testing::Message() << "X = " << x);
        EXPECT_EQ(m.step(), 3);  // STX $10
        EXPECT_EQ(m.ram.bytes[0x10], x);
        EXPECT_EQ(m.step(), 2);  // CLC
        EXPECT_EQ(m.step(), 3);  // ADC $10
        EXPECT_EQ(m.cpu.a, (3 + x) * (4 - x) / 2);
        EXPECT_EQ(m.step(), 2);  // DEX
        EXPECT_EQ(m.cpu.x, x - 1);
        EXPECT_EQ(m.step(), x > 1 ? 3 : 2);  // BNE, taken while X is not 0
        EXPECT_EQ(m.cpu.pc, x > 1 ? 0x0204 : 0x020C);
    }
    EXPECT_EQ(m.cpu.a, 6);
    EXPECT_TRUE(has(m.cpu, p_flag::Z));
    EXPECT_EQ(m.step(), 6);  // JSR $0212
    EXPECT_EQ(m.cpu.pc, 0x0212);
    EXPECT_EQ(m.cpu.sp, 0xFD);
    EXPECT_EQ(m.ram.bytes[0x01FF], 0x02);
    EXPECT_EQ(m.ram.bytes[0x01FE], 0x0E);
    EXPECT_EQ(m.step(), 6);  // RTS
    EXPECT_EQ(m.cpu.pc, 0x020F);
    EXPECT_EQ(m.cpu.sp, 0xFF);
    EXPECT_EQ(m.step(), 3);  // JMP $020F: the program traps itself
    EXPECT_EQ(m.cpu.pc, 0x020F);
    EXPECT_EQ(m.cpu.cycles, 4u + 3 * 13 - 1 + 6 + 6 + 3) << "the not-taken BNE saves one";
}

}  // namespace
