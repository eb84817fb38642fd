#include "bus/memory_bus.h"
#include "bus/picture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

namespace {
constexpr auto RENDER_FALLBACK = std::chrono::milliseconds(45);
constexpr int TAG_CELL_WIDTH = 6;
// Past this many characters the box already starts at column 0 and runs off the right edge, so
// further characters cannot change a visible pixel.
constexpr size_t TAG_CHARACTERS_SHOWN = 64;

// Every character from '0' to ']'. Rows marked "as given" are the original tag glyphs and must
// stay bit for bit; the others fill the holes ("N" and "R" of the interpolation tag among them)
// in the same style.
constexpr std::array<Glyph, LAST_GLYPH - FIRST_GLYPH + 1> TAG_FONT = {{
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0 as given
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2 as given
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4 as given
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6 as given
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00},  // :
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x04, 0x08},  // ;
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02},  // <
    {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00},  // =
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08},  // >
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04},  // ?
    {0x0E, 0x11, 0x01, 0x0D, 0x15, 0x15, 0x0E},  // @
    {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // A as given
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},  // B
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E},  // C as given
    {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E},  // D as given
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},  // E as given
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},  // F as given
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F},  // G
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // H as given
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // I as given
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C},  // J
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11},  // K
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},  // L as given
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11},  // M as given
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},  // N
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // O as given
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},  // P as given
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D},  // Q
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},  // R
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E},  // S as given
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // T as given
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // U
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},  // V
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A},  // W
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},  // X
    {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04},  // Y
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},  // Z
    {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E},  // [ as given
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00},  // backslash
    {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E},  // ] as given
}};

// Bit k of a plane byte spread to bit 0 of byte (7 - k) of a 64-bit word: byte i of the word
// then belongs to pixel i of the eight the plane byte covers (the top bit is the leftmost pixel).
constexpr std::array<uint64_t, 256> make_bit_spread() {
    std::array<uint64_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        uint64_t spread = 0;
        for (unsigned k = 0; k < 8; ++k) {
            if ((b >> k) & 1) {
                spread |= uint64_t{1} << (8 * (7 - k));
            }
        }
        table[b] = spread;
    }
    return table;
}
constexpr std::array<uint64_t, 256> BIT_SPREAD = make_bit_spread();

void put_pixel(uint32_t* output, int x, int y, uint32_t colour) {
    if (x >= 0 && x < SCREEN_WIDTH && y >= 0 && y < SCREEN_HEIGHT) {
        output[y * SCREEN_WIDTH + x] = colour;
    }
}
}  // namespace

Glyph tag_glyph(uint32_t code_point) {
    if (code_point < FIRST_GLYPH || code_point > LAST_GLYPH) {
        return Glyph{};
    }
    return TAG_FONT[code_point - FIRST_GLYPH];
}

TagBox tag_box(size_t characters) {
    const int shown = static_cast<int>(std::min(characters, TAG_CHARACTERS_SHOWN));
    const int width = TAG_CELL_WIDTH * shown + 6;
    const int left = width > 316 ? 0 : 316 - width;
    return {left, width};
}

namespace {
std::array<uint32_t, 16> colours_of_values(const std::array<uint8_t, 16>& palette_regs,
                                           bool c64_colours) {
    const auto& colours = c64_colours ? C64_COLOURS : EGA_COLOURS;
    std::array<uint32_t, 16> of_value{};
    for (size_t v = 0; v < of_value.size(); ++v) {
        of_value[v] = colours[palette_regs[v] & 0x0F];
    }
    return of_value;
}

ColourPairs colour_pairs(const std::array<uint32_t, 16>& of_value) {
    ColourPairs pairs{};
    for (size_t pair = 0; pair < pairs.size(); ++pair) {
        pairs[pair] = {of_value[pair & 0x0F], of_value[pair >> 4]};
    }
    return pairs;
}

struct RowPlanes {
    const uint8_t* plane0;
    const uint8_t* plane1;
    const uint8_t* plane2;
    const uint8_t* plane3;
};

RowPlanes vram_row(const Ega& ega, int y) {
    const int first = y * BYTES_PER_ROW;
    return {ega.vram[0].data() + first, ega.vram[1].data() + first, ega.vram[2].data() + first,
            ega.vram[3].data() + first};
}

void convert_row(const RowPlanes& row, const ColourPairs& colour_pair, uint32_t* out) {
    const uint8_t* plane0 = row.plane0;
    const uint8_t* plane1 = row.plane1;
    const uint8_t* plane2 = row.plane2;
    const uint8_t* plane3 = row.plane3;
    for (int c = 0; c < BYTES_PER_ROW; ++c, out += 8) {
        // Eight 4-bit pixel values side by side, one per byte; plane 3 is the top bit.
        const uint64_t values = BIT_SPREAD[plane0[c]] | (BIT_SPREAD[plane1[c]] << 1) |
                                (BIT_SPREAD[plane2[c]] << 2) | (BIT_SPREAD[plane3[c]] << 3);
        // Byte 2i now holds pixel 2i's value in its low half and pixel 2i + 1's in its high half.
        const uint64_t pairs = values | (values >> 4);
        std::memcpy(out, colour_pair[pairs & 0xFF].data(), 8);
        std::memcpy(out + 2, colour_pair[(pairs >> 16) & 0xFF].data(), 8);
        std::memcpy(out + 4, colour_pair[(pairs >> 32) & 0xFF].data(), 8);
        std::memcpy(out + 6, colour_pair[(pairs >> 48) & 0xFF].data(), 8);
    }
}

// The bytes of one plane that make up the picture: kept plane after plane as the planes hold
// them, so that a capture compares them in long runs.
// Rows compared as one run before a differing run is looked at row by row: a waiting game
// changes a row or two, so nearly every run is confirmed equal with one comparison.
constexpr int ROWS_PER_RUN = 8;
static_assert(SCREEN_HEIGHT % ROWS_PER_RUN == 0);

RowPlanes kept_row(const std::vector<uint8_t>& plane_bytes, int y) {
    const uint8_t* first = plane_bytes.data() + static_cast<size_t>(y) * BYTES_PER_ROW;
    return {first, first + PICTURE_PLANE_BYTES, first + 2 * PICTURE_PLANE_BYTES,
            first + 3 * PICTURE_PLANE_BYTES};
}

bool same_plane_bytes(const uint8_t* kept, const Ega& ega, size_t first, size_t count) {
    for (size_t p = 0; p < 4; ++p) {
        if (std::memcmp(kept + p * PICTURE_PLANE_BYTES + first, ega.vram[p].data() + first,
                        count) != 0) {
            return false;
        }
    }
    return true;
}

// A picture converted before its source was kept: each colour of the old set becomes the same
// index's colour of the new one. Only the C64 set has a colour twice (indexes 3 and 11), so only
// back to EGA colours can this guess, and it takes the lower index.
void recolour_by_table(std::vector<uint32_t>& picture, bool c64_colours) {
    const auto& from = c64_colours ? EGA_COLOURS : C64_COLOURS;
    const auto& to = c64_colours ? C64_COLOURS : EGA_COLOURS;
    for (uint32_t& pixel : picture) {
        const auto found = std::find(from.begin(), from.end(), pixel);
        if (found != from.end()) {
            pixel = to[static_cast<size_t>(found - from.begin())];
        }
    }
}
}  // namespace

void convert_plane_rows(const std::vector<uint8_t>& plane_bytes,
                        const std::array<uint8_t, 16>& palette_regs, bool c64_colours,
                        uint32_t* output) {
    if (plane_bytes.size() < 4 * PICTURE_PLANE_BYTES) {
        return;
    }
    const ColourPairs colour_pair = colour_pairs(colours_of_values(palette_regs, c64_colours));
    for (int y = 0; y < SCREEN_HEIGHT; ++y) {
        convert_row(kept_row(plane_bytes, y), colour_pair, output + y * SCREEN_WIDTH);
    }
}

ConvertedRows::ConvertedRows()
    : plane_bytes(4 * PICTURE_PLANE_BYTES, 0), pixels(SCREEN_PIXELS, 0) {}

void Ega::convert_planes(uint32_t* output, bool c64_colours) const {
    const ColourPairs colour_pair = colour_pairs(colours_of_values(palette_regs, c64_colours));
    for (int y = 0; y < SCREEN_HEIGHT; ++y) {
        convert_row(vram_row(*this, y), colour_pair, output + y * SCREEN_WIDTH);
    }
}

RowSpan PlaneWrites::take() {
    RowSpan rows{0, 0};
    if (low <= high && low < PICTURE_PLANE_BYTES) {
        rows.first = static_cast<int>(low) / BYTES_PER_ROW;
        rows.end = std::min(static_cast<int>(high) / BYTES_PER_ROW + 1, SCREEN_HEIGHT);
    }
    any = false;
    low = PLANE_SIZE;
    high = 0;
    return rows;
}

void Ega::update_conversion(bool c64_colours, ConvertedRows& rows, RowSpan written,
                            RowFlags& reconverted) const {
    const std::array<uint32_t, 16> of_value = colours_of_values(palette_regs, c64_colours);
    if (!rows.filled || of_value != rows.colours || palette_regs != rows.palette_regs) {
        rows.filled = false;  // a half-updated record would pair old pixels with new colours
        rows.colours = of_value;
        rows.palette_regs = palette_regs;
    }
    if (rows.pairs_of != of_value) {
        rows.colour_pairs = colour_pairs(of_value);
        rows.pairs_of = of_value;
    }
    const ColourPairs& colour_pair = rows.colour_pairs;
    uint8_t* const kept = rows.plane_bytes.data();
    for (int run = 0; run < SCREEN_HEIGHT; run += ROWS_PER_RUN) {
        const size_t run_first = static_cast<size_t>(run) * BYTES_PER_ROW;
        const bool run_written = written.first < run + ROWS_PER_RUN && run < written.end;
        if (rows.filled && (!run_written || same_plane_bytes(kept, *this, run_first,
                                                             ROWS_PER_RUN * BYTES_PER_ROW))) {
            std::fill_n(reconverted.begin() + run, ROWS_PER_RUN, false);
            continue;
        }
        for (int y = run; y < run + ROWS_PER_RUN; ++y) {
            const size_t first = static_cast<size_t>(y) * BYTES_PER_ROW;
            const bool same = rows.filled && (!written.holds(y) ||
                                              same_plane_bytes(kept, *this, first, BYTES_PER_ROW));
            reconverted[static_cast<size_t>(y)] = !same;
            if (!same) {
                for (size_t p = 0; p < 4; ++p) {
                    std::memcpy(kept + p * PICTURE_PLANE_BYTES + first, vram[p].data() + first,
                                BYTES_PER_ROW);
                }
                convert_row(vram_row(*this, y), colour_pair,
                            rows.pixels.data() + static_cast<size_t>(y) * SCREEN_WIDTH);
            }
        }
    }
    rows.filled = true;
}

void Ega::convert_planes(uint32_t* output, bool c64_colours, ConvertedRows& rows) const {
    RowFlags reconverted{};
    update_conversion(c64_colours, rows, RowSpan{}, reconverted);
    std::copy(rows.pixels.begin(), rows.pixels.end(), output);
}

void ModeTag::draw(uint32_t* output, bool c64_mode) const {
    std::string_view text = overlay_text;
    if (text.empty()) {
        text = c64_mode ? "[ C64 MODE ]" : "[ DOS MODE ]";
    }
    const TagColours& colours = c64_mode ? C64_TAG_COLOURS : DOS_TAG_COLOURS;

    // The text is UTF-8: a character is a lead byte and its continuation bytes. Only ASCII has
    // glyphs, so a character's value matters only when its lead byte stands alone.
    size_t characters = 0;
    for (const char c : text) {
        if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) {
            ++characters;
        }
    }
    const TagBox box = tag_box(characters);
    const int right = box.left + box.width - 1;
    for (int x = box.left; x <= right; ++x) {
        put_pixel(output, x, TAG_TOP_ROW, colours.border);
        put_pixel(output, x, TAG_BOTTOM_ROW, colours.border);
    }
    for (int y = TAG_TOP_ROW + 1; y < TAG_BOTTOM_ROW; ++y) {
        put_pixel(output, box.left, y, colours.border);
        for (int x = box.left + 1; x < right; ++x) {
            put_pixel(output, x, y, colours.background);
        }
        put_pixel(output, right, y, colours.border);
    }

    int index = -1;
    for (const char c : text) {
        const auto byte = static_cast<uint8_t>(c);
        if ((byte & 0xC0) == 0x80) {
            continue;
        }
        ++index;
        const int cell_x = box.left + 4 + TAG_CELL_WIDTH * index;
        if (cell_x >= SCREEN_WIDTH) {
            break;
        }
        if (byte >= 0x80) {
            continue;
        }
        const Glyph glyph = tag_glyph(byte);
        for (int row = 0; row < GLYPH_HEIGHT; ++row) {
            for (int col = 0; col < GLYPH_WIDTH; ++col) {
                if ((glyph[row] >> (GLYPH_WIDTH - 1 - col)) & 1) {
                    put_pixel(output, cell_x + col, TAG_TEXT_ROW + row, colours.text);
                }
            }
        }
    }
}

void MemoryBus::convert_planes(uint32_t* output) const {
    ega.convert_planes(output, c64_mode);
}

void MemoryBus::render_ega_to_rgb(uint32_t* output) {
    render_game_picture(output);
    draw_counted_tag(output);
}

void MemoryBus::render_game_picture(uint32_t* output) {
    ShownRows unknown;
    render_game_picture(output, unknown);
}

void MemoryBus::render_game_picture(uint32_t* output, ShownRows& shown) {
    // Game frames that end without passing the engine's frame-end point still get captured.
    const auto since_boundary = std::chrono::duration_cast<std::chrono::milliseconds>(
        frames.clock->now() - frames.last_boundary);
    if (ega.vram_dirty && since_boundary >= RENDER_FALLBACK) {
        on_engine_frame_boundary();
    }
    show_captured(output, shown);
}

void MemoryBus::show_captured(uint32_t* output) const {
    ShownRows unknown;
    show_captured(output, unknown);
}

void MemoryBus::show_captured(uint32_t* output, ShownRows& shown) const {
    if (smooth_mode) {
        frames.build_interpolated(output, shown);
    } else {
        frames.show_latest(output, shown);
    }
}

bool MemoryBus::draw_counted_tag(uint32_t* output) {
    if (tag.overlay_frames == 0) {
        return false;
    }
    --tag.overlay_frames;
    tag.draw(output, c64_mode);
    return true;
}

void MemoryBus::set_c64_mode(bool on) {
    if (on == c64_mode) {
        return;
    }
    c64_mode = on;
    frames.recolour(on);
}

void FramePlanes::keep(const ConvertedRows& rows) {
    known = rows.filled;
    if (known) {
        plane_bytes = rows.plane_bytes;
        palette_regs = rows.palette_regs;
    }
}

void FramePlanes::keep(const ConvertedRows& rows, const RowFlags& behind) {
    if (plane_bytes.size() != rows.plane_bytes.size()) {
        keep(rows);
        return;
    }
    known = rows.filled;
    if (!known) {
        return;
    }
    for (size_t y = 0; y < behind.size(); ++y) {
        if (!behind[y]) {
            continue;
        }
        for (size_t p = 0; p < 4; ++p) {
            const size_t first = p * PICTURE_PLANE_BYTES + y * BYTES_PER_ROW;
            std::memcpy(plane_bytes.data() + first, rows.plane_bytes.data() + first, BYTES_PER_ROW);
        }
    }
    palette_regs = rows.palette_regs;
}

// A still picture captures nothing new, so without this the other colour set would wait for the
// game's next drawing. Both frames are converted again from the planes they were captured from,
// as the in-between pictures show the previous one too. A frame is trusted to come from its kept
// planes only while it is exactly their conversion: a loaded save brings frames of its own.
void FrameCapture::recolour(bool c64_colours) {
    rename_rows();
    if (converted_rows.filled && converted_rows.pixels == cur_frame) {
        convert_plane_rows(converted_rows.plane_bytes, converted_rows.palette_regs, c64_colours,
                           converted_rows.pixels.data());
        converted_rows.colours = colours_of_values(converted_rows.palette_regs, c64_colours);
        std::copy(converted_rows.pixels.begin(), converted_rows.pixels.end(), cur_frame.begin());
    } else {
        converted_rows.filled = false;
        recolour_by_table(cur_frame, c64_colours);
    }
    bool from_planes = prev_planes.known;
    if (from_planes) {
        // spare_frame's contents mean nothing between boundaries: room for the check.
        convert_plane_rows(prev_planes.plane_bytes, prev_planes.palette_regs, !c64_colours,
                           spare_frame.data());
        from_planes = spare_frame == prev_frame;
    }
    if (from_planes) {
        convert_plane_rows(prev_planes.plane_bytes, prev_planes.palette_regs, c64_colours,
                           prev_frame.data());
    } else {
        prev_planes.known = false;
        recolour_by_table(prev_frame, c64_colours);
    }
}
