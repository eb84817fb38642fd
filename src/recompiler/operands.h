// Operand access for the interpreter: registers by their place in CpuState, memory through the
// bus only inside the EGA window. Inline because every executed instruction goes through here.
#pragma once

#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "recompiler/hot.h"
#include "recompiler/idle_probe.h"
#include "recompiler/instruction.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "AL/AH are addressed as the low/high byte of the AX field");

inline Machine::Machine(CpuState& cpu, MemoryBus& bus, DosEnvironment& dos, bool plain,
                        IdleProbe* probe, DecodeCache* cache)
    : cpu(cpu), bus(bus), dos(dos), ram(bus.memory.unnoted()), decoded(bus.memory.decoded_marks()),
      cache(cache), video_start(plain ? MEMORY_SIZE : VIDEO_WINDOW_START), plain(plain) {
    watch(probe);
}

inline void Machine::watch(IdleProbe* watching_probe) {
    probe = watching_probe;
    checked_start = probe != nullptr ? 0 : video_start;
    checked_size = probe != nullptr ? UINT32_MAX : PLANE_SIZE;
    plain_ram_end = probe != nullptr ? 0 : video_start;
}

// CpuState offsets of the registers, the form in which decoded operands name them.
namespace reg_offset {
constexpr uint8_t AX = offsetof(CpuState, ax), CX = offsetof(CpuState, cx);
constexpr uint8_t DX = offsetof(CpuState, dx), BX = offsetof(CpuState, bx);
constexpr uint8_t SP = offsetof(CpuState, sp), BP = offsetof(CpuState, bp);
constexpr uint8_t SI = offsetof(CpuState, si), DI = offsetof(CpuState, di);
constexpr uint8_t ES = offsetof(CpuState, es), CS = offsetof(CpuState, cs);
constexpr uint8_t SS = offsetof(CpuState, ss), DS = offsetof(CpuState, ds);
}  // namespace reg_offset

TORVANE_HOT uint16_t& reg16_at(CpuState& cpu, uint8_t offset) {
    return *reinterpret_cast<uint16_t*>(reinterpret_cast<unsigned char*>(&cpu) + offset);
}
TORVANE_HOT uint16_t reg16_at(const CpuState& cpu, uint8_t offset) {
    uint16_t value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&cpu) + offset, 2);
    return value;
}
TORVANE_HOT unsigned char& reg8_at(CpuState& cpu, uint8_t offset) {
    return reinterpret_cast<unsigned char*>(&cpu)[offset];
}

TORVANE_HOT bool needs_check(const Machine& m, uint32_t address) {
    return address - m.checked_start < m.checked_size;
}

// The paths off plain RAM stay out of line (TORVANE_COLD): inlined, their calls into the bus
// would make every handler save and restore registers it otherwise never uses.

// Every read of the EGA window loads its latches: state a watched loop must not change.
TORVANE_COLD inline uint8_t mem_read_checked(Machine& m, uint16_t segment, uint16_t offset) {
    const uint32_t address = linear_address(segment, offset);
    if (in_video_window(address, m.video_start)) {
        if (m.probe != nullptr) {
            m.probe->disturb();
        }
        return m.bus.read_u8(segment, offset);
    }
    return m.ram[address];
}

// A write over a kept instruction: the cache forgets it before the next fetch, so that the
// program's own rewritten code runs as it now stands.
void forget_written_code(Machine& m, uint32_t address);

TORVANE_COLD inline void mem_write_checked(Machine& m, uint16_t segment, uint16_t offset,
                                           uint8_t value) {
    if (m.probe != nullptr) {
        m.probe->disturb();
    }
    const uint32_t address = linear_address(segment, offset);
    if (in_video_window(address, m.video_start)) {
        m.bus.write_u8(segment, offset, value);
        return;
    }
    m.ram[address] = value;
    if (m.decoded[address] != 0) {
        forget_written_code(m, address);
    }
}

TORVANE_HOT uint8_t mem_read_u8(Machine& m, uint16_t segment, uint16_t offset) {
    const uint32_t address = linear_address(segment, offset);
    if (needs_check(m, address)) {
        return mem_read_checked(m, segment, offset);
    }
    return m.ram[address];
}

TORVANE_HOT void mem_write_u8(Machine& m, uint16_t segment, uint16_t offset, uint8_t value) {
    const uint32_t address = linear_address(segment, offset);
    if (address < m.plain_ram_end && m.decoded[address] == 0) [[likely]] {
        m.ram[address] = value;
        return;
    }
    mem_write_checked(m, segment, offset, value);
}

// A word byte by byte: its bytes in the EGA window, past the end of their segment or of memory,
// or watched.
TORVANE_COLD inline uint16_t mem_read_u16_bytewise(Machine& m, uint16_t segment, uint16_t offset) {
    const uint8_t low = mem_read_u8(m, segment, offset);
    const uint8_t high = mem_read_u8(m, segment, static_cast<uint16_t>(offset + 1));
    return static_cast<uint16_t>(low | (high << 8));
}

TORVANE_COLD inline void mem_write_u16_bytewise(Machine& m, uint16_t segment, uint16_t offset,
                                                uint16_t value) {
    mem_write_u8(m, segment, offset, static_cast<uint8_t>(value));
    mem_write_u8(m, segment, static_cast<uint16_t>(offset + 1), static_cast<uint8_t>(value >> 8));
}

// Words in plain RAM below the EGA window, not split by the end of their segment, take one
// compare; the rest go byte by byte.
TORVANE_HOT uint16_t mem_read_u16(Machine& m, uint16_t segment, uint16_t offset) {
    const uint32_t address = linear_address(segment, offset);
    if (address + 1 < m.plain_ram_end && offset != 0xFFFF) [[likely]] {
        uint16_t word;  // one load: the host is little-endian, as the 8086
        std::memcpy(&word, m.ram + address, 2);
        return word;
    }
    return mem_read_u16_bytewise(m, segment, offset);
}

// Whether either byte of the word at `address` lies under kept code: both marks in one load.
TORVANE_HOT bool under_kept_code(const Machine& m, uint32_t address) {
    uint16_t marks;
    std::memcpy(&marks, m.decoded + address, 2);
    return marks != 0;
}

TORVANE_HOT void mem_write_u16(Machine& m, uint16_t segment, uint16_t offset, uint16_t value) {
    const uint32_t address = linear_address(segment, offset);
    if (address + 1 < m.plain_ram_end && offset != 0xFFFF && !under_kept_code(m, address))
        [[likely]] {
        std::memcpy(m.ram + address, &value, 2);
        return;
    }
    mem_write_u16_bytewise(m, segment, offset, value);
}

// PUSH's two byte writes (low at SS:SP-2, high at SS:SP-1, within the segment) as one word
// write, which makes the same two.
TORVANE_HOT void push_u16(Machine& m, uint16_t value) {
    m.cpu.sp = static_cast<uint16_t>(m.cpu.sp - 2);
    mem_write_u16(m, m.cpu.ss, m.cpu.sp, value);
}

TORVANE_HOT uint16_t pop_u16(Machine& m) {
    const uint16_t value = mem_read_u16(m, m.cpu.ss, m.cpu.sp);
    m.cpu.sp = static_cast<uint16_t>(m.cpu.sp + 2);
    return value;
}

struct SegmentOffset {
    uint16_t segment;
    uint16_t offset;
};

TORVANE_HOT SegmentOffset resolve_mem(const Instruction& insn, const CpuState& cpu) {
    unsigned offset = insn.mem_disp;
    if (insn.mem_base != NO_REGISTER) {
        offset += reg16_at(cpu, insn.mem_base);
    }
    if (insn.mem_index != NO_REGISTER) {
        offset += reg16_at(cpu, insn.mem_index);
    }
    return {reg16_at(cpu, insn.mem_segment), static_cast<uint16_t>(offset)};
}

// How a memory operand's offset is formed, chosen at decode so that a handler adds only the
// registers its operand names. The decoder puts a lone register in the base place, so Based
// covers [SI+disp] as well as [BX+disp]; General asks at run time, as resolve_mem does.
enum class Addressing : uint8_t { General, Direct, Based, BasedIndexed };

inline Addressing addressing_of(const Instruction& insn) {
    const bool base = insn.mem_base != NO_REGISTER;
    const bool index = insn.mem_index != NO_REGISTER;
    if (!base) {
        return index ? Addressing::General : Addressing::Direct;
    }
    return index ? Addressing::BasedIndexed : Addressing::Based;
}

template <Addressing addressing>
TORVANE_HOT SegmentOffset resolve_mem_as(const Instruction& insn, const CpuState& cpu) {
    const uint16_t segment = reg16_at(cpu, insn.mem_segment);
    if constexpr (addressing == Addressing::Direct) {
        return {segment, insn.mem_disp};
    } else if constexpr (addressing == Addressing::Based) {
        return {segment, static_cast<uint16_t>(insn.mem_disp + reg16_at(cpu, insn.mem_base))};
    } else if constexpr (addressing == Addressing::BasedIndexed) {
        return {segment, static_cast<uint16_t>(insn.mem_disp + reg16_at(cpu, insn.mem_base) +
                                               reg16_at(cpu, insn.mem_index))};
    } else {
        return resolve_mem(insn, cpu);
    }
}

// The `byte` argument of read_op and write_op where an instruction fixes it.
constexpr bool BYTE_OPERAND = true;
constexpr bool WORD_OPERAND = false;

TORVANE_HOT uint16_t read_op(const Instruction& insn, int index, bool byte, Machine& m) {
    const Operand& op = insn.operands[index];
    switch (op.kind) {
    case OperandKind::Register8: return reg8_at(m.cpu, op.reg);
    case OperandKind::Register16: return reg16_at(m.cpu, op.reg);
    case OperandKind::Immediate: return op.value;
    case OperandKind::Memory: {
        const SegmentOffset at = resolve_mem(insn, m.cpu);
        return byte ? mem_read_u8(m, at.segment, at.offset)
                    : mem_read_u16(m, at.segment, at.offset);
    }
    case OperandKind::Other: break;
    }
    return 0;
}

TORVANE_HOT void write_op(const Instruction& insn, int index, uint16_t value, bool byte,
                          Machine& m) {
    const Operand& op = insn.operands[index];
    switch (op.kind) {
    case OperandKind::Register8: reg8_at(m.cpu, op.reg) = static_cast<unsigned char>(value); break;
    case OperandKind::Register16: reg16_at(m.cpu, op.reg) = value; break;
    case OperandKind::Memory: {
        const SegmentOffset at = resolve_mem(insn, m.cpu);
        if (byte) {
            mem_write_u8(m, at.segment, at.offset, static_cast<uint8_t>(value));
        } else {
            mem_write_u16(m, at.segment, at.offset, value);
        }
        break;
    }
    case OperandKind::Immediate:
    case OperandKind::Other: break;
    }
}

// ---- operand forms ----
// A handler is specialised at decode for the form of its operands, so that it reads and writes
// them without asking their kind again: a register of either width, an immediate, the memory
// operand at either width. `AnyOperand` asks at run time, as read_op and write_op do: the forms
// not worth a specialisation. Each form reads and writes exactly as read_op and write_op do for
// an operand of its kind.
//
// A handler binds its operands once, before it reads any: a register or an immediate is bound
// as it is, the memory operand to its bytes when they are plain RAM the access may touch
// directly (below the EGA window, not split by the end of its segment, and for a write not under
// kept code; never while a probe watches). When the memory operand cannot be bound so, nothing
// has happened yet and the handler runs as its `General` form instead, through the checked path:
// the fast path then needs no call and no saved register.

// Whether a handler only reads its memory operand, or may write it.
enum class Access : uint8_t { Read, Write };

struct BoundByte {
    unsigned char* at;
    bool direct = true;  // false: a memory operand to take the checked path
    TORVANE_HOT bool bound() const { return direct; }
    TORVANE_HOT uint16_t read() const { return *at; }
    TORVANE_HOT void write(uint16_t value) const { *at = static_cast<unsigned char>(value); }
};

struct BoundWord {
    unsigned char* at;
    bool direct = true;  // little-endian, as the 8086
    TORVANE_HOT bool bound() const { return direct; }
    TORVANE_HOT uint16_t read() const {
        uint16_t value;
        std::memcpy(&value, at, 2);
        return value;
    }
    TORVANE_HOT void write(uint16_t value) const { std::memcpy(at, &value, 2); }
};

struct BoundValue {
    uint16_t value;
    TORVANE_HOT uint16_t read() const { return value; }
};

// An operand read and written through read_op and write_op at a width fixed when bound.
template <int index> struct BoundChecked {
    const Instruction& insn;
    Machine& m;
    bool byte;
    uint16_t read() const { return read_op(insn, index, byte, m); }
    void write(uint16_t value) const { write_op(insn, index, value, byte, m); }
};

template <int index> struct Reg8 {
    static constexpr bool in_memory = false;
    using General = Reg8;
    static constexpr bool is_byte(const Instruction&) { return true; }
    template <Access> TORVANE_HOT static BoundByte bind(const Instruction& insn, Machine& m) {
        return {&reg8_at(m.cpu, insn.operands[index].reg)};
    }
};

template <int index> struct Reg16 {
    static constexpr bool in_memory = false;
    using General = Reg16;
    static constexpr bool is_byte(const Instruction&) { return false; }
    template <Access> TORVANE_HOT static BoundWord bind(const Instruction& insn, Machine& m) {
        return {reinterpret_cast<unsigned char*>(&m.cpu) + insn.operands[index].reg};
    }
};

template <int index> struct Imm {
    static constexpr bool in_memory = false;
    using General = Imm;
    template <Access> TORVANE_HOT static BoundValue bind(const Instruction& insn, Machine&) {
        return {insn.operands[index].value};
    }
};

template <int index> struct AnyOperand {
    static constexpr bool in_memory = false;  // never bound to bytes: always the checked path
    using General = AnyOperand;
    static bool is_byte(const Instruction& insn) { return insn.byte_width; }
    template <Access> static BoundChecked<index> bind(const Instruction& insn, Machine& m) {
        return {insn, m, insn.byte_width};
    }
};

// A word whatever the instruction's width (PUSH, POP).
template <int index> struct AnyWord {
    static constexpr bool in_memory = false;
    using General = AnyWord;
    template <Access> static BoundChecked<index> bind(const Instruction& insn, Machine& m) {
        return {insn, m, WORD_OPERAND};
    }
};

// A shift count of any other form, read as a byte as read_op reads it.
template <int index> struct AnyCount {
    static constexpr bool in_memory = false;
    using General = AnyCount;
    template <Access> static BoundChecked<index> bind(const Instruction& insn, Machine& m) {
        return {insn, m, BYTE_OPERAND};
    }
};

template <int index, Addressing addressing = Addressing::General> struct Mem8 {
    static constexpr bool in_memory = true;
    using General = AnyOperand<index>;
    static constexpr bool is_byte(const Instruction&) { return true; }
    template <Access access>
    TORVANE_HOT static BoundByte bind(const Instruction& insn, Machine& m) {
        const SegmentOffset at = resolve_mem_as<addressing>(insn, m.cpu);
        const uint32_t address = linear_address(at.segment, at.offset);
        if (address < m.plain_ram_end && (access == Access::Read || m.decoded[address] == 0))
            [[likely]] {
            return {m.ram + address};
        }
        return {nullptr, false};
    }
};

template <int index, Addressing addressing = Addressing::General> struct Mem16 {
    static constexpr bool in_memory = true;
    using General = AnyOperand<index>;
    static constexpr bool is_byte(const Instruction&) { return false; }
    template <Access access>
    TORVANE_HOT static BoundWord bind(const Instruction& insn, Machine& m) {
        const SegmentOffset at = resolve_mem_as<addressing>(insn, m.cpu);
        const uint32_t address = linear_address(at.segment, at.offset);
        if (address + 1 < m.plain_ram_end && at.offset != 0xFFFF &&
            (access == Access::Read || !under_kept_code(m, address))) [[likely]] {
            return {m.ram + address};
        }
        return {nullptr, false};
    }
};

// The stack word at SS:`offset` bound as a memory operand is: plain RAM the access may touch
// directly, or not bound.
template <Access access> TORVANE_HOT BoundWord bind_stack(const Machine& m, uint16_t offset) {
    const uint32_t address = linear_address(m.cpu.ss, offset);
    if (address + 1 < m.plain_ram_end && offset != 0xFFFF &&
        (access == Access::Read || !under_kept_code(m, address))) [[likely]] {
        return {m.ram + address};
    }
    return {nullptr, false};
}

// A handler run through the checked path, kept out of line: the specialised handler that falls
// back to it jumps there, so that its own fast path saves no register.
template <Handler handler>
__attribute__((noinline)) uint16_t checked_path(const Instruction& insn, Machine& m,
                                                uint16_t next_ip) {
    return handler(insn, m, next_ip);
}

// Whether bound operands may all be used directly; false only for a memory operand left unbound.
template <typename Form, typename Bound> TORVANE_HOT bool usable(const Bound& bound) {
    if constexpr (Form::in_memory) {
        return bound.bound();
    } else {
        return true;
    }
}

// The memory form at `index` for the instruction's addressing, handed to `make` (a template
// lambda returning the handler built with it).
template <template <int, Addressing> class MemForm, int index, typename Make>
auto by_addressing(const Instruction& insn, Make make) {
    switch (addressing_of(insn)) {
    case Addressing::Direct: return make.template operator()<MemForm<index, Addressing::Direct>>();
    case Addressing::Based: return make.template operator()<MemForm<index, Addressing::Based>>();
    case Addressing::BasedIndexed:
        return make.template operator()<MemForm<index, Addressing::BasedIndexed>>();
    case Addressing::General: break;
    }
    return make.template operator()<MemForm<index, Addressing::General>>();
}
