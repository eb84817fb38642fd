// The runner's own keys and states, which never reach the game: F2 and F3 held (rewind and
// fast-forward), F5 and F6 (save and load the machine), F11 (picture shape), F12 (save the game's
// picture, without the runner's tags; with Shift, start or stop recording video), Pause (and, when
// asked for, losing the window's focus), F7 and F8 (volume), the game controllers turned into keys,
// and the end of the game (a tag, then Escape or Return closes the window). They are taken out of
// a frame's key events before the game's keys are handled. F1 (the key help) and F4 (the save
// slot) are the runner's too; F1 to F4 never reach the game, whatever modifier is held and whether
// or not their feature is on.
#pragma once

#include "display/display.h"
#include "main/pad_input.h"
#include "main/settings.h"

#include <filesystem>
#include <optional>
#include <vector>

struct CpuState;
struct MemoryBus;

constexpr int VOLUME_STEP = 10;

struct PlayerControls {
    PictureShape shape = PictureShape::Tv4x3;
    int volume = VOLUME_MAX;
    bool pause_on_focus_loss = false;
    bool exit_on_halt = false;
    bool paused_by_key = false;
    bool paused_by_focus = false;
    bool close_requested = false;
    bool save_requested = false;     // F5, acted on once the frame is presented
    bool load_requested = false;     // F6
    int slot_step = 0;               // F4 +1, Shift+F4 -1 each, acted on with F5 and F6
    bool help_shown = false;         // F1 until F1 again
    bool shift_held = false;         // either Shift key, as the key events tell it
    bool capture_requested = false;  // F12, acted on once the frame's picture is made
    bool rewind_held = false;        // F2 (or what a pad binds to it), down
    bool fast_forward_held = false;  // F3, down
    // Set by the loop while it rewinds or fast-forwards: the sound stops as it does in a pause.
    bool silenced = false;
    bool record_requested = false;  // Shift+F12: start or stop recording, as F12 is acted on
    // Where F12 saves pictures; none: F12 does nothing.
    std::optional<std::filesystem::path> captures_folder;
    PadMapper pads;

    bool paused() const { return paused_by_key || paused_by_focus; }

    // Reads the display's keys, pads and focus, acts on the runner's own keys and returns the
    // key events meant for the game (none of the runner's keys, presses or releases).
    KeyEvents take_input(Display& display, const CpuState& cpu, MemoryBus& bus);
    // The settings' start values.
    void configure(const Settings& settings);
};

// The tag of a volume: "[ VOLUME 70 ]", or "[ MUTE ]" at 0.
std::string volume_tag(int volume);
