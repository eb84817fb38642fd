/*
 * Computes frame deadlines from a shared anchor and frame count, restarting both when a caller is
 * late.
 */
#include "display/frame_pacer.h"

FramePacer::TimePoint FramePacer::due(int64_t frames) const {
    // Requires an anchor. Multiplying first keeps precision: frame 3 is due at exactly 50,000,000
    // ns.
    return *anchor + std::chrono::nanoseconds(frames * 1'000'000'000 / frames_per_second);
}

FramePacer::TimePoint FramePacer::wait_until(TimePoint now) {
    if (!anchor || now > due(frames_since_anchor + 1)) {
        anchor = now;
        frames_since_anchor = 0;
    }
    ++frames_since_anchor;
    return due(frames_since_anchor);
}
