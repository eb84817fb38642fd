// Interpreter speed, both figures in one run (medians of 5):
// - the CPU-bound program through the loader and Recompiler::run, headless, in millions of
//   instructions per second of processor time, with the decode cache's blocks, with its single
//   instructions and without it;
// - the host time per presented frame of a program that only waits for its timer, through the
//   frame loop with a display that shows nothing, with idle skipping on and off;
// - the processor time of that program's 6000 presented frames (100 s of play) on a clock that
//   moves 1/60 s per frame, as the headless runner plays, beside the CPU-bound program's run:
//   a game that waits should cost a small fraction of one that computes.
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "display/display.h"
#include "dos/dos_environment.h"
#include "loader/mz_loader.h"
#include "main/frame_loop.h"
#include "recompiler/recompiler.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {
// Must match the loop structure of cpu_bench.asm.
constexpr uint64_t INSTRUCTIONS =
    7 + uint64_t{CPU_BENCH_OUTER} * (1 + uint64_t{CPU_BENCH_INNER} * 19 + 9) + 1;
constexpr int RUNS = 5;

struct RunResult {
    double mips = 0;
    double processor_s = 0;
    bool reached_exit = false;
};

void load_or_exit(const char* program, MemoryBus& bus, CpuState& cpu) {
    const auto loaded = load_mz_executable(program, bus, cpu, PSP_SEGMENT);
    if (const auto* error = std::get_if<LoadError>(&loaded)) {
        std::fprintf(stderr, "cpu_bench: %s\n", describe(*error).c_str());
        std::exit(1);
    }
}

// This thread's processor time: on a machine shared with other work, the time the run was
// given, not the time it waited for a core.
double processor_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// How the interpreter finds its instructions.
enum class Fetch { Blocks, Kept, Decoded };

RunResult run_once(Fetch fetch, uint64_t instructions) {
    MemoryBus bus;
    CpuState cpu;
    DosEnvironment dos(std::filesystem::temp_directory_path());
    load_or_exit(CPU_BENCH_PROGRAM, bus, cpu);
    Recompiler recompiler(cpu.cs);
    recompiler.use_decode_cache = fetch != Fetch::Decoded;
    recompiler.use_blocks = fetch == Fetch::Blocks;

    const double start = processor_seconds();
    // In runs of a slice's length, as the frame loop drives the interpreter (no timer here).
    uint64_t executed = 0;
    while (executed < instructions) {
        RunRequest request;
        request.max_steps =
            static_cast<uint32_t>(std::min<uint64_t>(instructions - executed, STEPS_PER_SLICE));
        const RunCount count = recompiler.run(cpu, bus, dos, request);
        executed += count.executed;
        if (count.executed < request.max_steps) {
            break;
        }
    }
    const double elapsed = processor_seconds() - start;

    RunResult result;
    result.processor_s = elapsed;
    result.mips = static_cast<double>(executed) / elapsed / 1e6;
    // After the whole program the next instruction is the exit call: INT 21h with AX = 4C00h.
    const uint32_t at = linear_address(cpu.cs, cpu.ip);
    result.reached_exit = executed == INSTRUCTIONS && bus.memory[at] == 0xCD &&
                          bus.memory[at + 1] == 0x21 && cpu.ax == 0x4C00;
    if (executed != instructions) {
        std::fprintf(stderr, "cpu_bench: stopped after %llu instructions\n",
                     static_cast<unsigned long long>(executed));
        std::exit(1);
    }
    return result;
}

double median_mips(Fetch fetch, uint64_t instructions, const char* label) {
    std::vector<double> mips;
    for (int i = 0; i < RUNS; ++i) {
        const RunResult run = run_once(fetch, instructions);
        if (instructions == INSTRUCTIONS && !run.reached_exit) {
            std::fprintf(stderr, "cpu_bench: the program did not end where expected\n");
            std::exit(1);
        }
        mips.push_back(run.mips);
    }
    std::sort(mips.begin(), mips.end());
    std::printf("%-22s %8.1f MIPS  (median of %d; runs:", label, mips[RUNS / 2], RUNS);
    for (double m : mips) {
        std::printf(" %.1f", m);
    }
    std::printf("; %llu instructions each)\n", static_cast<unsigned long long>(instructions));
    return mips[RUNS / 2];
}

// Presents every picture into nothing, as fast as the host allows.
struct NullDisplay final : Display {
    bool is_open() override { return true; }
    std::optional<std::string> present(const uint32_t*) override { return std::nullopt; }
    KeyEvents take_key_events() override { return {}; }
};

constexpr int WAITING_WARMUP_FRAMES = 30;
constexpr int WAITING_FRAMES = 240;

// The waiting program's own lines (its video mode, its timer) would bury the figures.
struct SilencedStdout {
    int saved = -1;
    SilencedStdout() {
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
    }
    ~SilencedStdout() {
        std::fflush(stdout);
        if (saved >= 0) {
            ::dup2(saved, STDOUT_FILENO);
            ::close(saved);
        }
    }
};

// The waiting program loaded for the frame loop, its lines silenced; on `clock` when one is given.
struct WaitingMachine {
    explicit WaitingMachine(const Clock* clock = nullptr) {
        if (clock != nullptr) {
            bus.use_clock(*clock);
        }
        load_or_exit(CPU_BENCH_WAITING_PROGRAM, bus, cpu);
        recompiler.code_segment = cpu.cs;
    }

    const SilencedStdout silenced;
    MemoryBus bus;
    CpuState cpu;
    DosEnvironment dos{std::filesystem::temp_directory_path()};
    Recompiler recompiler;
    Emulation emu{recompiler, cpu, bus, dos};
    FrameLoop loop;
    NullDisplay display;
};

struct FrameCost {
    double frame_us = 0;   // a whole presented frame: slices, keys, picture
    double slices_us = 0;  // its ten slices of CPU time alone
};

// Host microseconds per presented frame of the waiting program, after its start: whole frames,
// then as many frames' slices alone.
FrameCost waiting_frame_cost(bool idle_skipping) {
    WaitingMachine machine;
    auto [loop, emu, display] = std::tie(machine.loop, machine.emu, machine.display);
    loop.idle_skipping = idle_skipping;
    for (int i = 0; i < WAITING_WARMUP_FRAMES; ++i) {
        loop.run_frame(emu, display);
    }
    using Micro = std::chrono::duration<double, std::micro>;
    FrameCost cost;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < WAITING_FRAMES; ++i) {
        loop.run_frame(emu, display);
    }
    cost.frame_us = Micro(std::chrono::steady_clock::now() - start).count() / WAITING_FRAMES;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < WAITING_FRAMES; ++i) {
        loop.run_slices(emu);
    }
    cost.slices_us = Micro(std::chrono::steady_clock::now() - start).count() / WAITING_FRAMES;
    if (machine.cpu.halted) {
        std::fprintf(stderr, "cpu_bench: the waiting program stopped\n");
        std::exit(1);
    }
    return cost;
}

constexpr int WAITING_PLAY_FRAMES = 6000;

// Processor seconds of the waiting program's first WAITING_PLAY_FRAMES presented frames, its
// first included, on a clock that moves exactly one presented frame per frame.
double waiting_play_seconds() {
    ManualClock clock;
    WaitingMachine machine(&clock);
    auto [loop, emu, display] = std::tie(machine.loop, machine.emu, machine.display);
    const double start = processor_seconds();
    for (int i = 0; i < WAITING_PLAY_FRAMES; ++i) {
        loop.run_frame(emu, display);
        clock.advance(std::chrono::nanoseconds(1'000'000'000 / FRAMES_PER_SECOND));
    }
    const double spent = processor_seconds() - start;
    if (machine.cpu.halted || machine.bus.frames.boundaries_taken == 0) {
        std::fprintf(stderr, "cpu_bench: the waiting program stopped or drew nothing\n");
        std::exit(1);
    }
    return spent;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Both runs taken in turn, so that a change in the machine's load hits both alike.
void waiting_play_against_cpu_run() {
    std::vector<double> waiting, computing, ratios;
    for (int i = 0; i < RUNS; ++i) {
        waiting.push_back(waiting_play_seconds());
        computing.push_back(run_once(Fetch::Blocks, INSTRUCTIONS).processor_s);
        ratios.push_back(waiting.back() / computing.back());
    }
    std::printf("%-22s %8.1f ms processor time  (median of %d; runs:", "waiting, 6000 frames",
                1e3 * median_of(waiting), RUNS);
    for (double w : waiting) {
        std::printf(" %.1f", 1e3 * w);
    }
    std::printf(")\n%-22s %8.1f ms processor time  (median of %d; runs:", "CPU-bound program",
                1e3 * median_of(computing), RUNS);
    for (double c : computing) {
        std::printf(" %.1f", 1e3 * c);
    }
    std::printf(")\n%-22s %8.3f of the CPU-bound run  (median of %d; runs:", "waiting costs",
                median_of(ratios), RUNS);
    for (double r : ratios) {
        std::printf(" %.3f", r);
    }
    std::printf(")\n");
}

void print_median(const char* label, std::vector<double> us, const char* what) {
    std::sort(us.begin(), us.end());
    std::printf("%-22s %8.1f us per %s  (median of %d; runs:", label, us[RUNS / 2], what, RUNS);
    for (double u : us) {
        std::printf(" %.1f", u);
    }
    std::printf(")\n");
}

FrameCost median_frame_cost(bool idle_skipping, const char* label) {
    std::vector<double> frames, slices;
    for (int i = 0; i < RUNS; ++i) {
        const FrameCost cost = waiting_frame_cost(idle_skipping);
        frames.push_back(cost.frame_us);
        slices.push_back(cost.slices_us);
    }
    print_median(label, frames, "presented frame");
    print_median("", slices, "frame's slices alone");
    std::sort(frames.begin(), frames.end());
    std::sort(slices.begin(), slices.end());
    return {frames[RUNS / 2], slices[RUNS / 2]};
}
}  // namespace

// "--cached" measures only the cached interpreter with blocks, "--kept" only with single kept
// instructions, "--waiting" only the waiting program, "--play" only its 6000 frames beside the
// CPU-bound run. "--once-blocks" and "--once-kept" run the program once, "--once-play" the waiting
// program's 6000 frames once, and print nothing: host instructions per run under callgrind,
// repeatable where wall-clock time is not.
int main(int argc, char** argv) {
    const std::string_view only = argc > 1 ? argv[1] : "";
    if (only == "--play") {
        waiting_play_against_cpu_run();
        return 0;
    }
    if (only == "--once-play") {
        waiting_play_seconds();
        return 0;
    }
    if (only == "--once-blocks" || only == "--once-kept") {
        const Fetch fetch = only == "--once-blocks" ? Fetch::Blocks : Fetch::Kept;
        return run_once(fetch, INSTRUCTIONS).reached_exit ? 0 : 1;
    }
    if (only != "--waiting") {
        std::printf("CPU-bound program:\n");
        if (only != "--kept") {
            median_mips(Fetch::Blocks, INSTRUCTIONS, "with blocks");
        }
        if (only == "--cached") {
            return 0;
        }
        median_mips(Fetch::Kept, INSTRUCTIONS, "blocks off");
        if (only == "--kept") {
            return 0;
        }
        // Decoding every step is some 20 times slower; a tenth of the program gives a stable
        // figure.
        median_mips(Fetch::Decoded, INSTRUCTIONS / 10, "without decode cache");
    }
    std::printf("Waiting program (%d frames, %d more for the slices alone):\n", WAITING_FRAMES,
                WAITING_FRAMES);
    const FrameCost skipping = median_frame_cost(true, "idle skipping on");
    const FrameCost running = median_frame_cost(false, "idle skipping off");
    std::printf("%-22s %8.2f %% of the time without it per presented frame, %.2f %% of the "
                "slices' time\n",
                "idle skipping costs", 100.0 * skipping.frame_us / running.frame_us,
                100.0 * skipping.slices_us / running.slices_us);
    std::printf("Waiting program's play beside the CPU-bound program (in turn):\n");
    waiting_play_against_cpu_run();
    return 0;
}
