// Decoded instructions kept by the CS:IP they were decoded at. A hit is one compare of that key;
// the cache stays true to memory because every write to a byte under a kept instruction is noted
// by the machine's memory (MachineMemory) and the entries over it are forgotten before the next
// instruction is fetched.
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

struct DecodeCache {
    DecodeCache();

    std::vector<CachedInstruction> slots;
    static uint64_t key(uint16_t cs, uint16_t ip) { return uint32_t{cs} << 16 | ip; }
    CachedInstruction& slot_for(uint32_t address) {
        return slots[address & (DECODE_CACHE_SLOTS - 1)];
    }
    // Forgets what the memory reports written under kept instructions, and clears its report.
    void forget_written(MachineMemory& memory);
    // Forgets every instruction that may cover `address`.
    void forget_at(uint32_t address);
    void forget_everything();
};
