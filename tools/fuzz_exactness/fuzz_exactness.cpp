// libFuzzer target: three ways of running the same program must end in the same machine. An
// input is a program (an MZ executable, as the test programs are, or raw 8086 code placed at
// 1010:0000) and two bytes saying how many frames to run and at which frame to save. It runs
//   - straight through, as the player runs it (decode cache and idle skipping on);
//   - to the save frame, saved, loaded into a fresh machine that runs on to the end;
//   - straight through with the decode cache and idle skipping off.
// The registers, memory, planes, timer ticks, the lines printed and the files written must be the
// same in all three, or the process aborts naming what differs.
#include "bus/memory_bus.h"
#include "common/fnv1a.h"
#include "cpu/cpu_state.h"
#include "display/display.h"
#include "dos/dos_environment.h"
#include "loader/mz_loader.h"
#include "main/frame_loop.h"
#include "main/state_keeper.h"
#include "recompiler/recompiler.h"
#include "state/machine_state.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {
namespace fs = std::filesystem;

constexpr auto FRAME_TIME = std::chrono::nanoseconds(1'000'000'000 / FRAMES_PER_SECOND);

// Presents nothing and never has keys: the loop runs as under the headless runner.
struct NoDisplay final : Display {
    bool is_open() override { return true; }
    std::optional<std::string> present(const uint32_t*) override { return std::nullopt; }
    KeyEvents take_key_events() override { return {}; }
};

struct Runner {
    explicit Runner(const fs::path& folder) : dos(folder) { bus.use_clock(clock); }
    ManualClock clock;
    MemoryBus bus;
    CpuState cpu;
    DosEnvironment dos;
    Recompiler recompiler{GAME_IMAGE_SEGMENT};
    FrameLoop loop;
    NoDisplay display;

    LoopCounters counters() const {
        LoopCounters saved;
        saved.timer_accum = loop.timer_accum;
        saved.frame_count = loop.frame_count;
        saved.instructions = loop.instructions;
        saved.ticks = loop.ticks;
        return saved;
    }
    void run_to(uint64_t frames) {
        Emulation emu{recompiler, cpu, bus, dos};
        while (loop.frame_count < frames) {
            clock.current = ManualClock::TimePoint{} + FRAME_TIME * loop.frame_count;
            loop.run_frame(emu, display);
        }
    }
};

// What the runs are compared by.
struct Outcome {
    std::vector<uint16_t> registers;
    bool halted = false;
    uint64_t memory_hash = 0, planes_hash = 0, files_hash = 0;
    uint64_t ticks = 0, instructions = 0;
    double timer_accum = 0;
    std::string out, err;
    uint8_t input_status = 0;  // the 3DAh toggle: a retrace wait continues from its phase
};

// The two output streams go to memory files while a program runs, so that the fuzzer's own
// messages and ours still reach the terminal.
struct CapturedStream {
    std::FILE* stream;
    int target;
    int fd = memfd_create("torvane-fuzz", 0);
    int saved = -1;
    CapturedStream(std::FILE* which, int which_fd) : stream(which), target(which_fd) {
        saved = dup(target);
        if (fd < 0 || saved < 0) {
            std::abort();
        }
    }
    // Empties the memory file and sends the stream there.
    void start() {
        std::fflush(stream);
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0 || dup2(fd, target) < 0) {
            std::abort();
        }
    }
    // Sends the stream back to where it went and returns what it received.
    std::string stop() {
        std::fflush(stream);
        dup2(saved, target);
        std::string all;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t got = pread(fd, buffer, sizeof buffer, at);
            if (got <= 0) {
                return all;
            }
            all.append(buffer, static_cast<size_t>(got));
            at += got;
        }
    }
};

fs::path game_folder() {
    static const fs::path folder =
        fs::temp_directory_path() / ("torvane-fuzz-exactness-" + std::to_string(getpid()));
    return folder;
}

// Every run starts from the same game folder, at the same path (lines may name it).
void reset_game_folder() {
    fs::remove_all(game_folder());
    fs::create_directories(game_folder());
    for (const char* name : {"INPUT.DAT", "TRACK.DAT"}) {
        std::ofstream(game_folder() / name, std::ios::binary) << "Torvane!";
    }
}

uint64_t files_hash() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(game_folder())) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    uint64_t hash = FNV1A_START;
    for (const fs::path& file : files) {
        const std::string name = fs::relative(file, game_folder()).string();
        hash = fnv1a({reinterpret_cast<const uint8_t*>(name.data()), name.size() + 1}, hash);
        if (fs::is_regular_file(file)) {
            std::ifstream in(file, std::ios::binary);
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
            hash = fnv1a(bytes, hash);
        }
    }
    return hash;
}

// The 3DAh toggle lives in the process, not the machine, until it becomes part of the bus: each
// run starts it from the same phase (a read returns it after flipping, so two reads at most).
void start_retrace_toggle(MemoryBus& bus) {
    if (bus.port_in_u8(0x3DA) != 0) {
        (void)bus.port_in_u8(0x3DA);
    }
}

bool load_program(Runner& machine, std::span<const uint8_t> program) {
    if (program.size() >= 2 && program[0] == 'M' && program[1] == 'Z') {
        MemorySource source(program);
        return std::holds_alternative<LoadInfo>(
            load_mz_from(source, machine.bus, machine.cpu, PSP_SEGMENT));
    }
    const size_t length = std::min<size_t>(program.size(), 0x10000);
    std::copy_n(program.begin(), length,
                machine.bus.memory.begin() + linear_address(GAME_IMAGE_SEGMENT, 0));
    CpuState& cpu = machine.cpu;
    cpu.cs = GAME_IMAGE_SEGMENT;
    cpu.ip = 0;
    cpu.ds = cpu.es = PSP_SEGMENT;
    cpu.ss = 0x2000;
    cpu.sp = 0xFFFE;
    return true;
}

Outcome outcome_of(Runner& machine, CapturedStream& out, CapturedStream& err) {
    Outcome o;
    const CpuState& cpu = machine.cpu;
    o.registers = {cpu.ax, cpu.cx, cpu.dx, cpu.bx, cpu.sp, cpu.bp, cpu.si,
                   cpu.di, cpu.es, cpu.cs, cpu.ss, cpu.ds, cpu.ip, cpu.flags.to_u16()};
    o.halted = cpu.halted;
    o.memory_hash = fnv1a(machine.bus.memory);
    o.planes_hash = FNV1A_START;
    for (const auto& plane : machine.bus.ega.vram) {
        o.planes_hash = fnv1a(plane, o.planes_hash);
    }
    o.files_hash = files_hash();
    o.ticks = machine.loop.ticks;
    o.instructions = machine.loop.instructions;
    o.timer_accum = machine.loop.timer_accum;
    o.input_status = machine.bus.ega.input_status;
    o.out = out.stop();
    o.err = err.stop();
    return o;
}

void expect_same(const Outcome& a, const Outcome& b, const char* runs) {
    const char* differs = nullptr;
    if (a.registers != b.registers || a.halted != b.halted) {
        differs = "registers";
    } else if (a.memory_hash != b.memory_hash) {
        differs = "memory";
    } else if (a.planes_hash != b.planes_hash) {
        differs = "planes";
    } else if (a.input_status != b.input_status) {
        differs = "EGA input status";
    } else if (a.files_hash != b.files_hash) {
        differs = "files written";
    } else if (a.ticks != b.ticks || a.instructions != b.instructions ||
               a.timer_accum != b.timer_accum) {
        differs = "loop counters";
    } else if (a.out != b.out) {
        differs = "standard output";
    } else if (a.err != b.err) {
        differs = "standard error";
    }
    if (differs != nullptr) {
        std::fprintf(stderr, "fuzz_exactness: %s differs between %s\n", differs, runs);
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    static CapturedStream out(stdout, STDOUT_FILENO);
    static CapturedStream err(stderr, STDERR_FILENO);
    const uint64_t frames = 2 + data[0] % 4;
    const uint64_t save_frame = 1 + data[1] % (frames - 1);
    const std::span<const uint8_t> program(data + 2, size - 2);

    const auto run = [&](bool fast, uint64_t split_at) -> std::optional<Outcome> {
        reset_game_folder();
        out.start();
        err.start();
        auto machine = std::make_unique<Runner>(game_folder());
        if (!load_program(*machine, program)) {
            out.stop();
            err.stop();
            return std::nullopt;
        }
        machine->recompiler.use_decode_cache = fast;
        machine->loop.idle_skipping = fast;
        start_retrace_toggle(machine->bus);
        if (split_at != 0) {
            machine->run_to(split_at);
            LoopCounters reached = machine->counters();
            const std::vector<uint8_t> save = save_machine_state(
                MachineRefs{machine->cpu, machine->bus, machine->dos, machine->recompiler, reached},
                0, "fuzz");
            auto fresh = std::make_unique<Runner>(game_folder());
            fresh->clock.current = machine->clock.current;
            fresh->bus.use_clock(fresh->clock);
            LoopCounters counters;
            MachineRefs refs{fresh->cpu, fresh->bus, fresh->dos, fresh->recompiler, counters};
            machine.reset();  // its open files close, as when the player quits
            if (const auto failure = load_machine_state(save, refs, 0)) {
                out.stop();
                err.stop();
                std::fprintf(stderr, "fuzz_exactness: own save refused: %s\n", failure->c_str());
                std::abort();
            }
            resume_loop(fresh->loop, counters);
            machine = std::move(fresh);
        }
        machine->run_to(frames);
        return outcome_of(*machine, out, err);
    };

    const auto straight = run(true, 0);
    if (!straight) {
        return 0;
    }
    expect_same(*straight, *run(true, save_frame), "the straight run and the run through a save");
    expect_same(*straight, *run(false, 0),
                "the straight run and the run without decode cache and idle skipping");
    return 0;
}
