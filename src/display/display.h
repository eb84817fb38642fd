// What the interactive loop needs from a window, and the keys a window reports: the SDL window in
// the program, a virtual one in the headless runner and a scripted fake in the tests implement it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Keys a display can report. The SDL window and the headless key script both translate into
// these, so the key handling itself stays free of any window library.
enum class Key : uint8_t {
    // clang-format off
    Unknown,
    Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Up, Down, Left, Right,
    Backspace, Tab, Enter, Escape, Space,
    LeftShift, RightShift, LeftCtrl, RightCtrl, LeftAlt, RightAlt,
    Keypad2, Keypad4, Keypad5, Keypad6, Keypad8,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    // clang-format on
};

struct KeyEvents {
    std::vector<Key> pressed;  // without auto-repeat
    std::vector<Key> released;
};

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
