// What the decoder reads: Zydis set up for the 8086's real mode, and the bytes of code at CS:IP.
// The interpreter and the debug listing both read code through these, so a listing shows what a
// step would run.
#pragma once

#include "bus/memory_map.h"

#include <Zydis/Zydis.h>
#include <cstddef>
#include <cstdint>
#include <span>

// Set up once: 16-bit real mode, 16-bit stack.
const ZydisDecoder& real_mode_decoder();

// Copies the code at cs:ip into `out`, as much as fits and never past offset FFFF of the code
// segment, since IP wraps there and the bytes after it are not the instruction's. Past the top of
// memory the bytes wrap to address 0, as the 8086's 20 address lines do. Returns the bytes copied.
inline size_t fetch_code_window(const uint8_t* memory, uint16_t cs, uint16_t ip,
                                std::span<uint8_t> out) {
    const size_t to_segment_end = 0x10000u - ip;
    const size_t length = to_segment_end < out.size() ? to_segment_end : out.size();
    const uint32_t start = linear_address(cs, ip);
    for (size_t i = 0; i < length; ++i) {
        out[i] = memory[(start + i) & ADDRESS_MASK];
    }
    return length;
}
