// Game controllers as keys: each mapped input's press and release becomes the press and release
// of its key, so the game cannot tell a pad from the keyboard. The stick has a dead zone and
// hysteresis (it turns a direction on past half way and off again only below a quarter), so a
// stick resting near a threshold never chatters.
#pragma once

#include "display/display.h"
#include "main/settings.h"

#include <map>

constexpr int32_t PAD_AXIS_ON = 16384;  // half way
constexpr int32_t PAD_AXIS_OFF = 8192;  // a quarter
struct PadMapper {
    PadMapping mapping = default_pad_mapping();
    std::map<int32_t, std::array<bool, PAD_INPUT_COUNT>> held;  // by pad
    std::map<Key, int> holders;  // inputs of any pad holding each key down

    // Appends the key presses and releases that `pad_events` amount to.
    void apply(const std::vector<PadEvent>& pad_events, KeyEvents& keys);

  private:
    void set(int32_t pad, PadInput input, bool on, KeyEvents& keys);
    void trigger(int32_t pad, PadInput input, int32_t value, KeyEvents& keys);
    void axis(int32_t pad, PadInput negative, PadInput positive, int32_t value, KeyEvents& keys);
};
