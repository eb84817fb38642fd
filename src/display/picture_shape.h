// Where the 320x200 picture goes in a window of any size. EGA's 200 lines filled a 4:3 monitor,
// so its pixels were 1.2 times taller than wide; the default shows them that way ("sharp
// bilinear": a whole-number nearest-neighbour prescale, then a linear stretch to the 4:3
// rectangle, which blurs only the seams between pixels). Square pixels keep a whole-number scale.
#pragma once

#include <optional>
#include <string_view>

enum class PictureShape {
    Tv4x3,         // the monitor's shape, sharp bilinear
    SquarePixels,  // whole-number scale, nearest neighbour only
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct PictureLayout {
    int prescale = 1;  // whole factor of the nearest-neighbour step, at least 1
    Rect destination;  // centred in the window, letterboxed
    bool operator==(const PictureLayout&) const = default;
};

struct WindowSize {
    int width = 0, height = 0;
    bool operator==(const WindowSize&) const = default;
};

// The picture's place in a window of `window` pixels. The prescale never exceeds the
// destination, so the linear step only ever enlarges and no picture pixel is lost.
PictureLayout layout_picture(WindowSize window, PictureShape shape);

// The window's opening size: with a whole `scale`, 320 x 240 (4:3) or 320 x 200 (square) times
// it; otherwise the largest such shape within 80% of the desktop, at least 3 times the picture.
WindowSize opening_window_size(WindowSize desktop, PictureShape shape, std::optional<int> scale);

// The whole scale a window asked for at `scale` opens at: `scale` itself when its window fits
// `desktop`, else the largest that does, and at least 1.
int fitting_window_scale(WindowSize desktop, PictureShape shape, int scale);

// The tag shown when F11 switches to `shape`.
std::string_view picture_shape_tag(PictureShape shape);

// "4:3" and "1:1", as the command line and the configuration file spell them.
std::optional<PictureShape> picture_shape_from_name(std::string_view name);
std::string_view picture_shape_name(PictureShape shape);
