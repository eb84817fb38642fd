// What rewind and fast-forward cost on the demo race: the host time the rewind snapshots add to a
// presented frame (taken, differenced and packed every fourth frame, shared out over all frames),
// beside the frame's own time; the memory a second of history takes; the time of one step back;
// and the fast-forward factor this host reaches (the game's frames per second of host time over
// 60, with the history on, as the program runs). Medians over several runs of the same race, on
// a virtual 60 Hz clock as the headless runner keeps it, timed in the thread's CPU time.
// Usage: rewind_bench [DEMO_FOLDER]
#include "bus/clock.h"
#include "main/frame_loop.h"
#include "main/rewinder.h"
#include "main/session.h"
#include "main/settings.h"
#include "main/state_keeper.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <unistd.h>
#include <vector>

namespace {
constexpr int RUNS = 5;
constexpr uint64_t FRAMES = 1800;  // 30 s of racing
constexpr int STEPS_BACK = 60;

// The race: the second track, the throttle held, a steer left and right now and then.
std::map<uint64_t, KeyEvents> race_keys() {
    std::map<uint64_t, KeyEvents> keys;
    keys[30].pressed = {Key::Down};
    keys[33].released = {Key::Down};
    keys[40].pressed = {Key::Enter};
    keys[43].released = {Key::Enter};
    keys[50].pressed = {Key::Up};
    for (uint64_t frame = 200; frame < FRAMES; frame += 240) {
        keys[frame].pressed.push_back(Key::Left);
        keys[frame + 30].released.push_back(Key::Left);
        keys[frame + 120].pressed.push_back(Key::Right);
        keys[frame + 150].released.push_back(Key::Right);
    }
    return keys;
}

struct BenchDisplay final : Display {
    ManualClock& clock;
    std::map<uint64_t, KeyEvents> keys = race_keys();
    uint64_t presented = 0;
    explicit BenchDisplay(ManualClock& c) : clock(c) {}
    bool is_open() override { return true; }
    std::optional<std::string> present(const uint32_t*) override {
        ++presented;
        clock.advance(std::chrono::nanoseconds(1'000'000'000 / FRAMES_PER_SECOND));
        return std::nullopt;
    }
    KeyEvents take_key_events() override {
        const auto found = keys.find(presented);
        return found == keys.end() ? KeyEvents{} : found->second;
    }
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

using Seconds = std::chrono::duration<double>;

// This thread's CPU time rather than the wall clock: on a host shared with other work the wall
// clock counts the time other processes had the core.
std::chrono::nanoseconds thread_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct RunFigures {
    double frame_ms = 0;     // mean host time of a presented frame, snapshots apart
    double snapshot_ms = 0;  // the snapshots' host time shared out over every presented frame
    double copy_ms = 0;      // of one snapshot: the machine copied into save bytes alone
    double bytes_per_second = 0;
    double step_back_ms = 0;  // mean host time of one step back (a snapshot loaded)
    double factor = 0;        // the game's frames per host second over 60, snapshots included
};

RunFigures run_race() {
    ManualClock clock;
    SessionOptions options;
    options.folder = std::filesystem::current_path();
    options.configure_bus = [&clock](MemoryBus& bus) {
        clock.current = bus.frames.last_boundary;
        bus.use_clock(clock);
    };
    Session session;
    if (start_session(session, options)) {
        std::fprintf(stderr, "rewind_bench: the demo did not start\n");
        std::exit(1);
    }
    FrameLoop loop;
    Rewinder rewinder(session);
    rewinder.history.budget_bytes = size_t{1} << 30;  // the whole race kept: its cost per second
    BenchDisplay display(clock);
    Emulation emu = session.emulation();
    // The loop calls the rewinder at the end of each frame; here it is called the same way, just
    // after, so that the two costs can be told apart.
    Seconds frames{}, snapshots{}, copies{};
    uint64_t copied = 0;
    for (uint64_t frame = 0; frame < FRAMES; ++frame) {
        const auto start = thread_time();
        loop.run_frame(emu, display);
        const auto ran = thread_time();
        rewinder.after_machine_frame(loop);
        frames += ran - start;
        snapshots += thread_time() - ran;
        // The part of a snapshot that is the save's own work, timed on its own.
        if (loop.frame_count % (REWIND_INTERVAL_FRAMES * 8) == 0) {
            LoopCounters counters = loop_counters(loop, session);
            const MachineRefs machine{session.cpu, *session.bus, *session.dos, session.recompiler,
                                      counters};
            const auto copy_start = thread_time();
            const auto bytes = save_machine_state(machine, session.game_hash, "bench");
            copies += thread_time() - copy_start;
            ++copied;
        }
    }
    RunFigures figures;
    figures.frame_ms = frames.count() * 1000 / FRAMES;
    figures.snapshot_ms = snapshots.count() * 1000 / FRAMES;
    figures.copy_ms = copies.count() * 1000 / static_cast<double>(copied);
    const RewindBuffer& history = rewinder.history;
    const double history_s =
        static_cast<double>(history.latest_frame - history.oldest_frame()) / FRAMES_PER_SECOND;
    figures.bytes_per_second =
        static_cast<double>(history.stored_bytes - history.latest.size()) / history_s;
    figures.factor = FRAMES / ((frames + snapshots).count() * FRAMES_PER_SECOND);
    const auto back = thread_time();
    for (int step = 0; step < STEPS_BACK; ++step) {
        rewinder.step_back(loop);
    }
    figures.step_back_ms = Seconds(thread_time() - back).count() * 1000 / STEPS_BACK;
    return figures;
}
}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path demo = argc > 1 ? argv[1] : TORVANE_DEMO_DIR;
    if (::chdir(demo.c_str()) != 0) {
        std::fprintf(stderr, "rewind_bench: no demo folder at %s\n", demo.c_str());
        return 1;
    }
    std::vector<double> frame_ms, snapshot_ms, copy_ms, per_second, step_ms, factor;
    for (int run = 0; run < RUNS; ++run) {
        const RunFigures figures = run_race();
        frame_ms.push_back(figures.frame_ms);
        snapshot_ms.push_back(figures.snapshot_ms);
        copy_ms.push_back(figures.copy_ms);
        per_second.push_back(figures.bytes_per_second);
        step_ms.push_back(figures.step_back_ms);
        factor.push_back(figures.factor);
    }
    const double bytes_per_second = median(per_second);
    std::printf("\nrewind_bench: the demo race, %llu frames, medians of %d runs\n",
                static_cast<unsigned long long>(FRAMES), RUNS);
    std::printf("presented frame without rewind:     %.3f ms\n", median(frame_ms));
    std::printf("rewind snapshots per presented frame: %.3f ms (one every %d frames)\n",
                median(snapshot_ms), REWIND_INTERVAL_FRAMES);
    std::printf("one snapshot's machine-to-bytes copy: %.3f ms\n", median(copy_ms));
    std::printf("history per second of play:         %.1f KiB\n", bytes_per_second / 1024);
    std::printf("seconds the 64 MiB budget holds:    %.0f s\n",
                static_cast<double>(REWIND_BUDGET_BYTES) / bytes_per_second);
    std::printf("one step back (a snapshot loaded):  %.3f ms\n", median(step_ms));
    std::printf("fast-forward factor this host allows: %.1fx (rewind on)\n", median(factor));
    return 0;
}
