// The semantics of the implemented operations. IP already points past the instruction.
#include "dos/dos_environment.h"
#include "recompiler/alu.h"
#include "recompiler/decode_cache.h"
#include "recompiler/instruction.h"
#include "recompiler/operands.h"

#include <cstdio>
#include <vector>

namespace {
// What each instruction chooses, named at its dispatch line.
enum class Result : uint8_t { Store, Discard };             // ADD stores, CMP only sets flags
enum class Division : uint8_t { Unsigned, Signed };         // DIV, IDIV
enum class Adjusting : uint8_t { Addition, Subtraction };   // DAA/AAA, DAS/AAS
enum class StringSource : uint8_t { Memory, Accumulator };  // DS:SI (MOVS, CMPS) or AL/AX
// Whether an instruction's flag results are kept, or dropped because the block it runs in
// overwrites them before anything reads them. Dropped, the ALU still reads the flags it uses
// (ADC's CF) and computes the same result.
enum class Flagging : uint8_t { Kept, Dropped };

template <Flagging flagging> struct FlagsOut;
template <> struct FlagsOut<Flagging::Kept> {
    Flags& kept;
    TORVANE_HOT explicit FlagsOut(Flags& flags) : kept(flags) {}
    TORVANE_HOT Flags& get() { return kept; }
};
template <> struct FlagsOut<Flagging::Dropped> {
    Flags dropped;  // starts as the real flags, which the ALU may read
    TORVANE_HOT explicit FlagsOut(const Flags& flags) : dropped(flags) {}
    TORVANE_HOT Flags& get() { return dropped; }
};

// ---- data movement and arithmetic ----

// Two-operand ALU instructions: read both at the instruction's width, combine, maybe write back.
template <uint16_t (*Alu)(Flags&, uint32_t, uint32_t, Width), Result result,
          Flagging flagging = Flagging::Kept>
struct Binary {
    template <typename A, typename B>
    static uint16_t run(const Instruction& insn, Machine& m, uint16_t next_ip) {
        constexpr Access access = result == Result::Store ? Access::Write : Access::Read;
        const auto a = A::template bind<access>(insn, m);
        const auto b = B::template bind<Access::Read>(insn, m);
        if (!usable<A>(a) || !usable<B>(b)) [[unlikely]] {
            return checked_path<&run<typename A::General, typename B::General>>(insn, m, next_ip);
        }
        const bool byte = A::is_byte(insn);
        FlagsOut<flagging> flags(m.cpu.flags);
        const uint16_t r = Alu(flags.get(), a.read(), b.read(), width_of(byte));
        if constexpr (result == Result::Store) {
            a.write(r);
        }
        return next_ip;
    }
};

struct Move {
    template <typename A, typename B>
    static uint16_t run(const Instruction& insn, Machine& m, uint16_t next_ip) {
        const auto a = A::template bind<Access::Write>(insn, m);
        const auto b = B::template bind<Access::Read>(insn, m);
        if (!usable<A>(a) || !usable<B>(b)) [[unlikely]] {
            return checked_path<&run<typename A::General, typename B::General>>(insn, m, next_ip);
        }
        a.write(b.read());
        return next_ip;
    }
};

// One-operand read-modify-write instructions (INC, DEC, NEG, NOT).
template <uint16_t (*Alu)(Flags&, uint32_t, Width), Flagging flagging = Flagging::Kept>
struct Unary {
    template <typename A>
    static uint16_t run(const Instruction& insn, Machine& m, uint16_t next_ip) {
        const auto a = A::template bind<Access::Write>(insn, m);
        if (!usable<A>(a)) [[unlikely]] {
            return checked_path<&run<typename A::General>>(insn, m, next_ip);
        }
        FlagsOut<flagging> flags(m.cpu.flags);
        a.write(Alu(flags.get(), a.read(), width_of(A::is_byte(insn))));
        return next_ip;
    }
};

TORVANE_HOT uint16_t bitwise_not(Flags&, uint32_t a, Width) {
    return static_cast<uint16_t>(~a);  // no flags
}

TORVANE_HOT uint16_t logic_and(Flags& f, uint32_t a, uint32_t b, Width w) {
    return alu_logic(f, a & b, w);
}
TORVANE_HOT uint16_t logic_or(Flags& f, uint32_t a, uint32_t b, Width w) {
    return alu_logic(f, a | b, w);
}
TORVANE_HOT uint16_t logic_xor(Flags& f, uint32_t a, uint32_t b, Width w) {
    return alu_logic(f, a ^ b, w);
}

void exec_xchg(const Instruction& insn, Machine& m) {
    const bool byte = insn.byte_width;
    const uint16_t a = read_op(insn, 0, byte, m);
    const uint16_t b = read_op(insn, 1, byte, m);
    write_op(insn, 0, b, byte, m);
    write_op(insn, 1, a, byte, m);
}

void exec_load_far_pointer(const Instruction& insn, Machine& m, uint16_t& segment_register) {
    const SegmentOffset at = resolve_mem(insn, m.cpu);
    const uint16_t offset = mem_read_u16(m, at.segment, at.offset);
    const uint16_t segment = mem_read_u16(m, at.segment, static_cast<uint16_t>(at.offset + 2));
    write_op(insn, 0, offset, WORD_OPERAND, m);
    segment_register = segment;
}

void exec_mul(const Instruction& insn, Machine& m) {
    CpuState& cpu = m.cpu;
    const uint32_t src = read_op(insn, 0, insn.byte_width, m);
    if (insn.byte_width) {
        cpu.ax = static_cast<uint16_t>((cpu.ax & 0xFF) * (src & 0xFF));
        cpu.flags.cf = cpu.flags.of = (cpu.ax >> 8) != 0;
    } else {
        const uint32_t product = uint32_t{cpu.ax} * src;
        cpu.ax = static_cast<uint16_t>(product);
        cpu.dx = static_cast<uint16_t>(product >> 16);
        cpu.flags.cf = cpu.flags.of = cpu.dx != 0;
    }
}

void exec_imul(const Instruction& insn, Machine& m) {
    CpuState& cpu = m.cpu;
    if (insn.operand_count >= 2) {
        const int first = insn.operand_count == 3 ? 1 : 0;
        const int32_t a = static_cast<int16_t>(read_op(insn, first, WORD_OPERAND, m));
        const int32_t b = static_cast<int16_t>(read_op(insn, first + 1, WORD_OPERAND, m));
        const int32_t product = a * b;
        cpu.flags.cf = cpu.flags.of = product != static_cast<int16_t>(product);
        write_op(insn, 0, static_cast<uint16_t>(product), WORD_OPERAND, m);
        return;
    }
    const uint16_t src = read_op(insn, 0, insn.byte_width, m);
    if (insn.byte_width) {
        const int32_t product =
            static_cast<int8_t>(cpu.ax & 0xFF) * static_cast<int8_t>(src & 0xFF);
        cpu.ax = static_cast<uint16_t>(product);
        cpu.flags.cf = cpu.flags.of = product != static_cast<int8_t>(product);
    } else {
        const int32_t product = static_cast<int16_t>(cpu.ax) * static_cast<int16_t>(src);
        cpu.ax = static_cast<uint16_t>(product);
        cpu.dx = static_cast<uint16_t>(static_cast<uint32_t>(product) >> 16);
        cpu.flags.cf = cpu.flags.of = product != static_cast<int16_t>(product);
    }
}

// No divide interrupt on this machine: a zero divisor does nothing and an oversized quotient
// keeps its low bits. 64-bit arithmetic keeps 0x80000000 / -1 defined.
template <Division division> void exec_div(const Instruction& insn, Machine& m) {
    CpuState& cpu = m.cpu;
    const uint16_t src = read_op(insn, 0, insn.byte_width, m);
    if (insn.byte_width) {
        if ((src & 0xFF) == 0) {
            return;
        }
        int64_t quotient, remainder;
        if constexpr (division == Division::Signed) {
            const int64_t dividend = static_cast<int16_t>(cpu.ax);
            const int64_t divisor = static_cast<int8_t>(src & 0xFF);
            quotient = dividend / divisor;
            remainder = dividend % divisor;
        } else {
            quotient = cpu.ax / (src & 0xFF);
            remainder = cpu.ax % (src & 0xFF);
        }
        cpu.ax = static_cast<uint16_t>((quotient & 0xFF) | ((remainder & 0xFF) << 8));
        return;
    }
    if (src == 0) {
        return;
    }
    const uint32_t dividend = (uint32_t{cpu.dx} << 16) | cpu.ax;
    int64_t quotient, remainder;
    if constexpr (division == Division::Signed) {
        const int64_t signed_dividend = static_cast<int32_t>(dividend);
        const int64_t divisor = static_cast<int16_t>(src);
        quotient = signed_dividend / divisor;
        remainder = signed_dividend % divisor;
    } else {
        quotient = dividend / src;
        remainder = dividend % src;
    }
    cpu.ax = static_cast<uint16_t>(quotient & 0xFFFF);
    cpu.dx = static_cast<uint16_t>(remainder & 0xFFFF);
}

// ---- BCD adjustment ----

// The 8086 decides the 0x60 step on the AL and CF from before the 6 step (on AL > 0x9F when AF
// was set), and CF ends up telling whether that step was taken.
template <Adjusting adjusting> void exec_decimal_adjust(CpuState& cpu) {
    constexpr bool subtract = adjusting == Adjusting::Subtraction;
    Flags& f = cpu.flags;
    const unsigned old_al = cpu.ax & 0xFF;
    const bool old_af = f.af;
    unsigned al = old_al;
    if ((al & 0x0F) > 9 || old_af) {
        al = (subtract ? al - 6 : al + 6) & 0xFF;
        f.af = true;
    } else {
        f.af = false;
    }
    if (old_al > (old_af ? 0x9Fu : 0x99u) || f.cf) {
        al = (subtract ? al - 0x60 : al + 0x60) & 0xFF;
        f.cf = true;
    } else {
        f.cf = false;
    }
    cpu.ax = static_cast<uint16_t>((cpu.ax & 0xFF00) | al);
    set_zsp(f, al, BYTE_WIDTH);
}

template <Adjusting adjusting> void exec_ascii_adjust(CpuState& cpu) {
    constexpr bool subtract = adjusting == Adjusting::Subtraction;
    unsigned al = cpu.ax & 0xFF;
    unsigned ah = cpu.ax >> 8;
    if ((al & 0x0F) > 9 || cpu.flags.af) {
        // The 8086 adjusts AL alone: the 6 step never carries into AH.
        al = (subtract ? al - 6 : al + 6) & 0xFF;
        ah = (subtract ? ah - 1 : ah + 1) & 0xFF;
        cpu.flags.af = cpu.flags.cf = true;
    } else {
        cpu.flags.af = cpu.flags.cf = false;
    }
    al &= 0x0F;
    cpu.ax = static_cast<uint16_t>((ah << 8) | al);
}

unsigned adjust_base(const Instruction& insn) {
    return insn.operand_count >= 1 ? insn.operands[0].value & 0xFF : 10;
}

void exec_aam(const Instruction& insn, Machine& m) {
    CpuState& cpu = m.cpu;
    const unsigned base = adjust_base(insn);
    if (base == 0) {
        return;
    }
    const unsigned al = cpu.ax & 0xFF;
    cpu.ax = static_cast<uint16_t>(((al / base) << 8) | (al % base));
    cpu.flags.zf = cpu.ax == 0;
    cpu.flags.sf = (cpu.ax & 0x8000) != 0;
    cpu.flags.pf = even_parity(cpu.ax);
}

void exec_aad(const Instruction& insn, Machine& m) {
    CpuState& cpu = m.cpu;
    const unsigned base = adjust_base(insn);
    const unsigned al = ((cpu.ax & 0xFF) + (cpu.ax >> 8) * base) & 0xFF;
    cpu.ax = static_cast<uint16_t>(al);
    cpu.flags.zf = al == 0;
    cpu.flags.sf = false;
    cpu.flags.pf = even_parity(al);
}

// The count is CL or an immediate (`Count` as an operand form), read as a byte.
template <ShiftKind kind, Flagging flagging = Flagging::Kept> struct Shift {
    template <typename A, typename Count>
    static uint16_t run(const Instruction& insn, Machine& m, uint16_t next_ip) {
        const auto a = A::template bind<Access::Write>(insn, m);
        const auto count = Count::template bind<Access::Read>(insn, m);
        if (!usable<A>(a)) [[unlikely]] {
            return checked_path<&run<typename A::General, Count>>(insn, m, next_ip);
        }
        const bool byte = A::is_byte(insn);
        uint16_t r;
        FlagsOut<flagging> flags(m.cpu.flags);
        if (alu_shift(flags.get(), kind, a.read(), count.read(), width_of(byte), r)) {
            a.write(r);
        }
        return next_ip;
    }
    template <typename A> static Handler for_count(const Instruction& insn) {
        switch (insn.operands[1].kind) {
        case OperandKind::Immediate: return &run<A, Imm<1>>;
        case OperandKind::Register8: return &run<A, Reg8<1>>;
        case OperandKind::Register16:
        case OperandKind::Memory:
        case OperandKind::Other: break;
        }
        return &run<A, AnyCount<1>>;
    }
};

// ---- control flow: each returns the IP to go on at ----

// Jcc's conditions, named at their dispatch lines.
constexpr bool overflow(const CpuState& cpu) {
    return cpu.flags.of;
}
constexpr bool below(const CpuState& cpu) {
    return cpu.flags.cf;
}
constexpr bool equal(const CpuState& cpu) {
    return cpu.flags.zf;
}
constexpr bool below_or_equal(const CpuState& cpu) {
    return cpu.flags.cf || cpu.flags.zf;
}
constexpr bool sign(const CpuState& cpu) {
    return cpu.flags.sf;
}
constexpr bool parity(const CpuState& cpu) {
    return cpu.flags.pf;
}
constexpr bool less(const CpuState& cpu) {
    return cpu.flags.sf != cpu.flags.of;
}
constexpr bool less_or_equal(const CpuState& cpu) {
    return cpu.flags.zf || cpu.flags.sf != cpu.flags.of;
}
constexpr bool cx_zero(const CpuState& cpu) {
    return cpu.cx == 0;
}
enum class Sense : uint8_t { IfTrue, IfFalse };  // JE or JNE

template <bool (*condition)(const CpuState&), Sense sense>
uint16_t exec_jcc(const Instruction& insn, Machine& m, uint16_t next_ip) {
    return condition(m.cpu) == (sense == Sense::IfTrue) ? insn.near_target : next_ip;
}

enum class LoopKind : uint8_t { Plain, WhileEqual, WhileNotEqual };  // LOOP, LOOPE, LOOPNE

template <LoopKind kind> uint16_t exec_loop(const Instruction& insn, Machine& m, uint16_t next_ip) {
    CpuState& cpu = m.cpu;
    cpu.cx = static_cast<uint16_t>(cpu.cx - 1);
    bool taken = cpu.cx != 0;
    if constexpr (kind == LoopKind::WhileEqual) {
        taken = taken && cpu.flags.zf;
    } else if constexpr (kind == LoopKind::WhileNotEqual) {
        taken = taken && !cpu.flags.zf;
    }
    return taken ? insn.near_target : next_ip;
}

// A far pointer at the memory operand: CS from its second word, the returned IP from its first.
uint16_t jump_far_through_memory(const Instruction& insn, Machine& m) {
    const SegmentOffset at = resolve_mem(insn, m.cpu);
    const uint16_t offset = mem_read_u16(m, at.segment, at.offset);
    m.cpu.cs = mem_read_u16(m, at.segment, static_cast<uint16_t>(at.offset + 2));
    return offset;
}

uint16_t exec_jmp(const Instruction& insn, Machine& m, uint16_t) {
    switch (insn.branch) {
    case BranchForm::DirectFar: m.cpu.cs = insn.far_selector; return insn.far_offset;
    case BranchForm::Relative: return insn.near_target;
    case BranchForm::FarMemory: return jump_far_through_memory(insn, m);
    case BranchForm::NearIndirect: return read_op(insn, 0, WORD_OPERAND, m);
    }
    return insn.near_target;
}

uint16_t call_near_checked(const Instruction& insn, Machine& m, uint16_t next_ip) {
    push_u16(m, next_ip);
    return insn.near_target;
}

uint16_t exec_call_near(const Instruction& insn, Machine& m, uint16_t next_ip) {
    const auto sp = static_cast<uint16_t>(m.cpu.sp - 2);
    const BoundWord slot = bind_stack<Access::Write>(m, sp);
    if (!slot.bound()) [[unlikely]] {
        return checked_path<call_near_checked>(insn, m, next_ip);
    }
    m.cpu.sp = sp;
    slot.write(next_ip);
    return insn.near_target;
}

uint16_t exec_call(const Instruction& insn, Machine& m, uint16_t next_ip) {
    CpuState& cpu = m.cpu;
    switch (insn.branch) {
    case BranchForm::DirectFar:
        push_u16(m, cpu.cs);
        push_u16(m, next_ip);
        cpu.cs = insn.far_selector;
        return insn.far_offset;
    case BranchForm::Relative: return call_near_checked(insn, m, next_ip);
    case BranchForm::FarMemory:
        push_u16(m, cpu.cs);
        push_u16(m, next_ip);
        // Resolved after the pushes, as the operand is read after them.
        return jump_far_through_memory(insn, m);
    case BranchForm::NearIndirect: push_u16(m, next_ip); return read_op(insn, 0, WORD_OPERAND, m);
    }
    return next_ip;
}

void release_stack(const Instruction& insn, CpuState& cpu) {
    if (insn.operand_count >= 1) {
        cpu.sp = static_cast<uint16_t>(cpu.sp + insn.operands[0].value);
    }
}

uint16_t ret_checked(const Instruction& insn, Machine& m, uint16_t) {
    const uint16_t ip = pop_u16(m);
    release_stack(insn, m.cpu);
    return ip;
}

uint16_t exec_ret(const Instruction& insn, Machine& m, uint16_t next_ip) {
    const BoundWord slot = bind_stack<Access::Read>(m, m.cpu.sp);
    if (!slot.bound()) [[unlikely]] {
        return checked_path<ret_checked>(insn, m, next_ip);
    }
    const uint16_t ip = slot.read();
    m.cpu.sp = static_cast<uint16_t>(m.cpu.sp + 2);
    release_stack(insn, m.cpu);
    return ip;
}

uint16_t exec_retf(const Instruction& insn, Machine& m, uint16_t) {
    const uint16_t ip = pop_u16(m);
    m.cpu.cs = pop_u16(m);
    release_stack(insn, m.cpu);
    return ip;
}

uint16_t exec_iret(const Instruction&, Machine& m, uint16_t) {
    const uint16_t ip = pop_u16(m);
    m.cpu.cs = pop_u16(m);
    m.cpu.flags.load_u16(pop_u16(m));
    return ip;
}

// PUSH and POP bind their stack word as they bind their operand: both plain RAM, or the whole
// instruction through the checked path (`checked`).
struct Push {
    template <typename A>
    static uint16_t run(const Instruction& insn, Machine& m, uint16_t next_ip) {
        const auto a = A::template bind<Access::Read>(insn, m);
        const auto sp = static_cast<uint16_t>(m.cpu.sp - 2);
        const BoundWord slot = bind_stack<Access::Write>(m, sp);
        if (!usable<A>(a) || !slot.bound()) [[unlikely]] {
            return checked_path<&checked<typename A::General>>(insn, m, next_ip);
        }
        const uint16_t value = a.read();  // PUSH SP pushes SP from before the push
        m.cpu.sp = sp;
        slot.write(value);
        return next_ip;
    }
    template <typename A>
    static uint16_t checked(const Instruction& insn, Machine& m, uint16_t next_ip) {
        push_u16(m, A::template bind<Access::Read>(insn, m).read());
        return next_ip;
    }
};

struct Pop {
    template <typename A>
    static uint16_t run(const Instruction& insn, Machine& m, uint16_t next_ip) {
        // No 8086 address uses SP, so the operand may be bound before the pop.
        const auto a = A::template bind<Access::Write>(insn, m);
        const BoundWord slot = bind_stack<Access::Read>(m, m.cpu.sp);
        if (!usable<A>(a) || !slot.bound()) [[unlikely]] {
            return checked_path<&checked<typename A::General>>(insn, m, next_ip);
        }
        const uint16_t value = slot.read();
        m.cpu.sp = static_cast<uint16_t>(m.cpu.sp + 2);
        a.write(value);  // POP SP keeps the popped word
        return next_ip;
    }
    template <typename A>
    static uint16_t checked(const Instruction& insn, Machine& m, uint16_t next_ip) {
        const auto a = A::template bind<Access::Write>(insn, m);
        a.write(pop_u16(m));
        return next_ip;
    }
};

// ---- strings: source DS:SI, destination ES:DI, overrides ignored ----

template <Size size> TORVANE_HOT uint16_t string_step(const CpuState& cpu) {
    constexpr uint16_t bytes = size == Size::Byte ? 1 : 2;
    return cpu.flags.df ? static_cast<uint16_t>(0u - bytes) : bytes;
}

// MOVS (from DS:SI) and STOS (from AL/AX) to ES:DI.
template <Size size, StringSource source>
void exec_store_string(const Instruction& insn, Machine& m) {
    constexpr bool byte = size == Size::Byte;
    CpuState& cpu = m.cpu;
    const uint32_t count = insn.rep_f3 ? cpu.cx : 1;
    const uint16_t delta = string_step<size>(cpu);
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t value;
        if constexpr (source == StringSource::Memory) {
            value = byte ? mem_read_u8(m, cpu.ds, cpu.si) : mem_read_u16(m, cpu.ds, cpu.si);
            cpu.si = static_cast<uint16_t>(cpu.si + delta);
        } else {
            value = cpu.ax;
        }
        if constexpr (byte) {
            mem_write_u8(m, cpu.es, cpu.di, static_cast<uint8_t>(value));
        } else {
            mem_write_u16(m, cpu.es, cpu.di, value);
        }
        cpu.di = static_cast<uint16_t>(cpu.di + delta);
    }
    if (insn.rep_f3) {
        cpu.cx = 0;
    }
}

template <Size size> void exec_lods(const Instruction&, Machine& m) {
    CpuState& cpu = m.cpu;
    if constexpr (size == Size::Byte) {
        cpu.ax = static_cast<uint16_t>((cpu.ax & 0xFF00) | mem_read_u8(m, cpu.ds, cpu.si));
    } else {
        cpu.ax = mem_read_u16(m, cpu.ds, cpu.si);
    }
    cpu.si = static_cast<uint16_t>(cpu.si + string_step<size>(cpu));
}

// SCASB/SCASW (a = AL/AX against ES:DI) and CMPSB (a = DS:SI against ES:DI).
template <Size size, StringSource source>
void exec_compare_string(const Instruction& insn, Machine& m) {
    constexpr bool byte = size == Size::Byte;
    CpuState& cpu = m.cpu;
    const bool repeated = insn.rep_f2 || insn.rep_f3;
    const bool until_equal = insn.rep_f2;  // REPNE wins when both prefixes are present
    if (repeated && cpu.cx == 0) {
        return;
    }
    const uint16_t delta = string_step<size>(cpu);
    constexpr Width w = width_of(byte);
    for (;;) {
        uint16_t a;
        if constexpr (source == StringSource::Memory) {
            a = byte ? mem_read_u8(m, cpu.ds, cpu.si) : mem_read_u16(m, cpu.ds, cpu.si);
            cpu.si = static_cast<uint16_t>(cpu.si + delta);
        } else {
            a = cpu.ax;
        }
        const uint16_t b = byte ? mem_read_u8(m, cpu.es, cpu.di) : mem_read_u16(m, cpu.es, cpu.di);
        cpu.di = static_cast<uint16_t>(cpu.di + delta);
        alu_sub(cpu.flags, a, b, w);
        if (!repeated) {
            return;
        }
        cpu.cx = static_cast<uint16_t>(cpu.cx - 1);
        if (cpu.flags.zf == until_equal || cpu.cx == 0) {
            return;
        }
    }
}

// ---- ports ----

// The port is DX when the instruction names it, else the immediate byte. The bare board of the
// real-8086 recordings has nothing on its ports: reads give all ones, writes go nowhere.
uint16_t port_of(const Operand& operand, const CpuState& cpu) {
    return operand.kind == OperandKind::Immediate ? static_cast<uint16_t>(operand.value & 0xFF)
                                                  : cpu.dx;
}

void exec_in(const Instruction& insn, Machine& m) {
    CpuState& cpu = m.cpu;
    const uint16_t port = port_of(insn.operands[1], cpu);
    const bool word = insn.operands[0].kind != OperandKind::Register8;
    const PortRead read = m.plain ? PortRead{0xFFFF, false}
                          : word  ? m.bus.port_read_u16(port)
                                  : m.bus.port_read_u8(port);
    if (m.probe != nullptr && read.changed_state) {
        m.probe->disturb();
    }
    if (!word) {
        set_low_byte(cpu.ax, static_cast<uint8_t>(read.value));
    } else {
        cpu.ax = read.value;
    }
}

void exec_out(const Instruction& insn, Machine& m) {
    const CpuState& cpu = m.cpu;
    const uint16_t port = port_of(insn.operands[0], cpu);
    if (m.probe != nullptr) {
        m.probe->disturb();
    }
    if (m.plain) {
        return;
    }
    if (insn.operands[1].kind == OperandKind::Register16) {
        m.bus.port_out_u16(port, cpu.ax);
    } else {
        m.bus.port_out_u8(port, low_byte(cpu.ax));
    }
}

// The services see IP past the INT and may move it (a key wait runs the INT again); what they
// write over kept instructions is forgotten before the next fetch.
uint16_t exec_int(const Instruction& insn, Machine& m, uint16_t next_ip) {
    const auto vector = static_cast<uint8_t>(insn.operands[0].value);
    m.cpu.ip = next_ip;
    if (m.dos.handle_interrupt(vector, m.cpu, m.bus) && m.probe != nullptr) {
        m.probe->disturb();
    }
    if (m.bus.memory.code_written()) {
        m.cache->forget_written(m.bus.memory);
    }
    return m.cpu.ip;
}

// The key of "[UNHANDLED] {name} at " for every name, taken once: a program running through
// memory full of one unhandled instruction meets a new place at every step, and each needs its
// line's key.
const LineKey& unhandled_prefix(const Instruction& insn) {
    static const std::vector<LineKey> prefixes = [] {
        std::vector<LineKey> keys;
        Instruction named;
        for (uint32_t tag = 0; tag < 2 * (ZYDIS_MNEMONIC_MAX_VALUE + 1); ++tag) {
            named.mnemonic = static_cast<ZydisMnemonic>(tag >> 1);
            named.undocumented_sal = (tag & 1) != 0;
            char name[32];
            unhandled_name(named, name);
            keys.push_back(LineKey().text("[UNHANDLED] ").text(name).text(" at "));
        }
        return keys;
    }();
    return prefixes[static_cast<size_t>(insn.mnemonic) << 1 | (insn.undocumented_sal ? 1 : 0)];
}

uint16_t report_unhandled(const Instruction& insn, Machine& m, uint16_t next_ip) {
    if (m.probe != nullptr) {
        m.probe->disturb();  // its line is printed, or counted towards the next summary line
    }
    // Its text follows from the name and the place, so a repeat that is not printed is counted
    // by place alone: a loop over the instruction then runs nearly as fast as over a handled one.
    const uint16_t cs = m.cpu.cs;
    const auto tag = static_cast<uint32_t>(insn.mnemonic) << 1 | (insn.undocumented_sal ? 1 : 0);
    const auto key = [&] {
        LineKey line = unhandled_prefix(insn);
        return line.hex4(cs).text(":").hex4(next_ip).at(cs, next_ip);
    };
    const auto format = [&](std::string& text) {
        char name[32];
        unhandled_name(insn, name);
        char line[64];
        std::snprintf(line, sizeof line, "[UNHANDLED] %s at %04X:%04X", name, cs, next_ip);
        text = line;
    };
    m.bus.log.write_at(stdout, tag, cs, next_ip, key, format);
    return next_ip;
}

// ---- choosing a handler at decode ----

// Handlers of the instructions that always go on at the next IP, written without it.
template <void (*exec)(const Instruction&, Machine&)>
uint16_t falls_through(const Instruction& insn, Machine& m, uint16_t next_ip) {
    exec(insn, m);
    return next_ip;
}

// Handlers of the instructions on CpuState alone.
template <void (*exec)(CpuState&)>
uint16_t on_cpu(const Instruction&, Machine& m, uint16_t next_ip) {
    exec(m.cpu);
    return next_ip;
}

enum class Form : uint8_t { Any, Reg8, Reg16, Mem8, Mem16, Imm };

Form form_of(const Instruction& insn, int index) {
    const bool byte = insn.byte_width;
    switch (insn.operands[index].kind) {
    case OperandKind::Register8: return byte ? Form::Reg8 : Form::Any;
    case OperandKind::Register16: return byte ? Form::Any : Form::Reg16;
    case OperandKind::Memory: return byte ? Form::Mem8 : Form::Mem16;
    case OperandKind::Immediate: return Form::Imm;
    case OperandKind::Other: break;
    }
    return Form::Any;
}

// The handler of a two-operand instruction for its destination and source forms.
template <typename Exec> Handler two_operand_form(const Instruction& insn) {
    if (insn.operand_count != 2) {
        return &Exec::template run<AnyOperand<0>, AnyOperand<1>>;
    }
    const Form a = form_of(insn, 0);
    const Form b = form_of(insn, 1);
    if (a == Form::Reg8 && b == Form::Reg8) {
        return &Exec::template run<Reg8<0>, Reg8<1>>;
    }
    if (a == Form::Reg8 && b == Form::Imm) {
        return &Exec::template run<Reg8<0>, Imm<1>>;
    }
    if (a == Form::Reg8 && b == Form::Mem8) {
        return by_addressing<Mem8, 1>(insn,
                                      []<typename M> { return &Exec::template run<Reg8<0>, M>; });
    }
    if (a == Form::Mem8 && b == Form::Reg8) {
        return by_addressing<Mem8, 0>(insn,
                                      []<typename M> { return &Exec::template run<M, Reg8<1>>; });
    }
    if (a == Form::Mem8 && b == Form::Imm) {
        return by_addressing<Mem8, 0>(insn,
                                      []<typename M> { return &Exec::template run<M, Imm<1>>; });
    }
    if (a == Form::Reg16 && b == Form::Reg16) {
        return &Exec::template run<Reg16<0>, Reg16<1>>;
    }
    if (a == Form::Reg16 && b == Form::Imm) {
        return &Exec::template run<Reg16<0>, Imm<1>>;
    }
    if (a == Form::Reg16 && b == Form::Mem16) {
        return by_addressing<Mem16, 1>(insn,
                                       []<typename M> { return &Exec::template run<Reg16<0>, M>; });
    }
    if (a == Form::Mem16 && b == Form::Reg16) {
        return by_addressing<Mem16, 0>(insn,
                                       []<typename M> { return &Exec::template run<M, Reg16<1>>; });
    }
    if (a == Form::Mem16 && b == Form::Imm) {
        return by_addressing<Mem16, 0>(insn,
                                       []<typename M> { return &Exec::template run<M, Imm<1>>; });
    }
    return &Exec::template run<AnyOperand<0>, AnyOperand<1>>;
}

// The handler of a one-operand instruction at the instruction's width.
template <typename Exec> Handler one_operand_form(const Instruction& insn) {
    switch (form_of(insn, 0)) {
    case Form::Reg8: return &Exec::template run<Reg8<0>>;
    case Form::Reg16: return &Exec::template run<Reg16<0>>;
    case Form::Mem8:
        return by_addressing<Mem8, 0>(insn, []<typename M> { return &Exec::template run<M>; });
    case Form::Mem16:
        return by_addressing<Mem16, 0>(insn, []<typename M> { return &Exec::template run<M>; });
    case Form::Any:
    case Form::Imm: break;
    }
    return &Exec::template run<AnyOperand<0>>;
}

// The handler of a shift or rotate for its destination's form and its count's.
template <ShiftKind kind, Flagging flagging = Flagging::Kept>
Handler shift_form(const Instruction& insn) {
    using Exec = Shift<kind, flagging>;
    switch (form_of(insn, 0)) {
    case Form::Reg8: return Exec::template for_count<Reg8<0>>(insn);
    case Form::Reg16: return Exec::template for_count<Reg16<0>>(insn);
    case Form::Mem8:
        return by_addressing<Mem8, 0>(
            insn, [&]<typename M> { return Exec::template for_count<M>(insn); });
    case Form::Mem16:
        return by_addressing<Mem16, 0>(
            insn, [&]<typename M> { return Exec::template for_count<M>(insn); });
    case Form::Any:
    case Form::Imm: break;
    }
    return Exec::template for_count<AnyOperand<0>>(insn);
}

// The handler of JMP or CALL: the relative form, the commonest, needs no choice of target form.
template <Handler relative, Handler other> Handler branch_form(const Instruction& insn) {
    return insn.branch == BranchForm::Relative ? relative : other;
}

// The handler of PUSH or POP: always a word.
template <typename Exec> Handler word_operand_form(const Instruction& insn) {
    switch (insn.operands[0].kind) {
    case OperandKind::Register16: return &Exec::template run<Reg16<0>>;
    case OperandKind::Memory:
        return by_addressing<Mem16, 0>(insn, []<typename M> { return &Exec::template run<M>; });
    case OperandKind::Register8:
    case OperandKind::Immediate:
    case OperandKind::Other: break;
    }
    return &Exec::template run<AnyWord<0>>;
}
}  // namespace

namespace {
// ---- instructions on the flags and the accumulator alone ----
void exec_cbw(CpuState& cpu) {
    cpu.ax = static_cast<uint16_t>(static_cast<int8_t>(cpu.ax & 0xFF));
}
void exec_cwd(CpuState& cpu) {
    cpu.dx = (cpu.ax & 0x8000) != 0 ? 0xFFFF : 0;
}
void exec_salc(CpuState& cpu) {
    cpu.ax = static_cast<uint16_t>((cpu.ax & 0xFF00) | (cpu.flags.cf ? 0xFF : 0));
}
void exec_clc(CpuState& cpu) {
    cpu.flags.cf = false;
}
void exec_stc(CpuState& cpu) {
    cpu.flags.cf = true;
}
void exec_cmc(CpuState& cpu) {
    cpu.flags.cf = !cpu.flags.cf;
}
void exec_cld(CpuState& cpu) {
    cpu.flags.df = false;
}
void exec_std(CpuState& cpu) {
    cpu.flags.df = true;
}
void exec_cli(CpuState& cpu) {
    cpu.flags.if_flag = false;
}
void exec_sti(CpuState& cpu) {
    cpu.flags.if_flag = true;
}
void exec_nothing(CpuState&) {}

void exec_lea(const Instruction& insn, Machine& m) {
    write_op(insn, 0, resolve_mem(insn, m.cpu).offset, WORD_OPERAND, m);
}
void exec_lds(const Instruction& insn, Machine& m) {
    exec_load_far_pointer(insn, m, m.cpu.ds);
}
void exec_les(const Instruction& insn, Machine& m) {
    exec_load_far_pointer(insn, m, m.cpu.es);
}
void exec_pushf(const Instruction&, Machine& m) {
    push_u16(m, m.cpu.flags.to_u16());
}
void exec_popf(const Instruction&, Machine& m) {
    m.cpu.flags.load_u16(pop_u16(m));
}

uint16_t exec_jmp_near(const Instruction& insn, Machine&, uint16_t) {
    return insn.near_target;
}
}  // namespace

Handler handler_for(const Instruction& insn) {
    using enum Result;
    using enum Sense;
    using enum Division;
    using enum Adjusting;
    using enum ShiftKind;
    using enum LoopKind;
    using enum Size;
    using enum StringSource;
    switch (insn.op) {
#define TORVANE_OP_HANDLER(name, mnemonic, checks, ...)                                            \
    case Op::name: return __VA_ARGS__;
        TORVANE_OPERATIONS(TORVANE_OP_HANDLER)
#undef TORVANE_OP_HANDLER
    case Op::Unhandled: break;
    }
    return report_unhandled;
}

namespace {
// The same choice of handler, with the flag results of the ALU instructions dropped: the rows
// name Binary, Unary and shift_form, which here are their dropping forms.
namespace dropping {
template <uint16_t (*Alu)(Flags&, uint32_t, uint32_t, Width), Result result>
using Binary = ::Binary<Alu, result, Flagging::Dropped>;
template <uint16_t (*Alu)(Flags&, uint32_t, Width)> using Unary = ::Unary<Alu, Flagging::Dropped>;
template <ShiftKind kind> Handler shift_form(const Instruction& insn) {
    return ::shift_form<kind, Flagging::Dropped>(insn);
}

Handler handler_for(const Instruction& insn) {
    using enum Result;
    using enum Sense;
    using enum Division;
    using enum Adjusting;
    using enum ShiftKind;
    using enum LoopKind;
    using enum Size;
    using enum StringSource;
    switch (insn.op) {
#define TORVANE_OP_DROPPING(name, mnemonic, checks, ...)                                           \
    case Op::name: return __VA_ARGS__;
        TORVANE_OPERATIONS(TORVANE_OP_DROPPING)
#undef TORVANE_OP_DROPPING
    case Op::Unhandled: break;
    }
    return report_unhandled;
}
}  // namespace dropping

// A shift by a count fixed in the instruction: only a count that is 0 modulo 32 leaves the
// flags alone; by CL it may write or not, so it overwrites nothing for certain.
FlagUse shift_flag_use(const Instruction& insn) {
    const bool through_carry = insn.op == Op::Rcl || insn.op == Op::Rcr;
    const uint8_t reads = through_carry ? FlagBit::CF : 0;
    const Operand& count = insn.operands[1];
    if (insn.operand_count != 2 || count.kind != OperandKind::Immediate ||
        (count.value & 0x1F) == 0) {
        return {reads, 0};
    }
    const bool rotate = insn.op == Op::Rol || insn.op == Op::Ror || through_carry;
    return {reads, rotate ? FlagBit::CF : static_cast<uint8_t>(FlagBit::ARITHMETIC & ~FlagBit::OF)};
}
}  // namespace

FlagUse flag_use(const Instruction& insn) {
    using namespace FlagBit;
    switch (insn.op) {
    case Op::Add:
    case Op::Sub:
    case Op::Cmp:
    case Op::And:
    case Op::Or:
    case Op::Xor:
    case Op::Test:
    case Op::Neg: return {0, ARITHMETIC};
    case Op::Adc:
    case Op::Sbb: return {CF, ARITHMETIC};
    case Op::Inc:
    case Op::Dec: return {0, static_cast<uint8_t>(ARITHMETIC & ~CF)};
    case Op::Shl:
    case Op::Shr:
    case Op::Sar:
    case Op::Rol:
    case Op::Ror:
    case Op::Rcl:
    case Op::Rcr: return shift_flag_use(insn);
    case Op::Clc:
    case Op::Stc: return {0, CF};
    case Op::Cmc: return {CF, CF};
    // Neither read nor written (string instructions read only DF, which nothing here drops).
    case Op::Mov:
    case Op::Xchg:
    case Op::Lea:
    case Op::Lds:
    case Op::Les:
    case Op::Cbw:
    case Op::Cwd:
    case Op::Nop:
    case Op::Wait:
    case Op::Push:
    case Op::Pop:
    case Op::Cld:
    case Op::Std:
    case Op::Movsb:
    case Op::Movsw:
    case Op::Stosb:
    case Op::Stosw:
    case Op::Lodsb:
    case Op::Lodsw:
    case Op::In:
    case Op::Out: return {0, 0};
    default: break;
    }
    return {};  // taken to read every flag
}

bool may_write_memory(const Instruction& insn) {
    switch (insn.op) {
    case Op::Push:
    case Op::Pushf:
    case Op::Call:
    case Op::Movsb:
    case Op::Movsw:
    case Op::Stosb:
    case Op::Stosw:
    case Op::Int: return true;
    case Op::Cmp:
    case Op::Test: return false;  // a memory operand only read
    default: break;
    }
    for (uint8_t i = 0; i < insn.operand_count && i < 2; ++i) {
        // Its destination, or either side of XCHG (MUL and DIV only read theirs: harmless
        // caution).
        if (insn.operands[i].kind == OperandKind::Memory && (i == 0 || insn.op == Op::Xchg)) {
            return true;
        }
    }
    return false;
}

Handler handler_dropping_flags(const Instruction& insn) {
    const Handler dropping = dropping::handler_for(insn);
    return dropping != handler_for(insn) ? dropping : nullptr;
}
