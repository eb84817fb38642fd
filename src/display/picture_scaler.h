// The window's picture drawn on the processor, for hosts whose renderer has no graphics card
// behind it. A software OpenGL spends most of a core on the 4:3 picture's two steps (the
// whole-number prescale into a large texture, then the linear stretch over the whole window); the
// same picture in one pass, with the filter weights worked out once per window size, costs a small
// fraction of that.
//
// The result is what a graphics card's linear filter gives: each window pixel's centre is mapped
// into the prescaled picture, the two nearest prescaled pixels in each direction are mixed with
// weights in 1/256 steps, across first and then down, each mix rounded to whole channel values as
// filtering hardware does; the edges repeat the border pixels. Square pixels take the nearest
// picture pixel. Everything outside the picture's rectangle is black.
#pragma once

#include "display/picture_shape.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// One window column or row: the two picture columns (rows) it mixes and the second one's share.
struct ScaleTap {
    uint16_t first = 0;
    uint16_t second = 0;
    uint16_t weight = 0;  // of `second`, out of 256; 0 when only `first` counts
    bool operator==(const ScaleTap&) const = default;
};

// The taps of a window span of `span` pixels showing `pixels` picture pixels: filtered through a
// `prescale` times enlarged copy, or (`prescale` 0) nearest neighbour straight from the picture.
std::vector<ScaleTap> scale_taps(int span, int pixels, int prescale);

// Whether the black around the picture is drawn too, or still stands in the pixels from the last
// picture drawn there in the same window.
enum class Borders { Draw, Kept };

struct PictureScaler {
    // Kept while the window keeps its size and the picture its shape.
    WindowSize window{};
    PictureShape shape = PictureShape::Tv4x3;
    Rect destination{};
    std::vector<ScaleTap> columns;
    std::vector<ScaleTap> rows;
    std::vector<uint32_t> mixed_columns;  // those whose tap mixes two picture pixels
    // Picture rows stretched to the destination's width, for the two picture rows in use.
    std::vector<uint32_t> stretched[2];
    int stretched_row[2] = {-1, -1};

    // Draws the 320x200 `picture` (0x00RRGGBB) into `out`, `window.width` x `window.height`
    // pixels whose rows are `pitch` pixels apart. Pixels between a row's end and the pitch are
    // left alone. The borders are drawn whatever `borders` says when the window's size or the
    // shape has changed since the last picture.
    void draw(const uint32_t* picture, WindowSize window_size, PictureShape picture_shape,
              uint32_t* out, size_t pitch, Borders borders = Borders::Draw);

  private:
    void plan(WindowSize window_size, PictureShape picture_shape);
    const uint32_t* stretch(const uint32_t* picture, int row);
};
