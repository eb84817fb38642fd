// The pictures the window shows: the two latest engine frames captured at the game's frame
// boundaries, the motion estimated between them, and the time base of the in-between pictures.
#pragma once

#include "bus/clock.h"
#include "bus/ega.h"
#include "bus/picture.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

using RowShifts = std::array<int16_t, SCREEN_HEIGHT>;
// Names the pixels of a frame's row: two rows with the same origin are equal, whichever frames
// and places they are in. A captured row equal to the one before it keeps that row's origin; any
// other gets one never given before in the process, so a name seen before a load, a recolouring
// or a fresh capture record can never stand for other pixels.
using RowOrigins = std::array<uint64_t, SCREEN_HEIGHT>;

// Where a row of a shown picture came from: the source row's pixels and the sideways shift they
// were copied with. A row whose source is the same as last time is left as it is.
struct ShownRow {
    uint64_t origin = 0;
    int16_t source_row = -1;  // -1: nothing known about the row
    int16_t offset = 0;

    bool operator==(const ShownRow&) const = default;
};
// A still picture as a whole: every row its own row, from the frame named `upper` above the warped
// rows' end and from the frame named `lower` below it (names of whole frames, given like rows'
// origins). Zero for both: not known to be one.
struct StillPicture {
    uint64_t upper = 0;
    uint64_t lower = 0;

    bool operator==(const StillPicture&) const = default;
};
// What each row of one picture holds, kept by whoever owns that picture and writes nothing else
// into it; default-made, it knows nothing and the next build writes every row. A waiting game
// shows the same still picture frame after frame: `whole` lets such a build skip every row.
struct ShownRows : std::array<ShownRow, SCREEN_HEIGHT> {
    StillPicture whole;
};

// How the motion search reaches its winners: counting every candidate, or leaving out those whose
// penalty alone rules them out. Both pick the same motion; exhaustive only shows that they do.
enum class MotionSearch : uint8_t { Exhaustive, Pruned };

// The latest picture's age is saved up to this; the interpolation only looks at its first 50 ms.
constexpr int64_t MAX_SAVED_BOUNDARY_AGE_NS = 3'600'000'000'000;

// What a captured frame was converted from, kept so that it can be converted again.
struct FramePlanes {
    std::vector<uint8_t> plane_bytes;  // laid out as ConvertedRows keeps them
    std::array<uint8_t, 16> palette_regs{};
    bool known = false;

    bool operator==(const FramePlanes&) const = default;

    // ega_render.cpp
    // The source of the pictures `rows` holds, or unknown when it holds none.
    void keep(const ConvertedRows& rows);
    // The same, copying only the rows flagged in `behind`: the others already hold what `rows`
    // holds. A record that has never held a whole copy takes one.
    void keep(const ConvertedRows& rows, const RowFlags& behind);
};

struct FrameCapture {
    FrameCapture();

    std::vector<uint32_t> prev_frame;  // the engine frame before the latest
    std::vector<uint32_t> cur_frame;   // the latest engine frame
    // The capture target of the next boundary, swapped with the two frames above instead of
    // allocating and copying a picture at every boundary; names.spare says what it holds. So the
    // frames' data() pointers change at every boundary: don't keep them across one.
    std::vector<uint32_t> spare_frame;
    // The capture's conversion, row by row. While it is filled, its pixels are cur_frame's: the
    // boundary, the recolouring and a load keep it so; anything else that writes a frame must
    // empty it and call rename_rows.
    ConvertedRows converted_rows;
    FramePlanes prev_planes;  // prev_frame's source
    // The rows of converted_rows' plane bytes that prev_planes may lack: those the last boundary
    // converted again (every row before the first). Only update_conversion at a boundary changes
    // those bytes, so a boundary copies these rows alone instead of all 32 KB. Only a cache.
    struct PlanesBehind {
        RowFlags rows = all_rows();
        bool operator==(const PlanesBehind&) const { return true; }
        static RowFlags all_rows() {
            RowFlags all{};
            all.fill(true);
            return all;
        }
    } planes_behind;
    const Clock* clock = &HostClock::instance();
    Clock::TimePoint last_boundary;
    uint64_t boundaries_taken = 0;  // pictures captured so far, by either path
    RowShifts row_dx{};
    RowShifts row_dy{};
    MotionSearch motion_search = MotionSearch::Pruned;
    // The origins of the three frames' rows. Only names: two captures with the same pictures are
    // equal whatever their rows are called.
    struct RowNames {
        RowOrigins prev;
        RowOrigins cur;
        RowOrigins spare;  // what spare_frame holds, for a capture to keep what it can
        // Names of prev's and cur's origins as a whole: a new one whenever any of their rows is
        // named anew.
        uint64_t prev_frame = 0;
        uint64_t cur_frame = 0;
        bool operator==(const RowNames&) const { return true; }
    } names;

    bool operator==(const FrameCapture&) const = default;

    // The two pictures, their motion, and the latest picture's age rather than its time: the
    // interpolation phase continues from the same point on the loading machine's clock. The
    // spare frame and the row cache mean nothing to what is shown next.
    template <typename Io> void serialize(Io& io) {
        io(prev_frame, cur_frame);
        if constexpr (Io::loading) {
            const auto rgb = [](uint32_t pixel) { return pixel <= 0xFFFFFF; };
            io.check(std::all_of(prev_frame.begin(), prev_frame.end(), rgb) &&
                         std::all_of(cur_frame.begin(), cur_frame.end(), rgb),
                     "has a picture with pixels that are not RGB");
            rename_rows();
        }
        io(row_dx, row_dy, boundaries_taken);
        const auto age =
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now() - last_boundary);
        int64_t age_ns = std::clamp<int64_t>(age.count(), 0, MAX_SAVED_BOUNDARY_AGE_NS);
        io(age_ns);
        io.check(age_ns >= 0 && age_ns <= MAX_SAVED_BOUNDARY_AGE_NS,
                 "has a last picture from outside the hour before the save");
        if constexpr (Io::loading) {
            last_boundary = clock->now() - std::chrono::nanoseconds(age_ns);
        }
    }

    // interpolation.cpp
    // Makes `source` the time base and restarts the phase from its current time.
    void use_clock(const Clock& source);
    // Takes the conversion just updated in converted_rows as the latest engine frame: the motion
    // from cur_frame to it is estimated, the frames move on by one, the phase restarts. Only the
    // rows in `reconverted` can differ from cur_frame; the others are neither compared nor copied
    // again.
    void take_conversion(const RowFlags& reconverted);
    // Fraction of the interpolation period elapsed since last_boundary, 0 to 1.
    float interpolation_phase() const;
    // The interpolated picture into `output`, whose rows hold what `shown` says: only the rows
    // whose source changed are written, and `shown` is brought up to date.
    void build_interpolated(uint32_t* output, ShownRows& shown) const;
    // The latest frame alone, the same way.
    void show_latest(uint32_t* output, ShownRows& shown) const;
    // Every row its own row: of cur_frame, or of prev_frame above the warped rows' end.
    void show_still(uint32_t* output, bool upper_from_cur, ShownRows& shown) const;
    // Every row of both frames named anew: their pixels changed outside a capture.
    void rename_rows();

    // ega_render.cpp
    // Both frames in the other colour set, from the planes they were captured from; a frame
    // whose source is unknown (taken from a save) has its colours swapped for their counterparts.
    void recolour(bool c64_colours);
};
