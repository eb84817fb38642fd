// The master volume scales rendered samples around each format's silence after the render
// callback; 100 leaves them bit for bit, 0 is silence in every format. The cells the main thread
// sets carry the volume and pause to the host output.
#include "audio/pc_speaker.h"

#include <gtest/gtest.h>
#include <vector>

TEST(Volume, ScalesAroundSilence) {
    struct Case {
        const char* why;
        int percent;
        float f;
        int16_t s;
        uint16_t u;
    };
    // Input: 0.15 / 16000 / 32768 + 16000.
    const Case cases[] = {
        {"100 leaves the values exact", 100, 0.15f, 16000, 48768},
        {"50 halves", 50, 0.075f, 8000, 40768},
        {"10", 10, 0.015f, 1600, 34368},
        {"0 is silence", 0, 0.0f, 0, 32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> f{0.15f, -0.15f};
        std::vector<int16_t> s{16000, -16000};
        std::vector<uint16_t> u{48768, 16768};
        apply_volume(std::span(f), c.percent);
        apply_volume(std::span(s), c.percent);
        apply_volume(std::span(u), c.percent);
        EXPECT_FLOAT_EQ(f[0], c.f);
        EXPECT_FLOAT_EQ(f[1], -c.f);
        EXPECT_EQ(s[0], c.s);
        EXPECT_EQ(s[1], -c.s);
        EXPECT_EQ(u[0], c.u);
        EXPECT_EQ(u[1], 65536 - c.u);
    }
    // The extremes of the integer formats stay in range at every volume.
    for (int percent = 0; percent <= 100; ++percent) {
        std::vector<int16_t> s{-32768, 32767};
        std::vector<uint16_t> u{0, 65535};
        apply_volume(std::span(s), percent);
        apply_volume(std::span(u), percent);
        EXPECT_EQ(s[0], -32768 * percent / 100);
        EXPECT_EQ(u[0], 32768 - 32768 * percent / 100);
    }
}

TEST(Volume, CellsCarryVolumeAndPause) {
    PcSpeaker speaker;
    EXPECT_EQ(speaker.cells->volume_percent.load(), 100);
    EXPECT_FALSE(speaker.cells->paused.load());
    speaker.set_volume(40);
    speaker.set_paused(true);
    EXPECT_EQ(speaker.cells->volume_percent.load(), 40);
    EXPECT_TRUE(speaker.cells->paused.load());
    speaker.set_volume(250);
    EXPECT_EQ(speaker.cells->volume_percent.load(), 100);
    speaker.set_volume(-5);
    EXPECT_EQ(speaker.cells->volume_percent.load(), 0);
}
