#include "cpu/cpu_state.h"

namespace {
// The word field that holds an 8-bit register, or nullptr. Templated so that one mapping serves
// reads (const record) and writes.
template <typename State> auto byte_register_home(State& cpu, ZydisRegister reg) {
    using Field = decltype(&cpu.ax);
    switch (reg) {
    case ZYDIS_REGISTER_AL:
    case ZYDIS_REGISTER_AH: return &cpu.ax;
    case ZYDIS_REGISTER_CL:
    case ZYDIS_REGISTER_CH: return &cpu.cx;
    case ZYDIS_REGISTER_DL:
    case ZYDIS_REGISTER_DH: return &cpu.dx;
    case ZYDIS_REGISTER_BL:
    case ZYDIS_REGISTER_BH: return &cpu.bx;
    default: return Field{nullptr};
    }
}

template <typename State> auto word_register(State& cpu, ZydisRegister reg) {
    using Field = decltype(&cpu.ax);
    switch (reg) {
    case ZYDIS_REGISTER_AX: return &cpu.ax;
    case ZYDIS_REGISTER_CX: return &cpu.cx;
    case ZYDIS_REGISTER_DX: return &cpu.dx;
    case ZYDIS_REGISTER_BX: return &cpu.bx;
    case ZYDIS_REGISTER_SP: return &cpu.sp;
    case ZYDIS_REGISTER_BP: return &cpu.bp;
    case ZYDIS_REGISTER_SI: return &cpu.si;
    case ZYDIS_REGISTER_DI: return &cpu.di;
    case ZYDIS_REGISTER_ES: return &cpu.es;
    case ZYDIS_REGISTER_CS: return &cpu.cs;
    case ZYDIS_REGISTER_SS: return &cpu.ss;
    case ZYDIS_REGISTER_DS: return &cpu.ds;
    default: return Field{nullptr};
    }
}

bool is_high_byte(ZydisRegister reg) {
    return reg == ZYDIS_REGISTER_AH || reg == ZYDIS_REGISTER_CH || reg == ZYDIS_REGISTER_DH ||
           reg == ZYDIS_REGISTER_BH;
}
}  // namespace

uint16_t read_register(const CpuState& cpu, ZydisRegister reg) {
    if (const uint16_t* home = byte_register_home(cpu, reg)) {
        return static_cast<uint16_t>(is_high_byte(reg) ? *home >> 8 : *home & 0xFF);
    }
    if (const uint16_t* word = word_register(cpu, reg)) {
        return *word;
    }
    return 0;
}

void write_register(CpuState& cpu, ZydisRegister reg, uint16_t value) {
    if (uint16_t* home = byte_register_home(cpu, reg)) {
        const unsigned byte = value & 0xFFu;
        *home = static_cast<uint16_t>(is_high_byte(reg) ? (*home & 0x00FFu) | (byte << 8)
                                                        : (*home & 0xFF00u) | byte);
        return;
    }
    if (uint16_t* word = word_register(cpu, reg)) {
        *word = value;
    }
}

int register_width(ZydisRegister reg) {
    const CpuState probe;
    if (byte_register_home(probe, reg) != nullptr) {
        return 8;
    }
    if (word_register(probe, reg) != nullptr) {
        return 16;
    }
    return 0;
}
