// What the interactive loop needs from a window: the SDL window in the program, a virtual one in
// the headless runner and a scripted fake in the tests.
#pragma once

#include "main/keys.h"

#include <cstdint>
#include <optional>
#include <string>

struct Display {
    virtual ~Display() = default;
    // False once the user has closed the window (or a headless run has reached its end).
    virtual bool is_open() = 0;
    // Shows a 320x200 picture (stride 320) and waits for the 60-per-second rate. An error text
    // when the picture could not be shown.
    virtual std::optional<std::string> present(const uint32_t* pixels) = 0;
    // Keys pressed (without auto-repeat) and released since the previous present.
    virtual KeyEvents take_key_events() = 0;
};
