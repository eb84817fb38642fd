// torvane-headless: the program's own start-up and frame loop with a virtual display whose clock
// advances exactly 1/60 s per presented frame, as fast as the host allows.
#include "audio/virtual_output.h"
#include "audio/wav_writer.h"
#include "bus/clock.h"
#include "display/png_writer.h"
#include "dos/dos_environment.h"
#include "main/keys.h"
#include "main/places.h"
#include "main/rewinder.h"
#include "main/session.h"
#include "main/settings.h"
#include "main/state_keeper.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {
// The audio a 60 Hz display owes per presented frame at 48 kHz: exactly 800 samples.
constexpr uint32_t WAV_SAMPLE_RATE_HZ = 48000;
// The division has to come out even: a rate of 44000 would be cut from 733.33 to 733 samples, and
// the sound would fall a little further behind the picture with each frame.
constexpr uint32_t WAV_SAMPLES_PER_FRAME = WAV_SAMPLE_RATE_HZ / FRAMES_PER_SECOND;

// What the command line asked for, filled by parse_arguments() and read-only from then on. Keys
// are numbered from frame 0 and pictures from frame 1, which is why the checks below compare them
// differently.
struct Options {
    SessionOptions session;
    uint64_t frames = 600;
    std::map<uint64_t, KeyEvents> keys;  // by frame
    // Ordered like the keys, so the checks can look at the lowest and highest frame alone; a frame
    // named twice is saved once.
    std::set<uint64_t> shots;
    std::filesystem::path out_dir = ".";
    std::optional<std::filesystem::path> wav;
    std::optional<std::filesystem::path> record;
    bool exit_on_halt = false;
    std::optional<std::filesystem::path> state_dir;
    bool rewind = true;
    int rewind_seconds = REWIND_SECONDS_DEFAULT;
    size_t rewind_budget_bytes = REWIND_BUDGET_BYTES;
    int fast_forward_max = FAST_FORWARD_MAX_DEFAULT;
};

// An empty text gives no parts, and a separator at the very end adds none: "a,b," gives two parts.
// Two separators in a row do give an empty part between them, which the callers then refuse as a
// bad entry.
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
    // from_chars takes neither a sign nor leading blanks for an unsigned value. It stops at the
    // first character that is no digit, so "12x" has to be caught by comparing `stop` with the
    // end.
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
        // With an error code passed in, a folder that cannot be examined counts as no folder
        // instead of throwing. X_OK on a folder asks whether it may be entered, which its mere
        // existence does not show.
        std::error_code ignored;
        if (!std::filesystem::is_directory(folder, ignored) ||
            ::access(folder.c_str(), X_OK) != 0) {
            return "--dir " + folder.string() + " is not a folder that can be entered";
        }
    }
    // Keys count from 0, so with 600 frames the last one that can still be delivered is 599, and
    // 600 is refused. The map is ordered, so its last entry stands for them all.
    if (!options.keys.empty() && options.keys.rbegin()->first >= options.frames) {
        return "key event at frame " + std::to_string(options.keys.rbegin()->first) +
               " lies past the last frame (" + std::to_string(options.frames) + " frames)";
    }
    // Pictures count from 1, so here the frame equal to the limit is still reached: with 600
    // frames, picture 600 is the last one presented.
    if (!options.shots.empty() && *options.shots.rbegin() > options.frames) {
        return "--shot " + std::to_string(*options.shots.rbegin()) + " lies past the last frame (" +
               std::to_string(options.frames) + " frames)";
    }
    return "";
}

// After a loaded save the run starts at its frame: a key or a picture before it would never come.
std::string check_resumed_frames(const Options& options, uint64_t first_frame) {
    // A key at the saved frame itself is still delivered, since the display starts by looking up
    // exactly that number. For a save at frame 300, key 300 is accepted.
    if (!options.keys.empty() && options.keys.begin()->first < first_frame) {
        return "key event at frame " + std::to_string(options.keys.begin()->first) +
               " lies before the loaded save's frame " + std::to_string(first_frame);
    }
    // The saved frame was already presented before the save, so the first new picture is one
    // later: after a save at frame 300, picture 300 is refused and 301 accepted.
    if (!options.shots.empty() && *options.shots.begin() <= first_frame) {
        return "--shot " + std::to_string(*options.shots.begin()) +
               " lies before the loaded save's frame " + std::to_string(first_frame);
    }
    return "";
}

// "FRAME:down:KEY"; the key name itself may not contain a colon, so splitting at the first two
// is enough.
bool parse_keys(const std::string& script, Options& options, std::string& error) {
    // Events are added to those already in `options`, so several scripts build up one schedule.
    // Entries ahead of a bad one stay there, which does no harm because the error ends the
    // program.
    for (const std::string& entry : split(script, ',')) {
        const std::string shown = "key event '" + escaped_text(entry) + "'";
        const size_t first = entry.find(':');
        // Without a first colon the search must not go on: npos + 1 wraps to 0 and would start
        // again at the beginning of the entry.
        const size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
        if (second == std::string::npos) {
            error = shown + " is not FRAME:down:KEY or FRAME:up:KEY";
            return false;
        }
        const std::string frame_text = entry.substr(0, first);
        const auto frame = parse_number(frame_text);
        // In "10:down:Left" the colons are at 2 and 7, so the action is the 4 characters from
        // position 3. Everything after the second colon is the key name, blanks included.
        const std::string action = entry.substr(first + 1, second - first - 1);
        const std::string key_text = entry.substr(second + 1);
        const auto key = key_from_name(key_text);
        if (!frame) {
            error =
                shown + ": the frame \"" + escaped_text(frame_text) + "\" is not a whole number";
            return false;
        }
        if (action != "down" && action != "up") {
            error = shown + ": \"" + escaped_text(action) + "\" is neither down nor up";
            return false;
        }
        if (!key) {
            error = shown + ": no key is named \"" + escaped_text(key_text) +
                    "\" (names as SDL gives them: A, Left, Return, Space, Left Shift, F9, ...)";
            return false;
        }
        // Events of the same frame gather in one entry. Presses and releases go to separate lists,
        // so the order between a "down" and an "up" within one frame is not kept.
        KeyEvents& events = options.keys[*frame];
        (action == "down" ? events.pressed : events.released).push_back(*key);
    }
    return true;
}

// A path option's value made absolute; an empty name is refused here, as it would otherwise end
// the program inside the file system library.
bool take_path(const std::string& option, const std::string& text, const OptionWants& wants,
               std::filesystem::path& path, std::string& error) {
    if (text.empty()) {
        // The row in `wants` adds a hint on what the option needs. An option without a row is
        // still refused, just without the hint.
        const auto wanted = std::find_if(
            wants.begin(), wants.end(), [&option](const auto& row) { return row.first == option; });
        error = option + " was given an empty name" +
                (wanted == wants.end() ? "" : "; it needs " + wanted->second);
        return false;
    }
    // Making the name absolute does not require that it exists; whether the file or folder can be
    // used is found out later by whoever opens it.
    std::error_code failure;
    path = std::filesystem::absolute(text, failure);
    if (failure) {
        error = option + " \"" + escaped_text(text) + "\" cannot be used: " + failure.message();
        return false;
    }
    return true;
}

// 0 = run, 1 = --help shown, 2 = bad arguments.
int parse_arguments(int argc, char** argv, Options& options) {
    CLI::App app{"Runs the game (or any DOS program found the way torvane finds it) without a "
                 "window, with a virtual clock at exactly 60 presented frames per second.",
                 "torvane-headless"};
    // Unknown arguments are named by us, in the same words as torvane.
    app.allow_extras();
    // As given twice, the later value wins; --keys and --shot add up instead.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Numbers are taken as text too, so that the checks below decide what is accepted and how a
    // refusal is worded, not the option library's own conversion.
    std::string dir, frames, out, wav, record, load_state, state_dir, rewind_seconds, rewind_budget,
        fast_forward_max;
    std::vector<std::string> keys, shots;
    auto* dir_option =
        app.add_option("--dir", dir, "Search for the game in DIR instead of this program's folder")
            ->type_name("DIR");
    auto* frames_option =
        app.add_option("--frames", frames, "Stop after N presented frames (default 600)")
            ->type_name("N");
    // In CLI11 an option bound to a vector goes on taking the arguments after its first value;
    // allow_extra_args(false) holds it to one value per occurrence, and TakeAll keeps the values
    // of repeated occurrences instead of the last alone.
    app.add_option("--keys", keys,
                   "Key events, comma-separated FRAME:down:KEY or FRAME:up:KEY; the event is "
                   "reported with the keys of frame FRAME (0 = the first frame), KEY as SDL "
                   "names it: A, 7, Left, Return, Escape, Space, Left Shift, Keypad 8, F9, "
                   "F10, ...")
        ->type_name("SCRIPT")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--shot", shots,
                   "Save the picture presented as frame F (1 = the first) as a PNG")
        ->type_name("F[,F...]")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    auto* out_option =
        app.add_option("--out", out,
                       "Folder for the --shot pictures (default: the working directory)")
            ->type_name("DIR");
    auto* wav_option =
        app.add_option("--wav", wav, "Write the audio, 48000 Hz mono, 800 samples per frame")
            ->type_name("FILE");
    auto* record_option =
        app.add_option("--record", record,
                       "Record the run as a video (MP4, H.264 960x720 at 60 frames per second, "
                       "AAC sound), one video frame per presented frame")
            ->type_name("FILE");
    app.add_flag("--exit-on-halt", options.exit_on_halt, "Stop once the program has ended");
    bool no_blocks = false;
    app.add_flag("--no-blocks", no_blocks,
                 "Run one decoded instruction at a time instead of blocks of them (same results, "
                 "slower)");
    auto* load_state_option =
        app.add_option("--load-state", load_state,
                       "Start from this save instead of the program's entry point; frame "
                       "numbers in --frames, --keys and --shot go on from the saved frame")
            ->type_name("FILE");
    auto* state_dir_option =
        app.add_option("--state-dir", state_dir,
                       "Where F5 in --keys saves (quick.tvs, or the slot F4 chose) and F6 loads "
                       "from (default: saves/ beside this program, or the player's data folder "
                       "when installed)")
            ->type_name("DIR");
    app.footer("\n" + describe_places(current_places()));
    bool no_rewind = false;
    app.add_flag("--no-rewind", no_rewind, "Keep no history for F2 in --keys to run back through");
    auto* rewind_seconds_option =
        app.add_option("--rewind-seconds", rewind_seconds,
                       "Seconds of history F2 can run back through (default " +
                           std::to_string(REWIND_SECONDS_DEFAULT) + ")")
            ->type_name("N");
    auto* rewind_budget_option =
        app.add_option("--rewind-budget-mb", rewind_budget,
                       "Most memory the history may take, in MiB (default " +
                           std::to_string(REWIND_BUDGET_BYTES >> 20) + ")")
            ->type_name("N");
    auto* fast_forward_option =
        app.add_option("--fast-forward-max", fast_forward_max,
                       "Frames run per presented frame while F3 is held (default " +
                           std::to_string(FAST_FORWARD_MAX_DEFAULT) + ")")
            ->type_name("N");
    // Looked up by the option's exact name, both here for parse errors and in take_path() for
    // empty names, so a renamed option needs its row renamed as well.
    const OptionWants wants = {
        {"--dir", "a folder"},
        {"--frames", "a whole number"},
        {"--keys", "a key script such as 10:down:Left,20:up:Left"},
        {"--shot", "frame numbers from 1"},
        {"--out", "a folder"},
        {"--wav", "a file name"},
        {"--record", "a file name"},
        {"--load-state", "a file name"},
        {"--state-dir", "a folder"},
        {"--rewind-seconds", "a whole number"},
        {"--rewind-budget-mb", "a whole number"},
        {"--fast-forward-max", "a whole number"},
    };

    std::string error;
    // CallForHelp derives from ParseError, so it has to be caught first; the other way round
    // --help would be reported as a mistake.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::printf("%s", app.help().c_str());
        return 1;
    } catch (const CLI::ParseError& failure) {
        // No return here: the message is carried down to the common exit, where a refusal is
        // printed together with the help text.
        error = command_line_error(failure.what(), wants);
    }
    if (error.empty()) {
        error = unexpected_arguments_error(app.remaining());
    }
    // From here on the first error wins: the steps below look at `error` before setting it.
    // count() tells an option that was left out from one given an empty value, which take_path()
    // refuses.
    std::filesystem::path path;
    if (error.empty() && dir_option->count() > 0 && take_path("--dir", dir, wants, path, error)) {
        options.session.folder = path;
    }
    if (error.empty() && frames_option->count() > 0) {
        const auto number = parse_number(frames);
        if (!number) {
            error = "--frames needs a whole number";
        } else {
            options.frames = *number;
        }
    }
    for (const std::string& script : keys) {
        if (error.empty()) {
            parse_keys(script, options, error);
        }
    }
    for (const std::string& list : shots) {
        // A list may hold several frames, as in "1,60,120". Frame 0 is refused because the first
        // presented picture is number 1. After an error the loop may still insert frames, but the
        // program ends before they are used.
        for (const std::string& part : split(list, ',')) {
            const auto frame = parse_number(part);
            if (error.empty() && (!frame || *frame == 0)) {
                error = "--shot needs frame numbers from 1";
            } else if (frame) {
                options.shots.insert(*frame);
            }
        }
    }
    if (error.empty() && out_option->count() > 0 && take_path("--out", out, wants, path, error)) {
        options.out_dir = path;
    }
    if (error.empty() && wav_option->count() > 0 && take_path("--wav", wav, wants, path, error)) {
        options.wav = path;
    }
    if (error.empty() && record_option->count() > 0 &&
        take_path("--record", record, wants, path, error)) {
        options.record = path;
    }
    if (error.empty() && load_state_option->count() > 0 &&
        take_path("--load-state", load_state, wants, path, error)) {
        options.session.load_state = path;
    }
    if (error.empty() && state_dir_option->count() > 0 &&
        take_path("--state-dir", state_dir, wants, path, error)) {
        options.state_dir = path;
    }
    // The command line switches blocks and rewinding off, while the settings say whether they are
    // on, hence the negation.
    options.session.code_blocks = !no_blocks;
    options.rewind = !no_rewind;
    // Judged as the program judges its own settings, with the same ranges.
    const std::pair<CLI::Option*, std::pair<std::string*, int*>> ranged[] = {
        {rewind_seconds_option, {&rewind_seconds, &options.rewind_seconds}},
        {fast_forward_option, {&fast_forward_max, &options.fast_forward_max}},
    };
    // Read in step with `ranged` by index, so the rows of both tables must stay in the same order.
    // Fast-forward starts at 2, as a factor of 1 would be normal speed.
    const std::pair<int, int> ranges[] = {{1, REWIND_SECONDS_MAX}, {2, FAST_FORWARD_MAX_LIMIT}};
    for (size_t i = 0; i < std::size(ranged); ++i) {
        if (error.empty() && ranged[i].first->count() > 0) {
            if (auto refused = check_whole_number(ranged[i].first->get_name(),
                                                  *ranged[i].second.first, ranges[i].first,
                                                  ranges[i].second, *ranged[i].second.second)) {
                error = *refused;
            }
        }
    }
    int budget_mb = 0;
    if (error.empty() && rewind_budget_option->count() > 0) {
        if (auto refused =
                check_whole_number("--rewind-budget-mb", rewind_budget, 1, 65536, budget_mb)) {
            error = *refused;
        } else {
            // Widened before the shift: the largest budget, 65536 MiB, is 2^36 bytes and would not
            // fit an int. A budget of 64 becomes 67108864 bytes.
            options.rewind_budget_bytes = static_cast<size_t>(budget_mb) << 20;
        }
    }
    if (error.empty()) {
        // Comes last because it weighs options against each other: --frames may stand after --keys
        // on the command line, so the final frame count is not known earlier.
        error = check_options(options);
    }
    if (!error.empty()) {
        std::fprintf(stderr, "torvane-headless: %s\n\n%s", error.c_str(), app.help().c_str());
        return 2;
    }
    return 0;
}

// The audio of a run: the speaker's own render callback on a virtual output, pulled once per
// presented frame, after that frame's slices. A recording hears the same samples through the
// speaker's tap; the WAV file is written only when asked for.
struct AudioCapture {
    // One channel at the WAV rate, the same figures main() gives to wav.open(). They must be
    // changed together, or the file would play at the wrong speed.
    VirtualAudioOutput output{AudioOutputConfig{1, WAV_SAMPLE_RATE_HZ, SampleFormat::F32}};
    WavWriter wav;
    // Stays false when sound is needed for a recording alone; the samples are then rendered and
    // dropped here.
    bool to_wav = false;
    // Its size sets how much sound one frame pulls. It is allocated once and reused, and pull()
    // overwrites it.
    std::vector<float> block = std::vector<float>(WAV_SAMPLES_PER_FRAME);

    // Pulls even when no WAV file is wanted, because the rendering is what passes the samples to a
    // recording's tap.
    void capture_frame() {
        output.pull(block);
        if (to_wav) {
            wav.append(block);
        }
    }
};

// A display without a window that also drives time: present() counts the frame, takes its sound,
// saves a wanted picture and then moves the clock. It holds references to the options, clock, CPU
// state and failure flag and a plain pointer to the audio, so main() must keep these alive until
// the run is over.
class VirtualDisplay final : public Display {
  public:
    // `first_frame`: the frames presented before this display, by a run a save continues.
    VirtualDisplay(const Options& options, ManualClock& clock, const CpuState& cpu,
                   bool& write_failed, AudioCapture* audio, uint64_t first_frame)
        : options_(options), clock_(clock), cpu_(cpu), write_failed_(write_failed), audio_(audio),
          start_(clock.now() - frame_time(first_frame)), presented_(first_frame) {}

    // The limit is an absolute frame number, not a length: a save from frame 300 run with --frames
    // 600 presents 300 more. Frames passed unshown do not count towards it.
    bool is_open() override {
        if (options_.exit_on_halt && cpu_.halted) {
            return false;
        }
        return presented_ < options_.frames;
    }

    // The count goes up first, so that picture F is the one for which `presented_` equals F. A
    // picture that cannot be written does not stop the run; it sets the failure flag, and main()
    // turns that into the exit status.
    std::optional<std::string> present(const uint32_t* pixels) override {
        ++presented_;
        if (audio_ != nullptr) {
            audio_->capture_frame();
        }
        if (options_.shots.count(presented_) != 0) {
            save_shot(pixels);
        }
        // Computed afresh from the totals instead of adding a step to the last time. With 2 frames
        // shown and 1 unshown the clock stands exactly 50 ms after the start.
        clock_.current = start_ + frame_time(presented_ + unshown_);
        return std::nullopt;
    }

    // Fast-forward's frames take their time on the virtual clock as shown ones do, so a machine
    // fast-forwarded sees the same time pass as one run frame by frame.
    void pass_unshown_frame() override {
        // Kept apart from `presented_`, so fast-forwarding shifts neither the frames named by
        // --keys and --shot nor the end of the run. No sound is pulled for such a frame.
        ++unshown_;
        clock_.current = start_ + frame_time(presented_ + unshown_);
    }

    // Looked up before the coming present() raises the count, so the first call of a fresh run
    // finds frame 0. Nothing is removed: a second call before the next present() would deliver the
    // same events again.
    KeyEvents take_key_events() override {
        const auto events = options_.keys.find(presented_);
        return events == options_.keys.end() ? KeyEvents{} : events->second;
    }

  private:
    // Frame n ends at exactly n/60 s: no rounding error adds up over a long run.
    static std::chrono::nanoseconds frame_time(uint64_t frame) {
        // Multiplied before dividing, so the remainder is cut once and not per frame: frame 1 ends
        // at 16666666 ns, frame 3 at exactly 50000000 ns. The product fits 64 bits for some 9.2
        // billion frames.
        return std::chrono::nanoseconds(static_cast<int64_t>(frame) * 1'000'000'000 /
                                        FRAMES_PER_SECOND);
    }

    void save_shot(const uint32_t* pixels) {
        std::error_code error;
        // The error is left aside because a folder that is not there makes the write below fail,
        // and that is reported.
        std::filesystem::create_directories(options_.out_dir, error);
        char name[32];
        // Padded to six digits so that the files sort by frame. Even a 20-digit number needs 31
        // bytes with its terminator, so the name fits.
        std::snprintf(name, sizeof name, "frame_%06llu.png",
                      static_cast<unsigned long long>(presented_));
        const std::filesystem::path path = options_.out_dir / name;
        if (write_picture_png(path, pixels)) {
            std::printf("[HEADLESS] Saved frame %llu to %s\n",
                        static_cast<unsigned long long>(presented_), path.c_str());
        } else {
            std::fprintf(stderr, "[HEADLESS] Could not write %s\n", path.c_str());
            // This is main()'s own flag, reached by reference; it is read once the loop has ended.
            write_failed_ = true;
        }
    }

    const Options& options_;
    ManualClock& clock_;
    const CpuState& cpu_;
    bool& write_failed_;
    AudioCapture* audio_;
    // The virtual time of frame 0, set back by the frames a save has already run. Resumed at frame
    // 600 it lies 10 s before the clock's present time, so the first new frame moves the clock on
    // by one frame and not by ten seconds.
    Clock::TimePoint start_;
    // Starts at the saved frame, so it is the number the user knows from --frames, --keys and
    // --shot.
    uint64_t presented_;
    uint64_t unshown_ = 0;
};

// A folder the run is to write into, made now: one that cannot be made is refused before anything
// runs, as an empty name is, rather than after a long run has been thrown away.
std::string prepare_folder(const char* option, const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // A folder that already exists is no error, but something else may stand under that name.
    // is_directory() can answer no without setting an error, so a reason is filled in for the
    // message below.
    if (!error && !std::filesystem::is_directory(folder, error)) {
        error = std::make_error_code(std::errc::not_a_directory);
    }
    if (error) {
        return std::string(option) + " " + quote_for_log(folder.string()) +
               " cannot be used: " + error.message();
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Help that was asked for is a success and exits with 0, although parse_arguments() reports it
    // as 1 to stop the program.
    if (const int parsed = parse_arguments(argc, argv, options); parsed != 0) {
        return parsed == 1 ? 0 : 2;
    }
    // An empty path means there is nothing to prepare. --out is made only when pictures are
    // wanted, so a plain run leaves no folder behind, and the default saves folder is not touched
    // here.
    for (const auto& [option, folder] :
         {std::pair{"--out", options.shots.empty() ? std::filesystem::path() : options.out_dir},
          std::pair{"--state-dir", options.state_dir.value_or(std::filesystem::path())}}) {
        if (const std::string error = folder.empty() ? "" : prepare_folder(option, folder);
            !error.empty()) {
            std::fprintf(stderr, "torvane-headless: %s\n", error.c_str());
            return 2;
        }
    }

    // Declared before the session, as is the audio output below: locals are destroyed in reverse
    // order, so both outlive the machine that is given them.
    ManualClock clock;
    options.session.configure_bus = [&clock](MemoryBus& bus) {
        // Continue from the bus's own start time so that its first boundary interval is sane.
        clock.current = bus.frames.last_boundary;
        bus.use_clock(clock);
    };

    // Before the session: the machine opens its sound on this output as it is built.
    std::unique_ptr<AudioCapture> audio;
    // Stays null when neither a WAV file nor a recording is wanted; the display then pulls no
    // sound.
    if (options.wav || options.record) {
        audio = std::make_unique<AudioCapture>();
        options.session.audio_output = &audio->output;
    }
    if (options.wav) {
        audio->to_wav = true;
        // Opened before the machine is built, so that a path that cannot be written is refused at
        // once and not after a long run.
        if (!audio->wav.open(*options.wav, WAV_SAMPLE_RATE_HZ, 1)) {
            std::fprintf(stderr, "torvane-headless: --wav %s cannot be written\n",
                         quote_for_log(options.wav->string()).c_str());
            return 2;
        }
    }

    // Searching from a named folder is a test of that folder: only the program's own place
    // brings an installed program's folders.
    const Places places = current_places();
    if (!options.session.folder) {
        apply_installed_places(places, options.session);
    }
    const std::filesystem::path saves = options.state_dir.value_or(places.saves);
    options.session.saves_folder = saves;
    // Host time, not the virtual clock, and taken before the session starts, so the reported
    // seconds and frames per second include the start-up.
    const auto started = std::chrono::steady_clock::now();
    Session session;
    if (const auto status = start_session(session, options.session)) {
        return *status;
    }
    // Without a loaded save the run counts from 0. This number goes to the display as well, so
    // that the check below and the lookups during the run agree.
    const uint64_t first_frame = session.resumed ? session.resumed->frame_count : 0;
    // This check has to wait until here because the save's frame number is known only after
    // start_session() has loaded it.
    if (const std::string error = check_resumed_frames(options, first_frame); !error.empty()) {
        std::fprintf(stderr, "torvane-headless: %s\n", error.c_str());
        return 2;
    }
    FrameLoop loop;
    if (options.record) {
        loop.recording.show_tag = false;
        // A recording takes its sound from the machine's speaker, so it can start only once the
        // session has built the bus. A result that tests true here means it could not start.
        if (loop.recording.start(*options.record, session.bus->speaker)) {
            return 2;
        }
    }
    StateKeeper states{session, saves};
    loop.states = &states;
    loop.fast_forward_max = options.fast_forward_max;
    // Set up in either case but handed to the loop only when wanted; with --no-rewind the loop has
    // no rewinder, and the history line at the end is left out.
    Rewinder rewinder(session);
    rewinder.keep_seconds(options.rewind_seconds);
    rewinder.history.budget_bytes = options.rewind_budget_bytes;
    if (options.rewind) {
        loop.rewinder = &rewinder;
    }
    bool write_failed = false;
    // The loop is handed a function that makes the display, which may answer with an error text
    // instead; this one has no such case. The lambda refers to locals of main(), which last until
    // the loop returns.
    int status = run_interactive(
        session,
        [&]() -> std::variant<std::unique_ptr<Display>, std::string> {
            return std::unique_ptr<Display>(std::make_unique<VirtualDisplay>(
                options, clock, session.cpu, write_failed, audio.get(), first_frame));
        },
        loop);
    // A save asked for and not written fails the run, as an unwritable picture does.
    write_failed = write_failed || states.saves_failed > 0 || loop.recording.failed;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Closing can fail even when the appends before it seemed to work, so its result counts
    // towards the exit status like an unwritten picture.
    if (audio && audio->to_wav && !audio->wav.close()) {
        std::fprintf(stderr, "[HEADLESS] Could not write %s\n", options.wav->c_str());
        write_failed = true;
    }
    // Peak memory comes last with the host time: both say how this host ran, not what the
    // machine did.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The instruction total includes the steps run during initialisation, before the loop began
    // counting. The rate is guarded against a measured time of zero.
    std::printf("[HEADLESS] frames: %llu | instructions: %llu | boundaries: %llu | timer ticks: "
                "%llu | host time: %.3f s | frames/s: %.1f | peak memory: %ld KiB\n",
                static_cast<unsigned long long>(loop.frame_count),
                static_cast<unsigned long long>(loop.instructions + session.initialisation_steps),
                static_cast<unsigned long long>(loop.boundaries),
                static_cast<unsigned long long>(loop.ticks), seconds,
                seconds > 0 ? static_cast<double>(loop.frame_count) / seconds : 0.0,
                usage.ru_maxrss);
    if (loop.frames_unshown > 0) {
        std::printf("[HEADLESS] fast-forward: %llu frames run unshown | factor reached: %.1fx\n",
                    static_cast<unsigned long long>(loop.frames_unshown), loop.fast_forward_factor);
    }
    if (loop.rewinder != nullptr) {
        const RewindBuffer& history = rewinder.history;
        std::printf("[HEADLESS] rewind history: %zu snapshots (frames %llu to %llu) | %zu bytes "
                    "of %zu | dropped: %llu\n",
                    history.snapshot_count(),
                    static_cast<unsigned long long>(history.oldest_frame()),
                    static_cast<unsigned long long>(history.latest_frame), history.stored_bytes,
                    history.budget_bytes, static_cast<unsigned long long>(history.dropped));
    }
    // A picture or sound file asked for and not written is a failed run, whatever the game did.
    if (write_failed && status == 0) {
        // Replaces success alone: a status the loop itself returned says more and is kept.
        status = 1;
    }
    return status;
}
