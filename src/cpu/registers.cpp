/*
 * Maps the decoder's register names to places inside CpuState, so that a register can be reached
 * by offset and width instead of by a switch at each access. The offsets come from the record's
 * own layout, so reordering its fields needs no change here.
 */
#include "cpu/cpu_state.h"

#include <bit>
#include <cstddef>

// On a big-endian host the high half would come first, and the byte offsets for AL and AH would be
// swapped.
static_assert(std::endian::native == std::endian::little,
              "AH..BH are the byte after AL..BL in their word field");

// With ax, cx, dx and bx at offsets 0, 2, 4 and 6, BL gives {6, 8}, BH {7, 8} and BX {6, 16}.
RegisterSlot register_slot(ZydisRegister reg) {
    constexpr auto word = [](size_t offset) {
        return RegisterSlot{static_cast<uint8_t>(offset), 16};
    };
    constexpr auto low = [](size_t offset) {
        return RegisterSlot{static_cast<uint8_t>(offset), 8};
    };
    constexpr auto high = [](size_t offset) {
        return RegisterSlot{static_cast<uint8_t>(offset + 1), 8};
    };
    switch (reg) {
    case ZYDIS_REGISTER_AL: return low(offsetof(CpuState, ax));
    case ZYDIS_REGISTER_CL: return low(offsetof(CpuState, cx));
    case ZYDIS_REGISTER_DL: return low(offsetof(CpuState, dx));
    case ZYDIS_REGISTER_BL: return low(offsetof(CpuState, bx));
    case ZYDIS_REGISTER_AH: return high(offsetof(CpuState, ax));
    case ZYDIS_REGISTER_CH: return high(offsetof(CpuState, cx));
    case ZYDIS_REGISTER_DH: return high(offsetof(CpuState, dx));
    case ZYDIS_REGISTER_BH: return high(offsetof(CpuState, bx));
    case ZYDIS_REGISTER_AX: return word(offsetof(CpuState, ax));
    case ZYDIS_REGISTER_CX: return word(offsetof(CpuState, cx));
    case ZYDIS_REGISTER_DX: return word(offsetof(CpuState, dx));
    case ZYDIS_REGISTER_BX: return word(offsetof(CpuState, bx));
    case ZYDIS_REGISTER_SP: return word(offsetof(CpuState, sp));
    case ZYDIS_REGISTER_BP: return word(offsetof(CpuState, bp));
    case ZYDIS_REGISTER_SI: return word(offsetof(CpuState, si));
    case ZYDIS_REGISTER_DI: return word(offsetof(CpuState, di));
    case ZYDIS_REGISTER_ES: return word(offsetof(CpuState, es));
    case ZYDIS_REGISTER_CS: return word(offsetof(CpuState, cs));
    case ZYDIS_REGISTER_SS: return word(offsetof(CpuState, ss));
    case ZYDIS_REGISTER_DS: return word(offsetof(CpuState, ds));
    // Offset 0 here is also AX's offset, so width must be tested before offset is used.
    default: return {};
    }
}
