// Cost of one engine frame boundary (capture, difference count, motion search) on a moving
// road-like picture and on a still one with a word changed, and of one presented frame built by
// the row warp, whole or into a picture that keeps the rows it already holds. Run with
// --benchmark_repetitions=N to get the median over N runs (20 by default here).
#include "bus/game_facts.h"
#include "bus/memory_bus.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

namespace {
using Planes = std::vector<std::array<uint8_t, PLANE_SIZE>>;

// Scenery of coloured runs 8-40 pixels long; the rows above the dashboard move with the given
// per-row shift, the dashboard below stays.
std::vector<uint8_t> make_picture(uint32_t seed, int phase) {
    std::vector<uint8_t> picture(SCREEN_PIXELS);
    for (int y = 0; y < SCREEN_HEIGHT; ++y) {
        uint32_t state = seed + static_cast<uint32_t>(y) * 7919u;
        const int shift = y >= DASHBOARD_FIRST_ROW
                              ? 0
                              : phase * (y < 49 ? 3
                                                : static_cast<int>(std::lround(
                                                      6.0 * std::sin((y - 49) / 15.0) + 3.0)));
        std::vector<uint8_t> row(SCREEN_WIDTH + 64);
        int colour = 0;
        for (size_t x = 0; x < row.size();) {
            state = state * 1664525u + 1013904223u;
            const size_t run = 8 + (state >> 27);
            colour = (colour + 1 + static_cast<int>((state >> 12) % 15)) % 16;
            for (size_t i = 0; i < run && x < row.size(); ++i, ++x) {
                row[x] = static_cast<uint8_t>(colour);
            }
        }
        for (int x = 0; x < SCREEN_WIDTH; ++x) {
            picture[y * SCREEN_WIDTH + x] = row[static_cast<size_t>(x - shift + 32)];
        }
    }
    return picture;
}

Planes to_planes(const std::vector<uint8_t>& picture) {
    Planes planes(4);
    for (auto& plane : planes) {
        plane.fill(0);
    }
    for (int i = 0; i < SCREEN_PIXELS; ++i) {
        for (int p = 0; p < 4; ++p) {
            if ((picture[i] >> p) & 1) {
                planes[p][i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            }
        }
    }
    return planes;
}

void frame_boundary(benchmark::State& state) {
    ManualClock clock;
    MemoryBus bus;
    bus.use_clock(clock);
    // Two pictures a game frame apart; every boundary sees the other one, so each call does the
    // whole capture and search.
    Planes other = to_planes(make_picture(42, 1));
    bus.ega.vram = to_planes(make_picture(42, 0));
    bus.on_engine_frame_boundary();
    for (auto _ : state) {
        std::swap(bus.ega.vram, other);
        bus.ega.vram_dirty = true;
        bus.on_engine_frame_boundary();
        benchmark::DoNotOptimize(bus.frames.row_dx.data());
    }
    state.counters["row_dx[100]"] = bus.frames.row_dx[100];
}

// A game that only waits between its pictures: each boundary finds one word of the picture
// changed, as the waiting program of cpu_bench leaves it.
void still_frame_boundary(benchmark::State& state) {
    ManualClock clock;
    MemoryBus bus;
    bus.use_clock(clock);
    bus.ega.vram = to_planes(make_picture(42, 0));
    bus.on_engine_frame_boundary();
    for (auto _ : state) {
        for (auto& plane : bus.ega.vram) {
            plane[0] ^= 0xFF;
            plane[1] ^= 0xFF;
        }
        bus.ega.vram_dirty = true;
        bus.on_engine_frame_boundary();
        benchmark::DoNotOptimize(bus.frames.row_dx.data());
    }
}

void presented_frame(benchmark::State& state) {
    ManualClock clock;
    MemoryBus bus;
    bus.use_clock(clock);
    bus.ega.vram = to_planes(make_picture(42, 0));
    bus.on_engine_frame_boundary();
    bus.ega.vram = to_planes(make_picture(42, 1));
    bus.ega.vram_dirty = true;
    bus.on_engine_frame_boundary();
    clock.advance(std::chrono::microseconds(state.range(0)));
    std::vector<uint32_t> output(SCREEN_PIXELS);
    for (auto _ : state) {
        bus.render_ega_to_rgb(output.data());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
}

// The same presented frame into the window's own picture, which keeps its rows from the frame
// before: with no capture in between and the phase past its end, nothing is written.
void presented_frame_kept(benchmark::State& state) {
    ManualClock clock;
    MemoryBus bus;
    bus.use_clock(clock);
    bus.ega.vram = to_planes(make_picture(42, 0));
    bus.on_engine_frame_boundary();
    bus.ega.vram = to_planes(make_picture(42, 1));
    bus.ega.vram_dirty = true;
    bus.on_engine_frame_boundary();
    clock.advance(std::chrono::microseconds(state.range(0)));
    std::vector<uint32_t> output(SCREEN_PIXELS);
    ShownRows shown;
    for (auto _ : state) {
        bus.render_game_picture(output.data(), shown);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
}
}  // namespace

// Argument: microseconds since the boundary (12500 warps the older picture, 37500 the newer,
// 60000 is the plain copy after the period).
BENCHMARK(frame_boundary)->Unit(benchmark::kMicrosecond)->Repetitions(20)->ReportAggregatesOnly();
BENCHMARK(still_frame_boundary)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(20)
    ->ReportAggregatesOnly();
BENCHMARK(presented_frame)
    ->Arg(12500)
    ->Arg(37500)
    ->Arg(60000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(20)
    ->ReportAggregatesOnly();
BENCHMARK(presented_frame_kept)
    ->Arg(12500)
    ->Arg(60000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(20)
    ->ReportAggregatesOnly();

BENCHMARK_MAIN();
