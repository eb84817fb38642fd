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

struct alignas(64) CachedInstruction {
    uint64_t key = 0;  // cache_key() of the CS:IP it was decoded at; 0: empty
    Instruction insn;
};

constexpr size_t DECODE_CACHE_SLOTS = 0x10000;  // indexed by the low 16 bits of CS:IP's address

struct DecodeCache {
    DecodeCache();

    std::vector<CachedInstruction> slots;
    // Forgetting everything starts a new epoch instead of clearing every slot; keys of earlier
    // epochs never match again. Never 0, so that an empty slot never matches.
    uint32_t epoch = 1;

    uint64_t key(uint16_t cs, uint16_t ip) const {
        return (uint64_t{epoch} << 32) | (uint32_t{cs} << 16) | ip;
    }
    CachedInstruction& slot_for(uint32_t address) {
        return slots[address & (DECODE_CACHE_SLOTS - 1)];
    }
    // Forgets what the memory reports written under kept instructions, and clears its report.
    void forget_written(MachineMemory& memory);
    // Forgets every instruction that may cover `address`.
    void forget_at(uint32_t address);
    void forget_everything();
};
