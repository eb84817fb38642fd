// Presents at most 60 frames per second without drift: frame n is due at anchor + n/60 s, counted
// from one anchor, not one period after the previous present returned, so the time spent
// emulating and drawing (and the rounding of 1/60 s to nanoseconds) never adds up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

struct FramePacer {
    using TimePoint = std::chrono::steady_clock::time_point;

    int64_t frames_per_second = 60;
    std::optional<TimePoint> anchor;
    int64_t frames_since_anchor = 0;

    // Called right after a present at `now`: the moment to wait for before the next frame may
    // start (may lie in the past). A caller more than one period late starts a fresh schedule
    // from `now` instead of rushing through the missed frames.
    TimePoint wait_until(TimePoint now);
    TimePoint due(int64_t frames) const;
};
