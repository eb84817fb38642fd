#include "display/picture_scaler.h"

#include "bus/picture.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint32_t WEIGHT_ONE = 256;

// Two pixels mixed, `weight` of 256 for the second, each channel rounded to nearest. Red and blue
// go through one multiplication in the two halves of a word, green through another: a channel
// times at most 256, plus the rounding half, stays below 65536, so no half spills into the other.
inline uint32_t mix(uint32_t first, uint32_t second, uint32_t weight) {
    const uint32_t keep = WEIGHT_ONE - weight;
    const uint32_t red_blue =
        (((first & 0xFF00FF) * keep + (second & 0xFF00FF) * weight + 0x800080) >> 8) & 0xFF00FF;
    const uint32_t green =
        (((first & 0x00FF00) * keep + (second & 0x00FF00) * weight + 0x008000) >> 8) & 0x00FF00;
    return red_blue | green;
}

// Four pixels' bytes at once in 16-bit lanes, as SSE2 or NEON take them; the per-byte mix is
// the same sum as `mix` makes, the unused fourth byte staying 0.
using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Words16 = uint16_t __attribute__((vector_size(32)));
constexpr size_t STEP = sizeof(Bytes16) / sizeof(uint32_t);

void blend_rows(const uint32_t* first, const uint32_t* second, uint32_t weight, uint32_t* out,
                size_t width) {
    const auto second_share = static_cast<uint16_t>(weight);
    const auto first_share = static_cast<uint16_t>(WEIGHT_ONE - weight);
    size_t x = 0;
    for (; x + STEP <= width; x += STEP) {
        Bytes16 a, b;
        std::memcpy(&a, first + x, sizeof a);
        std::memcpy(&b, second + x, sizeof b);
        const Words16 sum = __builtin_convertvector(a, Words16) * first_share +
                            __builtin_convertvector(b, Words16) * second_share + 128;
        const Bytes16 mixed = __builtin_convertvector(sum >> 8, Bytes16);
        std::memcpy(out + x, &mixed, sizeof mixed);
    }
    for (; x < width; ++x) {
        out[x] = mix(first[x], second[x], weight);
    }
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
        row.assign(static_cast<size_t>(destination.width), 0);
    }
    mixed_columns.clear();
    for (size_t x = 0; x < columns.size(); ++x) {
        if (columns[x].weight != 0) {
            mixed_columns.push_back(static_cast<uint32_t>(x));
        }
    }
}

const uint32_t* PictureScaler::stretch(const uint32_t* picture, int row) {
    for (int slot = 0; slot < 2; ++slot) {
        if (stretched_row[slot] == row) {
            return stretched[slot].data();
        }
    }
    // Rows come in order, so the lower of the two kept is no longer needed.
    const int slot = stretched_row[0] < stretched_row[1] ? 0 : 1;
    stretched_row[slot] = row;
    uint32_t* out = stretched[slot].data();
    const uint32_t* line = picture + static_cast<size_t>(row) * SCREEN_WIDTH;
    // Every column as its first pixel, then the few across a seam mixed: no branch to mispredict.
    const ScaleTap* taps = columns.data();
    const size_t width = columns.size();
    for (size_t x = 0; x < width; ++x) {
        out[x] = line[taps[x].first];
    }
    for (const uint32_t x : mixed_columns) {
        out[x] = mix(line[taps[x].first], line[taps[x].second], taps[x].weight);
    }
    return out;
}

void PictureScaler::draw(const uint32_t* picture, WindowSize window_size,
                         PictureShape picture_shape, uint32_t* out, size_t pitch, Borders borders) {
    if (window_size != window || picture_shape != shape || columns.size() == 0) {
        plan(window_size, picture_shape);
        borders = Borders::Draw;
    }
    // A new picture: no row stretched from the last one is reused.
    stretched_row[0] = stretched_row[1] = -1;
    const Rect d = destination;
    const auto width = static_cast<size_t>(std::max(window.width, 0));
    const auto span = static_cast<size_t>(d.width);
    for (int y = 0; y < window.height; ++y) {
        uint32_t* line = out + static_cast<size_t>(y) * pitch;
        if (y < d.y || y >= d.y + d.height) {
            if (borders == Borders::Draw) {
                std::memset(line, 0, width * sizeof(uint32_t));
            }
            continue;
        }
        if (borders == Borders::Draw) {
            std::memset(line, 0, static_cast<size_t>(d.x) * sizeof(uint32_t));
            const size_t right = static_cast<size_t>(d.x) + span;
            std::memset(line + right, 0, (width - right) * sizeof(uint32_t));
        }
        const ScaleTap tap = rows[static_cast<size_t>(y - d.y)];
        uint32_t* target = line + d.x;
        if (tap.weight == 0) {
            std::memcpy(target, stretch(picture, tap.first), span * sizeof(uint32_t));
            continue;
        }
        const uint32_t* first = stretch(picture, tap.first);
        const uint32_t* second = stretch(picture, tap.second);
        blend_rows(first, second, tap.weight, target, span);
    }
}
