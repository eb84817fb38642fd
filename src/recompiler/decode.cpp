// Zydis decoding and its translation into the interpreter's Instruction.
#include "recompiler/code_window.h"
#include "recompiler/instruction.h"
#include "recompiler/operands.h"

#include <array>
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
// The rows of the operation table as the decoder reads them.
struct OperationRow {
    Op op;
    ZydisMnemonic mnemonic;
    uint8_t checks;
};

constexpr OperationRow OPERATION_ROWS[] = {
#define TORVANE_OP_ROW(name, mnemonic, checks, ...)                                                \
    {Op::name, ZYDIS_MNEMONIC_##mnemonic, RunCheck::checks},
    TORVANE_OPERATIONS(TORVANE_OP_ROW)
#undef TORVANE_OP_ROW
};

// Two rows claiming one mnemonic would leave the first unreachable.
constexpr bool each_mnemonic_once() {
    std::array<bool, ZYDIS_MNEMONIC_MAX_VALUE + 1> seen{};
    for (const OperationRow& row : OPERATION_ROWS) {
        if (row.mnemonic != ZYDIS_MNEMONIC_INVALID) {
            if (seen[row.mnemonic]) {
                return false;
            }
            seen[row.mnemonic] = true;
        }
    }
    return true;
}
static_assert(each_mnemonic_once(), "a mnemonic has two rows in the operation table");

// The operation for each of the decoder's mnemonics; Unhandled where no row names it.
constexpr auto OP_OF_MNEMONIC = [] {
    std::array<Op, ZYDIS_MNEMONIC_MAX_VALUE + 1> ops{};
    for (const OperationRow& row : OPERATION_ROWS) {
        if (row.mnemonic != ZYDIS_MNEMONIC_INVALID) {
            ops[row.mnemonic] = row.op;
        }
    }
    return ops;
}();

constexpr auto CHECKS_OF_OP = [] {
    std::array<uint8_t, std::size(OPERATION_ROWS) + 1> checks{};  // Unhandled checks nothing
    for (const OperationRow& row : OPERATION_ROWS) {
        checks[static_cast<size_t>(row.op)] = row.checks;
    }
    return checks;
}();

Op op_for(ZydisMnemonic mnemonic) {
    return static_cast<size_t>(mnemonic) < OP_OF_MNEMONIC.size()
               ? OP_OF_MNEMONIC[static_cast<size_t>(mnemonic)]
               : Op::Unhandled;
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
    if (out.mem_base == NO_REGISTER) {
        // [SI+disp] and [DI+disp] add one register as [BX+disp] does: one handler form for all.
        out.mem_base = out.mem_index;
        out.mem_index = NO_REGISTER;
    }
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
    out.next_ip = static_cast<uint16_t>(ip + zi.length);
    out.operand_count = zi.operand_count_visible;
    const uint8_t segment_prefix = read_prefixes(zi, out);
    out.op = operation_of(zi, out);
    read_operands(zi, zops, segment_prefix, ip, out);
    if (out.op == Op::Jmp || out.op == Op::Call) {
        out.branch = branch_form_of(zi, zops);
    }
    out.handler = handler_for(out);
    out.checks |= CHECKS_OF_OP[static_cast<size_t>(out.op)];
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
