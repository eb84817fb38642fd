// torvane-headless: the program's own start-up and frame loop with a virtual display whose clock
// advances exactly 1/60 s per presented frame, as fast as the host allows.
#include "audio/virtual_output.h"
#include "audio/wav_writer.h"
#include "bus/clock.h"
#include "display/png_writer.h"
#include "main/keys.h"
#include "main/session.h"
#include "main/state_keeper.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
// The audio a 60 Hz display owes per presented frame at 48 kHz: exactly 800 samples.
constexpr uint32_t WAV_SAMPLE_RATE_HZ = 48000;
constexpr uint32_t WAV_SAMPLES_PER_FRAME = WAV_SAMPLE_RATE_HZ / FRAMES_PER_SECOND;

const char* const USAGE =
    "Usage: torvane-headless [options]\n"
    "Runs the game (or any DOS program found the way torvane finds it) without a window, with a\n"
    "virtual clock at exactly 60 presented frames per second.\n"
    "\n"
    "  --dir DIR            search for the game in DIR instead of this program's folder\n"
    "  --frames N           stop after N presented frames (default 600)\n"
    "  --keys SCRIPT        key events, comma-separated FRAME:down:KEY or FRAME:up:KEY; the event\n"
    "                       is reported with the keys of frame FRAME (0 = the first frame), KEY "
    "as\n"
    "                       SDL names it: A, 7, Left, Return, Escape, Space, Left Shift, Keypad "
    "8,\n"
    "                       F9, F10, ...\n"
    "  --shot F[,F...]      save the picture presented as frame F (1 = the first) as a PNG\n"
    "  --out DIR            folder for the --shot pictures (default: the working directory)\n"
    "  --wav FILE           write the audio, 48000 Hz mono, 800 samples per frame\n"
    "  --exit-on-halt       stop once the program has ended\n"
    "  --load-state FILE    start from this save instead of the program's entry point; frame\n"
    "                       numbers in --frames, --keys and --shot go on from the saved frame\n"
    "  --state-dir DIR      where F5 in --keys saves (quick.tvs) and F6 loads from (default:\n"
    "                       saves/ beside this program)\n"
    "  --help               show this text\n";

struct Options {
    SessionOptions session;
    uint64_t frames = 600;
    std::map<uint64_t, KeyEvents> keys;  // by frame
    std::set<uint64_t> shots;
    std::filesystem::path out_dir = ".";
    std::optional<std::filesystem::path> wav;
    bool exit_on_halt = false;
    std::optional<std::filesystem::path> state_dir;
};

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

// Digits only, and a value that fits: a number too large is refused, never clamped.
std::optional<uint64_t> parse_number(const std::string& text) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

// What can only be judged once every option is known. A key or a picture the run would never
// reach is a mistake in the script, not something to drop silently.
std::string check_options(const Options& options) {
    if (options.session.folder) {
        const std::filesystem::path& folder = *options.session.folder;
        std::error_code ignored;
        if (!std::filesystem::is_directory(folder, ignored) ||
            ::access(folder.c_str(), X_OK) != 0) {
            return "--dir " + folder.string() + " is not a folder that can be entered";
        }
    }
    if (!options.keys.empty() && options.keys.rbegin()->first >= options.frames) {
        return "key event at frame " + std::to_string(options.keys.rbegin()->first) +
               " lies past the last frame (" + std::to_string(options.frames) + " frames)";
    }
    if (!options.shots.empty() && *options.shots.rbegin() > options.frames) {
        return "--shot " + std::to_string(*options.shots.rbegin()) + " lies past the last frame (" +
               std::to_string(options.frames) + " frames)";
    }
    return "";
}

// After a loaded save the run starts at its frame: a key or a picture before it would never come.
std::string check_resumed_frames(const Options& options, uint64_t first_frame) {
    if (!options.keys.empty() && options.keys.begin()->first < first_frame) {
        return "key event at frame " + std::to_string(options.keys.begin()->first) +
               " lies before the loaded save's frame " + std::to_string(first_frame);
    }
    if (!options.shots.empty() && *options.shots.begin() <= first_frame) {
        return "--shot " + std::to_string(*options.shots.begin()) +
               " lies before the loaded save's frame " + std::to_string(first_frame);
    }
    return "";
}

// "FRAME:down:KEY"; the key name itself may not contain a colon, so splitting at the first two
// is enough.
bool parse_keys(const std::string& script, Options& options, std::string& error) {
    for (const std::string& entry : split(script, ',')) {
        const size_t first = entry.find(':');
        const size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
        if (second == std::string::npos) {
            error = "key event '" + entry + "' is not FRAME:down:KEY or FRAME:up:KEY";
            return false;
        }
        const auto frame = parse_number(entry.substr(0, first));
        const std::string action = entry.substr(first + 1, second - first - 1);
        const auto key = key_from_name(entry.substr(second + 1));
        if (!frame || (action != "down" && action != "up") || !key) {
            error = "key event '" + entry + "' is not FRAME:down:KEY or FRAME:up:KEY";
            return false;
        }
        KeyEvents& events = options.keys[*frame];
        (action == "down" ? events.pressed : events.released).push_back(*key);
    }
    return true;
}

// 0 = run, 1 = --help shown, 2 = bad arguments.
int parse_arguments(int argc, char** argv, Options& options) {
    std::string error;
    for (int i = 1; i < argc && error.empty(); ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::printf("%s", USAGE);
            return 1;
        } else if (arg == "--exit-on-halt") {
            options.exit_on_halt = true;
        } else if (!has_value) {
            error = arg == "--dir" || arg == "--frames" || arg == "--keys" || arg == "--shot" ||
                            arg == "--out" || arg == "--wav" || arg == "--load-state" ||
                            arg == "--state-dir"
                        ? arg + " needs a value"
                        : "unknown option " + arg;
        } else if (arg == "--dir") {
            options.session.folder = std::filesystem::absolute(argv[++i]);
        } else if (arg == "--frames") {
            const auto frames = parse_number(argv[++i]);
            if (!frames) {
                error = "--frames needs a whole number";
            } else {
                options.frames = *frames;
            }
        } else if (arg == "--keys") {
            parse_keys(argv[++i], options, error);
        } else if (arg == "--shot") {
            for (const std::string& part : split(argv[++i], ',')) {
                const auto frame = parse_number(part);
                if (!frame || *frame == 0) {
                    error = "--shot needs frame numbers from 1";
                    break;
                }
                options.shots.insert(*frame);
            }
        } else if (arg == "--out") {
            options.out_dir = std::filesystem::absolute(argv[++i]);
        } else if (arg == "--wav") {
            options.wav = std::filesystem::absolute(argv[++i]);
        } else if (arg == "--load-state") {
            options.session.load_state = std::filesystem::absolute(argv[++i]);
        } else if (arg == "--state-dir") {
            options.state_dir = std::filesystem::absolute(argv[++i]);
        } else {
            error = "unknown option " + arg;
        }
    }
    if (error.empty()) {
        error = check_options(options);
    }
    if (!error.empty()) {
        std::fprintf(stderr, "torvane-headless: %s\n\n%s", error.c_str(), USAGE);
        return 2;
    }
    return 0;
}

// The audio of a run: the speaker's own render callback on a virtual output, pulled once per
// presented frame, after that frame's slices.
struct AudioCapture {
    VirtualAudioOutput output{AudioOutputConfig{1, WAV_SAMPLE_RATE_HZ, SampleFormat::F32}};
    WavWriter wav;
    std::vector<float> block = std::vector<float>(WAV_SAMPLES_PER_FRAME);

    void capture_frame() {
        output.pull(block);
        wav.append(block);
    }
};

class VirtualDisplay final : public Display {
  public:
    // `first_frame`: the frames presented before this display, by a run a save continues.
    VirtualDisplay(const Options& options, ManualClock& clock, const CpuState& cpu,
                   bool& write_failed, AudioCapture* audio, uint64_t first_frame)
        : options_(options), clock_(clock), cpu_(cpu), write_failed_(write_failed), audio_(audio),
          start_(clock.now() - frame_time(first_frame)), presented_(first_frame) {}

    bool is_open() override {
        if (options_.exit_on_halt && cpu_.halted) {
            return false;
        }
        return presented_ < options_.frames;
    }

    std::optional<std::string> present(const uint32_t* pixels) override {
        ++presented_;
        if (audio_ != nullptr) {
            audio_->capture_frame();
        }
        if (options_.shots.count(presented_) != 0) {
            save_shot(pixels);
        }
        clock_.current = start_ + frame_time(presented_);
        return std::nullopt;
    }

    KeyEvents take_key_events() override {
        const auto events = options_.keys.find(presented_);
        return events == options_.keys.end() ? KeyEvents{} : events->second;
    }

  private:
    // Frame n ends at exactly n/60 s: no rounding error adds up over a long run.
    static std::chrono::nanoseconds frame_time(uint64_t frame) {
        return std::chrono::nanoseconds(static_cast<int64_t>(frame) * 1'000'000'000 /
                                        FRAMES_PER_SECOND);
    }

    void save_shot(const uint32_t* pixels) {
        std::error_code error;
        std::filesystem::create_directories(options_.out_dir, error);
        char name[32];
        std::snprintf(name, sizeof name, "frame_%06llu.png",
                      static_cast<unsigned long long>(presented_));
        const std::filesystem::path path = options_.out_dir / name;
        if (write_picture_png(path, pixels)) {
            std::printf("[HEADLESS] Saved frame %llu to %s\n",
                        static_cast<unsigned long long>(presented_), path.c_str());
        } else {
            std::fprintf(stderr, "[HEADLESS] Could not write %s\n", path.c_str());
            write_failed_ = true;
        }
    }

    const Options& options_;
    ManualClock& clock_;
    const CpuState& cpu_;
    bool& write_failed_;
    AudioCapture* audio_;
    Clock::TimePoint start_;
    uint64_t presented_;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int parsed = parse_arguments(argc, argv, options); parsed != 0) {
        return parsed == 1 ? 0 : 2;
    }

    ManualClock clock;
    options.session.configure_bus = [&clock](MemoryBus& bus) {
        // Continue from the bus's own start time so that its first boundary interval is sane.
        clock.current = bus.frames.last_boundary;
        bus.use_clock(clock);
    };

    // Before the session: the machine opens its sound on this output as it is built.
    std::unique_ptr<AudioCapture> audio;
    if (options.wav) {
        audio = std::make_unique<AudioCapture>();
        // A file that cannot be created fails the run when it ends, as an unwritable picture does.
        audio->wav.open(*options.wav, WAV_SAMPLE_RATE_HZ, 1);
        options.session.audio_output = &audio->output;
    }

    const auto started = std::chrono::steady_clock::now();
    Session session;
    if (const auto status = start_session(session, options.session)) {
        return *status;
    }
    const uint64_t first_frame = session.resumed ? session.resumed->frame_count : 0;
    if (const std::string error = check_resumed_frames(options, first_frame); !error.empty()) {
        std::fprintf(stderr, "torvane-headless: %s\n", error.c_str());
        return 2;
    }
    FrameLoop loop;
    StateKeeper states{session, options.state_dir.value_or(default_saves_folder())};
    loop.states = &states;
    bool write_failed = false;
    int status = run_interactive(
        session,
        [&]() -> std::variant<std::unique_ptr<Display>, std::string> {
            return std::unique_ptr<Display>(std::make_unique<VirtualDisplay>(
                options, clock, session.cpu, write_failed, audio.get(), first_frame));
        },
        loop);
    // A save asked for and not written fails the run, as an unwritable picture does.
    write_failed = write_failed || states.saves_failed > 0;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    if (audio && !audio->wav.close()) {
        std::fprintf(stderr, "[HEADLESS] Could not write %s\n", options.wav->c_str());
        write_failed = true;
    }
    std::printf("[HEADLESS] frames: %llu | instructions: %llu | boundaries: %llu | timer ticks: "
                "%llu | host time: %.3f s | frames/s: %.1f\n",
                static_cast<unsigned long long>(loop.frame_count),
                static_cast<unsigned long long>(loop.instructions + session.initialisation_steps),
                static_cast<unsigned long long>(loop.boundaries),
                static_cast<unsigned long long>(loop.ticks), seconds,
                seconds > 0 ? static_cast<double>(loop.frame_count) / seconds : 0.0);
    // A picture or sound file asked for and not written is a failed run, whatever the game did.
    if (write_failed && status == 0) {
        status = 1;
    }
    return status;
}
