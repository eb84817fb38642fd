// The runner's own keys, which never reach the game: F11 (picture shape). They are taken out of
// a frame's key events before the game's keys are handled.
#pragma once

#include "display/display.h"

struct MemoryBus;

struct PlayerControls {
    PictureShape shape = PictureShape::Tv4x3;

    // Acts on the runner's keys in `events` and removes them, presses and releases alike.
    void apply(KeyEvents& events, MemoryBus& bus, Display& display);
};
