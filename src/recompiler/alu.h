// Pure arithmetic and flag rules shared by the instructions (CMP, SCAS and CMPS share one
// subtraction). AF is deliberately left alone by all of these; only the BCD adjustments set it.
#pragma once

#include "cpu/cpu_state.h"
#include "recompiler/hot.h"

#include <array>
#include <cstdint>

struct Width {
    uint32_t mask;  // 0xFF or 0xFFFF
    uint32_t sign;  // 0x80 or 0x8000
    unsigned bits;  // 8 or 16
};
constexpr Width BYTE_WIDTH{0xFF, 0x80, 8};
constexpr Width WORD_WIDTH{0xFFFF, 0x8000, 16};
// The operand size a string instruction's mnemonic names (MOVSB, MOVSW), fixed where it is
// dispatched.
enum class Size : uint8_t { Byte, Word };

constexpr Width width_of(bool byte) {
    return byte ? BYTE_WIDTH : WORD_WIDTH;
}

// PF of each low byte: set when it has an even number of ones. A table, as every ALU result asks.
inline constexpr std::array<bool, 256> EVEN_PARITY = [] {
    std::array<bool, 256> table{};
    for (uint32_t byte = 0; byte < table.size(); ++byte) {
        uint32_t v = byte;
        v ^= v >> 4;
        v ^= v >> 2;
        v ^= v >> 1;
        table[byte] = (v & 1) == 0;
    }
    return table;
}();

constexpr bool even_parity(uint32_t value) {
    return EVEN_PARITY[value & 0xFF];
}

TORVANE_HOT void set_zsp(Flags& f, uint32_t r, Width w) {
    f.zf = (r & w.mask) == 0;
    f.sf = (r & w.sign) != 0;
    f.pf = even_parity(r);
}

TORVANE_HOT uint16_t alu_add(Flags& f, uint32_t a, uint32_t b, Width w) {
    a &= w.mask;
    b &= w.mask;
    const uint32_t r = (a + b) & w.mask;
    f.cf = a + b > w.mask;
    f.of = ((r ^ a) & ~(a ^ b) & w.sign) != 0;
    set_zsp(f, r, w);
    return static_cast<uint16_t>(r);
}

TORVANE_HOT uint16_t alu_adc(Flags& f, uint32_t a, uint32_t b, Width w) {
    a &= w.mask;
    b &= w.mask;
    const uint32_t s1 = a + b;
    const uint32_t s2 = (s1 & w.mask) + (f.cf ? 1u : 0u);
    const uint32_t r = s2 & w.mask;
    f.cf = s1 > w.mask || s2 > w.mask;
    f.of = ((r ^ a) & ~(a ^ b) & w.sign) != 0;
    set_zsp(f, r, w);
    return static_cast<uint16_t>(r);
}

TORVANE_HOT uint16_t alu_sub(Flags& f, uint32_t a, uint32_t b, Width w) {
    a &= w.mask;
    b &= w.mask;
    const uint32_t r = (a - b) & w.mask;
    f.cf = a < b;
    f.of = ((r ^ a) & (a ^ b) & w.sign) != 0;
    set_zsp(f, r, w);
    return static_cast<uint16_t>(r);
}

TORVANE_HOT uint16_t alu_sbb(Flags& f, uint32_t a, uint32_t b, Width w) {
    a &= w.mask;
    b &= w.mask;
    const uint32_t borrow = f.cf ? 1u : 0u;
    const uint32_t r = (a - b - borrow) & w.mask;
    f.cf = a < b || ((a - b) & w.mask) < borrow;
    f.of = ((r ^ a) & (a ^ b) & w.sign) != 0;
    set_zsp(f, r, w);
    return static_cast<uint16_t>(r);
}

TORVANE_HOT uint16_t alu_logic(Flags& f, uint32_t r, Width w) {
    r &= w.mask;
    f.cf = false;
    f.of = false;
    set_zsp(f, r, w);
    return static_cast<uint16_t>(r);
}

TORVANE_HOT uint16_t alu_inc(Flags& f, uint32_t a, Width w) {
    const uint32_t r = (a + 1) & w.mask;
    f.of = r == w.sign;
    set_zsp(f, r, w);
    return static_cast<uint16_t>(r);
}

TORVANE_HOT uint16_t alu_dec(Flags& f, uint32_t a, Width w) {
    const uint32_t r = (a - 1) & w.mask;
    f.of = r == w.sign - 1;
    set_zsp(f, r, w);
    return static_cast<uint16_t>(r);
}

TORVANE_HOT uint16_t alu_neg(Flags& f, uint32_t a, Width w) {
    a &= w.mask;
    const uint32_t r = (0u - a) & w.mask;
    f.cf = a != 0;
    f.of = a == w.sign;
    set_zsp(f, r, w);
    return static_cast<uint16_t>(r);
}

enum class ShiftKind : uint8_t { Shl, Shr, Sar, Rol, Ror, Rcl, Rcr };

// Shifts and rotates with the count rules of this machine: a count that is 0 modulo 32 does
// nothing (RCL/RCR still write back), the other counts shift by count modulo the width.
// Returns false when nothing is to be written.
TORVANE_HOT bool alu_shift(Flags& f, ShiftKind kind, uint32_t a, uint32_t count, Width w,
                           uint16_t& result) {
    a &= w.mask;
    count &= 0xFF;
    const uint32_t rotations = count & 0x1F;
    if (rotations == 0) {
        result = static_cast<uint16_t>(a);
        return kind == ShiftKind::Rcl || kind == ShiftKind::Rcr;
    }
    const unsigned n = count & (w.bits - 1);
    uint32_t r = a;
    switch (kind) {
    case ShiftKind::Shl:
        r = (a << n) & w.mask;
        f.cf = ((a >> ((0u - count) & (w.bits - 1))) & 1) != 0;
        set_zsp(f, r, w);
        break;
    case ShiftKind::Shr:
        r = a >> n;
        f.cf = ((a >> ((count - 1) & (w.bits - 1))) & 1) != 0;
        set_zsp(f, r, w);
        break;
    case ShiftKind::Sar: {
        // Sign-extended to 32 bits, an unsigned shift brings copies of the sign in from above.
        const uint32_t extended = (a & w.sign) != 0 ? a | ~w.mask : a;
        r = (extended >> n) & w.mask;
        f.cf = ((a >> ((count - 1) & (w.bits - 1))) & 1) != 0;
        f.zf = r == 0;
        f.sf = (a & w.sign) != 0;
        f.pf = even_parity(r);
        break;
    }
    case ShiftKind::Rol:
        r = n == 0 ? a : ((a << n) | (a >> (w.bits - n))) & w.mask;
        f.cf = (r & 1) != 0;
        break;
    case ShiftKind::Ror:
        r = n == 0 ? a : ((a >> n) | (a << (w.bits - n))) & w.mask;
        f.cf = (r & w.sign) != 0;
        break;
    case ShiftKind::Rcl:
        for (uint32_t i = 0; i < rotations; ++i) {
            const bool out = (r & w.sign) != 0;
            r = ((r << 1) | (f.cf ? 1u : 0u)) & w.mask;
            f.cf = out;
        }
        break;
    case ShiftKind::Rcr:
        for (uint32_t i = 0; i < rotations; ++i) {
            const bool out = (r & 1) != 0;
            r = (r >> 1) | (f.cf ? w.sign : 0u);
            f.cf = out;
        }
        break;
    }
    result = static_cast<uint16_t>(r);
    return true;
}
