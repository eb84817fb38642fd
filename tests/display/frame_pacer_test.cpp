// Display pacing: frame n is due n/60 s after one anchor (no drift from rounding or from time
// spent working), a late caller is never asked to rush through missed frames.
#include "display/frame_pacer.h"

#include <gtest/gtest.h>

namespace {
using namespace std::chrono_literals;
using TimePoint = FramePacer::TimePoint;
const TimePoint T0 = TimePoint{} + 1000s;
}  // namespace

TEST(FramePacer, DueTimes) {
    struct Case {
        const char* why;
        std::vector<std::chrono::nanoseconds> presents;  // present times after T0
        std::chrono::nanoseconds last_due;               // after T0
    };
    const Case cases[] = {
        {"first frame: one period after the first present", {0ns}, 16'666'666ns},
        {"work within the period does not push the schedule",
         {0ns, 16'666'666ns + 5ms, 33'333'333ns + 9ms},
         50'000'000ns},
        {"sixty frames end exactly one second after the anchor",
         [] {
             std::vector<std::chrono::nanoseconds> times;
             for (int n = 0; n < 60; ++n) {
                 times.push_back(std::chrono::nanoseconds(n * 1'000'000'000LL / 60));
             }
             return times;
         }(),
         1s},
        {"slightly late (under a period) keeps the grid", {0ns, 16'666'666ns + 16ms}, 33'333'333ns},
        {"more than a period late: a fresh schedule from now", {0ns, 40ms}, 40ms + 16'666'666ns},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FramePacer pacer;
        TimePoint due{};
        for (const auto at : c.presents) {
            due = pacer.wait_until(T0 + at);
        }
        EXPECT_EQ(due - T0, c.last_due);
    }
}

TEST(FramePacer, SixThousandFramesDoNotDrift) {
    FramePacer pacer;
    TimePoint due = pacer.wait_until(T0);
    for (int n = 1; n < 6000; ++n) {
        due = pacer.wait_until(due);
    }
    EXPECT_EQ(due - T0, 100s) << "6000 frames at 60 per second";
}
