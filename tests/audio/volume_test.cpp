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
        SCOPED_TRACE(percent);
        std::vector<int16_t> s{-32768, 32767};
        std::vector<uint16_t> u{0, 65535};
        apply_volume(std::span(s), percent);
        apply_volume(std::span(u), percent);
        EXPECT_LE(s[0], 0);
        EXPECT_GE(s[1], 0);
        EXPECT_LE(u[0], 32768);
        EXPECT_GE(u[1], 32768);
    }
}

// Full scale through the volume, the results written out: a changed gain, rounding or clamping
// shows here as a changed number rather than hiding behind a copy of the formula.
TEST(Volume, FullScaleGivesFixedValues) {
    struct Case {
        const char* why;
        int percent;
        float f_high;
        float f_low;
        int16_t s_low;
        int16_t s_high;
        uint16_t u_low;
        uint16_t u_high;
    };
    // Input: +1.0 / -1.0, -32768 / 32767, 0 / 65535.
    const Case cases[] = {
        {"above 100 is full scale, not a boost that would wrap", 250, 1.0f, -1.0f, -32768, 32767, 0,
         65535},
        {"100 is full scale", 100, 1.0f, -1.0f, -32768, 32767, 0, 65535},
        {"99 truncates toward silence: -32440.32 and 32439.33", 99, 0.99f, -0.99f, -32440, 32439,
         328, 65207},
        {"50 halves; 16383.5 truncates to 16383", 50, 0.5f, -0.5f, -16384, 16383, 16384, 49151},
        {"33: -10813.44 and 10813.11 both truncate toward silence", 33, 0.33f, -0.33f, -10813,
         10813, 21955, 43581},
        {"1 is a whisper, not silence", 1, 0.01f, -0.01f, -327, 327, 32441, 33095},
        {"0 is silence in every format", 0, 0.0f, 0.0f, 0, 0, 32768, 32768},
        {"below 0 is silence, not an inverted wave", -5, 0.0f, 0.0f, 0, 0, 32768, 32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> f{1.0f, -1.0f};
        std::vector<int16_t> s{-32768, 32767};
        std::vector<uint16_t> u{0, 65535};
        apply_volume(std::span(f), c.percent);
        apply_volume(std::span(s), c.percent);
        apply_volume(std::span(u), c.percent);
        EXPECT_FLOAT_EQ(f[0], c.f_high);
        EXPECT_FLOAT_EQ(f[1], c.f_low);
        EXPECT_EQ(s[0], c.s_low);
        EXPECT_EQ(s[1], c.s_high);
        EXPECT_EQ(u[0], c.u_low);
        EXPECT_EQ(u[1], c.u_high);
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
