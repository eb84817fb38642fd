/*
 * Converts between separate flag booleans and the packed FLAGS word. Both directions share one set
 * of bit masks, so a flag can't be written to one bit and read from another.
 */
#include "cpu/cpu_state.h"

namespace {
constexpr uint16_t CF_BIT = 1u << 0;
constexpr uint16_t ALWAYS_ONE_BIT = 1u << 1;
constexpr uint16_t PF_BIT = 1u << 2;
constexpr uint16_t AF_BIT = 1u << 4;
constexpr uint16_t ZF_BIT = 1u << 6;
constexpr uint16_t SF_BIT = 1u << 7;
constexpr uint16_t TF_BIT = 1u << 8;
constexpr uint16_t IF_BIT = 1u << 9;
constexpr uint16_t DF_BIT = 1u << 10;
constexpr uint16_t OF_BIT = 1u << 11;
}  // namespace

uint16_t Flags::to_u16() const {
    // A fresh record has only IF set: 0x0002 | 0x0200 = 0x0202.
    uint16_t word = ALWAYS_ONE_BIT;
    if (cf) {
        word |= CF_BIT;
    }
    if (pf) {
        word |= PF_BIT;
    }
    if (af) {
        word |= AF_BIT;
    }
    if (zf) {
        word |= ZF_BIT;
    }
    if (sf) {
        word |= SF_BIT;
    }
    if (tf) {
        word |= TF_BIT;
    }
    if (if_flag) {
        word |= IF_BIT;
    }
    if (df) {
        word |= DF_BIT;
    }
    if (of) {
        word |= OF_BIT;
    }
    return word;
}

// Undefined bits are lost here, so a round trip normalizes the word: 0xFFFF sets all nine flags
// and comes back as 0x0FD7.
void Flags::load_u16(uint16_t word) {
    cf = (word & CF_BIT) != 0;
    pf = (word & PF_BIT) != 0;
    af = (word & AF_BIT) != 0;
    zf = (word & ZF_BIT) != 0;
    sf = (word & SF_BIT) != 0;
    tf = (word & TF_BIT) != 0;
    if_flag = (word & IF_BIT) != 0;
    df = (word & DF_BIT) != 0;
    of = (word & OF_BIT) != 0;
}

Flags Flags::from_u16(uint16_t word) {
    Flags flags;
    flags.load_u16(word);
    return flags;
}
