// The PC speaker as the machine sees it: three cells that the main thread stores into and the
// audio thread reads. The host output behind it arrives with the audio work.
#pragma once

#include <atomic>
#include <cstdint>

struct PcSpeaker {
    std::atomic<bool> enabled{false};
    std::atomic<uint32_t> frequency{0};  // Hz, 0 = silent
    std::atomic<bool> c64_mode{false};
};
