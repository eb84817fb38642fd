/*
 * Turns a batch of controller events into key presses and releases, appended to the caller's
 * KeyEvents. Buttons go straight to set, while sticks and triggers are first reduced to on or off
 * against their previous state. The held table remembers each pad's inputs and holders counts the
 * inputs behind each key, so the two have to change together. The mapping is read at the press and
 * again at the release, so it must stay the same while an input is held.
 */
#include "main/pad_input.h"

namespace {
std::optional<PadInput> button_input(PadControl control) {
    switch (control) {
    case PadControl::A: return PadInput::A;
    case PadControl::B: return PadInput::B;
    case PadControl::X: return PadInput::X;
    case PadControl::Y: return PadInput::Y;
    case PadControl::Back: return PadInput::Back;
    case PadControl::Start: return PadInput::Start;
    case PadControl::LeftShoulder: return PadInput::LeftShoulder;
    case PadControl::RightShoulder: return PadInput::RightShoulder;
    case PadControl::DpadUp: return PadInput::DpadUp;
    case PadControl::DpadDown: return PadInput::DpadDown;
    case PadControl::DpadLeft: return PadInput::DpadLeft;
    case PadControl::DpadRight: return PadInput::DpadRight;
    default: return std::nullopt;
    }
}
}  // namespace

void PadMapper::set(int32_t pad, PadInput input, bool on, KeyEvents& keys) {
    // Indexing creates an entry with every input off for a pad not seen before.
    bool& state = held[pad][static_cast<size_t>(input)];
    // A repeated state stops here, so the count below moves once per real change.
    if (state == on) {
        return;
    }
    // Recorded even for an input with no key, because axis and trigger read it back for their
    // thresholds.
    state = on;
    const std::optional<Key> key = mapping[static_cast<size_t>(input)];
    if (!key) {
        return;
    }
    // A key held by two inputs (D-pad and stick, two pads) goes up only when both let go.
    int& count = holders[*key];
    if (on) {
        // With two inputs on one key the count goes 0, 1, 2 and only the first step presses; going
        // back 2, 1, 0, only the last releases.
        if (count++ == 0) {
            keys.pressed.push_back(*key);
        }
    } else if (count > 0 && --count == 0) {
        keys.released.push_back(*key);
    }
}

void PadMapper::axis(int32_t pad, PadInput negative, PadInput positive, int32_t value,
                     KeyEvents& keys) {
    const auto& state = held[pad];
    // A stick at 10000 stays off if it was off (below 16384) and stays on if it was on (above
    // 8192).
    const bool negative_on = state[static_cast<size_t>(negative)];
    const bool positive_on = state[static_cast<size_t>(positive)];
    set(pad, negative, negative_on ? value < -PAD_AXIS_OFF : value <= -PAD_AXIS_ON, keys);
    set(pad, positive, positive_on ? value > PAD_AXIS_OFF : value >= PAD_AXIS_ON, keys);
}

void PadMapper::trigger(int32_t pad, PadInput input, int32_t value, KeyEvents& keys) {
    const bool on = held[pad][static_cast<size_t>(input)];
    set(pad, input, on ? value >= PAD_AXIS_OFF : value >= PAD_AXIS_ON, keys);
}

void PadMapper::apply(const std::vector<PadEvent>& pad_events, KeyEvents& keys) {
    for (const PadEvent& event : pad_events) {
        switch (event.kind) {
        case PadEvent::Kind::Button:
            if (const auto input = button_input(event.control)) {
                set(event.pad, *input, event.value != 0, keys);
            }
            break;
        case PadEvent::Kind::Axis:
            switch (event.control) {
            case PadControl::LeftStickX:
                axis(event.pad, PadInput::StickLeft, PadInput::StickRight, event.value, keys);
                break;
            case PadControl::LeftStickY:  // SDL's Y axis grows downwards
                axis(event.pad, PadInput::StickUp, PadInput::StickDown, event.value, keys);
                break;
            case PadControl::LeftTrigger:
                trigger(event.pad, PadInput::LeftTrigger, event.value, keys);
                break;
            case PadControl::RightTrigger:
                trigger(event.pad, PadInput::RightTrigger, event.value, keys);
                break;
            default: break;
            }
            break;
        case PadEvent::Kind::Removed: {
            // An unplugged pad lets go of everything it held.
            const auto found = held.find(event.pad);
            // An unplugged pad that never sent a mapped input has no entry and nothing to release.
            if (found != held.end()) {
                for (size_t i = 0; i < PAD_INPUT_COUNT; ++i) {
                    set(event.pad, static_cast<PadInput>(i), false, keys);
                }
                // Erased after the loop, since set would create the entry again.
                held.erase(event.pad);
            }
            break;
        }
        }
    }
}
