// What recording costs: the demo race run at the window's pace (each frame presented at its
// 1/60 s, the sound pulled as a device would) for a few seconds without and with recording, side
// by side in each round; printed are the frames shown per second, the CPU time of the game's
// thread per frame, and the encoder thread's CPU time as a share of one core. Medians over the
// rounds. Usage: record_bench [SECONDS [ROUNDS [PRESET]]] (default 10 s, 3 rounds, ultrafast).
#include "audio/virtual_output.h"
#include "main/session.h"
#include "main/state_keeper.h"
#include "record/video_recorder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
namespace fs = std::filesystem;
constexpr uint32_t RATE_HZ = 48000;

double thread_cpu_seconds() {
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Presents each frame at its own 1/60 s of wall time, as the window's vsync would, and pulls
// that frame's sound from the virtual output the machine plays on.
class PacedDisplay final : public Display {
  public:
    PacedDisplay(uint64_t frames, VirtualAudioOutput& audio) : frames_(frames), audio_(audio) {}
    bool is_open() override { return presented_ < frames_; }
    std::optional<std::string> present(const uint32_t*) override {
        audio_.pull(block_);
        ++presented_;
        std::this_thread::sleep_until(
            start_ + std::chrono::microseconds(presented_ * 1'000'000 / FRAMES_PER_SECOND));
        return std::nullopt;
    }
    KeyEvents take_key_events() override {
        // Return at the title, then the throttle held: the race with its motion and sound.
        if (presented_ == 40) {
            return {{Key::Enter}, {}};
        }
        if (presented_ == 43) {
            return {{}, {Key::Enter}};
        }
        if (presented_ == 50) {
            return {{Key::Up}, {}};
        }
        return {};
    }
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

  private:
    uint64_t frames_;
    uint64_t presented_ = 0;
    VirtualAudioOutput& audio_;
    std::vector<float> block_ = std::vector<float>(RATE_HZ / FRAMES_PER_SECOND);
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

struct Figures {
    double frames_per_second = 0.0;
    double game_ms_per_frame = 0.0;
    double encoder_core_share = 0.0;
};

Figures run_once(const fs::path& folder, uint64_t frames, const std::string& preset,
                 const fs::path* video) {
    VirtualAudioOutput audio{AudioOutputConfig{1, RATE_HZ, SampleFormat::F32}};
    SessionOptions options;
    options.folder = folder;
    options.audio_output = &audio;
    Session session;
    if (start_session(session, options)) {
        std::fprintf(stderr, "record_bench: the demo did not start\n");
        std::exit(1);
    }
    FrameLoop loop;
    loop.recording.show_tag = false;
    loop.recording.preset = preset;
    if (video != nullptr && loop.recording.start(*video, session.bus->speaker)) {
        std::exit(1);
    }
    Emulation emu = session.emulation();
    PacedDisplay display(frames, audio);
    const double cpu_before = thread_cpu_seconds();
    double encoder = 0.0;
    while (display.is_open()) {
        loop.run_frame(emu, display);
        encoder = loop.recording.encoder_cpu_seconds();
    }
    Figures figures;
    const double seconds = display.seconds();
    figures.frames_per_second = static_cast<double>(loop.frame_count) / seconds;
    figures.game_ms_per_frame =
        (thread_cpu_seconds() - cpu_before) * 1000.0 / static_cast<double>(loop.frame_count);
    figures.encoder_core_share = encoder / seconds;
    loop.recording.stop(session.bus->speaker);
    return figures;
}
}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string preset = argc > 3 ? argv[3] : "ultrafast";
    const auto frames = static_cast<uint64_t>(seconds * FRAMES_PER_SECOND);

    const fs::path scratch =
        fs::temp_directory_path() / ("record_bench_" + std::to_string(getpid()));
    fs::create_directories(scratch);
    fs::copy(TORVANE_DEMO_DIR, scratch / "demo", fs::copy_options::recursive);
    fs::current_path(scratch / "demo");
    const fs::path video = scratch / "bench.mp4";

    std::map<bool, std::vector<Figures>> results;
    for (int round = 0; round < rounds; ++round) {
        for (const bool recording : {false, true}) {
            results[recording].push_back(
                run_once(scratch / "demo", frames, preset, recording ? &video : nullptr));
        }
    }
    std::printf("\nrecord_bench: demo race, %.0f s at the window's pace, preset %s, median of "
                "%d rounds\n",
                seconds, preset.c_str(), rounds);
    std::printf("%-16s %14s %20s %22s\n", "", "frames shown/s", "game thread ms/frame",
                "encoder, share of core");
    for (const bool recording : {false, true}) {
        std::vector<double> fps, game, share;
        for (const Figures& f : results[recording]) {
            fps.push_back(f.frames_per_second);
            game.push_back(f.game_ms_per_frame);
            share.push_back(f.encoder_core_share);
        }
        std::printf("%-16s %14.2f %20.3f %21.1f%%\n", recording ? "recording" : "not recording",
                    median(fps), median(game), 100.0 * median(share));
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}
