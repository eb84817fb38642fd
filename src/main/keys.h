// The host keyboard as the game sees it: key identities reported by the display, the PC scan and
// ASCII codes they stand for, and the F9/F10 mode keys that never reach the game.
#pragma once

#include "display/display.h"

#include <cstdint>
#include <optional>
#include <string_view>

struct CpuState;
struct MemoryBus;
struct DosEnvironment;

struct KeyCode {
    uint8_t ascii = 0;
    uint8_t scan = 0;  // set 1 make code; 0 = the game never hears of the key
    bool operator==(const KeyCode&) const = default;
};

KeyCode map_key(Key key);

// The key as SDL names it ("A", "Return", "Left Shift", "Keypad 8", "F10"), case-insensitive;
// "Enter" is accepted for Return.
std::optional<Key> key_from_name(std::string_view name);
std::string_view key_name(Key key);

// The F9 and F10 switches with their messages; also the --no-interpolation and --c64 start.
void switch_smooth_mode(MemoryBus& bus);
void switch_c64_mode(MemoryBus& bus);

// One presented frame's key events: presses first (mode keys, queue, latch, INT 9), then releases.
void handle_key_events(const KeyEvents& events, CpuState& cpu, MemoryBus& bus, DosEnvironment& dos);
