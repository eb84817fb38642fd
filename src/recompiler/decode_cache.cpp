#include "recompiler/decode_cache.h"

#include "bus/machine_memory.h"
#include "bus/memory_map.h"

#include <algorithm>

DecodeCache::DecodeCache() : slots(DECODE_CACHE_SLOTS), blocks(BLOCK_SLOTS) {}

void DecodeCache::forget_at(uint32_t address) {
    // An instruction covering `address` starts at most 14 bytes before it. Slots of other 64 KiB
    // aliases in between are forgotten with them; they are decoded again when next reached.
    for (uint32_t back = 0; back < MAX_INSTRUCTION_LENGTH; ++back) {
        slot_for((address - back) & ADDRESS_MASK).key = EMPTY_SLOT;
    }
    for (uint32_t back = 0; back < MAX_BLOCK_BYTES; ++back) {
        block_for((address - back) & ADDRESS_MASK).key = EMPTY_SLOT;
    }
}

void DecodeCache::forget_everything() {
    for (CachedInstruction& slot : slots) {
        slot.key = EMPTY_SLOT;
    }
    for (CodeBlock& block : blocks) {
        block = CodeBlock{};
    }
    block_code_used = 0;
}

CodeBlock& DecodeCache::keep_block(uint32_t address, uint64_t key, const Instruction* code,
                                   unsigned count) {
    if (block_code.empty()) {
        block_code.resize(BLOCK_CODE_SIZE);
    }
    CodeBlock* block = &block_for(address);
    const unsigned room = count + 1;
    if (block->capacity < room) {
        if (block_code_used + room > BLOCK_CODE_SIZE) {
            // Full of blocks decoded again elsewhere: start afresh, as rare as code rewritten
            // some thousands of times.
            forget_everything();
            block = &block_for(address);
        }
        block->first = block_code_used;
        block->capacity = static_cast<uint8_t>(room);
        block_code_used += room;
    }
    Instruction* const at = &block_code[block->first];
    std::copy(code, code + count, at);
    for (unsigned i = 0; i < count; ++i) {
        at[i].ordinal = static_cast<uint8_t>(i + 1);
    }
    at[count] = Instruction{};  // the end: no handler
    block->code = at;
    block->count = static_cast<uint8_t>(count);
    block->checks = static_cast<uint8_t>((at[0].checks & RunCheck::FRAME_ROUTINE) |
                                         (at[count - 1].checks & RunCheck::IF_OR_HALT));
    block->key = key;
    return *block;
}

void DecodeCache::forget_written(MachineMemory& memory) {
    if (memory.everything_written) {
        forget_everything();
    } else {
        for (const uint32_t address : memory.written_code) {
            forget_at(address);
        }
    }
    memory.clear_written_code();
}

void DecodeCache::stop_running(CodeBlock& block) {
    block.key = EMPTY_SLOT;
    for (unsigned i = 0; i < block.count; ++i) {
        block_code[block.first + i].handler = nullptr;
    }
}
