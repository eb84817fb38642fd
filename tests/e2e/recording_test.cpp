// torvane-headless --record on the bundled demo race: the file holds one H.264 stream of 960x720
// at 60 frames per second with exactly one frame per presented frame and one AAC stream as long
// as the run; a decoded frame is the screenshot of the same frame sharp-scaled to 960x720 (within
// what a lossy codec changes), and the sound is the sound of the WAV the same run writes.
#include "record/video_recorder.h"
#include "support/png_file.h"
#include "support/scratch_run.h"
#include "support/testdata.h"
#include "support/wav_file.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>

namespace {
namespace fs = std::filesystem;

constexpr int RECORDED_FRAMES = 600;  // 10 s
constexpr int COMPARED_FRAME = 300;   // racing, the road and the opponents moving
// Return at the title, then the throttle held: a race with motion and engine sound.
const std::string KEYS = "40:down:Return,43:up:Return,50:down:Up";

std::vector<float> read_raw_floats(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

double rms(const std::vector<float>& samples, size_t first, size_t count) {
    double sum = 0.0;
    for (size_t i = first; i < first + count && i < samples.size(); ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return std::sqrt(sum / static_cast<double>(count));
}
}  // namespace

TEST(Recording, HeadlessRecordOfTheDemoRace) {
    SKIP_WITHOUT_TOOLS("ffprobe", "ffmpeg");
    const ScratchFolder root("torvane_record");
    const fs::path folder = root / "demo";
    fs::copy(TORVANE_DEMO_DIR, folder, fs::copy_options::recursive);
    const ProgramRun run = run_program(
        root, "cd " + shell_quoted(folder) + " && " + shell_quoted(TORVANE_HEADLESS_BINARY) +
                  " --dir . --frames " + std::to_string(RECORDED_FRAMES) + " --keys " + KEYS +
                  " --shot " + std::to_string(COMPARED_FRAME) +
                  " --out shots --wav sound.wav --record race.mp4");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const fs::path video = folder / "race.mp4";
    find_in_order(run.out,
                  {"[RECORD] Recording to " + video.string() + "\n",
                   "[RECORD] Saved the recording (600 frames, 10.0 s, the game held back "});
    EXPECT_NE(run.out.find(" times) to " + video.string() + "\n"), std::string::npos) << run.out;

    const ProgramRun probe = run_program(
        root, "ffprobe -v error -print_format json -show_streams " + shell_quoted(video));
    ASSERT_EQ(probe.status, 0) << probe.err;
    const auto streams = nlohmann::json::parse(probe.out)["streams"];
    ASSERT_EQ(streams.size(), 2u) << probe.out;
    int videos = 0, sounds = 0;
    for (const auto& stream : streams) {
        if (stream["codec_type"] == "video") {
            ++videos;
            EXPECT_EQ(stream["codec_name"], "h264");
            EXPECT_EQ(stream["width"], RECORDING_WIDTH);
            EXPECT_EQ(stream["height"], RECORDING_HEIGHT);
            EXPECT_EQ(stream["r_frame_rate"], "60/1");
            EXPECT_EQ(stream["avg_frame_rate"], "60/1");
            EXPECT_EQ(stream["nb_frames"], std::to_string(RECORDED_FRAMES));
        } else if (stream["codec_type"] == "audio") {
            ++sounds;
            EXPECT_EQ(stream["codec_name"], "aac");
            EXPECT_NEAR(std::stod(stream["duration"].get<std::string>()), 10.0, 0.05);
        }
    }
    EXPECT_EQ(videos, 1);
    EXPECT_EQ(sounds, 1);

    // Frame 300 (the 300th presented, n = 299 counting from 0) against the screenshot.
    const ProgramRun decoded = run_program(
        root, "ffmpeg -v error -i " + shell_quoted(video) + " -vf 'select=eq(n\\," +
                  std::to_string(COMPARED_FRAME - 1) + ")' -frames:v 1 -pix_fmt rgb24 " +
                  shell_quoted(root / "decoded.png"));
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    const Picture frame = load_png(root / "decoded.png");
    const Picture shot = load_png(folder / "shots" / "frame_000300.png");
    ASSERT_EQ(frame.width, RECORDING_WIDTH);
    ASSERT_EQ(frame.height, RECORDING_HEIGHT);
    ASSERT_EQ(shot.width, 320);
    std::vector<uint32_t> expected(RECORDING_WIDTH * RECORDING_HEIGHT);
    scale_for_recording(shot.pixels.data(), expected.data());
    double total = 0.0;
    size_t far_off = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        for (int shift : {0, 8, 16}) {
            const int difference = std::abs(static_cast<int>((frame.pixels[i] >> shift) & 0xFF) -
                                            static_cast<int>((expected[i] >> shift) & 0xFF));
            total += difference;
            far_off += difference > 48;
        }
    }
    const double mean = total / (3.0 * static_cast<double>(expected.size()));
    // A frame one off, or the picture with a tag, differs by far more than the codec does.
    EXPECT_LT(mean, 3.0) << "mean difference per channel";
    EXPECT_LT(static_cast<double>(far_off) / (3.0 * static_cast<double>(expected.size())), 0.01);

    // The sound: loud where the WAV of the same run is loud, second by second.
    const ProgramRun sound =
        run_program(root, "ffmpeg -v error -i " + shell_quoted(video) +
                              " -vn -ac 1 -ar 48000 -f f32le " + shell_quoted(root / "sound.raw"));
    ASSERT_EQ(sound.status, 0) << sound.err;
    const std::vector<float> recorded = read_raw_floats(root / "sound.raw");
    const WavFile wav = read_wav_f32(folder / "sound.wav");
    ASSERT_TRUE(wav.error.empty()) << wav.error;
    const std::vector<float>& heard = wav.samples;
    ASSERT_NEAR(static_cast<double>(recorded.size()), 480000.0, 2048.0);
    ASSERT_EQ(heard.size(), 480000u);
    bool any_sound = false;
    for (size_t second = 0; second < 10; ++second) {
        const double want = rms(heard, second * 48000, 48000);
        const double got = rms(recorded, second * 48000, 48000);
        any_sound = any_sound || want > 0.01;
        EXPECT_NEAR(got, want, 0.1 * want + 0.005) << "second " << second;
    }
    EXPECT_TRUE(any_sound) << "the race has engine sound to compare";
}

// The real program under Xvfb, from the demo folder as ./run.sh starts it: Shift+F12 starts a
// recording in captures/ beside the program, Shift+F12 again ends it, and the window kept its
// pace meanwhile: the file holds one frame per frame shown, about 60 per second of wall time.
const char* const RECORDING_WINDOW_SESSION = R"SH(#!/bin/bash
set -u
cd "$(dirname "$0")"
SDL_AUDIODRIVER=dummy ./torvane >out.txt 2>err.txt &
pid=$!
wid=$(timeout 20 xdotool search --sync --name 'Torvane \(1988\)' | head -1)
if [ -z "$wid" ]; then kill -TERM $pid; wait $pid; exit 3; fi
xdotool windowfocus --sync "$wid"
sleep 1.5
xdotool key Return
date +%s.%N >started.txt
xdotool key shift+F12
sleep 4
xdotool key shift+F12
date +%s.%N >stopped.txt
sleep 1
kill -TERM $pid
wait $pid
echo $? >status.txt
)SH";

TEST(Recording, WindowRecordsWhileKeepingItsPace) {
    SKIP_WITHOUT_TOOLS("xvfb-run", "xdotool", "ffprobe");
    const ScratchFolder root("torvane_record_window");
    const fs::path folder = root / "demo";
    fs::copy(TORVANE_DEMO_DIR, folder, fs::copy_options::recursive);
    const ProgramRun session =
        run_under_xvfb(root, folder, RECORDING_WINDOW_SESSION, "1280x1024x24");
    const std::string out = read_text_file(folder / "out.txt");
    ASSERT_EQ(session.status, 0) << out << read_text_file(folder / "err.txt");
    EXPECT_EQ(read_text_file(folder / "status.txt"), "0\n");

    const std::smatch started = [&out] {
        std::smatch match;
        std::regex_search(
            out, match,
            std::regex(R"(\[RECORD\] Recording to (.*/captures/torvane-\d{4}(-\d\d){5}\.mp4)\n)"));
        return match;
    }();
    ASSERT_FALSE(started.empty()) << out;
    const std::string video = started[1].str();
    std::smatch saved;
    ASSERT_TRUE(std::regex_search(
        out, saved,
        std::regex(
            R"(\[RECORD\] Saved the recording \((\d+) frames, [0-9.]+ s, the game held back (\d+) times\))")))
        << out;
    EXPECT_NE(out.find(") to " + video + "\n"), std::string::npos) << out;
    const int frames = std::stoi(saved[1].str());
    const int held_back = std::stoi(saved[2].str());

    const ProgramRun probe = run_program(
        root, "ffprobe -v error -select_streams v -show_entries stream=nb_frames -of csv=p=0 " +
                  shell_quoted(video));
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(std::stoi(probe.out), frames) << "one video frame per frame shown";

    // The pace is the window's own: how fast a shared machine draws a window under Xvfb is not
    // the recorder's doing, but waiting for the encoder would be. A few waits while x264 starts
    // up are allowed; an encoder that cannot keep up holds the game back on most frames.
    const double seconds = std::stod(read_text_file(folder / "stopped.txt")) -
                           std::stod(read_text_file(folder / "started.txt"));
    EXPECT_GT(frames, 0);
    EXPECT_LE(held_back * 10, frames)
        << frames << " frames in " << seconds << " s, held back " << held_back << " times";
}

// A recording that cannot be made is refused before anything runs, in our words, and the run
// fails: a clip asked for and not written is no success.
TEST(Recording, HeadlessRefusesARecordingItCannotMake) {
    struct Case {
        const char* why;
        std::string arguments;
        std::string message;
    };
    const ScratchFolder root("torvane_record_refused");
    fs::create_directories(root / "game");
    fs::copy_file(TORVANE_TIMER_KEYS_PROGRAM, root / "game" / "TKEGA.EXE");
    const Case cases[] = {
        {"an empty name", "--record ''", "--record was given an empty name; it needs a file name"},
        {"a folder that does not exist", "--record " + shell_quoted(root / "missing" / "clip.mp4"),
         "[RECORD ERROR] Could not record to " + (root / "missing" / "clip.mp4").string() +
             ": cannot write "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const ProgramRun run =
            run_program(root, shell_quoted(TORVANE_HEADLESS_BINARY) + " --dir " +
                                  shell_quoted(root / "game") + " --frames 5 " + c.arguments);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("[EXEC] Entering interactive native loop."), std::string::npos)
            << run.out;
    }
}
