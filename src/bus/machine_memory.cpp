#include "bus/machine_memory.h"

#include "bus/memory_map.h"

#include <algorithm>

namespace {
// A block copied over code (a DOS read of an overlay) writes many kept bytes at once; past this
// many the interpreter forgets everything instead of address by address.
constexpr size_t MAX_WRITTEN_CODE_ADDRESSES = 4096;
}  // namespace

MachineMemory::MachineMemory() : bytes(MEMORY_SIZE, 0), decoded(MEMORY_SIZE, 0) {}

void MachineMemory::mark_decoded(uint32_t address, unsigned length) {
    for (unsigned i = 0; i < length; ++i) {
        decoded[(address + i) & ADDRESS_MASK] = 1;
    }
}

void MachineMemory::note_code_write(uint32_t address) {
    // Unmarked until an instruction there is decoded again: the next write there costs nothing.
    decoded[address] = 0;
    if (everything_written) {
        return;
    }
    if (written_code.size() >= MAX_WRITTEN_CODE_ADDRESSES) {
        everything_written = true;
        written_code.clear();
        return;
    }
    written_code.push_back(address);
}

void MachineMemory::note_everything_written() {
    everything_written = true;
    written_code.clear();
}

void MachineMemory::clear_written_code() {
    if (everything_written) {
        std::fill(decoded.begin(), decoded.end(), uint8_t{0});
    }
    everything_written = false;
    written_code.clear();
}
