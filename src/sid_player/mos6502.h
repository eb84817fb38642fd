// The C64's processor, NMOS 6502: documented opcodes only, with decimal mode as the NMOS chip does
// it. Untimed: the soundtrack player runs whole routines between two output samples, so the cycle
// count is kept for measurements only.
#pragma once

#include <cstdint>

// What the processor sees of memory: every fetch, operand, stack and data access goes through it.
struct Mos6502Memory {
    virtual uint8_t get_byte(uint16_t address) = 0;
    virtual void write_byte(uint16_t address, uint8_t value) = 0;

  protected:
    ~Mos6502Memory() = default;
};

// Status register bits.
namespace p_flag {
constexpr uint8_t C = 0x01;
constexpr uint8_t Z = 0x02;
constexpr uint8_t I = 0x04;
constexpr uint8_t D = 0x08;
constexpr uint8_t B = 0x10;
constexpr uint8_t U = 0x20;  // always reads as 1 on the chip
constexpr uint8_t V = 0x40;
constexpr uint8_t N = 0x80;
}  // namespace p_flag

// The stack is page 1: S indexes it and wraps within it.
constexpr uint16_t STACK_PAGE = 0x0100;

struct Mos6502 {
    uint8_t a = 0, x = 0, y = 0;
    uint8_t sp = 0x00;  // the stack is STACK_PAGE + sp
    uint8_t p = 0x24;
    uint16_t pc = 0;
    uint64_t cycles = 0;  // nominal cycles of the instructions run so far

    bool operator==(const Mos6502&) const = default;
    template <typename Io> void serialize(Io& io) { io(a, x, y, sp, p, pc, cycles); }

    // Executes the instruction at pc. Returns false and changes nothing when the opcode is not a
    // documented one: the caller decides what a stuck program means.
    bool step(Mos6502Memory& memory);

    // A push as the chip does it, also for what the player puts on the stack from outside.
    void push(Mos6502Memory& memory, uint8_t value) {
        memory.write_byte(static_cast<uint16_t>(STACK_PAGE | sp), value);
        sp = static_cast<uint8_t>(sp - 1);
    }
    uint8_t pull(Mos6502Memory& memory) {
        sp = static_cast<uint8_t>(sp + 1);
        return memory.get_byte(static_cast<uint16_t>(STACK_PAGE | sp));
    }
};
