// The monotonic clock behind the frame boundary and the interpolation phase. The program uses the
// host clock; tests and the headless runner install a clock they advance by hand, so every timing
// rule can be checked without sleeping.
#pragma once

#include <chrono>

struct Clock {
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

struct HostClock final : Clock {
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    static const HostClock& instance();
};

struct ManualClock final : Clock {
    TimePoint current{};
    TimePoint now() const override { return current; }
    void advance(std::chrono::nanoseconds step) { current += step; }
};
