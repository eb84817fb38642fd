// Cost of drawing one window picture on the processor (the path taken where the renderer has no
// graphics card), per window size and shape; 60 times the processor time is the share of a core
// it takes at 60 pictures a second. The window keeps its borders between pictures, as the
// display's own pixels do. Run with --benchmark_repetitions=N for the median over N runs.
#include "bus/picture.h"
#include "display/picture_scaler.h"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace {
void draw_window(benchmark::State& state, WindowSize window, PictureShape shape) {
    std::mt19937 random(7);
    // Two pictures in turn, as a race presents a new one every time.
    std::vector<uint32_t> pictures[2];
    for (auto& picture : pictures) {
        picture.resize(SCREEN_PIXELS);
        for (uint32_t& pixel : picture) {
            pixel = random() & 0xFFFFFF;
        }
    }
    std::vector<uint32_t> out(static_cast<size_t>(window.width) * window.height);
    PictureScaler scaler;
    size_t frame = 0;
    for (auto _ : state) {
        scaler.draw(pictures[frame++ % 2].data(), window, shape, out.data(),
                    static_cast<size_t>(window.width), Borders::Kept);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
}  // namespace

BENCHMARK_CAPTURE(draw_window, full_hd_4x3, WindowSize{1920, 1080}, PictureShape::Tv4x3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(draw_window, opening_1152x864_4x3, WindowSize{1152, 864}, PictureShape::Tv4x3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(draw_window, full_hd_square, WindowSize{1920, 1080}, PictureShape::SquarePixels)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
