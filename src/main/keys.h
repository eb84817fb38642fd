// The host keyboard as the game sees it: key identities reported by the display, the PC scan and
// ASCII codes they stand for, and the F9/F10 mode keys that never reach the game.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct CpuState;
struct MemoryBus;
struct DosEnvironment;

// Keys a display can report. The SDL window and the headless key script both translate into
// these, so the key handling itself stays free of any window library.
enum class Key : uint8_t {
    Unknown,
    Num0,
    Num1,
    Num2,
    Num3,
    Num4,
    Num5,
    Num6,
    Num7,
    Num8,
    Num9,
    A,
    B,
    C,
    D,
    E,
    F,
    G,
    H,
    I,
    J,
    K,
    L,
    M,
    N,
    O,
    P,
    Q,
    R,
    S,
    T,
    U,
    V,
    W,
    X,
    Y,
    Z,
    Up,
    Down,
    Left,
    Right,
    Backspace,
    Tab,
    Enter,
    Escape,
    Space,
    LeftShift,
    RightShift,
    LeftCtrl,
    RightCtrl,
    LeftAlt,
    RightAlt,
    Keypad2,
    Keypad4,
    Keypad5,
    Keypad6,
    Keypad8,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
};

struct KeyCode {
    uint8_t ascii = 0;
    uint8_t scan = 0;  // set 1 make code; 0 = the game never hears of the key
    bool operator==(const KeyCode&) const = default;
};

struct KeyEvents {
    std::vector<Key> pressed;  // without auto-repeat
    std::vector<Key> released;
};

KeyCode map_key(Key key);

// The key as SDL names it ("A", "Return", "Left Shift", "Keypad 8", "F10"), case-insensitive;
// "Enter" is accepted for Return.
std::optional<Key> key_from_name(std::string_view name);
std::string_view key_name(Key key);

// One presented frame's key events: presses first (mode keys, queue, latch, INT 9), then releases.
void handle_key_events(const KeyEvents& events, CpuState& cpu, MemoryBus& bus, DosEnvironment& dos);
