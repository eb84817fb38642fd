/*
 * Translates the host's key events into what a PC program expects: an entry in the DOS key queue,
 * a scan code in the keyboard latch and an INT 9. One table serves both this translation and the
 * lookups between keys and their names. F9 and F10 are caught before the translation and switch
 * the picture and sound modes on the bus directly. The table is constant and no state is held
 * here; what changes lives in the bus, the CPU and the DOS environment passed in.
 */
#include "main/keys.h"

#include "bus/memory_bus.h"
#include "common/log.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>

namespace {
// A row with an empty code gives the key a name but keeps it from the game: F1 to F12 and Pause
// can be looked up by name, while their scan code 0 makes handle_key_events pass over them.
struct KeyRow {
    Key key;
    const char* name;  // as SDL's key names spell it
    KeyCode code;
};

// Letters give lower-case ASCII whatever the shift state; right-hand modifiers and the keypad
// share their main-block codes with no extended prefix, as the game reads them.
constexpr KeyRow KEY_TABLE[] = {
    {Key::Num0, "0", {'0', 0x0B}},
    {Key::Num1, "1", {'1', 0x02}},
    {Key::Num2, "2", {'2', 0x03}},
    {Key::Num3, "3", {'3', 0x04}},
    {Key::Num4, "4", {'4', 0x05}},
    {Key::Num5, "5", {'5', 0x06}},
    {Key::Num6, "6", {'6', 0x07}},
    {Key::Num7, "7", {'7', 0x08}},
    {Key::Num8, "8", {'8', 0x09}},
    {Key::Num9, "9", {'9', 0x0A}},
    {Key::A, "A", {'a', 0x1E}},
    {Key::B, "B", {'b', 0x30}},
    {Key::C, "C", {'c', 0x2E}},
    {Key::D, "D", {'d', 0x20}},
    {Key::E, "E", {'e', 0x12}},
    {Key::F, "F", {'f', 0x21}},
    {Key::G, "G", {'g', 0x22}},
    {Key::H, "H", {'h', 0x23}},
    {Key::I, "I", {'i', 0x17}},
    {Key::J, "J", {'j', 0x24}},
    {Key::K, "K", {'k', 0x25}},
    {Key::L, "L", {'l', 0x26}},
    {Key::M, "M", {'m', 0x32}},
    {Key::N, "N", {'n', 0x31}},
    {Key::O, "O", {'o', 0x18}},
    {Key::P, "P", {'p', 0x19}},
    {Key::Q, "Q", {'q', 0x10}},
    {Key::R, "R", {'r', 0x13}},
    {Key::S, "S", {'s', 0x1F}},
    {Key::T, "T", {'t', 0x14}},
    {Key::U, "U", {'u', 0x16}},
    {Key::V, "V", {'v', 0x2F}},
    {Key::W, "W", {'w', 0x11}},
    {Key::X, "X", {'x', 0x2D}},
    {Key::Y, "Y", {'y', 0x15}},
    {Key::Z, "Z", {'z', 0x2C}},
    {Key::Up, "Up", {0, 0x48}},
    {Key::Down, "Down", {0, 0x50}},
    {Key::Left, "Left", {0, 0x4B}},
    {Key::Right, "Right", {0, 0x4D}},
    {Key::Backspace, "Backspace", {0x08, 0x0E}},
    {Key::Tab, "Tab", {0x09, 0x0F}},
    {Key::Enter, "Return", {0x0D, 0x1C}},
    {Key::Escape, "Escape", {0x1B, 0x01}},
    {Key::Space, "Space", {0x20, 0x39}},
    {Key::LeftShift, "Left Shift", {0, 0x2A}},
    {Key::RightShift, "Right Shift", {0, 0x36}},
    {Key::LeftCtrl, "Left Ctrl", {0, 0x1D}},
    {Key::RightCtrl, "Right Ctrl", {0, 0x1D}},
    {Key::LeftAlt, "Left Alt", {0, 0x38}},
    {Key::RightAlt, "Right Alt", {0, 0x38}},
    {Key::Keypad2, "Keypad 2", {0, 0x50}},
    {Key::Keypad4, "Keypad 4", {0, 0x4B}},
    {Key::Keypad5, "Keypad 5", {0, 0x4C}},
    {Key::Keypad6, "Keypad 6", {0, 0x4D}},
    {Key::Keypad8, "Keypad 8", {0, 0x48}},
    {Key::F1, "F1", {}},
    {Key::F2, "F2", {}},
    {Key::F3, "F3", {}},
    {Key::F4, "F4", {}},
    {Key::F5, "F5", {}},
    {Key::F6, "F6", {}},
    {Key::F7, "F7", {}},
    {Key::F8, "F8", {}},
    {Key::F9, "F9", {}},
    {Key::F10, "F10", {}},
    {Key::F11, "F11", {}},
    {Key::F12, "F12", {}},
    {Key::Pause, "Pause", {}},
};

// Null means the table has no row for the key; both callers turn that into a default. The pointer
// stays valid for the whole run.
const KeyRow* find_row(Key key) {
    const auto row = std::find_if(std::begin(KEY_TABLE), std::end(KEY_TABLE),
                                  [key](const KeyRow& r) { return r.key == key; });
    return row == std::end(KEY_TABLE) ? nullptr : &*row;
}

// The sizes are compared first because std::equal reads as many characters from b as a has. It
// also means that "F1" does not match "F10".
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// The toggle's return value picks the message, so the line printed tells the mode just entered.
void switch_smooth_mode(MemoryBus& bus) {
    log_text(Stream::Out,
             bus.toggle_smooth_mode()
                 ? "\n>>> [FPS SMOOTHING] Activated 60 FPS Spatial Motion Interpolation (Zero Blur "
                   "Scanline Warp)! <<<\n"
                 : "\n>>> [FPS SMOOTHING] Activated Classic 20 FPS Mode! <<<\n",
             Reach::AtOnce);
}

void switch_c64_mode(MemoryBus& bus) {
    // This must come first: the tag, the speaker and the message below all read bus.c64_mode
    // afterwards to follow the new mode.
    bus.set_c64_mode(!bus.c64_mode);
    bus.tag.show(bus.c64_mode ? "[ C64 MODE ]" : "[ DOS MODE ]");
    // Switches the audio even when no tune was loaded: the speaker then goes on sounding.
    bus.speaker.set_c64_mode(bus.c64_mode);
    log_text(Stream::Out,
             bus.c64_mode
                 ? "\n>>> [MODE SWITCH] Activated COMMODORE 64 (C64) Mode! (VIC-II Palette + "
                   "SID 6581 Audio) <<<\n"
                 : "\n>>> [MODE SWITCH] Activated MS-DOS Mode! (EGA Palette + PC Speaker / "
                   "AdLib Audio) <<<\n",
             Reach::AtOnce);
}

// A key without a row and a key with an empty row give the same result, scan code 0, which callers
// must test before using the code.
KeyCode map_key(Key key) {
    const KeyRow* row = find_row(key);
    return row ? row->code : KeyCode{};
}

std::optional<Key> key_from_name(std::string_view name) {
    // The table spells this key "Return", so the alias needs its own test. key_name gives "Return"
    // back, which the loop below accepts too.
    if (same_name(name, "Enter")) {
        return Key::Enter;
    }
    for (const KeyRow& row : KEY_TABLE) {
        if (same_name(name, row.name)) {
            return row.key;
        }
    }
    // Reached for an empty name as well, since no row has one.
    return std::nullopt;
}

// The view refers to a string literal and never dangles. "Unknown" is no row's name, so
// key_from_name does not turn it back into a key.
std::string_view key_name(Key key) {
    const KeyRow* row = find_row(key);
    return row ? row->name : "Unknown";
}

// A key pressed and released within one frame still gives the game its make code and then its
// break code, since the two lists are handled one after the other.
void handle_key_events(const KeyEvents& events, CpuState& cpu, MemoryBus& bus,
                       DosEnvironment& dos) {
    for (const Key key : events.pressed) {
        if (key == Key::F9) {
            switch_smooth_mode(bus);
            continue;
        }
        if (key == Key::F10) {
            switch_c64_mode(bus);
            continue;
        }
        const KeyCode code = map_key(key);
        // The scan code decides, not the ASCII code: the arrows and modifiers have ASCII 0 and
        // must still reach the game.
        if (code.scan == 0) {
            continue;
        }
        // Queue and latch are filled before the interrupt is raised, so that a handler finds the
        // key there. A press of A queues ('a', 0x1E) and latches 0x1E. The latch holds one code
        // and the next event overwrites it, while the queue takes an entry for each press.
        dos.key_queue.emplace_back(code.ascii, code.scan);
        bus.keyboard.key_latch = code.scan;
        // Refused when IF is clear or no handler is installed; the latch and queue still hold the
        // key for a program that polls.
        bus.trigger_interrupt(cpu, 9);
    }
    for (const Key key : events.released) {
        const KeyCode code = map_key(key);
        // Also drops the releases of F9 and F10, whose presses the game was never told about.
        if (code.scan == 0) {
            continue;
        }
        // A break code is the make code with bit 7 set: releasing A latches 0x9E for 0x1E. The
        // table's make codes all lie below 0x80, so the two cannot be confused. Releases go to the
        // latch alone, because the queue holds typed keys.
        bus.keyboard.key_latch = static_cast<uint8_t>(code.scan | 0x80);
        bus.trigger_interrupt(cpu, 9);
    }
}
