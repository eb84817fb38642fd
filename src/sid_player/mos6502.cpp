// The NMOS 6502 as a table: each of the 151 documented opcodes has one row naming the instruction's
// handler, its addressing mode and its nominal cycles, and the 256-entry opcode table is built
// from those rows at compile time. A step resolves the addressing mode once into an effective
// address, then the handler reads, writes or modifies through that address. The flag rules live
// in a handful of helpers (set_nz, add_with_carry, subtract_with_carry, compare).
#include "sid_player/mos6502.h"

#include <array>
#include <cstddef>
#include <utility>

namespace {

enum class Mode : uint8_t {
    Implied,          // no operand
    Accumulator,      // ASL A, LSR A, ROL A, ROR A
    Immediate,        // #$nn: the operand is the byte after the opcode
    ZeroPage,         // $nn
    ZeroPageX,        // $nn,X: the sum wraps within page 0
    ZeroPageY,        // $nn,Y: the sum wraps within page 0
    Absolute,         // $nnnn
    AbsoluteX,        // $nnnn,X: the sum may cross into the next page (and past $FFFF to $0000)
    AbsoluteY,        // $nnnn,Y
    Indirect,         // JMP ($nnnn)
    IndexedIndirect,  // ($nn,X): pointer at $nn+X, both pointer bytes within page 0
    IndirectIndexed,  // ($nn),Y: pointer at $nn, both pointer bytes within page 0, then +Y
    Relative,         // branches: a signed offset from the next instruction
};

// Reads that cross a page in an indexed mode take one cycle more; stores and read-modify-writes
// always take their longer count, which their row already holds.
enum class PageCross : uint8_t { Free, Costs };

// One instruction in flight: the processor, its memory and the resolved operand.
struct Step {
    Mos6502& cpu;
    Mos6502Memory& memory;
    uint16_t address = 0;  // effective address; for Immediate the operand byte's own address
    bool crossed_page = false;
    bool on_accumulator = false;

    uint8_t read() const { return memory.get_byte(address); }
    void write(uint8_t value) const { memory.write_byte(address, value); }
};

using Handler = void (*)(Step&);

// --- flags ---------------------------------------------------------------------------------

void set_flag(Mos6502& cpu, uint8_t flag, bool on) {
    cpu.p = on ? static_cast<uint8_t>(cpu.p | flag) : static_cast<uint8_t>(cpu.p & ~flag);
}

bool flag(const Mos6502& cpu, uint8_t flag) {
    return (cpu.p & flag) != 0;
}

uint8_t set_nz(Mos6502& cpu, uint8_t value) {
    set_flag(cpu, p_flag::Z, value == 0);
    set_flag(cpu, p_flag::N, (value & 0x80) != 0);
    return value;
}

// The chip has no B or U latch: the pushed byte always carries U, and B tells BRK and PHP apart
// from a hardware interrupt. Pulling the byte back ignores both and leaves the register's own.
uint8_t status_for_push(const Mos6502& cpu) {
    return static_cast<uint8_t>(cpu.p | p_flag::B | p_flag::U);
}

void set_status_from_stack(Mos6502& cpu, uint8_t pulled) {
    constexpr uint8_t kept = p_flag::B | p_flag::U;
    cpu.p = static_cast<uint8_t>((pulled & ~kept) | (cpu.p & p_flag::B) | p_flag::U);
}

// Binary addition: C from bit 8, V when both operands share a sign the sum lacks.
uint8_t add_binary(Mos6502& cpu, uint8_t operand) {
    const unsigned a = cpu.a;
    const unsigned sum = a + operand + (flag(cpu, p_flag::C) ? 1 : 0);
    set_flag(cpu, p_flag::C, sum > 0xFF);
    set_flag(cpu, p_flag::V, (~(a ^ operand) & (a ^ sum) & 0x80) != 0);
    return set_nz(cpu, static_cast<uint8_t>(sum));
}

// Decimal addition as the NMOS chip does it, for any operand bytes (valid BCD or not): each
// nibble gets its +6 adjustment, but N and V come from the sum after the low nibble's adjustment
// and before the high nibble's, and Z from the plain binary sum.
void add_with_carry(Mos6502& cpu, uint8_t operand) {
    if (!flag(cpu, p_flag::D)) {
        cpu.a = add_binary(cpu, operand);
        return;
    }
    const unsigned a = cpu.a;
    const unsigned carry = flag(cpu, p_flag::C) ? 1 : 0;
    unsigned low = (a & 0x0F) + (operand & 0x0F) + carry;
    if (low > 0x09) {
        low += 0x06;
    }
    unsigned high = (a >> 4) + (operand >> 4) + (low > 0x0F ? 1 : 0);
    const unsigned before_high_adjust = (high << 4) | (low & 0x0F);
    set_flag(cpu, p_flag::Z, ((a + operand + carry) & 0xFF) == 0);
    set_flag(cpu, p_flag::N, (before_high_adjust & 0x80) != 0);
    set_flag(cpu, p_flag::V, (~(a ^ operand) & (a ^ before_high_adjust) & 0x80) != 0);
    if (high > 0x09) {
        high += 0x06;
    }
    set_flag(cpu, p_flag::C, high > 0x0F);
    cpu.a = static_cast<uint8_t>((high << 4) | (low & 0x0F));
}

// Subtraction is addition of the complement. In decimal mode the NMOS chip still sets every flag
// from that binary difference; only the accumulator gets the nibble corrections (-6 on a borrow).
void subtract_with_carry(Mos6502& cpu, uint8_t operand) {
    const int a = cpu.a;
    const int borrow = flag(cpu, p_flag::C) ? 0 : 1;
    const uint8_t difference = add_binary(cpu, static_cast<uint8_t>(~operand));
    if (!flag(cpu, p_flag::D)) {
        cpu.a = difference;
        return;
    }
    int low = (a & 0x0F) - (operand & 0x0F) - borrow;
    int high = (a >> 4) - (operand >> 4);
    if (low < 0) {
        low -= 0x06;
        high -= 1;
    }
    if (high < 0) {
        high -= 0x06;
    }
    cpu.a = static_cast<uint8_t>((static_cast<unsigned>(high) << 4) |
                                 (static_cast<unsigned>(low) & 0x0F));
}

void compare(Mos6502& cpu, uint8_t reg, uint8_t operand) {
    set_flag(cpu, p_flag::C, reg >= operand);
    set_nz(cpu, static_cast<uint8_t>(reg - operand));
}

// --- memory helpers ------------------------------------------------------------------------

uint16_t read_word(Mos6502Memory& memory, uint16_t address) {
    const uint8_t low = memory.get_byte(address);
    const uint8_t high = memory.get_byte(static_cast<uint16_t>(address + 1));
    return static_cast<uint16_t>(low | (high << 8));
}

// A pointer read from zero page takes its high byte from $00 when the low byte sits at $FF.
uint16_t read_zero_page_word(Mos6502Memory& memory, uint8_t address) {
    const uint8_t low = memory.get_byte(address);
    const uint8_t high = memory.get_byte(static_cast<uint8_t>(address + 1));
    return static_cast<uint16_t>(low | (high << 8));
}

void push(Step& s, uint8_t value) {
    s.cpu.push(s.memory, value);
}

uint8_t pull(Step& s) {
    return s.cpu.pull(s.memory);
}

void push_word(Step& s, uint16_t value) {
    push(s, static_cast<uint8_t>(value >> 8));
    push(s, static_cast<uint8_t>(value));
}

uint16_t pull_word(Step& s) {
    const uint8_t low = pull(s);
    const uint8_t high = pull(s);
    return static_cast<uint16_t>(low | (high << 8));
}

uint16_t indexed(Step& s, uint16_t base, uint8_t index) {
    const auto address = static_cast<uint16_t>(base + index);
    s.crossed_page = ((base ^ address) & 0xFF00) != 0;
    return address;
}

// Leaves pc on the next instruction and the operand's address in the step.
template <Mode M> void resolve(Step& s) {
    Mos6502& cpu = s.cpu;
    Mos6502Memory& memory = s.memory;
    if constexpr (M == Mode::Implied) {
    } else if constexpr (M == Mode::Accumulator) {
        s.on_accumulator = true;
    } else if constexpr (M == Mode::Immediate) {
        s.address = cpu.pc++;
    } else if constexpr (M == Mode::ZeroPage) {
        s.address = memory.get_byte(cpu.pc++);
    } else if constexpr (M == Mode::ZeroPageX) {
        s.address = static_cast<uint8_t>(memory.get_byte(cpu.pc++) + cpu.x);
    } else if constexpr (M == Mode::ZeroPageY) {
        s.address = static_cast<uint8_t>(memory.get_byte(cpu.pc++) + cpu.y);
    } else if constexpr (M == Mode::Absolute) {
        s.address = read_word(memory, cpu.pc);
        cpu.pc = static_cast<uint16_t>(cpu.pc + 2);
    } else if constexpr (M == Mode::AbsoluteX) {
        s.address = indexed(s, read_word(memory, cpu.pc), cpu.x);
        cpu.pc = static_cast<uint16_t>(cpu.pc + 2);
    } else if constexpr (M == Mode::AbsoluteY) {
        s.address = indexed(s, read_word(memory, cpu.pc), cpu.y);
        cpu.pc = static_cast<uint16_t>(cpu.pc + 2);
    } else if constexpr (M == Mode::Indirect) {
        // NMOS: the pointer's high byte comes from the start of the same page, so JMP ($12FF)
        // reads $12FF and $1200.
        const uint16_t pointer = read_word(memory, cpu.pc);
        cpu.pc = static_cast<uint16_t>(cpu.pc + 2);
        const uint8_t low = memory.get_byte(pointer);
        const uint8_t high = memory.get_byte(
            static_cast<uint16_t>((pointer & 0xFF00) | static_cast<uint8_t>(pointer + 1)));
        s.address = static_cast<uint16_t>(low | (high << 8));
    } else if constexpr (M == Mode::IndexedIndirect) {
        const auto pointer = static_cast<uint8_t>(memory.get_byte(cpu.pc++) + cpu.x);
        s.address = read_zero_page_word(memory, pointer);
    } else if constexpr (M == Mode::IndirectIndexed) {
        s.address = indexed(s, read_zero_page_word(memory, memory.get_byte(cpu.pc++)), cpu.y);
    } else {
        static_assert(M == Mode::Relative);
        const auto offset = static_cast<int8_t>(memory.get_byte(cpu.pc++));
        s.address = static_cast<uint16_t>(cpu.pc + offset);
    }
}

// --- instructions ---------------------------------------------------------------------------

// Loads, stores and transfers.
void op_lda(Step& s) {
    s.cpu.a = set_nz(s.cpu, s.read());
}
void op_ldx(Step& s) {
    s.cpu.x = set_nz(s.cpu, s.read());
}
void op_ldy(Step& s) {
    s.cpu.y = set_nz(s.cpu, s.read());
}
void op_sta(Step& s) {
    s.write(s.cpu.a);
}
void op_stx(Step& s) {
    s.write(s.cpu.x);
}
void op_sty(Step& s) {
    s.write(s.cpu.y);
}
void op_tax(Step& s) {
    s.cpu.x = set_nz(s.cpu, s.cpu.a);
}
void op_tay(Step& s) {
    s.cpu.y = set_nz(s.cpu, s.cpu.a);
}
void op_txa(Step& s) {
    s.cpu.a = set_nz(s.cpu, s.cpu.x);
}
void op_tya(Step& s) {
    s.cpu.a = set_nz(s.cpu, s.cpu.y);
}
void op_tsx(Step& s) {
    s.cpu.x = set_nz(s.cpu, s.cpu.sp);
}
void op_txs(Step& s) {
    s.cpu.sp = s.cpu.x;
}  // the only transfer that leaves the flags

// Stack.
void op_pha(Step& s) {
    push(s, s.cpu.a);
}
void op_php(Step& s) {
    push(s, status_for_push(s.cpu));
}
void op_pla(Step& s) {
    s.cpu.a = set_nz(s.cpu, pull(s));
}
void op_plp(Step& s) {
    set_status_from_stack(s.cpu, pull(s));
}

// Logic and arithmetic.
void op_and(Step& s) {
    s.cpu.a = set_nz(s.cpu, static_cast<uint8_t>(s.cpu.a & s.read()));
}
void op_eor(Step& s) {
    s.cpu.a = set_nz(s.cpu, static_cast<uint8_t>(s.cpu.a ^ s.read()));
}
void op_ora(Step& s) {
    s.cpu.a = set_nz(s.cpu, static_cast<uint8_t>(s.cpu.a | s.read()));
}
void op_adc(Step& s) {
    add_with_carry(s.cpu, s.read());
}
void op_sbc(Step& s) {
    subtract_with_carry(s.cpu, s.read());
}
void op_cmp(Step& s) {
    compare(s.cpu, s.cpu.a, s.read());
}
void op_cpx(Step& s) {
    compare(s.cpu, s.cpu.x, s.read());
}
void op_cpy(Step& s) {
    compare(s.cpu, s.cpu.y, s.read());
}

void op_bit(Step& s) {
    const uint8_t value = s.read();
    set_flag(s.cpu, p_flag::Z, (s.cpu.a & value) == 0);
    set_flag(s.cpu, p_flag::N, (value & 0x80) != 0);
    set_flag(s.cpu, p_flag::V, (value & 0x40) != 0);
}

// Increments, decrements, shifts and rotates: one rule each, applied to the accumulator or to
// the resolved address.
template <uint8_t (*Rule)(Mos6502&, uint8_t)> void modify(Step& s) {
    if (s.on_accumulator) {
        s.cpu.a = Rule(s.cpu, s.cpu.a);
    } else {
        s.write(Rule(s.cpu, s.read()));
    }
}

uint8_t increment(Mos6502& cpu, uint8_t value) {
    return set_nz(cpu, static_cast<uint8_t>(value + 1));
}
uint8_t decrement(Mos6502& cpu, uint8_t value) {
    return set_nz(cpu, static_cast<uint8_t>(value - 1));
}
uint8_t shift_left(Mos6502& cpu, uint8_t value) {
    set_flag(cpu, p_flag::C, (value & 0x80) != 0);
    return set_nz(cpu, static_cast<uint8_t>(value << 1));
}
uint8_t shift_right(Mos6502& cpu, uint8_t value) {
    set_flag(cpu, p_flag::C, (value & 0x01) != 0);
    return set_nz(cpu, static_cast<uint8_t>(value >> 1));
}
uint8_t rotate_left(Mos6502& cpu, uint8_t value) {
    const int carry_in = flag(cpu, p_flag::C) ? 0x01 : 0;
    set_flag(cpu, p_flag::C, (value & 0x80) != 0);
    return set_nz(cpu, static_cast<uint8_t>((value << 1) | carry_in));
}
uint8_t rotate_right(Mos6502& cpu, uint8_t value) {
    const int carry_in = flag(cpu, p_flag::C) ? 0x80 : 0;
    set_flag(cpu, p_flag::C, (value & 0x01) != 0);
    return set_nz(cpu, static_cast<uint8_t>((value >> 1) | carry_in));
}

constexpr Handler op_inc = modify<increment>;
constexpr Handler op_dec = modify<decrement>;
constexpr Handler op_asl = modify<shift_left>;
constexpr Handler op_lsr = modify<shift_right>;
constexpr Handler op_rol = modify<rotate_left>;
constexpr Handler op_ror = modify<rotate_right>;
void op_inx(Step& s) {
    s.cpu.x = increment(s.cpu, s.cpu.x);
}
void op_iny(Step& s) {
    s.cpu.y = increment(s.cpu, s.cpu.y);
}
void op_dex(Step& s) {
    s.cpu.x = decrement(s.cpu, s.cpu.x);
}
void op_dey(Step& s) {
    s.cpu.y = decrement(s.cpu, s.cpu.y);
}

// Jumps, calls and returns.
void op_jmp(Step& s) {
    s.cpu.pc = s.address;
}

// JSR pushes the address of its own last byte; RTS adds the missing 1.
void op_jsr(Step& s) {
    push_word(s, static_cast<uint16_t>(s.cpu.pc - 1));
    s.cpu.pc = s.address;
}
void op_rts(Step& s) {
    s.cpu.pc = static_cast<uint16_t>(pull_word(s) + 1);
}

// BRK skips the byte after it (a signature byte by convention): it pushes its own address + 2.
// The NMOS chip leaves D as it is.
void op_brk(Step& s) {
    push_word(s, static_cast<uint16_t>(s.cpu.pc + 1));
    push(s, status_for_push(s.cpu));
    set_flag(s.cpu, p_flag::I, true);
    s.cpu.pc = read_word(s.memory, 0xFFFE);
}

void op_rti(Step& s) {
    set_status_from_stack(s.cpu, pull(s));
    s.cpu.pc = pull_word(s);
}

// A taken branch costs one cycle more, and one more again when it lands in another page than
// the instruction after it.
template <uint8_t Flag, bool WhenSet> void branch(Step& s) {
    if (flag(s.cpu, Flag) != WhenSet) {
        return;
    }
    s.cpu.cycles += ((s.cpu.pc ^ s.address) & 0xFF00) != 0 ? 2 : 1;
    s.cpu.pc = s.address;
}

constexpr Handler op_bcc = branch<p_flag::C, false>;
constexpr Handler op_bcs = branch<p_flag::C, true>;
constexpr Handler op_bne = branch<p_flag::Z, false>;
constexpr Handler op_beq = branch<p_flag::Z, true>;
constexpr Handler op_bpl = branch<p_flag::N, false>;
constexpr Handler op_bmi = branch<p_flag::N, true>;
constexpr Handler op_bvc = branch<p_flag::V, false>;
constexpr Handler op_bvs = branch<p_flag::V, true>;

// Flag instructions.
template <uint8_t Flag, bool On> void set_status_bit(Step& s) {
    set_flag(s.cpu, Flag, On);
}

constexpr Handler op_clc = set_status_bit<p_flag::C, false>;
constexpr Handler op_sec = set_status_bit<p_flag::C, true>;
constexpr Handler op_cli = set_status_bit<p_flag::I, false>;
constexpr Handler op_sei = set_status_bit<p_flag::I, true>;
constexpr Handler op_cld = set_status_bit<p_flag::D, false>;
constexpr Handler op_sed = set_status_bit<p_flag::D, true>;
constexpr Handler op_clv = set_status_bit<p_flag::V, false>;

void op_nop(Step&) {}

// --- the opcode table -------------------------------------------------------------------------

struct Row {
    uint8_t opcode;
    Handler handler;
    Mode mode;
    uint8_t cycles;
    PageCross page_cross = PageCross::Free;
};

using enum Mode;
constexpr PageCross plus_one = PageCross::Costs;

// The 151 documented opcodes, grouped by instruction.
constexpr Row documented[] = {
    {0x69, op_adc, Immediate, 2},
    {0x65, op_adc, ZeroPage, 3},
    {0x75, op_adc, ZeroPageX, 4},
    {0x6D, op_adc, Absolute, 4},
    {0x7D, op_adc, AbsoluteX, 4, plus_one},
    {0x79, op_adc, AbsoluteY, 4, plus_one},
    {0x61, op_adc, IndexedIndirect, 6},
    {0x71, op_adc, IndirectIndexed, 5, plus_one},

    {0x29, op_and, Immediate, 2},
    {0x25, op_and, ZeroPage, 3},
    {0x35, op_and, ZeroPageX, 4},
    {0x2D, op_and, Absolute, 4},
    {0x3D, op_and, AbsoluteX, 4, plus_one},
    {0x39, op_and, AbsoluteY, 4, plus_one},
    {0x21, op_and, IndexedIndirect, 6},
    {0x31, op_and, IndirectIndexed, 5, plus_one},

    {0x0A, op_asl, Accumulator, 2},
    {0x06, op_asl, ZeroPage, 5},
    {0x16, op_asl, ZeroPageX, 6},
    {0x0E, op_asl, Absolute, 6},
    {0x1E, op_asl, AbsoluteX, 7},

    {0x90, op_bcc, Relative, 2},
    {0xB0, op_bcs, Relative, 2},
    {0xF0, op_beq, Relative, 2},
    {0x30, op_bmi, Relative, 2},
    {0xD0, op_bne, Relative, 2},
    {0x10, op_bpl, Relative, 2},
    {0x50, op_bvc, Relative, 2},
    {0x70, op_bvs, Relative, 2},

    {0x24, op_bit, ZeroPage, 3},
    {0x2C, op_bit, Absolute, 4},

    {0x00, op_brk, Implied, 7},

    {0x18, op_clc, Implied, 2},
    {0xD8, op_cld, Implied, 2},
    {0x58, op_cli, Implied, 2},
    {0xB8, op_clv, Implied, 2},

    {0xC9, op_cmp, Immediate, 2},
    {0xC5, op_cmp, ZeroPage, 3},
    {0xD5, op_cmp, ZeroPageX, 4},
    {0xCD, op_cmp, Absolute, 4},
    {0xDD, op_cmp, AbsoluteX, 4, plus_one},
    {0xD9, op_cmp, AbsoluteY, 4, plus_one},
    {0xC1, op_cmp, IndexedIndirect, 6},
    {0xD1, op_cmp, IndirectIndexed, 5, plus_one},

    {0xE0, op_cpx, Immediate, 2},
    {0xE4, op_cpx, ZeroPage, 3},
    {0xEC, op_cpx, Absolute, 4},

    {0xC0, op_cpy, Immediate, 2},
    {0xC4, op_cpy, ZeroPage, 3},
    {0xCC, op_cpy, Absolute, 4},

    {0xC6, op_dec, ZeroPage, 5},
    {0xD6, op_dec, ZeroPageX, 6},
    {0xCE, op_dec, Absolute, 6},
    {0xDE, op_dec, AbsoluteX, 7},

    {0xCA, op_dex, Implied, 2},
    {0x88, op_dey, Implied, 2},

    {0x49, op_eor, Immediate, 2},
    {0x45, op_eor, ZeroPage, 3},
    {0x55, op_eor, ZeroPageX, 4},
    {0x4D, op_eor, Absolute, 4},
    {0x5D, op_eor, AbsoluteX, 4, plus_one},
    {0x59, op_eor, AbsoluteY, 4, plus_one},
    {0x41, op_eor, IndexedIndirect, 6},
    {0x51, op_eor, IndirectIndexed, 5, plus_one},

    {0xE6, op_inc, ZeroPage, 5},
    {0xF6, op_inc, ZeroPageX, 6},
    {0xEE, op_inc, Absolute, 6},
    {0xFE, op_inc, AbsoluteX, 7},

    {0xE8, op_inx, Implied, 2},
    {0xC8, op_iny, Implied, 2},

    {0x4C, op_jmp, Absolute, 3},
    {0x6C, op_jmp, Indirect, 5},

    {0x20, op_jsr, Absolute, 6},

    {0xA9, op_lda, Immediate, 2},
    {0xA5, op_lda, ZeroPage, 3},
    {0xB5, op_lda, ZeroPageX, 4},
    {0xAD, op_lda, Absolute, 4},
    {0xBD, op_lda, AbsoluteX, 4, plus_one},
    {0xB9, op_lda, AbsoluteY, 4, plus_one},
    {0xA1, op_lda, IndexedIndirect, 6},
    {0xB1, op_lda, IndirectIndexed, 5, plus_one},

    {0xA2, op_ldx, Immediate, 2},
    {0xA6, op_ldx, ZeroPage, 3},
    {0xB6, op_ldx, ZeroPageY, 4},
    {0xAE, op_ldx, Absolute, 4},
    {0xBE, op_ldx, AbsoluteY, 4, plus_one},

    {0xA0, op_ldy, Immediate, 2},
    {0xA4, op_ldy, ZeroPage, 3},
    {0xB4, op_ldy, ZeroPageX, 4},
    {0xAC, op_ldy, Absolute, 4},
    {0xBC, op_ldy, AbsoluteX, 4, plus_one},

    {0x4A, op_lsr, Accumulator, 2},
    {0x46, op_lsr, ZeroPage, 5},
    {0x56, op_lsr, ZeroPageX, 6},
    {0x4E, op_lsr, Absolute, 6},
    {0x5E, op_lsr, AbsoluteX, 7},

    {0xEA, op_nop, Implied, 2},

    {0x09, op_ora, Immediate, 2},
    {0x05, op_ora, ZeroPage, 3},
    {0x15, op_ora, ZeroPageX, 4},
    {0x0D, op_ora, Absolute, 4},
    {0x1D, op_ora, AbsoluteX, 4, plus_one},
    {0x19, op_ora, AbsoluteY, 4, plus_one},
    {0x01, op_ora, IndexedIndirect, 6},
    {0x11, op_ora, IndirectIndexed, 5, plus_one},

    {0x48, op_pha, Implied, 3},
    {0x08, op_php, Implied, 3},
    {0x68, op_pla, Implied, 4},
    {0x28, op_plp, Implied, 4},

    {0x2A, op_rol, Accumulator, 2},
    {0x26, op_rol, ZeroPage, 5},
    {0x36, op_rol, ZeroPageX, 6},
    {0x2E, op_rol, Absolute, 6},
    {0x3E, op_rol, AbsoluteX, 7},

    {0x6A, op_ror, Accumulator, 2},
    {0x66, op_ror, ZeroPage, 5},
    {0x76, op_ror, ZeroPageX, 6},
    {0x6E, op_ror, Absolute, 6},
    {0x7E, op_ror, AbsoluteX, 7},

    {0x40, op_rti, Implied, 6},
    {0x60, op_rts, Implied, 6},

    {0xE9, op_sbc, Immediate, 2},
    {0xE5, op_sbc, ZeroPage, 3},
    {0xF5, op_sbc, ZeroPageX, 4},
    {0xED, op_sbc, Absolute, 4},
    {0xFD, op_sbc, AbsoluteX, 4, plus_one},
    {0xF9, op_sbc, AbsoluteY, 4, plus_one},
    {0xE1, op_sbc, IndexedIndirect, 6},
    {0xF1, op_sbc, IndirectIndexed, 5, plus_one},

    {0x38, op_sec, Implied, 2},
    {0xF8, op_sed, Implied, 2},
    {0x78, op_sei, Implied, 2},

    {0x85, op_sta, ZeroPage, 3},
    {0x95, op_sta, ZeroPageX, 4},
    {0x8D, op_sta, Absolute, 4},
    {0x9D, op_sta, AbsoluteX, 5},
    {0x99, op_sta, AbsoluteY, 5},
    {0x81, op_sta, IndexedIndirect, 6},
    {0x91, op_sta, IndirectIndexed, 6},

    {0x86, op_stx, ZeroPage, 3},
    {0x96, op_stx, ZeroPageY, 4},
    {0x8E, op_stx, Absolute, 4},

    {0x84, op_sty, ZeroPage, 3},
    {0x94, op_sty, ZeroPageX, 4},
    {0x8C, op_sty, Absolute, 4},

    {0xAA, op_tax, Implied, 2},
    {0xA8, op_tay, Implied, 2},
    {0xBA, op_tsx, Implied, 2},
    {0x8A, op_txa, Implied, 2},
    {0x9A, op_txs, Implied, 2},
    {0x98, op_tya, Implied, 2},
};
static_assert(std::size(documented) == 151, "the NMOS 6502 has 151 documented opcodes");

constexpr bool each_opcode_listed_once() {
    std::array<bool, 256> seen{};
    for (const Row& row : documented) {
        if (seen[row.opcode]) {
            return false;
        }
        seen[row.opcode] = true;
    }
    return true;
}
static_assert(each_opcode_listed_once());

// Each row becomes one function with its addressing mode and handler fixed at compile time, so a
// step costs a table lookup and one indirect call.
using Executor = void (*)(Mos6502&, Mos6502Memory&);

template <std::size_t Index> void execute(Mos6502& cpu, Mos6502Memory& memory) {
    constexpr Row row = documented[Index];
    Step s{cpu, memory};
    resolve<row.mode>(s);
    cpu.cycles += row.cycles;
    if constexpr (row.page_cross == PageCross::Costs) {
        cpu.cycles += s.crossed_page ? 1 : 0;
    }
    row.handler(s);
}

// Null where the opcode is not a documented one.
template <std::size_t... Rows>
constexpr std::array<Executor, 256> build_opcode_table(std::index_sequence<Rows...>) {
    std::array<Executor, 256> table{};
    ((table[documented[Rows].opcode] = &execute<Rows>), ...);
    return table;
}

constexpr std::array<Executor, 256> opcode_table =
    build_opcode_table(std::make_index_sequence<std::size(documented)>());

}  // namespace

bool Mos6502::step(Mos6502Memory& memory) {
    const Executor execute_opcode = opcode_table[memory.get_byte(pc)];
    if (execute_opcode == nullptr) {
        return false;
    }
    ++pc;
    execute_opcode(*this, memory);
    return true;
}
