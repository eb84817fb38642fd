// Decoded instructions kept by the CS:IP they were decoded at, one by one and as blocks. A hit is
// one compare of that key; the cache stays true to memory because every write to a byte under a
// kept instruction is noted by the machine's memory (MachineMemory) and the entries over it are
// forgotten before the next instruction is fetched.
#pragma once

#include "recompiler/instruction.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct MachineMemory;

// The longest 8086 instruction the decoder accepts, prefixes included.
constexpr unsigned MAX_INSTRUCTION_LENGTH = 15;

// The key of an empty slot: no CS:IP has it.
constexpr uint64_t EMPTY_SLOT = ~uint64_t{0};

struct alignas(64) CachedInstruction {
    uint64_t key = EMPTY_SLOT;  // DecodeCache::key() of the CS:IP it was decoded at
    Instruction insn;
};

constexpr size_t DECODE_CACHE_SLOTS = 0x10000;  // indexed by the low 16 bits of CS:IP's address

// A block: the straight-line instructions from a CS:IP up to and including the first that may go
// on elsewhere, entered once per pass instead of once per instruction. Its bytes are bounded so
// that a write finds every block over it by looking a bounded distance back.
constexpr unsigned MAX_BLOCK_INSTRUCTIONS = 32;
constexpr unsigned MAX_BLOCK_BYTES = 64;
constexpr size_t BLOCK_SLOTS = 0x10000;      // indexed like the single instructions
constexpr size_t BLOCK_CODE_SIZE = 0x10000;  // instructions kept in all blocks, ends included

struct CodeBlock {
    // Where no block has been seen yet: its key matches no CS:IP.
    static CodeBlock none;

    uint64_t key = EMPTY_SLOT;          // DecodeCache::key() of the CS:IP of its first instruction
    uint32_t first = 0;                 // its instructions in DecodeCache::block_code
    const Instruction* code = nullptr;  // &block_code[first], which never moves
    uint8_t count = 0;
    // What the run looks at around it: the first instruction's FRAME_ROUTINE and the last one's
    // IF_OR_HALT (RunCheck bits).
    uint8_t checks = 0;
    // Room it owns in block_code, the end included: a block decoded again in its slot reuses it.
    uint8_t capacity = 0;
    // The slots of the blocks last run after it: [0] where it falls through, [1] elsewhere. A
    // guess, trusted only when the slot's key is the CS:IP the run goes on at: a block is kept
    // only in the slot of its own CS:IP, so a slot with that key holds the block to run.
    CodeBlock* successors[2] = {&none, &none};
};
inline CodeBlock CodeBlock::none{};

struct DecodeCache {
    DecodeCache();

    std::vector<CachedInstruction> slots;
    static uint64_t key(uint16_t cs, uint16_t ip) { return uint32_t{cs} << 16 | ip; }
    CachedInstruction& slot_for(uint32_t address) {
        return slots[address & (DECODE_CACHE_SLOTS - 1)];
    }
    // Forgets what the memory reports written under kept instructions, and clears its report.
    void forget_written(MachineMemory& memory);
    // Forgets every instruction and block that may cover `address`.
    void forget_at(uint32_t address);
    void forget_everything();

    // ---- blocks ----
    std::vector<CodeBlock> blocks;
    std::vector<Instruction> block_code;  // allocated with the first block
    uint32_t block_code_used = 0;
    CodeBlock& block_for(uint32_t address) { return blocks[address & (BLOCK_SLOTS - 1)]; }
    // Its instructions, then one whose handler is nullptr: the end.
    const Instruction* code_of(const CodeBlock& block) const { return block.code; }
    // Forgets a block while it runs: its instructions lose their handlers, so that the run stops
    // after the one running now.
    void stop_running(CodeBlock& block);
    // Keeps `count` (1 to MAX_BLOCK_INSTRUCTIONS) instructions as the block of CS:IP at `address`.
    CodeBlock& keep_block(uint32_t address, uint64_t key, const Instruction* code, unsigned count);
};
