// Zydis decoding and its translation into the interpreter's Instruction.
#include "recompiler/code_window.h"
#include "recompiler/instruction.h"
#include "recompiler/operands.h"

#include <cctype>
#include <cstring>

const ZydisDecoder& real_mode_decoder() {
    static const ZydisDecoder decoder = [] {
        ZydisDecoder d;
        // Cannot fail for a valid mode pair.
        ZydisDecoderInit(&d, ZYDIS_MACHINE_MODE_REAL_16, ZYDIS_STACK_WIDTH_16);
        return d;
    }();
    return decoder;
}

namespace {
// Zydis' names where they differ from the 8086 manual's (jnb is JAE, fwait is WAIT...).
Op op_for(ZydisMnemonic mnemonic) {
    switch (mnemonic) {
    case ZYDIS_MNEMONIC_MOV: return Op::Mov;
    case ZYDIS_MNEMONIC_XCHG: return Op::Xchg;
    case ZYDIS_MNEMONIC_LEA: return Op::Lea;
    case ZYDIS_MNEMONIC_LDS: return Op::Lds;
    case ZYDIS_MNEMONIC_LES: return Op::Les;
    case ZYDIS_MNEMONIC_CBW: return Op::Cbw;
    case ZYDIS_MNEMONIC_CWD: return Op::Cwd;
    case ZYDIS_MNEMONIC_SALC: return Op::Salc;
    case ZYDIS_MNEMONIC_ADD: return Op::Add;
    case ZYDIS_MNEMONIC_ADC: return Op::Adc;
    case ZYDIS_MNEMONIC_SUB: return Op::Sub;
    case ZYDIS_MNEMONIC_SBB: return Op::Sbb;
    case ZYDIS_MNEMONIC_CMP: return Op::Cmp;
    case ZYDIS_MNEMONIC_INC: return Op::Inc;
    case ZYDIS_MNEMONIC_DEC: return Op::Dec;
    case ZYDIS_MNEMONIC_NEG: return Op::Neg;
    case ZYDIS_MNEMONIC_MUL: return Op::Mul;
    case ZYDIS_MNEMONIC_IMUL: return Op::Imul;
    case ZYDIS_MNEMONIC_DIV: return Op::Div;
    case ZYDIS_MNEMONIC_IDIV: return Op::Idiv;
    case ZYDIS_MNEMONIC_DAA: return Op::Daa;
    case ZYDIS_MNEMONIC_DAS: return Op::Das;
    case ZYDIS_MNEMONIC_AAA: return Op::Aaa;
    case ZYDIS_MNEMONIC_AAS: return Op::Aas;
    case ZYDIS_MNEMONIC_AAM: return Op::Aam;
    case ZYDIS_MNEMONIC_AAD: return Op::Aad;
    case ZYDIS_MNEMONIC_AND: return Op::And;
    case ZYDIS_MNEMONIC_OR: return Op::Or;
    case ZYDIS_MNEMONIC_XOR: return Op::Xor;
    case ZYDIS_MNEMONIC_TEST: return Op::Test;
    case ZYDIS_MNEMONIC_NOT: return Op::Not;
    case ZYDIS_MNEMONIC_SHL: return Op::Shl;
    case ZYDIS_MNEMONIC_SHR: return Op::Shr;
    case ZYDIS_MNEMONIC_SAR: return Op::Sar;
    case ZYDIS_MNEMONIC_ROL: return Op::Rol;
    case ZYDIS_MNEMONIC_ROR: return Op::Ror;
    case ZYDIS_MNEMONIC_RCL: return Op::Rcl;
    case ZYDIS_MNEMONIC_RCR: return Op::Rcr;
    case ZYDIS_MNEMONIC_CLC: return Op::Clc;
    case ZYDIS_MNEMONIC_STC: return Op::Stc;
    case ZYDIS_MNEMONIC_CMC: return Op::Cmc;
    case ZYDIS_MNEMONIC_CLD: return Op::Cld;
    case ZYDIS_MNEMONIC_STD: return Op::Std;
    case ZYDIS_MNEMONIC_CLI: return Op::Cli;
    case ZYDIS_MNEMONIC_STI: return Op::Sti;
    case ZYDIS_MNEMONIC_NOP: return Op::Nop;
    case ZYDIS_MNEMONIC_FWAIT: return Op::Wait;
    case ZYDIS_MNEMONIC_JMP: return Op::Jmp;
    case ZYDIS_MNEMONIC_JO: return Op::Jo;
    case ZYDIS_MNEMONIC_JNO: return Op::Jno;
    case ZYDIS_MNEMONIC_JB: return Op::Jb;
    case ZYDIS_MNEMONIC_JNB: return Op::Jae;
    case ZYDIS_MNEMONIC_JZ: return Op::Je;
    case ZYDIS_MNEMONIC_JNZ: return Op::Jne;
    case ZYDIS_MNEMONIC_JBE: return Op::Jbe;
    case ZYDIS_MNEMONIC_JNBE: return Op::Ja;
    case ZYDIS_MNEMONIC_JS: return Op::Js;
    case ZYDIS_MNEMONIC_JNS: return Op::Jns;
    case ZYDIS_MNEMONIC_JP: return Op::Jp;
    case ZYDIS_MNEMONIC_JNP: return Op::Jnp;
    case ZYDIS_MNEMONIC_JL: return Op::Jl;
    case ZYDIS_MNEMONIC_JNL: return Op::Jge;
    case ZYDIS_MNEMONIC_JLE: return Op::Jle;
    case ZYDIS_MNEMONIC_JNLE: return Op::Jg;
    case ZYDIS_MNEMONIC_JCXZ: return Op::Jcxz;
    case ZYDIS_MNEMONIC_LOOP: return Op::Loop;
    case ZYDIS_MNEMONIC_LOOPE: return Op::Loope;
    case ZYDIS_MNEMONIC_LOOPNE: return Op::Loopne;
    case ZYDIS_MNEMONIC_CALL: return Op::Call;
    case ZYDIS_MNEMONIC_RET: return Op::Ret;  // RETF too: told apart by the branch type
    case ZYDIS_MNEMONIC_IRET: return Op::Iret;
    case ZYDIS_MNEMONIC_INT: return Op::Int;
    case ZYDIS_MNEMONIC_PUSH: return Op::Push;
    case ZYDIS_MNEMONIC_POP: return Op::Pop;
    case ZYDIS_MNEMONIC_PUSHF: return Op::Pushf;
    case ZYDIS_MNEMONIC_POPF: return Op::Popf;
    case ZYDIS_MNEMONIC_MOVSB: return Op::Movsb;
    case ZYDIS_MNEMONIC_MOVSW: return Op::Movsw;
    case ZYDIS_MNEMONIC_STOSB: return Op::Stosb;
    case ZYDIS_MNEMONIC_STOSW: return Op::Stosw;
    case ZYDIS_MNEMONIC_LODSB: return Op::Lodsb;
    case ZYDIS_MNEMONIC_LODSW: return Op::Lodsw;
    case ZYDIS_MNEMONIC_SCASB: return Op::Scasb;
    case ZYDIS_MNEMONIC_SCASW: return Op::Scasw;
    case ZYDIS_MNEMONIC_CMPSB: return Op::Cmpsb;
    case ZYDIS_MNEMONIC_IN: return Op::In;
    case ZYDIS_MNEMONIC_OUT: return Op::Out;
    default: return Op::Unhandled;
    }
}

// The decoded form names a register by its place in CpuState; NO_REGISTER for none.
uint8_t register_offset(ZydisRegister reg) {
    const RegisterSlot slot = register_slot(reg);
    return slot.width != 0 ? slot.offset : NO_REGISTER;
}

Operand translate_operand(const ZydisDecodedInstruction& zi, const ZydisDecodedOperand& zo) {
    Operand out;
    switch (zo.type) {
    case ZYDIS_OPERAND_TYPE_REGISTER: {
        const RegisterSlot slot = register_slot(zo.reg.value);
        if (slot.width != 0) {
            out.kind = slot.width == 8 ? OperandKind::Register8 : OperandKind::Register16;
            out.reg = slot.offset;
        }
        break;
    }
    case ZYDIS_OPERAND_TYPE_IMMEDIATE:
        if (!zo.imm.is_relative) {
            out.kind = OperandKind::Immediate;
            // Zydis reports an imm8 of a word instruction (83 /0, 6A, 6B) as signed and already
            // sign-extended; the imm8 of a byte instruction (82 /0, F6 /1) is taken as it stands.
            const bool sign_extend = zo.size == 8 && zo.imm.is_signed && zi.operand_width >= 16;
            out.value = zo.size == 8 && !sign_extend ? static_cast<uint16_t>(zo.imm.value.u & 0xFF)
                                                     : static_cast<uint16_t>(zo.imm.value.u);
        }
        break;
    case ZYDIS_OPERAND_TYPE_MEMORY: out.kind = OperandKind::Memory; break;
    default: break;
    }
    return out;
}

// Segment prefixes are read from the bytes: Zydis takes 2E/3E before a branch as hints and drops
// them as overrides, but the 8086 honours them (the last one wins). Returns the segment override
// prefix, 0 without one.
uint8_t read_prefixes(const ZydisDecodedInstruction& zi, Instruction& out) {
    uint8_t segment_prefix = 0;
    for (uint8_t i = 0; i < zi.raw.prefix_count; ++i) {
        const uint8_t prefix = zi.raw.prefixes[i].value;
        out.rep_f3 |= prefix == 0xF3;
        out.rep_f2 |= prefix == 0xF2;
        if (prefix == 0x26 || prefix == 0x2E || prefix == 0x36 || prefix == 0x3E ||
            prefix == 0x64 || prefix == 0x65) {
            segment_prefix = prefix;
        }
    }
    return segment_prefix;
}

// The operation this machine runs for the decoded mnemonic, where the encoding decides more than
// the mnemonic does.
Op operation_of(const ZydisDecodedInstruction& zi, Instruction& out) {
    // D0-D3 and C0/C1 with ModR/M reg 6: the undocumented SAL, which this machine does not run.
    if (zi.mnemonic == ZYDIS_MNEMONIC_SHL && zi.raw.modrm.reg == 6) {
        out.undocumented_sal = true;
        return Op::Unhandled;
    }
    const Op op = op_for(zi.mnemonic);
    if (op == Op::Ret && zi.meta.branch_type == ZYDIS_BRANCH_TYPE_FAR) {
        return Op::Retf;
    }
    return op;
}

// The memory operand's registers, displacement and segment: the override prefix, or without one
// (or with FS/GS, which this machine lacks) SS for BP-based addresses and DS for the rest.
void read_memory_operand(const ZydisDecodedOperand& zo, uint8_t segment_prefix, Instruction& out) {
    // Registers the 8086 lacks (32-bit bases after a 67 prefix) add nothing.
    out.mem_base = register_offset(zo.mem.base);
    out.mem_index = register_offset(zo.mem.index);
    out.mem_disp = static_cast<uint16_t>(zo.mem.disp.value);
    switch (segment_prefix) {
    case 0x26: out.mem_segment = reg_offset::ES; break;
    case 0x2E: out.mem_segment = reg_offset::CS; break;
    case 0x36: out.mem_segment = reg_offset::SS; break;
    case 0x3E: out.mem_segment = reg_offset::DS; break;
    default: out.mem_segment = zo.mem.base == ZYDIS_REGISTER_BP ? reg_offset::SS : reg_offset::DS;
    }
}

void read_operands(const ZydisDecodedInstruction& zi, const ZydisDecodedOperand* zops,
                   uint8_t segment_prefix, uint16_t ip, Instruction& out) {
    const uint8_t visible = zi.operand_count_visible < 3 ? zi.operand_count_visible : 3;
    for (uint8_t i = 0; i < visible; ++i) {
        const ZydisDecodedOperand& zo = zops[i];
        out.operands[i] = translate_operand(zi, zo);
        if (zo.type == ZYDIS_OPERAND_TYPE_MEMORY) {
            read_memory_operand(zo, segment_prefix, out);
            if (i == 0) {
                out.byte_width = zo.size == 8;
            }
        } else if (zo.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && zo.imm.is_relative) {
            out.near_target = static_cast<uint16_t>(ip + zi.length + zo.imm.value.u);
        } else if (zo.type == ZYDIS_OPERAND_TYPE_POINTER) {
            out.far_selector = zo.ptr.segment;
            out.far_offset = static_cast<uint16_t>(zo.ptr.offset);
        }
        if (i == 0 && out.operands[0].kind == OperandKind::Register8) {
            out.byte_width = true;
        }
    }
}

// How a JMP or CALL finds its target, from the form of its first operand.
BranchForm branch_form_of(const ZydisDecodedInstruction& zi, const ZydisDecodedOperand* zops) {
    if (zi.operand_count_visible == 0) {
        return BranchForm::NearIndirect;
    }
    const ZydisDecodedOperand& target = zops[0];
    if (target.type == ZYDIS_OPERAND_TYPE_POINTER) {
        return BranchForm::DirectFar;
    }
    if (target.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && target.imm.is_relative) {
        return BranchForm::Relative;
    }
    if (target.type == ZYDIS_OPERAND_TYPE_MEMORY && zi.meta.branch_type == ZYDIS_BRANCH_TYPE_FAR) {
        return BranchForm::FarMemory;
    }
    return BranchForm::NearIndirect;
}
}  // namespace

bool decode_instruction(std::span<const uint8_t> window, uint16_t ip, Instruction& out) {
    ZydisDecodedInstruction zi;
    ZydisDecodedOperand zops[ZYDIS_MAX_OPERAND_COUNT];
    if (ZYAN_FAILED(ZydisDecoderDecodeFull(&real_mode_decoder(), window.data(), window.size(), &zi,
                                           zops))) {
        return false;
    }
    out = Instruction{};
    out.mnemonic = zi.mnemonic;
    out.length = zi.length;
    out.operand_count = zi.operand_count_visible;
    const uint8_t segment_prefix = read_prefixes(zi, out);
    out.op = operation_of(zi, out);
    read_operands(zi, zops, segment_prefix, ip, out);
    if (out.op == Op::Jmp || out.op == Op::Call) {
        out.branch = branch_form_of(zi, zops);
    }
    out.handler = handler_for(out);
    if (out.op == Op::Sti || out.op == Op::Cli || out.op == Op::Popf || out.op == Op::Iret ||
        out.op == Op::Int) {
        out.checks |= RunCheck::IF_OR_HALT;
    }
    return true;
}

void unhandled_name(const Instruction& insn, char (&out)[32]) {
    const char* name = insn.undocumented_sal ? "sal" : ZydisMnemonicGetString(insn.mnemonic);
    if (name == nullptr) {
        name = "invalid";
    }
    std::strncpy(out, name, sizeof(out) - 1);
    out[sizeof(out) - 1] = '\0';
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
}
