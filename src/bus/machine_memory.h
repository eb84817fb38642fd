// The machine's 1 MiB of memory, and which of its bytes hold instructions that the interpreter
// has decoded and keeps. The interpreter trusts what it keeps until a byte under it is written,
// so every write reaches it, whoever writes: the program, the DOS services, the tick count, the
// loader, a test. A writable byte or pointer handed out is taken as written; reading through a
// const view never is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct MachineMemory {
    MachineMemory();

    // ---- reading ----
    size_t size() const { return bytes.size(); }
    const uint8_t& operator[](size_t address) const { return bytes[address]; }
    const uint8_t* data() const { return bytes.data(); }
    const uint8_t* begin() const { return bytes.data(); }
    const uint8_t* end() const { return bytes.data() + bytes.size(); }
    // The same bytes (what the interpreter keeps does not count).
    friend bool operator==(const MachineMemory& a, const MachineMemory& b) {
        return a.bytes == b.bytes;
    }

    // ---- writing from the host: noted as written before the caller writes ----
    uint8_t& operator[](size_t address) {
        note_write(static_cast<uint32_t>(address));
        return bytes[address];
    }
    uint8_t* data() {
        note_everything_written();
        return bytes.data();
    }
    uint8_t* begin() { return data(); }
    uint8_t* end() { return data() + bytes.size(); }

    // ---- the paths that note their own writes (the bus, the interpreter) ----
    uint8_t* unnoted() { return bytes.data(); }
    // One byte per byte of memory, nonzero under a kept instruction.
    const uint8_t* decoded_marks() const { return decoded.data(); }

    // ---- decoded code ----
    // The interpreter keeps the instruction in [address, address + length), wrapping at the top
    // of memory as the address lines do.
    void mark_decoded(uint32_t address, unsigned length);
    void note_write(uint32_t address) {
        if (decoded[address] != 0) [[unlikely]] {
            note_code_write(address);
        }
    }
    void note_everything_written();

    // What the interpreter must forget: the written addresses that were under kept instructions,
    // or everything.
    bool code_written() const { return everything_written || !written_code.empty(); }
    bool everything_written = false;
    std::vector<uint32_t> written_code;
    // Forgotten: the written addresses have been dealt with (marks of everything cleared when
    // everything was written).
    void clear_written_code();

  private:
    void note_code_write(uint32_t address);

    std::vector<uint8_t> bytes;
    std::vector<uint8_t> decoded;
};
