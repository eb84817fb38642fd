// The interpreter's own form of a decoded instruction, and the operations that execute it.
// Zydis' record is large (over 1 KiB with its operands); this one keeps only what the
// semantics use, so that a decoded instruction can be kept in the decode cache and copied cheaply.
#pragma once

#include "recompiler/operation_table.h"

#include <Zydis/Zydis.h>
#include <cstddef>
#include <cstdint>
#include <span>

struct CpuState;
struct MemoryBus;
struct DosEnvironment;
struct IdleProbe;
struct DecodeCache;
struct CodeBlock;

// One entry per implemented operation; everything else is Unhandled and only prints its name.
enum class Op : uint8_t {
    Unhandled,
#define TORVANE_OP_NAME(name, mnemonic, checks, ...) name,
    TORVANE_OPERATIONS(TORVANE_OP_NAME)
#undef TORVANE_OP_NAME
};

enum class OperandKind : uint8_t {
    Other,      // branch targets, string memory forms, registers the 8086 lacks: read as 0
    Register8,  // `reg` is the byte offset of the register inside CpuState
    Register16,
    Immediate,  // `value` already zero- or sign-extended as the encoding says
    Memory,     // the instruction's one memory operand
};

struct Operand {
    OperandKind kind = OperandKind::Other;
    uint8_t reg = 0;
    uint16_t value = 0;
};

// How JMP and CALL find their target.
enum class BranchForm : uint8_t { Relative, DirectFar, FarMemory, NearIndirect };

constexpr uint8_t NO_REGISTER = 0xFF;

struct Instruction;
struct Machine;

namespace RunCheck {
constexpr uint8_t NONE = 0;
// Decoded at the engine's frame routine offset: before it runs, the frame boundary may be due.
constexpr uint8_t FRAME_ROUTINE = 1;
// May change IF or halt the CPU (STI, CLI, POPF, IRET, INT): the run looks at both after it.
constexpr uint8_t IF_OR_HALT = 2;
// May go on elsewhere than at the next instruction (jumps, loops, calls, returns).
constexpr uint8_t BRANCH = 4;
}  // namespace RunCheck
// Executes a decoded instruction with IP at `next_ip`, already past it, and returns the IP to
// go on at. CpuState's `ip` is not kept up to date while a run goes on: a handler that needs it
// (a push of the return address, a service, a printed line) takes `next_ip`.
using Handler = uint16_t (*)(const Instruction& insn, Machine& m, uint16_t next_ip);

struct Instruction {
    Handler handler = nullptr;  // chosen at decode for the mnemonic and its operands' forms
    // What the run must look at around this instruction, beyond running it (RunCheck bits).
    uint8_t checks = 0;
    Op op = Op::Unhandled;
    uint8_t length = 0;
    uint8_t operand_count = 0;  // visible operands
    bool byte_width = false;    // first operand an 8-bit register or a one-byte memory operand
    bool rep_f3 = false;
    bool rep_f2 = false;
    BranchForm branch = BranchForm::Relative;
    // Memory operand: CpuState byte offsets of the segment, base and index registers.
    uint8_t mem_segment = 0;
    uint8_t mem_base = NO_REGISTER;
    uint8_t mem_index = NO_REGISTER;
    uint16_t mem_disp = 0;
    uint16_t near_target = 0;  // relative branches, already wrapped to 16 bits
    uint16_t far_selector = 0;
    uint16_t far_offset = 0;
    ZydisMnemonic mnemonic = ZYDIS_MNEMONIC_INVALID;  // for the "[UNHANDLED]" name
    bool undocumented_sal = false;                    // Zydis calls it shl
    // In a block, its place there counting from 1: how many of the block's instructions have run
    // once it has. 0 outside blocks.
    uint8_t ordinal = 0;
    Operand operands[3];
    // IP past it, wrapped: decoded at one IP, it is kept by that IP alone.
    uint16_t next_ip = 0;
};

// What an instruction runs against. `plain` turns the machine into bare 1 MiB of RAM with
// nothing on the ports (reads 0xFF, writes lost), the board the real-8086 recordings come from.
// While an idle loop is watched (`probe` set), every memory access leaves the fast path so that
// the probe hears of each write and each read of the EGA window.
struct Machine {
    CpuState& cpu;
    MemoryBus& bus;
    DosEnvironment& dos;
    uint8_t* ram;
    // Nonzero under instructions the decode cache keeps: a write there makes it forget them.
    const uint8_t* decoded;
    DecodeCache* cache;    // nullptr without one
    uint32_t video_start;  // start of the EGA window, or past the end of memory when plain
    bool plain;
    IdleProbe* probe;
    // Linear addresses in [checked_start, checked_start + checked_size) take the checked path:
    // the EGA window, or all of memory while a probe watches.
    uint32_t checked_start;
    uint32_t checked_size;
    // Addresses below this are plain RAM needing no check on a read: the start of the EGA
    // window, or 0 while a probe watches.
    uint32_t plain_ram_end;
    // The block running, if any: a write over kept code stops it right after the instruction
    // that wrote, since the rest of it may no longer be what memory holds.
    CodeBlock* running_block = nullptr;

    Machine(CpuState& cpu, MemoryBus& bus, DosEnvironment& dos, bool plain,
            IdleProbe* probe = nullptr, DecodeCache* cache = nullptr);
    // Starts or ends watching for the idle probe.
    void watch(IdleProbe* watching_probe);
};

// decode.cpp
// Decodes the first instruction of `window` (16-bit real mode, first byte at `ip`). False when
// the bytes are undecodable or cut off by the end of the window.
bool decode_instruction(std::span<const uint8_t> window, uint16_t ip, Instruction& out);
// Name shown by "[UNHANDLED]": the decoder's name with an initial capital ("Hlt", "Sal").
void unhandled_name(const Instruction& insn, char (&out)[32]);

// execute.cpp
// The handler for a decoded instruction's mnemonic and the forms of its operands.
Handler handler_for(const Instruction& insn);

// The flags as a block of straight-line code tracks them, to drop results nothing reads.
namespace FlagBit {
constexpr uint8_t CF = 1, PF = 2, AF = 4, ZF = 8, SF = 16, OF = 32;
constexpr uint8_t OTHERS = 64;  // TF, IF, DF
constexpr uint8_t ALL = 0x7F;
// What the ALU instructions set; AF only the BCD adjustments do.
constexpr uint8_t ARITHMETIC = CF | PF | ZF | SF | OF;
}  // namespace FlagBit
struct FlagUse {
    uint8_t reads = FlagBit::ALL;
    uint8_t writes = 0;  // every time it runs
};
FlagUse flag_use(const Instruction& insn);
// Whether it may write memory, and so code: a block may be cut short right after it.
bool may_write_memory(const Instruction& insn);
// The handler that computes the same as handler_for's but leaves the flags as they were;
// nullptr where there is none.
Handler handler_dropping_flags(const Instruction& insn);
