// The semantics of the 88 implemented mnemonics. IP already points past the instruction.
#include "dos/dos_environment.h"
#include "recompiler/alu.h"
#include "recompiler/instruction.h"
#include "recompiler/operands.h"

#include <cstdio>

namespace {
// What each instruction chooses, named at its dispatch line.
enum class Result : uint8_t { Store, Discard };             // ADD stores, CMP only sets flags
enum class Division : uint8_t { Unsigned, Signed };         // DIV, IDIV
enum class Adjusting : uint8_t { Addition, Subtraction };   // DAA/AAA, DAS/AAS
enum class StringSource : uint8_t { Memory, Accumulator };  // DS:SI (MOVS, CMPS) or AL/AX

// ---- data movement and arithmetic ----

// Two-operand ALU instructions: read both at the instruction's width, combine, maybe write back.
template <uint16_t (*Alu)(Flags&, uint32_t, uint32_t, Width), Result result>
TORVANE_HOT void exec_binary(const Instruction& insn, Machine& m) {
    const bool byte = insn.byte_width;
    const uint16_t a = read_op(insn, 0, byte, m);
    const uint16_t b = read_op(insn, 1, byte, m);
    const uint16_t r = Alu(m.cpu.flags, a, b, width_of(byte));
    if constexpr (result == Result::Store) {
        write_op(insn, 0, r, byte, m);
    }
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

void exec_aam(const Instruction& insn, CpuState& cpu) {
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

void exec_aad(const Instruction& insn, CpuState& cpu) {
    const unsigned base = adjust_base(insn);
    const unsigned al = ((cpu.ax & 0xFF) + (cpu.ax >> 8) * base) & 0xFF;
    cpu.ax = static_cast<uint16_t>(al);
    cpu.flags.zf = al == 0;
    cpu.flags.sf = false;
    cpu.flags.pf = even_parity(al);
}

void exec_shift(const Instruction& insn, Machine& m, ShiftKind kind) {
    const bool byte = insn.byte_width;
    const uint16_t a = read_op(insn, 0, byte, m);
    const uint16_t count = read_op(insn, 1, BYTE_OPERAND, m);
    uint16_t r;
    if (alu_shift(m.cpu.flags, kind, a, count, width_of(byte), r)) {
        write_op(insn, 0, r, byte, m);
    }
}

// ---- control flow ----

TORVANE_HOT void jump_if(const Instruction& insn, CpuState& cpu, bool condition) {
    if (condition) {
        cpu.ip = insn.near_target;
    }
}

void exec_loop(const Instruction& insn, CpuState& cpu, Op op) {
    cpu.cx = static_cast<uint16_t>(cpu.cx - 1);
    bool taken = cpu.cx != 0;
    if (op == Op::Loope) {
        taken = taken && cpu.flags.zf;
    } else if (op == Op::Loopne) {
        taken = taken && !cpu.flags.zf;
    }
    jump_if(insn, cpu, taken);
}

void exec_jmp(const Instruction& insn, Machine& m) {
    CpuState& cpu = m.cpu;
    switch (insn.branch) {
    case BranchForm::DirectFar:
        cpu.cs = insn.far_selector;
        cpu.ip = insn.far_offset;
        break;
    case BranchForm::Relative: cpu.ip = insn.near_target; break;
    case BranchForm::FarMemory: {
        const SegmentOffset at = resolve_mem(insn, cpu);
        const uint16_t offset = mem_read_u16(m, at.segment, at.offset);
        cpu.cs = mem_read_u16(m, at.segment, static_cast<uint16_t>(at.offset + 2));
        cpu.ip = offset;
        break;
    }
    case BranchForm::NearIndirect: cpu.ip = read_op(insn, 0, WORD_OPERAND, m); break;
    }
}

void exec_call(const Instruction& insn, Machine& m) {
    CpuState& cpu = m.cpu;
    switch (insn.branch) {
    case BranchForm::DirectFar:
        push_u16(m, cpu.cs);
        push_u16(m, cpu.ip);
        cpu.cs = insn.far_selector;
        cpu.ip = insn.far_offset;
        break;
    case BranchForm::Relative:
        push_u16(m, cpu.ip);
        cpu.ip = insn.near_target;
        break;
    case BranchForm::FarMemory: {
        push_u16(m, cpu.cs);
        push_u16(m, cpu.ip);
        // Resolved after the pushes, as the operand is read after them.
        const SegmentOffset at = resolve_mem(insn, cpu);
        const uint16_t offset = mem_read_u16(m, at.segment, at.offset);
        cpu.cs = mem_read_u16(m, at.segment, static_cast<uint16_t>(at.offset + 2));
        cpu.ip = offset;
        break;
    }
    case BranchForm::NearIndirect: {
        push_u16(m, cpu.ip);
        cpu.ip = read_op(insn, 0, WORD_OPERAND, m);
        break;
    }
    }
}

void release_stack(const Instruction& insn, CpuState& cpu) {
    if (insn.operand_count >= 1) {
        cpu.sp = static_cast<uint16_t>(cpu.sp + insn.operands[0].value);
    }
}

void exec_push(const Instruction& insn, Machine& m) {
    const uint16_t value = read_op(insn, 0, WORD_OPERAND, m);
    push_u16(m, value);
}

void exec_pop(const Instruction& insn, Machine& m) {
    const uint16_t value = pop_u16(m);
    write_op(insn, 0, value, WORD_OPERAND, m);
}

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

template <Size size> void exec_lods(Machine& m) {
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
    if (m.probe != nullptr && !m.plain &&
        (MemoryBus::port_read_changes_state(port) ||
         (word && MemoryBus::port_read_changes_state(static_cast<uint16_t>(port + 1))))) {
        m.probe->disturb();
    }
    if (!word) {
        set_low_byte(cpu.ax, m.plain ? 0xFF : m.bus.port_in_u8(port));
    } else {
        cpu.ax = m.plain ? 0xFFFF : m.bus.port_in_u16(port);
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

void exec_int(const Instruction& insn, Machine& m) {
    const auto vector = static_cast<uint8_t>(insn.operands[0].value);
    if (m.probe != nullptr && !m.dos.is_read_only_service(vector, m.cpu)) {
        m.probe->disturb();
    }
    m.dos.handle_interrupt(vector, m.cpu, m.bus);
}

void report_unhandled(const Instruction& insn, Machine& m) {
    const CpuState& cpu = m.cpu;
    char name[32];
    unhandled_name(insn, name);
    char line[64];
    std::snprintf(line, sizeof line, "[UNHANDLED] %s at %04X:%04X", name, cpu.cs, cpu.ip);
    m.bus.log.write(stdout, line, cpu.cs, cpu.ip);
}
}  // namespace

void execute_instruction(const Instruction& insn, Machine& m) {
    CpuState& cpu = m.cpu;
    Flags& f = cpu.flags;
    const bool byte = insn.byte_width;
    switch (insn.op) {
    case Op::Mov: write_op(insn, 0, read_op(insn, 1, byte, m), byte, m); break;
    case Op::Xchg: exec_xchg(insn, m); break;
    case Op::Lea: write_op(insn, 0, resolve_mem(insn, cpu).offset, WORD_OPERAND, m); break;
    case Op::Lds: exec_load_far_pointer(insn, m, cpu.ds); break;
    case Op::Les: exec_load_far_pointer(insn, m, cpu.es); break;
    case Op::Cbw: cpu.ax = static_cast<uint16_t>(static_cast<int8_t>(cpu.ax & 0xFF)); break;
    case Op::Cwd: cpu.dx = (cpu.ax & 0x8000) != 0 ? 0xFFFF : 0; break;
    case Op::Salc: cpu.ax = static_cast<uint16_t>((cpu.ax & 0xFF00) | (f.cf ? 0xFF : 0)); break;
    case Op::Add: exec_binary<alu_add, Result::Store>(insn, m); break;
    case Op::Adc: exec_binary<alu_adc, Result::Store>(insn, m); break;
    case Op::Sub: exec_binary<alu_sub, Result::Store>(insn, m); break;
    case Op::Sbb: exec_binary<alu_sbb, Result::Store>(insn, m); break;
    case Op::Cmp: exec_binary<alu_sub, Result::Discard>(insn, m); break;
    case Op::Inc:
        write_op(insn, 0, alu_inc(f, read_op(insn, 0, byte, m), width_of(byte)), byte, m);
        break;
    case Op::Dec:
        write_op(insn, 0, alu_dec(f, read_op(insn, 0, byte, m), width_of(byte)), byte, m);
        break;
    case Op::Neg:
        write_op(insn, 0, alu_neg(f, read_op(insn, 0, byte, m), width_of(byte)), byte, m);
        break;
    case Op::Mul: exec_mul(insn, m); break;
    case Op::Imul: exec_imul(insn, m); break;
    case Op::Div: exec_div<Division::Unsigned>(insn, m); break;
    case Op::Idiv: exec_div<Division::Signed>(insn, m); break;
    case Op::Daa: exec_decimal_adjust<Adjusting::Addition>(cpu); break;
    case Op::Das: exec_decimal_adjust<Adjusting::Subtraction>(cpu); break;
    case Op::Aaa: exec_ascii_adjust<Adjusting::Addition>(cpu); break;
    case Op::Aas: exec_ascii_adjust<Adjusting::Subtraction>(cpu); break;
    case Op::Aam: exec_aam(insn, cpu); break;
    case Op::Aad: exec_aad(insn, cpu); break;
    case Op::And: exec_binary<logic_and, Result::Store>(insn, m); break;
    case Op::Or: exec_binary<logic_or, Result::Store>(insn, m); break;
    case Op::Xor: exec_binary<logic_xor, Result::Store>(insn, m); break;
    case Op::Test: exec_binary<logic_and, Result::Discard>(insn, m); break;
    case Op::Not:
        write_op(insn, 0, static_cast<uint16_t>(~read_op(insn, 0, byte, m)), byte, m);
        break;
    case Op::Shl: exec_shift(insn, m, ShiftKind::Shl); break;
    case Op::Shr: exec_shift(insn, m, ShiftKind::Shr); break;
    case Op::Sar: exec_shift(insn, m, ShiftKind::Sar); break;
    case Op::Rol: exec_shift(insn, m, ShiftKind::Rol); break;
    case Op::Ror: exec_shift(insn, m, ShiftKind::Ror); break;
    case Op::Rcl: exec_shift(insn, m, ShiftKind::Rcl); break;
    case Op::Rcr: exec_shift(insn, m, ShiftKind::Rcr); break;
    case Op::Clc: f.cf = false; break;
    case Op::Stc: f.cf = true; break;
    case Op::Cmc: f.cf = !f.cf; break;
    case Op::Cld: f.df = false; break;
    case Op::Std: f.df = true; break;
    case Op::Cli: f.if_flag = false; break;
    case Op::Sti: f.if_flag = true; break;
    case Op::Nop:
    case Op::Wait: break;
    case Op::Jmp: exec_jmp(insn, m); break;
    case Op::Jo: jump_if(insn, cpu, f.of); break;
    case Op::Jno: jump_if(insn, cpu, !f.of); break;
    case Op::Jb: jump_if(insn, cpu, f.cf); break;
    case Op::Jae: jump_if(insn, cpu, !f.cf); break;
    case Op::Je: jump_if(insn, cpu, f.zf); break;
    case Op::Jne: jump_if(insn, cpu, !f.zf); break;
    case Op::Jbe: jump_if(insn, cpu, f.cf || f.zf); break;
    case Op::Ja: jump_if(insn, cpu, !f.cf && !f.zf); break;
    case Op::Js: jump_if(insn, cpu, f.sf); break;
    case Op::Jns: jump_if(insn, cpu, !f.sf); break;
    case Op::Jp: jump_if(insn, cpu, f.pf); break;
    case Op::Jnp: jump_if(insn, cpu, !f.pf); break;
    case Op::Jl: jump_if(insn, cpu, f.sf != f.of); break;
    case Op::Jge: jump_if(insn, cpu, f.sf == f.of); break;
    case Op::Jle: jump_if(insn, cpu, f.zf || f.sf != f.of); break;
    case Op::Jg: jump_if(insn, cpu, !f.zf && f.sf == f.of); break;
    case Op::Jcxz: jump_if(insn, cpu, cpu.cx == 0); break;
    case Op::Loop:
    case Op::Loope:
    case Op::Loopne: exec_loop(insn, cpu, insn.op); break;
    case Op::Call: exec_call(insn, m); break;
    case Op::Ret:
        cpu.ip = pop_u16(m);
        release_stack(insn, cpu);
        break;
    case Op::Retf: {
        cpu.ip = pop_u16(m);
        cpu.cs = pop_u16(m);
        release_stack(insn, cpu);
        break;
    }
    case Op::Iret: {
        cpu.ip = pop_u16(m);
        cpu.cs = pop_u16(m);
        f.load_u16(pop_u16(m));
        break;
    }
    case Op::Int: exec_int(insn, m); break;
    case Op::Push: exec_push(insn, m); break;
    case Op::Pop: exec_pop(insn, m); break;
    case Op::Pushf: push_u16(m, f.to_u16()); break;
    case Op::Popf: f.load_u16(pop_u16(m)); break;
    case Op::Movsb: exec_store_string<Size::Byte, StringSource::Memory>(insn, m); break;
    case Op::Movsw: exec_store_string<Size::Word, StringSource::Memory>(insn, m); break;
    case Op::Stosb: exec_store_string<Size::Byte, StringSource::Accumulator>(insn, m); break;
    case Op::Stosw: exec_store_string<Size::Word, StringSource::Accumulator>(insn, m); break;
    case Op::Lodsb: exec_lods<Size::Byte>(m); break;
    case Op::Lodsw: exec_lods<Size::Word>(m); break;
    case Op::Scasb: exec_compare_string<Size::Byte, StringSource::Accumulator>(insn, m); break;
    case Op::Scasw: exec_compare_string<Size::Word, StringSource::Accumulator>(insn, m); break;
    case Op::Cmpsb: exec_compare_string<Size::Byte, StringSource::Memory>(insn, m); break;
    case Op::In: exec_in(insn, m); break;
    case Op::Out: exec_out(insn, m); break;
    case Op::Unhandled:
        if (m.probe != nullptr) {
            m.probe->disturb();  // its line is printed
        }
        report_unhandled(insn, m);
        break;
    }
}
