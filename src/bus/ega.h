// The EGA as the game programs it: four bit planes behind the A0000-AFFFF window, the latches
// every read of that window loads, the sequencer's map mask and the nine graphics controller
// registers that decide how a CPU byte reaches the planes, and the palette registers.
#pragma once

#include "bus/picture.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

constexpr uint32_t PLANE_SIZE = 0x10000;

struct ConvertedRows;

// The two bits of the input status (3DAh) that move: display enable and vertical retrace.
constexpr uint8_t INPUT_STATUS_DISPLAY_ENABLE = 0x01;
constexpr uint8_t INPUT_STATUS_VERTICAL_RETRACE = 0x08;
constexpr uint8_t INPUT_STATUS_MOVING_BITS =
    INPUT_STATUS_DISPLAY_ENABLE | INPUT_STATUS_VERTICAL_RETRACE;

// The colours of two neighbouring pixels at once, indexed by the left one's value plus 16 times
// the right one's: four lookups for a byte column's eight pixels instead of eight.
using ColourPairs = std::array<std::array<uint32_t, 2>, 256>;

// Rows [first, end) of the picture.
struct RowSpan {
    int first = 0;
    int end = SCREEN_HEIGHT;

    bool holds(int row) const { return row >= first && row < end; }
};

// What the planes hold that the last capture has not taken. True once anything is written into
// the window: a capture is then due. The window's path also notes where it wrote, so that the
// capture looks at those rows alone. Anything that changes the planes another way (a load, a
// test drawing into them) sets it to true or false by hand, and then every row counts as written
// until the next capture.
class PlaneWrites {
  public:
    PlaneWrites& operator=(bool written) {
        any = written;
        low = 0;
        high = PLANE_SIZE - 1;
        return *this;
    }
    operator bool() const { return any; }
    // Whether a capture is due belongs to the machine; where the writes went only spares work.
    bool operator==(const PlaneWrites& other) const { return any == other.any; }

    void note(uint32_t plane_offset) {
        any = true;
        low = std::min(low, plane_offset);
        high = std::max(high, plane_offset);
    }
    // For a capture, which takes everything: the picture rows written since the last one.
    RowSpan take();

  private:
    bool any = true;
    uint32_t low = 0;  // the plane offsets written since the last capture lie in [low, high]
    uint32_t high = PLANE_SIZE - 1;
};

struct Ega {
    Ega();

    std::vector<std::array<uint8_t, PLANE_SIZE>> vram;  // 4 bit planes, on the heap (256 KiB)
    std::array<uint8_t, 4> latches{};
    std::array<uint8_t, 16> palette_regs{};  // 0..15 at start; no port changes them

    // clang-format off
    uint8_t seq_index = 0;
    uint8_t map_mask = 0x0F;         // sequencer 2: bit p enables writes to plane p
    uint8_t gc_index = 0;
    uint8_t set_reset = 0;           // GC 0
    uint8_t enable_set_reset = 0;    // GC 1
    uint8_t color_compare = 0;       // GC 2
    uint8_t data_rotate = 0;         // GC 3: bits 0-2 rotate count, bits 3-4 function
    uint8_t read_map_select = 0;     // GC 4
    uint8_t gc_mode = 0;             // GC 5: bits 0-1 write mode, bit 3 read mode
    uint8_t gc_misc = 0;             // GC 6, kept but unused
    uint8_t color_dont_care = 0x0F;  // GC 7
    uint8_t bit_mask = 0xFF;         // GC 8
    // clang-format on

    // Set by every write into the window, cleared when the frame boundary captures the planes.
    PlaneWrites vram_dirty;
    // Input status (3DAh) bits 0 and 3, display enable and vertical retrace: they flip together
    // on every read, so that wait loops on either edge end. Part of the machine like any
    // register: a program polling the retrace continues the same way after a load.
    uint8_t input_status = 0;

    bool operator==(const Ega&) const = default;

    // The save's fields, in the file's order, and what a load accepts: the ports store only
    // some bits of each register, so a value beyond them comes from no running machine.
    template <typename Io> void serialize(Io& io) {
        for (auto& plane : vram) {
            io(plane);
        }
        io(latches, palette_regs);
        io(seq_index, map_mask, gc_index, set_reset, enable_set_reset, color_compare, data_rotate,
           read_map_select, gc_mode, gc_misc, color_dont_care, bit_mask);
        bool dirty = vram_dirty;
        io(dirty, input_status);
        if constexpr (Io::loading) {
            vram_dirty = dirty;
        }
        const bool stored_bits_only =
            (map_mask & ~0x0F) == 0 && (set_reset & ~0x0F) == 0 &&
            (enable_set_reset & ~0x0F) == 0 && (color_compare & ~0x0F) == 0 &&
            (read_map_select & ~0x03) == 0 && (color_dont_care & ~0x0F) == 0;
        io.check(stored_bits_only, "has an EGA register value no port write gives");
        bool palette_in_range = true;
        for (const uint8_t entry : palette_regs) {
            palette_in_range = palette_in_range && entry <= 0x0F;
        }
        io.check(palette_in_range, "has a palette register above 15");
        io.check(input_status == 0 || input_status == INPUT_STATUS_MOVING_BITS,
                 "has an input status no read of port 3DAh gives");
    }

    // ega.cpp
    // A CPU read of the window at `plane_offset` (taken modulo 64 KiB).
    uint8_t read_window(uint32_t plane_offset);
    // A CPU write of `value` into the window at `plane_offset` (taken modulo 64 KiB).
    void write_window(uint32_t plane_offset, uint8_t value);
    // Port 3C5h: the register that seq_index selects.
    void write_sequencer_data(uint8_t value);
    // Port 3CFh: the register that gc_index selects.
    void write_graphics_data(uint8_t value);
    // Port 3DAh.
    uint8_t read_input_status() {
        input_status ^= INPUT_STATUS_MOVING_BITS;
        return input_status;
    }

    // ega_render.cpp
    // Planes 0-3 at offsets 0-7999 as a 320 x 200 picture, in the C64 colour set or the EGA one.
    void convert_planes(uint32_t* output, bool c64_colours) const;
    // The same picture, converting only the rows whose plane bytes or colours differ from their
    // last conversion through `rows`, and copying the others from it.
    void convert_planes(uint32_t* output, bool c64_colours, ConvertedRows& rows) const;
    // Brings `rows` up to the planes the same way, without a picture of its own, telling which
    // rows were converted again. Rows outside `written` are taken to be as `rows` last saw them.
    void update_conversion(bool c64_colours, ConvertedRows& rows, RowSpan written,
                           RowFlags& reconverted) const;
};

// Each row's plane bytes and colours as last converted, with the pixels they gave: a game that
// redraws a small part of its picture pays for that part alone. The record holds nothing but
// conversions it made itself, so whatever happens to the planes or the captured frames, a row it
// copies is the row a conversion would give.
struct ConvertedRows {
    ConvertedRows();

    std::array<uint32_t, 16> colours{};      // the colour of each pixel value, as converted
    std::array<uint8_t, 16> palette_regs{};  // the palette registers of that conversion
    std::vector<uint8_t> plane_bytes;        // rows 0-199 of plane 0, then of planes 1 to 3
    std::vector<uint32_t> pixels;
    bool filled = false;  // false until the first conversion: nothing to copy yet
    // The colours of two neighbouring pixel values at once for the colours `pairs_of`, kept
    // while those stay: a capture that converts a row or two need not make all 256 again. Both
    // start at zero, which agree: all-black colours make an all-zero table.
    ColourPairs colour_pairs{};
    std::array<uint32_t, 16> pairs_of{};

    bool operator==(const ConvertedRows&) const = default;
};

// Plane bytes laid out as ConvertedRows keeps them (the picture's bytes of each plane in turn) as a
// 320 x 200 picture through `palette_regs`, in the C64 colour set or the EGA one.
void convert_plane_rows(const std::vector<uint8_t>& plane_bytes,
                        const std::array<uint8_t, 16>& palette_regs, bool c64_colours,
                        uint32_t* output);
