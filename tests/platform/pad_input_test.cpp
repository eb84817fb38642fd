// Game controllers through the input mapping, from synthetic SDL controller events (no pad
// needed): the D-pad, buttons, triggers and the left stick give exactly the presses and releases
// of their keys; the stick turns a direction on past half way and off only below a quarter, so
// a stick wobbling near either threshold never chatters; two inputs on one key hold it until
// both let go; an unplugged pad releases whatever it held; the mapping comes from the settings.
#include "main/pad_input.h"
#include "platform/sdl_display.h"

#include <gtest/gtest.h>

namespace {
// Type and state are set from the same flag so that they agree, as they do in events from SDL
// itself.
SDL_Event button(SDL_JoystickID pad, SDL_GameControllerButton b, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
    e.cbutton.which = pad;
    e.cbutton.button = static_cast<Uint8>(b);
    e.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
    return e;
}
// Values span -32768 to 32767 on a stick and 0 to 32767 on a trigger; on the Y axis negative is
// up.
SDL_Event axis(SDL_JoystickID pad, SDL_GameControllerAxis a, Sint16 value) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERAXISMOTION;
    e.caxis.which = pad;
    e.caxis.axis = static_cast<Uint8>(a);
    e.caxis.value = value;
    return e;
}
// For a removal SDL puts the pad's instance id in which, the same id its button and axis events
// carry, so the mapper can match the removal to what that pad held.
SDL_Event removed(SDL_JoystickID pad) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERDEVICEREMOVED;
    e.cdevice.which = pad;
    return e;
}

// The keys a pad can give, by the names the marks below use.
std::string key_mark(Key k) {
    // A key outside this list becomes "?", so an unexpected one still shows up as a mark and fails
    // the comparison.
    switch (k) {
    case Key::Enter: return "Return";
    case Key::Up: return "Up";
    case Key::Down: return "Down";
    case Key::Left: return "Left";
    case Key::Right: return "Right";
    case Key::Escape: return "Escape";
    case Key::Space: return "Space";
    case Key::F9: return "F9";
    default: return "?";
    }
}

// The keys the mapper produces for `events`, fed one at a time, as "+Up" and "-Up" marks.
std::vector<std::string> run(PadMapper& mapper, const std::vector<SDL_Event>& events) {
    std::vector<std::string> marks;
    for (const SDL_Event& event : events) {
        const auto pad = pad_event_from_sdl(event);
        // The mark separates an event the conversion rejects from one it accepts but no key is
        // mapped to: the Y button expects an empty list below, so it must convert and then yield
        // nothing.
        if (!pad) {
            marks.push_back("ignored");
            continue;
        }
        // Fresh for each event, so keys reported for an earlier event are not marked again.
        KeyEvents keys;
        mapper.apply({*pad}, keys);
        // Presses are listed before releases within one event, whatever order the mapper found
        // them in. A stick thrown from full left to full right therefore reads "+Right", "-Left".
        for (const Key k : keys.pressed) {
            marks.push_back("+" + key_mark(k));
        }
        for (const Key k : keys.released) {
            marks.push_back("-" + key_mark(k));
        }
    }
    return marks;
}
}  // namespace

TEST(PadInput, EventsToKeys) {
    using M = std::vector<std::string>;
    // The expected list is the complete output, so a repeated press or a stray release fails the
    // case as surely as a missing one.
    struct Case {
        const char* why;
        std::vector<SDL_Event> events;
        M expected;
    };
    // The values sit right at the thresholds. 16383 must give nothing and 16384 must press, half
    // of 32768 being the turning point. In the wobbling case 12000 after 16384 must not release,
    // or 17000 would press Right a second time; the last 12000, coming after 8192, a quarter, must
    // not press it again. Where two inputs share a key, the second press and the first release
    // leave no mark. In the unplugged case the axis event after the removal must stay silent, as
    // the key has already been let go.
    const Case cases[] = {
        {"D-pad press and release",
         {button(1, SDL_CONTROLLER_BUTTON_DPAD_LEFT, true),
          button(1, SDL_CONTROLLER_BUTTON_DPAD_LEFT, false)},
         M{"+Left", "-Left"}},
        {"buttons: A Return, B Escape, X Space, Start Return, Back Escape",
         {button(1, SDL_CONTROLLER_BUTTON_A, true), button(1, SDL_CONTROLLER_BUTTON_A, false),
          button(1, SDL_CONTROLLER_BUTTON_B, true), button(1, SDL_CONTROLLER_BUTTON_B, false),
          button(1, SDL_CONTROLLER_BUTTON_X, true), button(1, SDL_CONTROLLER_BUTTON_X, false),
          button(1, SDL_CONTROLLER_BUTTON_START, true),
          button(1, SDL_CONTROLLER_BUTTON_START, false),
          button(1, SDL_CONTROLLER_BUTTON_BACK, true),
          button(1, SDL_CONTROLLER_BUTTON_BACK, false)},
         M{"+Return", "-Return", "+Escape", "-Escape", "+Space", "-Space", "+Return", "-Return",
           "+Escape", "-Escape"}},
        {"an unmapped button gives nothing",
         {button(1, SDL_CONTROLLER_BUTTON_Y, true), button(1, SDL_CONTROLLER_BUTTON_Y, false)},
         M{}},
        {"stick within the dead zone: nothing",
         {axis(1, SDL_CONTROLLER_AXIS_LEFTX, 8000), axis(1, SDL_CONTROLLER_AXIS_LEFTX, 16383),
          axis(1, SDL_CONTROLLER_AXIS_LEFTX, -16383), axis(1, SDL_CONTROLLER_AXIS_LEFTY, 16000)},
         M{}},
        {"stick right past half way, wobbling above a quarter, then back",
         {axis(1, SDL_CONTROLLER_AXIS_LEFTX, 16384), axis(1, SDL_CONTROLLER_AXIS_LEFTX, 12000),
          axis(1, SDL_CONTROLLER_AXIS_LEFTX, 17000), axis(1, SDL_CONTROLLER_AXIS_LEFTX, 8193),
          axis(1, SDL_CONTROLLER_AXIS_LEFTX, 8192), axis(1, SDL_CONTROLLER_AXIS_LEFTX, 12000)},
         M{"+Right", "-Right"}},
        {"stick flicked from full left to full right in one event",
         {axis(1, SDL_CONTROLLER_AXIS_LEFTX, -32768), axis(1, SDL_CONTROLLER_AXIS_LEFTX, 32767),
          axis(1, SDL_CONTROLLER_AXIS_LEFTX, 0)},
         M{"+Left", "+Right", "-Left", "-Right"}},
        {"stick up is negative Y",
         {axis(1, SDL_CONTROLLER_AXIS_LEFTY, -20000), axis(1, SDL_CONTROLLER_AXIS_LEFTY, 0)},
         M{"+Up", "-Up"}},
        {"triggers: right throttle Up, left brake Down, with hysteresis",
         {axis(1, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 20000),
          axis(1, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 9000),
          axis(1, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 100),
          axis(1, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767),
          axis(1, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0)},
         M{"+Up", "-Up", "+Down", "-Down"}},
        {"D-pad and stick on one key: released only when both let go",
         {button(1, SDL_CONTROLLER_BUTTON_DPAD_UP, true),
          axis(1, SDL_CONTROLLER_AXIS_LEFTY, -30000),
          button(1, SDL_CONTROLLER_BUTTON_DPAD_UP, false), axis(1, SDL_CONTROLLER_AXIS_LEFTY, 0)},
         M{"+Up", "-Up"}},
        {"two pads: each holds its own",
         {button(1, SDL_CONTROLLER_BUTTON_A, true), button(2, SDL_CONTROLLER_BUTTON_A, true),
          button(1, SDL_CONTROLLER_BUTTON_A, false), button(2, SDL_CONTROLLER_BUTTON_A, false)},
         M{"+Return", "-Return"}},
        {"unplugged while holding a direction and a trigger: both released",
         {axis(3, SDL_CONTROLLER_AXIS_LEFTX, -30000),
          axis(3, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 30000), removed(3),
          axis(3, SDL_CONTROLLER_AXIS_LEFTX, 0)},
         M{"+Left", "+Up", "-Left", "-Up"}},
        {"a release without its press (pad plugged in mid-press) gives nothing",
         {button(4, SDL_CONTROLLER_BUTTON_DPAD_DOWN, false), removed(9)},
         M{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A new mapper for each case, because it remembers what is held and the cases reuse the
        // same pad ids; a key left down by one case would swallow the press in the next.
        PadMapper mapper;
        EXPECT_EQ(run(mapper, c.events), c.expected);
    }
}

TEST(PadInput, MappingFromTheSettings) {
    Settings settings;
    // One line for each kind of change: a key given to a button that has none by default, a button
    // silenced with "none", and a direction moved to another key.
    read_config_text("pad_y = F9\npad_a = none\npad_dpad_left = Right\n", "t", settings);
    PadMapper mapper;
    // Set before any event is fed, so that all three presses go through the new mapping.
    mapper.mapping = settings.pad;
    // Three presses give two marks: Y now gives F9, A gives nothing instead of Return, and D-pad
    // left gives Right. No releases are sent, so none are expected.
    EXPECT_EQ(run(mapper, {button(1, SDL_CONTROLLER_BUTTON_Y, true),
                           button(1, SDL_CONTROLLER_BUTTON_A, true),
                           button(1, SDL_CONTROLLER_BUTTON_DPAD_LEFT, true)}),
              (std::vector<std::string>{"+F9", "+Right"}));
}

TEST(PadInput, OtherSdlEventsAreNotPadEvents) {
    SDL_Event key{};
    // Keyboard events share the SDL queue with the pad's, and the conversion must leave them
    // alone.
    key.type = SDL_KEYDOWN;
    EXPECT_FALSE(pad_event_from_sdl(key).has_value());
    // Guide is a genuine controller button, yet the conversion itself turns it down, unlike Y,
    // which converts and merely has no key by default.
    SDL_Event guide = button(1, SDL_CONTROLLER_BUTTON_GUIDE, true);
    EXPECT_FALSE(pad_event_from_sdl(guide).has_value());
}
