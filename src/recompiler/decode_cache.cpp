#include "recompiler/decode_cache.h"

#include "bus/machine_memory.h"
#include "bus/memory_map.h"

DecodeCache::DecodeCache() : slots(DECODE_CACHE_SLOTS) {}

void DecodeCache::forget_at(uint32_t address) {
    // An instruction covering `address` starts at most 14 bytes before it. Slots of other 64 KiB
    // aliases in between are forgotten with them; they are decoded again when next reached.
    for (uint32_t back = 0; back < MAX_INSTRUCTION_LENGTH; ++back) {
        slot_for((address - back) & ADDRESS_MASK).key = EMPTY_SLOT;
    }
}

void DecodeCache::forget_everything() {
    for (CachedInstruction& slot : slots) {
        slot.key = EMPTY_SLOT;
    }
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
