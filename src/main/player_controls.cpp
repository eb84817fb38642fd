/*
 * Takes one frame's input, acts on the runner's own keys and hands the rest to the game. Pad
 * events become keys first, so a pad can work the runner's keys too. Some keys change state at
 * once, such as volume, shape and pause; others only set a request or a step count for code
 * elsewhere to act on. The runner's keys are removed after both loops have seen them.
 */
#include "main/player_controls.h"

#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"

#include <algorithm>
#include <string>

namespace {
// Shift, Escape and Enter are absent on purpose: take_input reads them, but they still pass on to
// the game.
bool is_runner_key(Key key) {
    return key == Key::F1 || key == Key::F2 || key == Key::F3 || key == Key::F4 || key == Key::F5 ||
           key == Key::F6 || key == Key::F7 || key == Key::F8 || key == Key::F11 ||
           key == Key::F12 || key == Key::Pause;
}

void remove_runner_keys(std::vector<Key>& keys) {
    keys.erase(std::remove_if(keys.begin(), keys.end(), is_runner_key), keys.end());
}
}  // namespace

std::string volume_tag(int volume) {
    return volume == 0 ? "[ MUTE ]" : "[ VOLUME " + std::to_string(volume) + " ]";
}

void PlayerControls::configure(const Settings& settings) {
    shape = settings.aspect;
    volume = settings.volume;
    pause_on_focus_loss = settings.pause_on_focus_loss;
    exit_on_halt = settings.exit_on_halt;
    pads.mapping = settings.pad;
}

KeyEvents PlayerControls::take_input(Display& display, const CpuState& cpu, MemoryBus& bus) {
    KeyEvents events = display.take_key_events();
    pads.apply(display.take_pad_events(), events);
    if (const auto focused = display.take_focus_change()) {
        // Regaining focus ends only this pause; one made with the Pause key stays.
        paused_by_focus = pause_on_focus_loss && !*focused;
    }
    // The events lose the order of presses against releases: a Shift released in the same frame
    // still counts for a function key pressed in it.
    for (const Key key : events.pressed) {
        switch (key) {
        case Key::LeftShift:
        case Key::RightShift: shift_held = true; break;
        case Key::F1: help_shown = !help_shown; break;
        // Steps add up until they are acted on: F4 twice and Shift+F4 once leave 1.
        case Key::F4: slot_step += shift_held ? -1 : 1; break;
        case Key::F11:
            shape = shape == PictureShape::Tv4x3 ? PictureShape::SquarePixels : PictureShape::Tv4x3;
            display.set_picture_shape(shape);
            bus.tag.show(std::string(picture_shape_tag(shape)));
            break;
        case Key::F7:
        case Key::F8:
            // The clamp keeps the ends in range: F7 at 0 stays at 0 and shows the mute tag again.
            volume =
                std::clamp(volume + (key == Key::F7 ? -VOLUME_STEP : VOLUME_STEP), 0, VOLUME_MAX);
            bus.tag.show(volume_tag(volume));
            break;
        case Key::F2: rewind_held = true; break;
        case Key::F3: fast_forward_held = true; break;
        case Key::F5: save_requested = true; break;
        case Key::F6: load_requested = true; break;
        case Key::F12: (shift_held ? record_requested : capture_requested) = true; break;
        case Key::Pause: paused_by_key = !paused_by_key; break;
        case Key::Escape:
        case Key::Enter:
            // Once the game has ended its keys have nobody to go to; they close the window.
            if (cpu.halted) {
                close_requested = true;
            }
            break;
        default: break;
        }
    }
    for (const Key key : events.released) {
        if (key == Key::LeftShift || key == Key::RightShift) {
            shift_held = false;
        } else if (key == Key::F2) {
            rewind_held = false;
        } else if (key == Key::F3) {
            fast_forward_held = false;
        }
    }
    // Set on every call, so a volume that came from configure also reaches the speaker.
    bus.speaker.set_volume(volume);
    bus.speaker.set_paused(paused() || silenced);
    remove_runner_keys(events.pressed);
    remove_runner_keys(events.released);
    // Tested after the keys are handled, so the Pause key can still end a pause.
    if (paused()) {
        // Releases still go through, so that a key held when the pause began is not stuck.
        events.pressed.clear();
    }
    return events;
}
