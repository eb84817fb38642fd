// Interpreter speed: runs the benchmark's own DOS program through the loader and
// Recompiler::step, headless, and prints millions of instructions per second (median of 5 runs),
// with the decode cache and without it.
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"
#include "loader/mz_loader.h"
#include "recompiler/recompiler.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <variant>
#include <vector>

namespace {
// Must match the loop structure of cpu_bench.asm.
constexpr uint64_t INSTRUCTIONS =
    7 + uint64_t{CPU_BENCH_OUTER} * (1 + uint64_t{CPU_BENCH_INNER} * 19 + 9) + 1;
constexpr int RUNS = 5;

struct RunResult {
    double mips = 0;
    bool reached_exit = false;
};

RunResult run_once(bool use_cache, uint64_t instructions) {
    MemoryBus bus;
    CpuState cpu;
    DosEnvironment dos(std::filesystem::temp_directory_path());
    const auto loaded = load_mz_executable(CPU_BENCH_PROGRAM, bus, cpu, 0x1000);
    if (const auto* error = std::get_if<LoadError>(&loaded)) {
        std::fprintf(stderr, "cpu_bench: %s\n", describe(*error).c_str());
        std::exit(1);
    }
    Recompiler recompiler(cpu.cs);
    recompiler.use_decode_cache = use_cache;

    const auto start = std::chrono::steady_clock::now();
    uint64_t executed = 0;
    while (executed < instructions && recompiler.step(cpu, bus, dos)) {
        ++executed;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    RunResult result;
    result.mips = static_cast<double>(executed) / elapsed.count() / 1e6;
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

double median_mips(bool use_cache, uint64_t instructions, const char* label) {
    std::vector<double> mips;
    for (int i = 0; i < RUNS; ++i) {
        const RunResult run = run_once(use_cache, instructions);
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
}  // namespace

// "--cached" measures only the cached interpreter (for profiling).
int main(int argc, char** argv) {
    median_mips(true, INSTRUCTIONS, "with decode cache");
    if (argc > 1 && std::string_view(argv[1]) == "--cached") {
        return 0;
    }
    // Decoding every step is some 20 times slower; a tenth of the program gives a stable figure.
    median_mips(false, INSTRUCTIONS / 10, "without decode cache");
    return 0;
}
