// The keyboard controller as the game sees it: the byte of port 60h, which the key handling sets
// to a scan code before it raises INT 9.
#pragma once

#include <cstdint>

struct Keyboard {
    uint8_t key_latch = 0;

    bool operator==(const Keyboard&) const = default;
    template <typename Io> void serialize(Io& io) { io(key_latch); }
};
