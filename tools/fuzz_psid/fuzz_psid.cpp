// libFuzzer target: any bytes as a PSID tune. Building the player and rendering two seconds at
// 48000 Hz must stay inside the C64's memory and the chip's registers, and every sample must lie
// in the player's output range.
#include "sid_player/sid_player.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        // The player prints its "Loaded" line for every input; keep the fuzzer's output readable.
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)quiet;
    constexpr uint32_t RATE = 48000;
    auto player = SidPlayer::from_tune(std::span<const uint8_t>(data, size), "fuzz.sid", RATE);
    if (player == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < 2 * RATE; ++i) {
        const float sample = player->render_sample();
        if (!(sample >= -1.0f && sample <= 32767.0f / 32768.0f)) {
            __builtin_trap();
        }
    }
    return 0;
}
