// The 8086 register record and its flags. Everything that touches registers borrows this record
// for the length of a call; nothing keeps a pointer into it.
#pragma once

#include <Zydis/Zydis.h>
#include <cstdint>

struct Flags {
    bool cf = false;
    bool pf = false;
    bool af = false;
    bool zf = false;
    bool sf = false;
    bool tf = false;
    bool if_flag = true;
    bool df = false;
    bool of = false;

    // FLAGS word as PUSHF and interrupt delivery store it: bit 1 always set, bits 3, 5 and
    // 12-15 always clear (a fresh record gives 0x0202).
    uint16_t to_u16() const;
    // POPF/IRET: each flag takes its bit, every other bit is dropped.
    void load_u16(uint16_t word);
    static Flags from_u16(uint16_t word);

    bool operator==(const Flags&) const = default;
};

// The halves of a register word (AH and AL of AX).
constexpr uint8_t high_byte(uint16_t word) {
    return static_cast<uint8_t>(word >> 8);
}
constexpr uint8_t low_byte(uint16_t word) {
    return static_cast<uint8_t>(word & 0xFF);
}
constexpr void set_low_byte(uint16_t& word, uint8_t value) {
    word = static_cast<uint16_t>((word & 0xFF00) | value);
}

struct CpuState {
    uint16_t ax = 0, cx = 0, dx = 0, bx = 0;  // 8086 encoding order
    uint16_t sp = 0, bp = 0, si = 0, di = 0;
    uint16_t es = 0, cs = 0, ss = 0, ds = 0;
    uint16_t ip = 0;  // already past the instruction while it executes
    Flags flags{};
    bool halted = false;
    bool cpu_error = false;  // halted by an instruction that could not be decoded

    bool operator==(const CpuState&) const = default;

    // A save keeps FLAGS as the word PUSHF stores, never any form the interpreter may hold.
    template <typename Io> void serialize(Io& io) {
        io(ax, cx, dx, bx, sp, bp, si, di, es, cs, ss, ds, ip);
        uint16_t word = flags.to_u16();
        io(word);
        if constexpr (Io::loading) {
            flags = Flags::from_u16(word);
        }
        io.check(flags.to_u16() == word, "has a FLAGS word no 8086 holds");
        io(halted, cpu_error);
    }
};

// PUSH of a word: SP drops by 2, then the low byte goes to SS:(old SP - 2) and the high byte to
// SS:(old SP - 1), offsets wrapping within the stack segment. `write_u8(segment, offset, byte)`
// is the memory: the bus for interrupt delivery, the interpreter's fast path for PUSH and CALL.
template <typename WriteU8>
inline void push_u16_with(CpuState& cpu, uint16_t value, WriteU8&& write_u8) {
    const uint16_t old_sp = cpu.sp;
    cpu.sp = static_cast<uint16_t>(old_sp - 2);
    write_u8(cpu.ss, static_cast<uint16_t>(old_sp - 2), static_cast<uint8_t>(value & 0xFF));
    write_u8(cpu.ss, static_cast<uint16_t>(old_sp - 1), static_cast<uint8_t>(value >> 8));
}

// Where a register lives in CpuState: the byte offset of its field (one more for AH..BH, the
// high halves) and its width in bits. Width 0 for FS, GS, 32-bit and system registers, which the
// 8086 does not have.
struct RegisterSlot {
    uint8_t offset = 0;
    uint8_t width = 0;
};
RegisterSlot register_slot(ZydisRegister reg);
