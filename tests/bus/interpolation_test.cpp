// The engine frame boundary and the 60 FPS row warp: capture only after video writes, the
// scene-cut limit, the global shift of the top rows and the per-row search (windows, vertical
// drops, penalties and tie order) on pictures moved by known amounts, then the in-between
// pictures at known phases of a hand-driven clock, and the F9 mode switch.
#include "bus/memory_bus.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace {
// A picture as 4-bit colour values, row-major.
using Indices = std::vector<uint8_t>;
using Motion = std::array<int, SCREEN_HEIGHT>;

std::unique_ptr<MemoryBus> make_bus(const Clock& clock) {
    auto bus = std::make_unique<MemoryBus>();
    bus->use_clock(clock);
    return bus;
}

uint8_t& at(Indices& picture, int x, int y) {
    return picture[y * SCREEN_WIDTH + x];
}

// Small deterministic generator, the same on every platform.
struct Random {
    uint32_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
};

// Rows of coloured runs 16-63 pixels long, unrelated from row to row: like scenery, shifting a
// row changes only the pixels near its run edges, and no row looks like a neighbour.
Indices make_scene(uint32_t seed) {
    Random random{seed};
    Indices picture(SCREEN_PIXELS);
    for (int y = 0; y < SCREEN_HEIGHT; ++y) {
        int colour = random.below(16);
        for (int x = 0; x < SCREEN_WIDTH;) {
            const int run = 16 + random.below(48);
            for (int i = 0; i < run && x < SCREEN_WIDTH; ++i, ++x) {
                at(picture, x, y) = static_cast<uint8_t>(colour);
            }
            colour = (colour + 1 + random.below(15)) % 16;
        }
    }
    return picture;
}

// Row y of the result is row y - dy[y] of `from` moved dx[y] pixels to the right, its edge
// pixel repeated where the move opens a gap.
Indices moved(const Indices& from, const Motion& dx, const Motion& dy) {
    Indices picture(SCREEN_PIXELS);
    for (int y = 0; y < SCREEN_HEIGHT; ++y) {
        for (int x = 0; x < SCREEN_WIDTH; ++x) {
            const int sx = std::clamp(x - dx[y], 0, SCREEN_WIDTH - 1);
            picture[y * SCREEN_WIDTH + x] = from[(y - dy[y]) * SCREEN_WIDTH + sx];
        }
    }
    return picture;
}

// Draws the picture into the planes as the game would leave them, marking video memory written.
void paint(MemoryBus& bus, const Indices& picture) {
    for (auto& plane : bus.ega.vram) {
        std::fill(plane.begin(), plane.begin() + 8000, 0);
    }
    for (int i = 0; i < SCREEN_PIXELS; ++i) {
        for (int p = 0; p < 4; ++p) {
            if ((picture[i] >> p) & 1) {
                bus.ega.vram[p][i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            }
        }
    }
    bus.ega.vram_dirty = true;
}

int differing(const Indices& a, const Indices& b) {
    int count = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        count += a[i] != b[i] ? 1 : 0;
    }
    return count;
}

Motion motion_of(const std::array<int16_t, SCREEN_HEIGHT>& row) {
    Motion m{};
    std::copy(row.begin(), row.end(), m.begin());
    return m;
}

Motion rows(std::initializer_list<std::pair<std::pair<int, int>, int>> spans) {
    Motion m{};
    for (const auto& [range, value] : spans) {
        for (int y = range.first; y <= range.second; ++y) {
            m[y] = value;
        }
    }
    return m;
}
}  // namespace

TEST(FrameBoundary, EstimatesTheMotionOfPicturesMovedByKnownAmounts) {
    struct Case {
        const char* why;
        Motion dx;  // the move applied, and the motion expected back
        Motion dy;
    };
    Motion bends{};
    Motion to_the_limit{};
    for (int y = 0; y <= 135; ++y) {
        bends[y] = y < 49 ? 0 : static_cast<int>(std::lround(10.0 * std::sin((y - 49) / 9.0)));
        // From a global 12 the rows drift to 16: the window centre stops at 12, its reach at 16.
        // Then a jump back to 9, reachable only because the centre stayed at 12.
        to_the_limit[y] = y < 49 ? 12 : y >= 120 ? 9 : std::min(16, 12 + (y - 48) / 3);
    }
    const Case cases[] = {
        {"equal pictures: no motion anywhere", Motion{}, Motion{}},
        {"upper picture 5 to the right", rows({{{0, 135}, 5}}), Motion{}},
        {"upper picture 7 to the left", rows({{{0, 135}, -7}}), Motion{}},
        {"road rows each with their own shift", bends, Motion{}},
        {"shifts up to 16 with the window centre clamped to 12", to_the_limit, Motion{}},
        {"rows dropped by two and by one", Motion{}, rows({{{70, 79}, 2}, {{90, 94}, 1}})},
        {"rows dropped and shifted", rows({{{100, 104}, 3}}), rows({{{100, 104}, 1}})},
        {"road bends from a global shift", rows({{{0, 48}, -4}, {{49, 60}, -2}, {{61, 135}, 2}}),
         Motion{}},
    };
    const Indices before = make_scene(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ManualClock clock;
        auto bus = make_bus(clock);
        const Indices after = moved(before, c.dx, c.dy);
        ASSERT_LE(differing(before, after), 25000) << "the case must not be a scene cut";
        paint(*bus, before);
        bus->on_engine_frame_boundary();
        paint(*bus, after);
        bus->on_engine_frame_boundary();
        EXPECT_EQ(motion_of(bus->frames.row_dx), c.dx);
        EXPECT_EQ(motion_of(bus->frames.row_dy), c.dy);
    }
}

TEST(FrameBoundary, EqualCostsGoToTheLowerShift) {
    // Columns alternate two colours in rows 0-48 and 60-70, and the new picture has them swapped:
    // a move by one pixel either way matches perfectly and costs the same. Every other row is one
    // flat colour.
    const auto stripes = [](int even_colour, int odd_colour) {
        Indices picture(SCREEN_PIXELS, 3);
        for (int y = 0; y <= 70; ++y) {
            if (y <= 48 || y >= 60) {
                for (int x = 0; x < SCREEN_WIDTH; ++x) {
                    at(picture, x, y) = static_cast<uint8_t>(x % 2 == 0 ? even_colour : odd_colour);
                }
            }
        }
        return picture;
    };
    const Indices before = stripes(9, 12);
    const Indices after = stripes(12, 9);
    ManualClock clock;
    auto bus = make_bus(clock);
    paint(*bus, before);
    bus->on_engine_frame_boundary();
    paint(*bus, after);
    bus->on_engine_frame_boundary();
    // Flat rows match at every shift, so the penalty alone picks 0 there.
    EXPECT_EQ(motion_of(bus->frames.row_dx), rows({{{0, 48}, -1}, {{60, 70}, -1}}));
    EXPECT_EQ(motion_of(bus->frames.row_dy), Motion{});
}

TEST(FrameBoundary, DropPenaltyOutweighsASmallerMismatch) {
    // Row 80 of the new picture is its old self moved 2 to the right (cost 2), and the old row 79
    // is made equal to it, so a one-row drop matches with no mismatch (cost 3).
    const Motion row_80_moved = rows({{{80, 80}, 2}});
    Indices before = make_scene(5);
    const Indices preview = moved(before, row_80_moved, Motion{});
    const auto row = [](auto& p, int y) { return p.begin() + y * SCREEN_WIDTH; };
    std::copy_n(row(preview, 80), SCREEN_WIDTH, row(before, 79));
    const Indices after = moved(before, row_80_moved, Motion{});

    ManualClock clock;
    auto bus = make_bus(clock);
    paint(*bus, before);
    bus->on_engine_frame_boundary();
    paint(*bus, after);
    bus->on_engine_frame_boundary();
    EXPECT_EQ(motion_of(bus->frames.row_dx), row_80_moved);
    EXPECT_EQ(motion_of(bus->frames.row_dy), Motion{});
}

TEST(FrameBoundary, MoreThan25000ChangedPixelsIsASceneCut) {
    const Indices first = make_scene(7);
    const Indices shifted = moved(first, rows({{{0, 135}, 5}}), Motion{});
    const int moved_pixels = differing(first, shifted);
    ASSERT_LE(25001 - moved_pixels, 64 * SCREEN_WIDTH) << "the bottom rows can make up the rest";

    struct Case {
        const char* why;
        int changed;
        bool cut;
    };
    const Case cases[] = {{"exactly 25000 changed: still motion", 25000, false},
                          {"25001 changed: a new scene", 25001, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Indices second = shifted;
        // The dashboard rows take no part in the estimation, only in the count.
        for (int i = 0, extra = c.changed - moved_pixels; i < extra; ++i) {
            uint8_t& pixel = second[136 * SCREEN_WIDTH + i];
            pixel = static_cast<uint8_t>((pixel + 1) % 16);
        }
        ManualClock clock;
        auto bus = make_bus(clock);
        paint(*bus, first);
        bus->on_engine_frame_boundary();
        bus->frames.row_dx.fill(9);  // stale motion a cut must clear everywhere
        bus->frames.row_dy.fill(1);
        paint(*bus, second);
        bus->on_engine_frame_boundary();
        EXPECT_EQ(motion_of(bus->frames.row_dx), c.cut ? Motion{} : rows({{{0, 135}, 5}}));
        EXPECT_EQ(motion_of(bus->frames.row_dy), Motion{});
    }
}

namespace {
struct FoundMotion {
    Motion dx;
    Motion dy;
};

FoundMotion motion_between(const Indices& before, const Indices& after, MotionSearch search) {
    ManualClock clock;
    auto bus = make_bus(clock);
    bus->frames.motion_search = search;
    paint(*bus, before);
    bus->on_engine_frame_boundary();
    paint(*bus, after);
    bus->on_engine_frame_boundary();
    return {motion_of(bus->frames.row_dx), motion_of(bus->frames.row_dy)};
}

void expect_same_motion_either_way(const Indices& before, const Indices& after) {
    const FoundMotion exhaustive = motion_between(before, after, MotionSearch::Exhaustive);
    const FoundMotion pruned = motion_between(before, after, MotionSearch::Pruned);
    EXPECT_EQ(pruned.dx, exhaustive.dx);
    EXPECT_EQ(pruned.dy, exhaustive.dy);
}

// Row y all `colour`, except its first `marks` pixels, which are `mark`.
void mark_row(Indices& picture, int y, uint8_t colour, int marks, uint8_t mark) {
    for (int x = 0; x < SCREEN_WIDTH; ++x) {
        at(picture, x, y) = x < marks ? mark : colour;
    }
}
}  // namespace

// The pruned search leaves out candidates whose penalty alone is above the unshifted candidate's
// cost or not below the best cost found so far; it must find exactly the motion the exhaustive
// search finds, where the shortcut applies and where it must not.
TEST(FrameBoundary, PrunedSearchFindsWhatTheExhaustiveSearchFinds) {
    struct Case {
        const char* why;
        std::function<Indices(const Indices&)> make_after;
    };
    const auto flat = [] {
        Indices picture(SCREEN_PIXELS, 6);
        return picture;
    };
    const Case cases[] = {
        {"equal pictures: every row is settled by its unshifted count",
         [](const Indices& before) { return before; }},
        {"upper picture 5 to the right: the unshifted cost is high, the winner elsewhere",
         [](const Indices& before) {
             return moved(before, rows({{{0, 135}, 5}}), Motion{});
         }},
        {"equal rows below rows moved 9: their window (5 to 13) lacks the unshifted candidate",
         [](const Indices& before) {
             return moved(before, rows({{{49, 70}, 9}}), Motion{});
         }},
        {"equal rows below rows moved -12: the window is centred on -12",
         [](const Indices& before) {
             return moved(before, rows({{{0, 90}, -12}}), Motion{});
         }},
        {"rows dropped by one and two beat their unshifted cost",
         [](const Indices& before) {
             return moved(before, Motion{}, rows({{{60, 69}, 1}, {{100, 110}, 2}}));
         }},
        {"a handful of changed pixels per row: bounds close to the winner's cost",
         [](const Indices& before) {
             Indices after = moved(before, rows({{{0, 48}, 1}, {{49, 135}, -2}}), Motion{});
             Random random{99};
             for (int i = 0; i < 600; ++i) {
                 const int x = random.below(SCREEN_WIDTH);
                 const int y = random.below(SCREEN_HEIGHT);
                 at(after, x, y) = static_cast<uint8_t>((at(after, x, y) + 1) % 16);
             }
             return after;
         }},
        {"a scene cut: no search at all", [](const Indices&) { return make_scene(1234); }},
    };
    const Indices before = make_scene(21);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        expect_same_motion_either_way(before, c.make_after(before));
    }

    // Ties between the unshifted candidate and an earlier one. Old rows carry two marked pixels
    // at their left end that the new rows lack: shifts -2 (no mismatch, penalty 2) and 0 (two
    // mismatches) cost the same, and the earlier, -2, must win. A search that left out the
    // candidates whose penalty merely equals the unshifted cost would pick -1 instead.
    {
        SCOPED_TRACE("road rows whose unshifted cost ties an earlier shift");
        Indices before_marks = flat();
        for (int y = 80; y <= 82; ++y) {
            mark_row(before_marks, y, 6, 2, 9);
        }
        const FoundMotion pruned = motion_between(before_marks, flat(), MotionSearch::Pruned);
        EXPECT_EQ(pruned.dx[80], -2);
        EXPECT_EQ(pruned.dx[79], 0);
        expect_same_motion_either_way(before_marks, flat());
    }
    {
        // Two of the three sample rows lose one marked pixel: shift -1 (no mismatch, penalty 2)
        // ties the unshifted two mismatches and comes first.
        SCOPED_TRACE("sample rows whose unshifted cost ties an earlier global shift");
        Indices before_marks = flat();
        mark_row(before_marks, 16, 6, 1, 9);
        mark_row(before_marks, 40, 6, 1, 9);
        const FoundMotion pruned = motion_between(before_marks, flat(), MotionSearch::Pruned);
        EXPECT_EQ(pruned.dx[0], -1);
        expect_same_motion_either_way(before_marks, flat());
    }
}

TEST(FrameBoundary, PrunedSearchMatchesTheExhaustiveOneOnRandomMotion) {
    Random random{2024};
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const Indices before = make_scene(random.next());
        Motion dx{};
        Motion dy{};
        int shift = random.below(33) - 16;
        for (int y = 0; y <= 135; ++y) {
            if (y >= 49 && random.below(4) == 0) {
                shift = std::clamp(shift + random.below(7) - 3, -16, 16);
            }
            dx[y] = y < 49 ? dx[0] : shift;
            if (y == 0) {
                dx[0] = shift;
            }
            dy[y] = y >= 51 && random.below(8) == 0 ? random.below(3) : 0;
        }
        Indices after = moved(before, dx, dy);
        for (int i = 0, noise = random.below(3000); i < noise; ++i) {
            at(after, random.below(SCREEN_WIDTH), random.below(SCREEN_HEIGHT)) =
                static_cast<uint8_t>(random.below(16));
        }
        expect_same_motion_either_way(before, after);
    }
}

TEST(FrameBoundary, CapturesOnlyAfterVideoWritesAndAdvancesThePair) {
    ManualClock clock;
    auto bus = make_bus(clock);
    const Indices a = make_scene(3);
    const Indices b = moved(a, rows({{{0, 135}, 2}}), Motion{});

    paint(*bus, a);
    clock.advance(10ms);
    bus->on_engine_frame_boundary();
    const std::vector<uint32_t> frame_a = bus->frames.cur_frame;
    EXPECT_EQ(bus->frames.last_boundary, clock.now());
    EXPECT_FALSE(bus->ega.vram_dirty);
    EXPECT_EQ(bus->frames.prev_frame, std::vector<uint32_t>(SCREEN_PIXELS, 0)) << "black at start";

    paint(*bus, b);
    clock.advance(10ms);
    bus->on_engine_frame_boundary();
    const std::vector<uint32_t> frame_b = bus->frames.cur_frame;
    EXPECT_EQ(bus->frames.prev_frame, frame_a);
    EXPECT_NE(frame_b, frame_a);

    const auto boundary = bus->frames.last_boundary;
    const auto motion = bus->frames.row_dx;
    clock.advance(10ms);
    bus->on_engine_frame_boundary();
    EXPECT_EQ(bus->frames.last_boundary, boundary) << "no video write since: nothing happens";
    EXPECT_EQ(bus->frames.prev_frame, frame_a);
    EXPECT_EQ(bus->frames.cur_frame, frame_b);
    EXPECT_EQ(bus->frames.row_dx, motion);
    EXPECT_EQ(bus->frames.boundaries_taken, 2u) << "only captures count";

    bus->ega.map_mask = 0;  // a write that reaches no plane
    bus->write_u8(0xA000, 0, 0xFF);
    bus->on_engine_frame_boundary();
    EXPECT_EQ(bus->frames.prev_frame, frame_b) << "a video write alone is enough to capture";
    EXPECT_EQ(bus->frames.cur_frame, frame_b);
    EXPECT_EQ(motion_of(bus->frames.row_dx), Motion{});
}

namespace {
constexpr uint32_t PREV = 1;
constexpr uint32_t CUR = 2;

// A pixel that names its frame, row and column, so an output pixel tells where it came from.
constexpr uint32_t tag(uint32_t frame, int y, int x) {
    return frame << 20 | static_cast<uint32_t>(y) << 9 | static_cast<uint32_t>(x);
}

struct WarpSetup {
    ManualClock clock;
    std::unique_ptr<MemoryBus> bus = make_bus(clock);

    WarpSetup() {
        for (int y = 0; y < SCREEN_HEIGHT; ++y) {
            for (int x = 0; x < SCREEN_WIDTH; ++x) {
                bus->frames.prev_frame[y * SCREEN_WIDTH + x] = tag(PREV, y, x);
                bus->frames.cur_frame[y * SCREEN_WIDTH + x] = tag(CUR, y, x);
            }
        }
        const std::array<std::array<int, 3>, 6> motion = {{
            {0, 16, 2},     // top row: a drop runs into the clamp
            {10, 8, 0},     //
            {60, -6, 2},    //
            {100, 3, 1},    //
            {135, -16, 2},  // last warped row: the pull-back runs into the clamp
            {150, 8, 2},    // below the warped rows motion is never applied
        }};
        for (const auto& [y, dx, dy] : motion) {
            bus->frames.row_dx[y] = static_cast<int16_t>(dx);
            bus->frames.row_dy[y] = static_cast<int16_t>(dy);
        }
        bus->ega.vram_dirty = false;
        bus->frames.last_boundary = clock.now();
    }
};

// Output row y is row `source_row` of `frame` read at column x + offset, clamped to the row.
struct RowSource {
    int y;
    uint32_t frame;
    int source_row;
    int offset;
};

void expect_row(const std::vector<uint32_t>& out, const RowSource& r) {
    SCOPED_TRACE(testing::Message() << "row " << r.y);
    int wrong = 0;
    for (int x = 0; x < SCREEN_WIDTH; ++x) {
        const uint32_t want = tag(r.frame, r.source_row, std::clamp(x + r.offset, 0, 319));
        if (out[r.y * SCREEN_WIDTH + x] != want && wrong++ < 3) {
            ADD_FAILURE() << "x " << x << ": got " << std::hex << out[r.y * SCREEN_WIDTH + x]
                          << " want " << want;
        }
    }
}
}  // namespace

TEST(Interpolation, RowsMoveByTheRoundedFractionOfTheirMotion) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        float phase;
        std::vector<RowSource> rows;
    };
    const Case cases[] = {
        {0ms,
         0.0f,
         {{0, PREV, 0, 0},
          {10, PREV, 10, 0},
          {60, PREV, 60, 0},
          {100, PREV, 100, 0},
          {135, PREV, 135, 0},
          {150, CUR, 150, 0},
          {199, CUR, 199, 0}}},
        // t = 0.25: the old picture pushed forward a quarter; 0.5 and -1.5 round away from 0.
        {12500us,
         0.25f,
         {{0, PREV, 0, -4},
          {10, PREV, 10, -2},
          {20, PREV, 20, 0},
          {60, PREV, 59, 2},
          {100, PREV, 100, -1},
          {135, PREV, 134, 4},
          {150, CUR, 150, 0}}},
        // t = 0.5: the new picture pulled back by half.
        {25ms,
         0.5f,
         {{0, CUR, 1, 8},
          {10, CUR, 10, 4},
          {20, CUR, 20, 0},
          {60, CUR, 61, -3},
          {100, CUR, 101, 2},
          {135, CUR, 135, -8},
          {150, CUR, 150, 0}}},
        {37500us,
         0.75f,
         {{0, CUR, 1, 4},
          {10, CUR, 10, 2},
          {60, CUR, 61, -2},
          {100, CUR, 100, 1},
          {135, CUR, 135, -4},
          {150, CUR, 150, 0}}},
        {50ms, 1.0f, {{0, CUR, 0, 0}, {10, CUR, 10, 0}, {60, CUR, 60, 0}, {135, CUR, 135, 0}}},
        {3s, 1.0f, {{10, CUR, 10, 0}, {100, CUR, 100, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "elapsed " << c.elapsed.count() << " ns");
        WarpSetup s;
        s.clock.advance(c.elapsed);
        EXPECT_EQ(s.bus->frames.interpolation_phase(), c.phase);
        std::vector<uint32_t> out(SCREEN_PIXELS, 0);
        s.bus->render_ega_to_rgb(out.data());
        for (const auto& r : c.rows) {
            expect_row(out, r);
        }
    }
}

TEST(Interpolation, ClassicModeAndASetBackClockShowNoWarp) {
    WarpSetup s;
    s.clock.advance(12500us);
    s.bus->smooth_mode = false;
    std::vector<uint32_t> out(SCREEN_PIXELS, 0);
    s.bus->render_ega_to_rgb(out.data());
    EXPECT_EQ(out, s.bus->frames.cur_frame);

    s.bus->smooth_mode = true;
    s.clock.current = s.bus->frames.last_boundary - 1s;
    EXPECT_EQ(s.bus->frames.interpolation_phase(), 0.0f) << "the phase never runs backwards";
    s.bus->render_ega_to_rgb(out.data());
    expect_row(out, {10, PREV, 10, 0});
}

TEST(Interpolation, ExtremeMotionValuesStayInsideThePicture) {
    WarpSetup s;
    for (int y = 0; y < SCREEN_HEIGHT; ++y) {
        s.bus->frames.row_dx[y] = static_cast<int16_t>(y % 2 == 0 ? 32767 : -32768);
        s.bus->frames.row_dy[y] = static_cast<int16_t>(y % 3 == 0 ? 32767 : -32768);
    }
    s.clock.advance(12500us);
    std::vector<uint32_t> out(SCREEN_PIXELS, 0);
    s.bus->render_ega_to_rgb(out.data());
    expect_row(out, {0, PREV, 0, -320});   // pushed right past the edge: column 0 repeated
    expect_row(out, {1, PREV, 135, 320});  // pulled from below the warped rows: row 135
    s.clock.advance(25ms);
    s.bus->render_ega_to_rgb(out.data());
    expect_row(out, {3, CUR, 135, -320});
}

TEST(Interpolation, EqualPicturesShowUnchangedThroughoutThePeriod) {
    ManualClock clock;
    auto bus = make_bus(clock);
    const Indices scene = make_scene(11);
    paint(*bus, scene);
    bus->on_engine_frame_boundary();
    paint(*bus, scene);
    bus->on_engine_frame_boundary();
    std::vector<uint32_t> out(SCREEN_PIXELS, 0);
    for (int step = 0; step <= 5; ++step) {
        bus->render_ega_to_rgb(out.data());
        EXPECT_EQ(out, bus->frames.cur_frame) << "step " << step;
        clock.advance(12500us);
    }
}

TEST(Interpolation, ModeSwitchTogglesAndTags) {
    ManualClock clock;
    auto bus = make_bus(clock);
    bus->frames.row_dx[60] = 4;
    const auto frame = bus->frames.cur_frame;

    EXPECT_FALSE(bus->toggle_smooth_mode()) << "interpolation starts on";
    EXPECT_FALSE(bus->smooth_mode);
    EXPECT_EQ(bus->tag.overlay_text, "[ 20 FPS CLASSIC ]");
    EXPECT_EQ(bus->tag.overlay_frames, 90u);

    bus->tag.overlay_frames = 3;
    EXPECT_TRUE(bus->toggle_smooth_mode());
    EXPECT_EQ(bus->tag.overlay_text, "[ 60 FPS INTERPOLATION ]");
    EXPECT_EQ(bus->tag.overlay_frames, 90u) << "a second press restarts the count";
    EXPECT_EQ(bus->frames.row_dx[60], 4) << "motion and frames are left alone";
    EXPECT_EQ(bus->frames.cur_frame, frame);
}
