#include "bus/game_facts.h"
#include "bus/memory_bus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {
// Above this many differing pixels the new picture is a new scene, not a moved old one.
constexpr uint32_t SCENE_CUT_PIXELS = 25000;

constexpr int GLOBAL_MAX_SHIFT = 16;
constexpr std::array<int, 3> GLOBAL_ROWS = {16, 28, 40};
constexpr uint32_t GLOBAL_SHIFT_PENALTY = 2;  // per pixel of shift
constexpr int GLOBAL_LAST_ROW = 48;

constexpr int ROW_SEARCH_FIRST = 49;
constexpr int ROW_SEARCH_LAST = DASHBOARD_FIRST_ROW - 1;  // rows below never move
constexpr int ROW_WINDOW_CENTRE_LIMIT = 12;
constexpr int ROW_WINDOW_HALF = 4;
constexpr int ROW_MAX_DROP = 2;
constexpr uint32_t ROW_DROP_PENALTY = 3;  // per row; horizontal shift costs 1 per pixel

constexpr int WARPED_ROWS = ROW_SEARCH_LAST + 1;
constexpr float INTERPOLATION_PERIOD_S = 0.05f;  // one game frame at 20 frames per second

// The mismatch counts are the whole cost of a boundary. Eight running counts, one per lane of a
// block of eight pixels, map straight onto vector lanes: each block is two vector compares and
// adds under the cheapest vectorisation model, and no model finds it worth spreading a block's
// pixels over several vectors (summing the block inside the loop led -O3 to do that: four
// blocks at a time, each regathered from eight shuffled loads, half again as slow as -O2).
uint32_t count_mismatches(const uint32_t* a, const uint32_t* b, int count) {
    std::array<uint32_t, 8> lanes{};
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        for (int j = 0; j < 8; ++j) {
            lanes[j] += a[i + j] != b[i + j] ? 1u : 0u;
        }
    }
    uint32_t mismatches = 0;
    for (const uint32_t lane : lanes) {
        mismatches += lane;
    }
    for (; i < count; ++i) {
        mismatches += a[i] != b[i] ? 1u : 0u;
    }
    return mismatches;
}

// Mismatches between new_row[X] and old_row[X - shift] over the columns both rows have.
uint32_t shifted_row_mismatches(const uint32_t* new_row, const uint32_t* old_row, int shift) {
    if (shift >= 0) {
        return count_mismatches(new_row + shift, old_row, SCREEN_WIDTH - shift);
    }
    return count_mismatches(new_row, old_row - shift, SCREEN_WIDTH + shift);
}

const uint32_t* row_of(const std::vector<uint32_t>& frame, int y) {
    return frame.data() + static_cast<ptrdiff_t>(y) * SCREEN_WIDTH;
}

// out[x] = source[x + offset], the edge pixel repeated where x + offset leaves the row.
void copy_shifted_row(const uint32_t* source, uint32_t* out, int offset) {
    offset = std::clamp(offset, -SCREEN_WIDTH, SCREEN_WIDTH);
    if (offset >= 0) {
        const int inside = SCREEN_WIDTH - offset;
        std::memcpy(out, source + offset, static_cast<size_t>(inside) * sizeof(uint32_t));
        std::fill(out + inside, out + SCREEN_WIDTH, source[SCREEN_WIDTH - 1]);
    } else {
        const int repeated = -offset;
        std::fill(out, out + repeated, source[0]);
        std::memcpy(out + repeated, source,
                    static_cast<size_t>(SCREEN_WIDTH - repeated) * sizeof(uint32_t));
    }
}

int round_half_away(float value) {
    return static_cast<int>(std::lround(value));
}

using RowCounts = std::array<uint32_t, SCREEN_HEIGHT>;

// A pruned search may leave out a candidate whose penalty alone already costs more than the
// unshifted candidate (whose cost the difference pass has counted), or at least as much as the
// best candidate found before it: such a candidate can never be the first of the lowest cost, so
// the winner is the one the exhaustive search picks. A row equal to its old self thus costs one
// pass instead of 27 or 33.
bool ruled_out(MotionSearch search, uint32_t penalty, uint32_t unshifted_cost, uint32_t best_cost) {
    return search == MotionSearch::Pruned && (penalty > unshifted_cost || penalty >= best_cost);
}

// One horizontal shift for the sky and horizon, judged on three sample rows.
int estimate_horizon_shift(const std::vector<uint32_t>& next, const std::vector<uint32_t>& current,
                           const RowCounts& unshifted, MotionSearch search) {
    uint32_t unshifted_cost = 0;
    for (const int r : GLOBAL_ROWS) {
        unshifted_cost += unshifted[r];
    }
    // Every other shift costs its penalty at least, so a sky that stayed as it was has no shift;
    // a waiting game's captures mostly stop here.
    if (search == MotionSearch::Pruned && unshifted_cost == 0) {
        return 0;
    }
    int horizon_shift = 0;
    uint32_t best_cost = UINT32_MAX;
    for (int s = -GLOBAL_MAX_SHIFT; s <= GLOBAL_MAX_SHIFT; ++s) {
        const uint32_t penalty = GLOBAL_SHIFT_PENALTY * static_cast<uint32_t>(std::abs(s));
        if (ruled_out(search, penalty, unshifted_cost, best_cost)) {
            continue;
        }
        uint32_t cost = penalty;
        if (s == 0) {
            cost += unshifted_cost;  // counted by the difference pass
        } else {
            for (const int r : GLOBAL_ROWS) {
                cost += shifted_row_mismatches(row_of(next, r), row_of(current, r), s);
            }
        }
        if (cost < best_cost) {  // strict: the lower shift keeps a tie
            best_cost = cost;
            horizon_shift = s;
        }
    }
    return horizon_shift;
}

struct RowMotion {
    int dx = 0;  // columns
    int dy = 0;  // rows dropped
};

// The road: each row searched around the shift of the row above it, since the bends change the
// shift smoothly from row to row.
RowMotion estimate_road_row(const std::vector<uint32_t>& next, const std::vector<uint32_t>& current,
                            int row, int row_above_dx, uint32_t unshifted_mismatches,
                            MotionSearch search) {
    const int centre = std::clamp(row_above_dx, -ROW_WINDOW_CENTRE_LIMIT, ROW_WINDOW_CENTRE_LIMIT);
    // The unshifted candidate bounds the winner's cost only when the window holds it.
    const uint32_t unshifted_cost =
        std::abs(centre) <= ROW_WINDOW_HALF ? unshifted_mismatches : UINT32_MAX;
    RowMotion best;
    // Only the unshifted candidate costs nothing, so a row equal to its old self in a window
    // that holds it does not move, whatever came before it in the search.
    if (search == MotionSearch::Pruned && unshifted_cost == 0) {
        return best;
    }
    uint32_t best_cost = UINT32_MAX;
    for (int l = 0; l <= ROW_MAX_DROP; ++l) {
        for (int m = centre - ROW_WINDOW_HALF; m <= centre + ROW_WINDOW_HALF; ++m) {
            const auto magnitude = static_cast<uint32_t>(std::abs(m));
            const uint32_t penalty = magnitude + ROW_DROP_PENALTY * static_cast<uint32_t>(l);
            if (ruled_out(search, penalty, unshifted_cost, best_cost)) {
                continue;
            }
            const uint32_t mismatches =
                m == 0 && l == 0
                    ? unshifted_mismatches  // counted by the difference pass
                    : shifted_row_mismatches(row_of(next, row), row_of(current, row - l), m);
            // Scaled to a full row so that large shifts, which compare fewer columns, are not
            // favoured.
            const uint32_t cost = mismatches * SCREEN_WIDTH / (SCREEN_WIDTH - magnitude) + penalty;
            if (cost < best_cost) {
                best_cost = cost;
                best = {m, l};
            }
        }
    }
    return best;
}

// The motion of each row from `current` to `next`, given each row's unshifted mismatches and
// their sum: none after a scene cut; else one shift for the sky, a searched shift and drop for
// each road row, and none for the dashboard.
void estimate_motion(const std::vector<uint32_t>& current, const std::vector<uint32_t>& next,
                     const RowCounts& unshifted, uint32_t differing, RowShifts& row_dx,
                     RowShifts& row_dy, MotionSearch search) {
    row_dx.fill(0);
    row_dy.fill(0);
    if (differing > SCENE_CUT_PIXELS) {
        return;
    }
    const int horizon_shift = estimate_horizon_shift(next, current, unshifted, search);
    std::fill(row_dx.begin(), row_dx.begin() + GLOBAL_LAST_ROW + 1,
              static_cast<int16_t>(horizon_shift));
    int row_above_dx = horizon_shift;
    for (int y = ROW_SEARCH_FIRST; y <= ROW_SEARCH_LAST; ++y) {
        const RowMotion motion =
            estimate_road_row(next, current, y, row_above_dx, unshifted[y], search);
        row_dx[y] = static_cast<int16_t>(motion.dx);
        row_dy[y] = static_cast<int16_t>(motion.dy);
        row_above_dx = motion.dx;
    }
}

// Origins are handed out from one count for the whole process, so that no two capture records
// (a load brings a fresh one) ever give the same name to different pixels.
std::atomic<uint64_t> next_row_origin{1};

uint64_t new_origins(uint64_t count) {
    return next_row_origin.fetch_add(count, std::memory_order_relaxed);
}

// Returns a name for the rows as a whole, given like theirs.
uint64_t name_rows(RowOrigins& origins) {
    const uint64_t first = new_origins(origins.size());
    for (size_t y = 0; y < origins.size(); ++y) {
        origins[y] = first + y;
    }
    return first;
}

// Kept out of show_row, so that the check every row of every presented frame makes stays in
// line in its caller's loop: with the copy inside, the compiler called show_row for each row.
[[gnu::noinline]] void write_row(uint32_t* output, int y, const ShownRow& source,
                                 const uint32_t* source_pixels, ShownRow& row) {
    copy_shifted_row(source_pixels, output + static_cast<ptrdiff_t>(y) * SCREEN_WIDTH,
                     source.offset);
    row = source;
}

// Writes row `y` of `output` from `source` unless `shown` says it already holds it.
inline void show_row(uint32_t* output, int y, const ShownRow& source, const uint32_t* source_pixels,
                     ShownRows& shown) {
    ShownRow& row = shown[static_cast<size_t>(y)];
    if (row != source) {
        write_row(output, y, source, source_pixels, row);
    }
}
}  // namespace

void FrameCapture::use_clock(const Clock& source) {
    clock = &source;
    last_boundary = clock->now();
}

FrameCapture::FrameCapture()
    : prev_frame(SCREEN_PIXELS, 0), cur_frame(SCREEN_PIXELS, 0), spare_frame(SCREEN_PIXELS, 0),
      last_boundary(clock->now()) {
    names.cur_frame = name_rows(names.cur);
    names.prev = names.spare = names.cur;  // all black
    names.prev_frame = names.cur_frame;
}

void FrameCapture::rename_rows() {
    names.prev_frame = name_rows(names.prev);
    names.cur_frame = name_rows(names.cur);
    name_rows(names.spare);
}

void FrameCapture::take_conversion(const RowFlags& reconverted) {
    ++boundaries_taken;
    RowCounts unshifted{};
    uint32_t differing = 0;
    for (int y = 0; y < SCREEN_HEIGHT; ++y) {
        const auto row = static_cast<size_t>(y);
        const uint32_t* next_row = row_of(converted_rows.pixels, y);
        // A row not converted again is the one converted for cur_frame. Most rows of a game's
        // picture stay as they were, and an equal row is cheaper to confirm whole than to count.
        if (reconverted[row] &&
            std::memcmp(next_row, row_of(cur_frame, y), SCREEN_WIDTH * sizeof(uint32_t)) != 0) {
            unshifted[row] = count_mismatches(next_row, row_of(cur_frame, y), SCREEN_WIDTH);
        }
        differing += unshifted[row];
    }
    RowOrigins next_origins = names.cur;
    uint64_t next_frame = names.cur_frame;
    if (differing > 0) {
        const uint64_t first = new_origins(SCREEN_HEIGHT);
        for (size_t row = 0; row < next_origins.size(); ++row) {
            if (unshifted[row] != 0) {
                next_origins[row] = first + row;
            }
        }
        next_frame = first;
    }
    estimate_motion(cur_frame, converted_rows.pixels, unshifted, differing, row_dx, row_dy,
                    motion_search);
    // A row spare_frame shares with the new frame stays.
    for (int y = 0; y < SCREEN_HEIGHT; ++y) {
        const auto row = static_cast<size_t>(y);
        if (names.spare[row] != next_origins[row]) {
            std::memcpy(spare_frame.data() + row * SCREEN_WIDTH, row_of(converted_rows.pixels, y),
                        SCREEN_WIDTH * sizeof(uint32_t));
        }
    }
    // prev <- cur, cur <- next; the old prev becomes the next capture target.
    std::swap(prev_frame, cur_frame);
    std::swap(cur_frame, spare_frame);
    names.spare = names.prev;
    names.prev = names.cur;
    names.cur = next_origins;
    names.prev_frame = names.cur_frame;
    names.cur_frame = next_frame;
    last_boundary = clock->now();
}

void MemoryBus::on_engine_frame_boundary() {
    if (!ega.vram_dirty) {
        return;
    }
    const RowSpan written = ega.vram_dirty.take();
    // cur_frame is about to become prev_frame.
    frames.prev_planes.keep(frames.converted_rows, frames.planes_behind.rows);
    RowFlags reconverted{};
    ega.update_conversion(c64_mode, frames.converted_rows, written, reconverted);
    frames.planes_behind.rows = reconverted;
    frames.take_conversion(reconverted);
}

float FrameCapture::interpolation_phase() const {
    const auto elapsed = clock->now() - last_boundary;
    if (elapsed <= Clock::TimePoint::duration::zero()) {
        return 0.0f;  // a hand-driven clock may be set back; the phase never runs backwards
    }
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    const float elapsed_s =
        static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
    return std::min(elapsed_s / INTERPOLATION_PERIOD_S, 1.0f);
}

// Every presented pixel is a real game pixel: each row is one source row moved sideways, taken
// from the older picture pushed forward in the first half of the period and from the newer
// picture pulled back in the second half.
void FrameCapture::build_interpolated(uint32_t* output, ShownRows& shown) const {
    const float t = interpolation_phase();
    const bool pull_back = t >= 0.5f;
    // A waiting game's pictures do not move: every row is then its own source row, which one
    // look at all the shifts tells at once (in vector registers) rather than row by row.
    int moves = 0;
    for (int y = 0; y < WARPED_ROWS; ++y) {
        moves |= row_dy[static_cast<size_t>(y)] | row_dx[static_cast<size_t>(y)];
    }
    if (t >= 1.0f || moves == 0) {
        show_still(output, pull_back, shown);
        return;
    }
    shown.whole = {};
    for (int y = WARPED_ROWS; y < SCREEN_HEIGHT; ++y) {
        show_row(output, y, {names.cur[static_cast<size_t>(y)], static_cast<int16_t>(y), 0},
                 row_of(cur_frame, y), shown);
    }
    const float fraction = pull_back ? 1.0f - t : t;
    const std::vector<uint32_t>& source = pull_back ? cur_frame : prev_frame;
    const RowOrigins& origins = pull_back ? names.cur : names.prev;
    const int direction = pull_back ? 1 : -1;
    for (int y = 0; y < WARPED_ROWS; ++y) {
        // Most rows of most pictures do not move, and rounding costs more than the row's check.
        const int rows = row_dy[y] == 0 ? 0 : round_half_away(fraction * row_dy[y]);
        const int columns = row_dx[y] == 0 ? 0 : round_half_away(fraction * row_dx[y]);
        const int source_row = std::clamp(y + direction * rows, 0, WARPED_ROWS - 1);
        const int offset = std::clamp(direction * columns, -SCREEN_WIDTH, SCREEN_WIDTH);
        show_row(output, y,
                 {origins[static_cast<size_t>(source_row)], static_cast<int16_t>(source_row),
                  static_cast<int16_t>(offset)},
                 row_of(source, source_row), shown);
    }
}

void FrameCapture::show_latest(uint32_t* output, ShownRows& shown) const {
    show_still(output, true, shown);
}

void FrameCapture::show_still(uint32_t* output, bool upper_from_cur, ShownRows& shown) const {
    // Rows [first, end) of cur_frame or prev_frame, over the frame named `held` there.
    const auto show_rows = [&](int first, int end, uint64_t held, bool from_cur) {
        const uint64_t wanted = from_cur ? names.cur_frame : names.prev_frame;
        if (held == wanted) {
            return;
        }
        const RowOrigins& origins = from_cur ? names.cur : names.prev;
        const std::vector<uint32_t>& pixels = from_cur ? cur_frame : prev_frame;
        // Between the two latest frames only the rows the latest capture changed differ, and
        // their names say which: a waiting game changes a row or two.
        const bool either_latest = held == names.prev_frame || held == names.cur_frame;
        for (int y = first; y < end; ++y) {
            const auto row = static_cast<size_t>(y);
            if (!either_latest || names.prev[row] != names.cur[row]) {
                show_row(output, y, {origins[row], static_cast<int16_t>(y), 0}, row_of(pixels, y),
                         shown);
            }
        }
    };
    show_rows(0, WARPED_ROWS, shown.whole.upper, upper_from_cur);
    show_rows(WARPED_ROWS, SCREEN_HEIGHT, shown.whole.lower, true);
    shown.whole = {upper_from_cur ? names.cur_frame : names.prev_frame, names.cur_frame};
}

bool MemoryBus::toggle_smooth_mode() {
    smooth_mode = !smooth_mode;
    tag.show(smooth_mode ? "[ 60 FPS INTERPOLATION ]" : "[ 20 FPS CLASSIC ]");
    return smooth_mode;
}
