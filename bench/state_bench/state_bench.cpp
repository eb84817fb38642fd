// What a save costs: its size, and the host time of F5 (the machine to bytes, written to a
// temporary file, flushed to the disk and renamed into place, the two before it moved on), of
// the part of F5 the game waits for (the bytes taken and a worker started to write them), and of
// F6 (the file read, checked, staged with its open file and swapped in). Medians over 31 runs of
// a machine whose memory, planes and pictures hold varied bytes. Usage: state_bench [FOLDER]
// (default: a new folder under /tmp; the disk it is on decides the fsync's cost).
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"
#include "recompiler/recompiler.h"
#include "state/machine_state.h"
#include "state/state_files.h"
#include "state/state_format.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <variant>
#include <vector>

namespace {
constexpr int RUNS = 31;

double median_ms(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Work> double time_ms(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}
}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path folder;
    if (argc > 1) {
        folder = argv[1];
    } else {
        char pattern[] = "/tmp/torvane-state-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            return 1;
        }
        folder = pattern;
    }
    std::filesystem::create_directories(folder / "game");
    std::ofstream(folder / "game" / "TRACK.DAT") << "0123456789";

    MemoryBus bus;
    CpuState cpu;
    DosEnvironment dos(folder / "game");
    Recompiler recompiler{GAME_IMAGE_SEGMENT};
    LoopCounters loop;
    uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<uint8_t>(state >> 24);
    };
    for (uint8_t& byte : bus.memory) {
        byte = next();
    }
    for (auto& plane : bus.ega.vram) {
        for (uint8_t& byte : plane) {
            byte = next() & 0x0F;
        }
    }
    for (uint32_t& pixel : bus.frames.cur_frame) {
        pixel = next() * 0x010101u;
    }
    const int fd = ::open((folder / "game" / "TRACK.DAT").c_str(), O_RDONLY);
    HostFile track(fd);
    track.host_name = "TRACK.DAT";
    track.dos_name = "TRACK.DAT";
    dos.open_files.emplace(FIRST_FILE_HANDLE, std::move(track));
    MachineRefs machine{cpu, bus, dos, recompiler, loop};

    const std::filesystem::path saves = folder / "saves";
    std::vector<double> capture, save, felt, load;
    size_t size = 0;
    for (int run = 0; run < RUNS; ++run) {
        std::vector<uint8_t> bytes;
        capture.push_back(time_ms([&] { bytes = save_machine_state(machine, 1, "bench"); }));
        size = bytes.size();
        save.push_back(time_ms([&] {
            bytes = save_machine_state(machine, 1, "bench");
            if (std::holds_alternative<std::string>(write_quick_save(saves, bytes))) {
                std::abort();
            }
        }));
        // As the keeper does it: the snapshot on this thread, the file written by a worker.
        std::thread writer;
        felt.push_back(time_ms([&] {
            writer = std::thread([&saves, snapshot = save_machine_state(machine, 1, "bench")] {
                if (std::holds_alternative<std::string>(write_quick_save(saves, snapshot))) {
                    std::abort();
                }
            });
        }));
        writer.join();
        load.push_back(time_ms([&] {
            const auto read = read_state_file(saves / QUICK_SAVE_NAME, MAX_STATE_FILE_BYTES);
            if (load_machine_state(std::get<std::vector<uint8_t>>(read), machine, 1)) {
                std::abort();
            }
        }));
    }
    std::printf("save size: %zu bytes (%.2f MiB)\n", size, static_cast<double>(size) / (1 << 20));
    std::printf("machine to bytes: %.2f ms median of %d\n", median_ms(capture), RUNS);
    std::printf("F5 save (bytes, write, fsync, rename, rotation): %.2f ms median of %d\n",
                median_ms(save), RUNS);
    std::printf("F5 felt by the game (bytes, worker started): %.2f ms median of %d\n",
                median_ms(felt), RUNS);
    std::printf("F6 load (read, check, stage, swap in): %.2f ms median of %d\n", median_ms(load),
                RUNS);
    if (argc <= 1) {
        std::filesystem::remove_all(folder);
    }
    return 0;
}
