// The processor-drawn window picture is the graphics card's picture: at 4:3 a whole-number
// nearest-neighbour prescale, then a linear stretch whose sample points are the window pixels'
// centres, edges repeating the border pixels, weights in 1/256 steps, mixed across and then down
// with each mix rounded to whole channel values;
// with square pixels the nearest picture pixel; black around the picture. The reference below
// builds the prescaled picture itself and filters it pixel by pixel, the plain way; the scaler
// must agree with it on every pixel of every window.
#include "bus/picture.h"
#include "display/picture_scaler.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {
// Where the centre of window pixel `i` of `span` falls among `texels` texels, less half a texel,
// as a whole texel and a weight for the next one in 1/256 steps (rounded to nearest).
struct Sample {
    long long texel;
    long long weight;
};
Sample linear_sample(int i, int span, long long texels) {
    const long long numerator = (2LL * i + 1) * texels - span;  // over 2 x span
    const long long denominator = 2LL * span;
    long long texel =
        numerator >= 0 ? numerator / denominator : -((-numerator + denominator - 1) / denominator);
    const long long rest = numerator - texel * denominator;
    long long weight = (rest * 512 + denominator) / (2 * denominator);
    return {texel, weight};
}

long long clamped(long long value, long long high) {
    return value < 0 ? 0 : (value > high ? high : value);
}

std::vector<uint32_t> reference(const std::vector<uint32_t>& picture, WindowSize window,
                                PictureShape shape) {
    std::vector<uint32_t> out(static_cast<size_t>(window.width) * window.height, 0);
    const PictureLayout layout = layout_picture(window, shape);
    const Rect d = layout.destination;
    if (shape == PictureShape::SquarePixels) {
        for (int y = 0; y < d.height; ++y) {
            for (int x = 0; x < d.width; ++x) {
                const long long sx = (2LL * x + 1) * SCREEN_WIDTH / (2LL * d.width);
                const long long sy = (2LL * y + 1) * SCREEN_HEIGHT / (2LL * d.height);
                out[static_cast<size_t>(d.y + y) * window.width + d.x + x] =
                    picture[static_cast<size_t>(sy) * SCREEN_WIDTH + sx];
            }
        }
        return out;
    }
    const int p = layout.prescale;
    const long long tw = SCREEN_WIDTH * p, th = SCREEN_HEIGHT * p;
    std::vector<uint32_t> prescaled(static_cast<size_t>(tw * th));
    for (long long y = 0; y < th; ++y) {
        for (long long x = 0; x < tw; ++x) {
            prescaled[static_cast<size_t>(y * tw + x)] = picture[(y / p) * SCREEN_WIDTH + x / p];
        }
    }
    for (int y = 0; y < d.height; ++y) {
        const Sample v = linear_sample(y, d.height, th);
        for (int x = 0; x < d.width; ++x) {
            const Sample u = linear_sample(x, d.width, tw);
            uint32_t pixel = 0;
            for (int shift = 0; shift <= 16; shift += 8) {
                const auto channel = [&](long long row, long long column) {
                    const size_t at =
                        static_cast<size_t>(clamped(row, th - 1) * tw + clamped(column, tw - 1));
                    return static_cast<long long>((prescaled[at] >> shift) & 0xFF);
                };
                // Across within the upper and the lower texel row, then down between them.
                long long across[2];
                for (int j = 0; j < 2; ++j) {
                    across[j] = ((256 - u.weight) * channel(v.texel + j, u.texel) +
                                 u.weight * channel(v.texel + j, u.texel + 1) + 128) /
                                256;
                }
                const long long down =
                    ((256 - v.weight) * across[0] + v.weight * across[1] + 128) / 256;
                pixel |= static_cast<uint32_t>(down) << shift;
            }
            out[static_cast<size_t>(d.y + y) * window.width + d.x + x] = pixel;
        }
    }
    return out;
}

struct WindowCase {
    const char* why;
    WindowSize window;
    PictureShape shape;
};

const WindowCase WINDOW_CASES[] = {
    {"full HD: prescale 4, pillarbox of 240 columns", {1920, 1080}, PictureShape::Tv4x3},
    {"exact 4:3 at 3x: every window pixel is picture", {960, 720}, PictureShape::Tv4x3},
    {"letterbox with an odd border split", {1300, 1000}, PictureShape::Tv4x3},
    {"odd sizes both ways", {641, 479}, PictureShape::Tv4x3},
    {"prescale 1 and a stretch by less than two", {333, 251}, PictureShape::Tv4x3},
    {"smaller than the picture: the linear step shrinks", {150, 97}, PictureShape::Tv4x3},
    {"one pixel: the edges repeat from both sides", {1, 1}, PictureShape::Tv4x3},
    {"square pixels at 3x, pillarbox", {1100, 600}, PictureShape::SquarePixels},
    {"square pixels, odd window, letterbox", {961, 777}, PictureShape::SquarePixels},
    {"square pixels shrunk below the picture", {201, 133}, PictureShape::SquarePixels},
    {"back to 4:3 in the same size as a square case", {961, 777}, PictureShape::Tv4x3},
};

std::vector<uint32_t> noise_picture(uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint32_t> picture(SCREEN_PIXELS);
    for (uint32_t& pixel : picture) {
        pixel = random() & 0xFFFFFF;
    }
    // Pure black and white pixels reach the channel sums' extremes.
    picture[0] = 0xFFFFFF;
    picture[SCREEN_PIXELS - 1] = 0xFFFFFF;
    picture[SCREEN_WIDTH] = 0;
    return picture;
}
}  // namespace

// One scaler through every window, as the display keeps one across resizes and F11: a plan left
// over from the previous size or shape shows up as a wrong pixel.
TEST(PictureScaler, MatchesThePlainFormulaInEveryWindow) {
    PictureScaler scaler;
    uint32_t seed = 1;
    for (const WindowCase& c : WINDOW_CASES) {
        SCOPED_TRACE(c.why);
        const std::vector<uint32_t> picture = noise_picture(seed++);
        const std::vector<uint32_t> expected = reference(picture, c.window, c.shape);
        // Rows wider than the window, filled beforehand: the scaler must fill each row and
        // leave what lies beyond it alone.
        const size_t pitch = static_cast<size_t>(c.window.width) + 3;
        constexpr uint32_t UNTOUCHED = 0xDEADBEEF;
        std::vector<uint32_t> out(pitch * c.window.height, UNTOUCHED);
        // A first picture, whose borders a new size or shape draws even when asked to keep them,
        // then the one checked: rows made from the first must not be reused, and the borders
        // drawn with it must still stand.
        scaler.draw(noise_picture(999).data(), c.window, c.shape, out.data(), pitch, Borders::Kept);
        scaler.draw(picture.data(), c.window, c.shape, out.data(), pitch, Borders::Kept);
        int wrong = 0;
        for (int y = 0; y < c.window.height; ++y) {
            for (int x = 0; x < c.window.width; ++x) {
                const uint32_t got = out[y * pitch + x];
                const uint32_t want = expected[static_cast<size_t>(y) * c.window.width + x];
                if (got != want && ++wrong <= 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << got
                                  << " instead of " << want;
                }
            }
            for (size_t x = c.window.width; x < pitch; ++x) {
                ASSERT_EQ(out[y * pitch + x], UNTOUCHED) << "beyond row " << y;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// The weights themselves, where the sharp-bilinear shape shows: inside a picture pixel's
// prescaled block nothing is mixed, only across the seams between pixels.
TEST(PictureScaler, TapsMixOnlyAcrossSeams) {
    struct TapCase {
        const char* why;
        int span, pixels, prescale, index;
        ScaleTap expected;
    };
    const TapCase cases[] = {
        {"1440 from 320 at prescale 4: first column repeats the edge", 1440, 320, 4, 0, {0, 0, 0}},
        {"the middle of pixel 1's block: pure", 1440, 320, 4, 6, {1, 1, 0}},
        {"the seam of pixels 0 and 1: mixed", 1440, 320, 4, 4, {0, 1, 128}},
        {"last column repeats the edge", 1440, 320, 4, 1439, {319, 319, 0}},
        {"a whole factor: never mixed", 960, 320, 3, 4, {1, 1, 0}},
        {"nearest: the pixel under the centre", 201, 320, 0, 100, {160, 160, 0}},
    };
    for (const TapCase& c : cases) {
        SCOPED_TRACE(c.why);
        const auto taps = scale_taps(c.span, c.pixels, c.prescale);
        ASSERT_EQ(taps.size(), static_cast<size_t>(c.span));
        EXPECT_EQ(taps[static_cast<size_t>(c.index)], c.expected);
    }
}
