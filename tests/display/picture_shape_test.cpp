// Where the picture lands in a window: at 4:3 the largest 4:3 rectangle, centred, letterboxed
// on the two sides that have room to spare, with a whole-number prescale that never exceeds it
// (the linear step only enlarges); with square pixels the largest whole factor, centred. The
// window opens at a whole size of the chosen shape, within 80% of the desktop, at least 3x.
#include "display/picture_shape.h"

#include <climits>
#include <gtest/gtest.h>

namespace {
// Upper-left corner and size.
struct LayoutCase {
    const char* why;
    WindowSize window;
    PictureShape shape;
    // The values read as prescale, then x, y, width and height of the picture. {2, {80, 0, 800,
    // 600}} is prescale 2 with an 800x600 picture 80 pixels from the left edge.
    PictureLayout expected;
};

// The 960x600 row at 4:3 works out as 600 * 4 / 3 = 800 wide, which leaves 160 spare columns, 80
// on each side; the prescale is the smaller of 800 / 320 = 2 and 600 / 200 = 3. In the last row
// the height is INT_MAX * 3 / 4, rounded down to 1610612735. The product before the division does
// not fit in 32 bits, so this row fails if the layout multiplies in plain int.
const LayoutCase LAYOUT_CASES[] = {
    {"exact 4:3 at 3x width: fills the window, prescale 3",
     {960, 720},
     PictureShape::Tv4x3,
     {3, {0, 0, 960, 720}}},
    {"the old 16:10 window: bars left and right",
     {960, 600},
     PictureShape::Tv4x3,
     {2, {80, 0, 800, 600}}},
    {"tall window: bars above and below",
     {1300, 1000},
     PictureShape::Tv4x3,
     {4, {0, 12, 1300, 975}}},
    {"full HD: 1440x1080 centred, prescale 4 (1280x800 fits)",
     {1920, 1080},
     PictureShape::Tv4x3,
     {4, {240, 0, 1440, 1080}}},
    {"4K: prescale 9 (2880x1800 within 2880x2160)",
     {3840, 2160},
     PictureShape::Tv4x3,
     {9, {480, 0, 2880, 2160}}},
    {"smaller than the picture: prescale stays 1",
     {200, 100},
     PictureShape::Tv4x3,
     {1, {33, 0, 133, 100}}},
    {"a zero-sized window is taken as 1x1", {0, 0}, PictureShape::Tv4x3, {1, {0, 0, 1, 1}}},
    {"square, 3x exact", {960, 600}, PictureShape::SquarePixels, {3, {0, 0, 960, 600}}},
    {"square, 1300x1000 fits 4x, centred",
     {1300, 1000},
     PictureShape::SquarePixels,
     {4, {10, 100, 1280, 800}}},
    {"square, 4:3 window 960x720 keeps 3x",
     {960, 720},
     PictureShape::SquarePixels,
     {3, {0, 60, 960, 600}}},
    {"square, below 1x shrinks at 16:10",
     {160, 160},
     PictureShape::SquarePixels,
     {1, {0, 30, 160, 100}}},
    {"huge window: no overflow",
     {INT_MAX, INT_MAX},
     PictureShape::Tv4x3,
     {INT_MAX / 320, {0, 268435456, INT_MAX, 1610612735}}},
};
}  // namespace

TEST(PictureLayout, WindowSizes) {
    for (const LayoutCase& c : LAYOUT_CASES) {
        SCOPED_TRACE(c.why);
        const PictureLayout got = layout_picture(c.window, c.shape);
        EXPECT_EQ(got.prescale, c.expected.prescale);
        // Rect is compared as a whole, so the four numbers are streamed to show which of them is
        // off when the check fails.
        EXPECT_EQ(got.destination, c.expected.destination)
            << got.destination.x << "," << got.destination.y << " " << got.destination.width << "x"
            << got.destination.height;
    }
}

// The steps 7 and 11 share no factor with 3 or 4, so the sizes run through every remainder that
// the 4:3 divisions can leave, about 39,000 windows for each shape.
TEST(PictureLayout, InvariantsOverManySizes) {
    for (int w = 1; w < 2000; w += 7) {
        for (int h = 1; h < 1500; h += 11) {
            for (const PictureShape shape : {PictureShape::Tv4x3, PictureShape::SquarePixels}) {
                const PictureLayout l = layout_picture(WindowSize{w, h}, shape);
                const Rect& d = l.destination;
                // ASSERT ends the test at the first bad size; with EXPECT, one rounding mistake
                // would print thousands of failures.
                ASSERT_GE(l.prescale, 1);
                // Inside the window and centred to the pixel.
                ASSERT_GE(d.x, 0);
                ASSERT_GE(d.y, 0);
                ASSERT_LE(d.x + d.width, w);
                ASSERT_LE(d.y + d.height, h);
                // When the spare width is odd, one side gets the extra pixel. A picture 133 wide
                // in a window of 200 leaves 67, x is 33, and 67 - 66 = 1 is the most allowed.
                ASSERT_LE(std::abs((w - d.width) - 2 * d.x), 1);
                ASSERT_LE(std::abs((h - d.height) - 2 * d.y), 1);
                if (shape == PictureShape::Tv4x3) {
                    // One side touches the window; the shape is 4:3 within a pixel.
                    ASSERT_TRUE(d.width == w || d.height == h) << w << "x" << h;
                    // The ratio is cross-multiplied to stay in whole numbers. Rounding a side down
                    // to a pixel shifts the difference by a few units: 133x100 gives 399 - 400 =
                    // -1.
                    ASSERT_LE(std::abs(d.width * 3 - d.height * 4), 4) << w << "x" << h;
                    // Below 320x200 the prescale stays at 1 although even that is larger than the
                    // destination, so the upper bounds hold only from this size on.
                    if (d.width >= 320 && d.height >= 200) {
                        ASSERT_LE(320 * l.prescale, d.width);
                        ASSERT_LE(200 * l.prescale, d.height);
                        // The prescale must also be the largest that fits. Only the width is
                        // tested because at 4:3 it runs out first: 1440x1080 has room for 4 across
                        // (1440 / 320) and 5 down (1080 / 200).
                        ASSERT_GT(320 * (l.prescale + 1), d.width);
                    }
                }
            }
        }
    }
}

TEST(OpeningWindowSize, DesktopAndScale) {
    struct Case {
        const char* why;
        WindowSize desktop;
        PictureShape shape;
        // Without a value the size comes from the desktop. With one, the scale is used as given,
        // even below the 3x minimum: 2 at 4:3 opens 640x480.
        std::optional<int> scale;
        WindowSize expected;
    };
    // On 1400x1100, 80% is 1120x880; the width limits it, and 1120 * 3 / 4 = 840. On 1024x768, 80%
    // is only 819x614, so the 960x720 minimum wins although it goes past the 80%. An unknown 0x0
    // desktop ends at the same minimum.
    const Case cases[] = {
        {"full HD: 80% is 1536x864, the largest 4:3 inside is 1152x864",
         {1920, 1080},
         PictureShape::Tv4x3,
         std::nullopt,
         {1152, 864}},
        {"small desktop: never below 960x720",
         {1024, 768},
         PictureShape::Tv4x3,
         std::nullopt,
         {960, 720}},
        {"Xvfb 1400x1100: 1120x840", {1400, 1100}, PictureShape::Tv4x3, std::nullopt, {1120, 840}},
        {"square on full HD: 4x fits 1536x864",
         {1920, 1080},
         PictureShape::SquarePixels,
         std::nullopt,
         {1280, 800}},
        {"square on a small desktop: 3x",
         {800, 600},
         PictureShape::SquarePixels,
         std::nullopt,
         {960, 600}},
        {"--window-scale 2 at 4:3", {1920, 1080}, PictureShape::Tv4x3, 2, {640, 480}},
        {"--window-scale 3 square", {1920, 1080}, PictureShape::SquarePixels, 3, {960, 600}},
        {"unknown desktop size", {0, 0}, PictureShape::Tv4x3, std::nullopt, {960, 720}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const WindowSize got = opening_window_size(c.desktop, c.shape, c.scale);
        EXPECT_EQ(got, c.expected) << got.width << "x" << got.height;
    }
}

// An asked scale is measured against the whole desktop, not 80% of it, and is only ever lowered.
TEST(OpeningWindowSize, AskedScaleShrinksToTheDesktop) {
    struct Case {
        const char* why;
        WindowSize desktop;
        PictureShape shape;
        int scale;
        int expected;
    };
    // One step is 320x240 at 4:3 and 320x200 with square pixels. On 1600x1000 at 4:3 that gives
    // min(1600 / 320, 1000 / 240) = min(5, 4) = 4; on 3840x700 it is min(12, 2) = 2. On 300x150
    // both divisions give 0, which is raised to 1.
    const Case cases[] = {
        {"16 at 4:3 on 1600x1000: 4 (1280x960)", {1600, 1000}, PictureShape::Tv4x3, 16, 4},
        {"16 square on 1600x1000: 5 (1600x1000), a window exactly the desktop's size",
         {1600, 1000},
         PictureShape::SquarePixels,
         16,
         5},
        {"a scale that fits stays", {1920, 1080}, PictureShape::Tv4x3, 3, 3},
        {"the height decides on a wide desktop", {3840, 700}, PictureShape::Tv4x3, 10, 2},
        {"a desktop smaller than the picture: never below 1",
         {300, 150},
         PictureShape::Tv4x3,
         4,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(fitting_window_scale(c.desktop, c.shape, c.scale), c.expected);
    }
}

TEST(PictureShapeNames, RoundTripAndRefusal) {
    for (const PictureShape shape : {PictureShape::Tv4x3, PictureShape::SquarePixels}) {
        EXPECT_EQ(picture_shape_from_name(picture_shape_name(shape)), shape);
    }
    // Names must match exactly: the trailing space in "4:3 " is not trimmed, and a near miss such
    // as "square" gives no value instead of a default shape.
    for (const char* bad : {"", "4:4", "16:10", "4:3 ", "square"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(picture_shape_from_name(bad).has_value());
    }
    EXPECT_NE(picture_shape_tag(PictureShape::Tv4x3),
              picture_shape_tag(PictureShape::SquarePixels));
}
