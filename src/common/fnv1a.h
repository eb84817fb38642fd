// 64-bit FNV-1a: cheap, byte-at-a-time, and stable across builds, which is what the log keys, the
// saves' game identity and the tools' machine fingerprints need (none of them defends against
// chosen collisions).
#pragma once

#include <cstdint>
#include <span>

constexpr uint64_t FNV1A_START = 0xCBF29CE484222325ull;

constexpr uint64_t fnv1a_byte(uint64_t hash, uint8_t byte) {
    return (hash ^ byte) * 0x100000001B3ull;
}

// `hash` carries on from an earlier piece, so that several buffers make one key.
constexpr uint64_t fnv1a(std::span<const uint8_t> bytes, uint64_t hash = FNV1A_START) {
    for (const uint8_t byte : bytes) {
        hash = fnv1a_byte(hash, byte);
    }
    return hash;
}
