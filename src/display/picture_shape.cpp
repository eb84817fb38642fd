/*
 * Works out where the picture sits in a window and how large that window should be. Layout takes
 * the window as given and fits the picture inside it, while the opening size and the fitting scale
 * start from the desktop. Both shapes share the 320-column width and differ in height, 240 units
 * against 200.
 */
#include "display/picture_shape.h"

#include "bus/picture.h"

#include <algorithm>

namespace {
// The 4:3 frame of a 320x200 picture is 320 x 240 in picture columns.
constexpr int TV_HEIGHT_UNITS = 240;
// A floor that wins over the desktop share: at least 960x720 for 4:3 and 960x600 for square
// pixels, even on a desktop reported as 0x0.
constexpr int MIN_OPEN_SCALE = 3;
constexpr int DESKTOP_SHARE_PERCENT = 80;

// Halves round toward zero, so an odd spare pixel goes to the right or bottom border.
Rect centred(WindowSize window, int width, int height) {
    return Rect{(window.width - width) / 2, (window.height - height) / 2, width, height};
}
}  // namespace

PictureLayout layout_picture(WindowSize window, PictureShape shape) {
    // A minimized or empty window counts as 1x1, which keeps the returned rectangle at least one
    // pixel each way.
    const int w = std::max(window.width, 1);
    const int h = std::max(window.height, 1);
    window = WindowSize{w, h};
    if (shape == PictureShape::SquarePixels) {
        // A 1920x1080 window allows 6 across and 5 down, so 5 gives 1600x1000 at (160, 40).
        const int scale = std::min(w / SCREEN_WIDTH, h / SCREEN_HEIGHT);
        if (scale >= 1) {
            return {scale, centred(window, SCREEN_WIDTH * scale, SCREEN_HEIGHT * scale)};
        }
        // Smaller than the picture itself: the largest 16:10 rectangle, shrunk.
        const int width = std::min(w, h * SCREEN_WIDTH / SCREEN_HEIGHT);
        // A 300x200 window gives width 300 and height 187.
        const int height = std::max(1, width * SCREEN_HEIGHT / SCREEN_WIDTH);
        return {1, centred(window, std::max(width, 1), height)};
    }
    // The largest 4:3 rectangle, rounded to whole pixels (64-bit: any int window size).
    int width = w;
    // Tries the full width first. For 1920x1080 that needs 1440 rows, too many, so the height
    // becomes 1080 and the width 1440.
    int height = static_cast<int>((static_cast<long long>(w) * 3 + 2) / 4);
    if (height > h) {
        height = h;
        width = std::min(w, static_cast<int>((static_cast<long long>(h) * 4 + 1) / 3));
    }
    width = std::max(width, 1);
    height = std::max(height, 1);
    // Rounded down so the enlarged copy never exceeds the target, except at the minimum of 1:
    // 1440x1080 gives min(4, 5) = 4.
    const int prescale = std::max(1, std::min(width / SCREEN_WIDTH, height / SCREEN_HEIGHT));
    return {prescale, centred(window, width, height)};
}

WindowSize opening_window_size(WindowSize desktop, PictureShape shape, std::optional<int> scale) {
    const int unit_height = shape == PictureShape::Tv4x3 ? TV_HEIGHT_UNITS : SCREEN_HEIGHT;
    // An explicit scale ignores the desktop; zero or negative falls through to the automatic size.
    if (scale && *scale >= 1) {
        return {SCREEN_WIDTH * *scale, unit_height * *scale};
    }
    const long long room_w =
        static_cast<long long>(std::max(desktop.width, 0)) * DESKTOP_SHARE_PERCENT / 100;
    const long long room_h =
        static_cast<long long>(std::max(desktop.height, 0)) * DESKTOP_SHARE_PERCENT / 100;
    if (shape == PictureShape::SquarePixels) {
        const long long fit = std::min(room_w / SCREEN_WIDTH, room_h / SCREEN_HEIGHT);
        const int k = static_cast<int>(std::clamp<long long>(fit, MIN_OPEN_SCALE, 64));
        return {SCREEN_WIDTH * k, SCREEN_HEIGHT * k};
    }
    // 4:3 in steps of 4 x 3 pixels, so both sides are whole and the shape exact.
    const long long steps = std::min(room_w / 4, room_h / 3);
    const long long min_steps = SCREEN_WIDTH * MIN_OPEN_SCALE / 4;
    // A 1920x1080 desktop leaves 1536x864, so min(384, 288) = 288 steps open a 1152x864 window.
    const int k = static_cast<int>(std::clamp<long long>(steps, min_steps, 4096));
    return {4 * k, 3 * k};
}

int fitting_window_scale(WindowSize desktop, PictureShape shape, int scale) {
    const int unit_height = shape == PictureShape::Tv4x3 ? TV_HEIGHT_UNITS : SCREEN_HEIGHT;
    // Uses the whole desktop, not the 80 percent share: 1920x1080 at 4:3 fits min(6, 4) = 4. The
    // result stays at least 1 even when nothing fits.
    const int fits = std::min(desktop.width / SCREEN_WIDTH, desktop.height / unit_height);
    return std::max(1, std::min(scale, fits));
}

std::string_view picture_shape_tag(PictureShape shape) {
    return shape == PictureShape::Tv4x3 ? "[ 4:3 PICTURE ]" : "[ SQUARE PIXELS ]";
}

std::optional<PictureShape> picture_shape_from_name(std::string_view name) {
    if (name == "4:3") {
        return PictureShape::Tv4x3;
    }
    if (name == "1:1") {
        return PictureShape::SquarePixels;
    }
    return std::nullopt;
}

std::string_view picture_shape_name(PictureShape shape) {
    return shape == PictureShape::Tv4x3 ? "4:3" : "1:1";
}
