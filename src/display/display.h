// What the interactive loop needs from a window, and the keys a window reports: the SDL window in
// the program, a virtual one in the headless runner and a scripted fake in the tests implement it.
#pragma once

#include "display/picture_shape.h"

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
    Pause,
    // clang-format on
};

// A game controller's buttons and axes, as SDL's GameController layer names them whatever pad
// is plugged in.
enum class PadControl : uint8_t {
    // clang-format off
    A, B, X, Y, Back, Start, LeftShoulder, RightShoulder,
    DpadUp, DpadDown, DpadLeft, DpadRight,
    LeftStickX, LeftStickY, LeftTrigger, RightTrigger,
    // clang-format on
};

struct PadEvent {
    enum class Kind : uint8_t { Button, Axis, Removed };
    Kind kind = Kind::Button;
    int32_t pad = 0;  // the pad's instance number, for as long as it is plugged in
    PadControl control = PadControl::A;
    int32_t value = 0;  // buttons 1 (down) or 0; sticks -32768..32767; triggers 0..32767
    bool operator==(const PadEvent&) const = default;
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
    // Game controller events since the previous present, in the order they happened.
    virtual std::vector<PadEvent> take_pad_events() { return {}; }
    // The window's latest focus change since the previous present, if any.
    virtual std::optional<bool> take_focus_change() { return std::nullopt; }
    // Fast-forward ran one of the game's frames without presenting it. A display keeping
    // virtual time lets that frame's time pass, as a present would; a window has nothing to do.
    virtual void pass_unshown_frame() {}
    // F11: how the picture fills the window from the next present on. A display without a
    // window of its own ignores it.
    virtual void set_picture_shape(PictureShape) {}
};
