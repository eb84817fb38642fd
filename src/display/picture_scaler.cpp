#include "display/picture_scaler.h"

#include "bus/picture.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr int WEIGHT_ONE = 256;

// 0x00RRGGBB as its bytes lie in memory (B, G, R, unused): the stretched rows keep that order, so
// a window pixel's four channel sums sit next to each other and map straight back to its bytes.
constexpr int CHANNELS = 4;

// Rounds a sum of 256 x 256 weighted channels (at most 255 x 65536) back to a channel.
inline uint32_t round_sum(uint32_t sum) {
    return (sum + WEIGHT_ONE * WEIGHT_ONE / 2) >> 16;
}

// A stretched row (channel sums of 256 x the channel) without a second row to mix with.
void finish_row(const uint16_t* sums, uint32_t* out, int width) {
    for (int x = 0; x < width; ++x) {
        const uint16_t* s = sums + CHANNELS * x;
        const uint32_t b = (s[0] + 128u) >> 8, g = (s[1] + 128u) >> 8, r = (s[2] + 128u) >> 8;
        out[x] = (r << 16) | (g << 8) | b;
    }
}

// Two stretched rows mixed, `weight` of 256 for the second. Bytes at a time, so that the compiler
// may take many channels per instruction.
void blend_rows(const uint16_t* first, const uint16_t* second, uint32_t weight, uint32_t* out,
                int width) {
    const uint32_t keep = WEIGHT_ONE - weight;
    auto* bytes = reinterpret_cast<uint8_t*>(out);
    const int count = CHANNELS * width;
    for (int i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(round_sum(first[i] * keep + second[i] * weight));
    }
    // The unused byte of each pixel came out as 0 from two zero sums.
}
}  // namespace

std::vector<ScaleTap> scale_taps(int span, int pixels, int prescale) {
    std::vector<ScaleTap> taps(static_cast<size_t>(std::max(span, 0)));
    if (span <= 0 || pixels <= 0) {
        return taps;
    }
    const long long last = pixels - 1;
    for (int i = 0; i < span; ++i) {
        ScaleTap& tap = taps[static_cast<size_t>(i)];
        if (prescale <= 0) {
            // The pixel whose span holds the window pixel's centre.
            const long long at = ((2LL * i + 1) * pixels) / (2LL * span);
            tap.first = tap.second = static_cast<uint16_t>(std::min(at, last));
            continue;
        }
        // The centre in prescaled pixels, less half a pixel, is `numerator` / `denominator`.
        const long long enlarged = static_cast<long long>(pixels) * prescale;
        const long long numerator = (2LL * i + 1) * enlarged - span;
        const long long denominator = 2LL * span;
        long long left = numerator / denominator;
        if (numerator % denominator < 0) {
            --left;  // floor for the first pixels, whose centre lies left of the first texel's
        }
        const long long fraction = numerator - left * denominator;
        const long long weight = (fraction * 2 * WEIGHT_ONE + denominator) / (2 * denominator);
        const long long a = std::clamp(left, 0LL, enlarged - 1) / prescale;
        const long long b = std::clamp(left + 1, 0LL, enlarged - 1) / prescale;
        tap.first = static_cast<uint16_t>(a);
        tap.second = static_cast<uint16_t>(b);
        tap.weight = static_cast<uint16_t>(weight);
        // One picture pixel under both, or all the weight on one: no mixing to do.
        if (a == b || weight == 0) {
            tap.second = tap.first;
            tap.weight = 0;
        } else if (weight == WEIGHT_ONE) {
            tap.first = tap.second;
            tap.weight = 0;
        }
    }
    return taps;
}

void PictureScaler::plan(WindowSize window_size, PictureShape picture_shape) {
    window = window_size;
    shape = picture_shape;
    const PictureLayout layout = layout_picture(window_size, picture_shape);
    // The layout keeps at least one pixel; clipped here to a window that may have none.
    destination = layout.destination;
    destination.x = std::clamp(destination.x, 0, std::max(window.width, 0));
    destination.y = std::clamp(destination.y, 0, std::max(window.height, 0));
    destination.width = std::min(destination.width, std::max(window.width, 0) - destination.x);
    destination.height = std::min(destination.height, std::max(window.height, 0) - destination.y);
    const int prescale = picture_shape == PictureShape::Tv4x3 ? layout.prescale : 0;
    columns = scale_taps(destination.width, SCREEN_WIDTH, prescale);
    rows = scale_taps(destination.height, SCREEN_HEIGHT, prescale);
    for (auto& row : stretched) {
        row.assign(static_cast<size_t>(CHANNELS * destination.width), 0);
    }
    finished.assign(static_cast<size_t>(destination.width), 0);
}

const uint16_t* PictureScaler::stretch(const uint32_t* picture, int row) {
    for (int slot = 0; slot < 2; ++slot) {
        if (stretched_row[slot] == row) {
            return stretched[slot].data();
        }
    }
    // Rows come in order, so the lower of the two kept is no longer needed.
    const int slot = stretched_row[0] < stretched_row[1] ? 0 : 1;
    stretched_row[slot] = row;
    uint16_t* sums = stretched[slot].data();
    const uint32_t* line = picture + static_cast<size_t>(row) * SCREEN_WIDTH;
    const int width = destination.width;
    for (int x = 0; x < width; ++x) {
        const ScaleTap tap = columns[static_cast<size_t>(x)];
        const uint32_t a = line[tap.first], b = line[tap.second];
        const uint32_t wb = tap.weight, wa = WEIGHT_ONE - wb;
        uint16_t* s = sums + CHANNELS * x;
        s[0] = static_cast<uint16_t>((a & 0xFF) * wa + (b & 0xFF) * wb);
        s[1] = static_cast<uint16_t>(((a >> 8) & 0xFF) * wa + ((b >> 8) & 0xFF) * wb);
        s[2] = static_cast<uint16_t>(((a >> 16) & 0xFF) * wa + ((b >> 16) & 0xFF) * wb);
    }
    return sums;
}

void PictureScaler::draw(const uint32_t* picture, WindowSize window_size,
                         PictureShape picture_shape, uint32_t* out, size_t pitch) {
    if (window_size != window || picture_shape != shape || columns.size() == 0) {
        plan(window_size, picture_shape);
    }
    // A new picture: nothing made from the last one is reused.
    stretched_row[0] = stretched_row[1] = -1;
    finished_row = -1;
    const Rect d = destination;
    const auto width = static_cast<size_t>(std::max(window.width, 0));
    for (int y = 0; y < window.height; ++y) {
        uint32_t* line = out + static_cast<size_t>(y) * pitch;
        if (y < d.y || y >= d.y + d.height) {
            std::memset(line, 0, width * sizeof(uint32_t));
            continue;
        }
        std::memset(line, 0, static_cast<size_t>(d.x) * sizeof(uint32_t));
        const size_t right = static_cast<size_t>(d.x + d.width);
        std::memset(line + right, 0, (width - right) * sizeof(uint32_t));
        const ScaleTap tap = rows[static_cast<size_t>(y - d.y)];
        uint32_t* target = line + d.x;
        if (tap.weight == 0) {
            if (finished_row != tap.first) {
                finish_row(stretch(picture, tap.first), finished.data(), d.width);
                finished_row = tap.first;
            }
            std::memcpy(target, finished.data(), finished.size() * sizeof(uint32_t));
            continue;
        }
        const uint16_t* first = stretch(picture, tap.first);
        const uint16_t* second = stretch(picture, tap.second);
        blend_rows(first, second, tap.weight, target, d.width);
    }
}
