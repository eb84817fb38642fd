// The real program's sound through SDL itself: torvane in a temporary folder with SDL's disk
// audio driver, which writes the raw stream the callback fills to a file. The speaker program
// plays its table of tones; the "[AUDIO] Initialized device" line names the settings, and the
// raw stream holds the tones at exactly those settings: identical channels, only 0 and +-0.15,
// and the half-periods of the programmed pitches. Under Xvfb, F10 then switches the same stream to
// the C64 soundtrack of a tune beside the program.
#include "support/scratch_run.h"
#include "support/testdata.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <vector>

namespace {
namespace fs = std::filesystem;

TEST(RealAudio, SpeakerTonesThroughSdlDiskDriver) {
    const ScratchFolder root("torvane_audio");
    fs::copy_file(TORVANE_BINARY, root / "torvane");
    fs::copy_file(TORVANE_SPEAKER_TONES_PROGRAM, root / "TKEGA.EXE");

    // The program needs about a second and a half for its 84 ticks, longer on a loaded machine; it
    // ends with half a second of silence, so its last tone has reached the device when the window
    // closes at the program's end.
    const ProgramRun program = run_program(
        root, "cd " + shell_quoted(root.path()) +
                  " && SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=raw.pcm SDL_VIDEODRIVER=offscreen "
                  "timeout -s TERM 120 ./torvane --exit-on-halt");
    const std::string& out = program.out;
    ASSERT_NE(out.find("\n[OK] Core execution finished smoothly.\n"), std::string::npos)
        << out << program.err;

    std::smatch line;
    ASSERT_TRUE(std::regex_search(out, line,
                                  std::regex("\\[AUDIO\\] Initialized device, format (\\w+), "
                                             "sample_rate (\\d+) Hz, channels (\\d+)\n")))
        << out;
    ASSERT_EQ(line[1].str(), "F32") << "the disk driver takes the float stream we ask for";
    const unsigned rate = std::stoul(line[2].str());
    const unsigned channels = std::stoul(line[3].str());
    ASSERT_GT(channels, 0u);

    const std::string bytes = read_text_file(root / "raw.pcm");
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    ASSERT_GT(samples.size(), rate * channels) << "at least a second of sound";

    // One value per frame, and the only values are silence and the two halves of the wave.
    std::vector<float> mono;
    for (size_t frame = 0; frame + channels <= samples.size(); frame += channels) {
        for (size_t c = 1; c < channels; ++c) {
            ASSERT_EQ(samples[frame + c], samples[frame]) << "frame " << frame / channels;
        }
        const float v = samples[frame];
        ASSERT_TRUE(v == 0.0f || v == 0.15f || v == -0.15f) << v;
        mono.push_back(v);
    }

    // Half-periods between two edges of the wave, counted by length.
    std::map<size_t, size_t> half_periods;
    size_t run = 0;
    for (size_t i = 1; i < mono.size(); ++i) {
        if (mono[i] == mono[i - 1]) {
            ++run;
            continue;
        }
        if (mono[i] != 0.0f && mono[i - 1] != 0.0f) {
            ++half_periods[run + 1];
        }
        run = 0;
    }
    struct Pitch {
        const char* why;
        double frequency_hz;
        size_t at_least;
    };
    const Pitch pitches[] = {
        {"1000 Hz for 0.2 s", 1000.0, 200},
        {"439 Hz for 0.3 s", 439.0, 120},
        {"14914 Hz for 0.1 s", 14914.0, 1000},
    };
    for (const Pitch& p : pitches) {
        SCOPED_TRACE(p.why);
        const double half = rate / p.frequency_hz / 2.0;
        size_t count = 0;
        for (const auto& [length, n] : half_periods) {
            if (length == static_cast<size_t>(half) || length == static_cast<size_t>(half) + 1) {
                count += n;
            }
        }
        EXPECT_GE(count, p.at_least) << "half-periods of " << half << " frames";
    }
}
}  // namespace

namespace {
// Started from another folder, with the tune beside the program: F10 in the real window switches
// the SDL stream from the (silent) speaker to the soundtrack.
const char* const F10_SESSION = R"SH(#!/bin/bash
set -u
here="$(cd "$(dirname "$0")" && pwd)"
cd /
SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$here/raw.pcm" "$here/torvane" >"$here/out.txt" 2>"$here/err.txt" &
pid=$!
wid=$(timeout 20 xdotool search --sync --name 'Torvane \(1988\)' | head -1)
if [ -z "$wid" ]; then kill -TERM $pid; wait $pid; exit 3; fi
xdotool windowfocus --sync "$wid"
sleep 1
xdotool key F10
sleep 2
kill -TERM $pid
wait $pid
)SH";
}  // namespace

TEST(RealAudio, F10PlaysTheTuneBesideTheProgram) {
    SKIP_WITHOUT_TESTDATA("sid");
    SKIP_WITHOUT_TOOLS("xvfb-run", "xdotool");
    const ScratchFolder root("torvane_audio_f10");
    fs::copy_file(TORVANE_BINARY, root / "torvane");
    fs::copy_file(TORVANE_TIMER_KEYS_PROGRAM, root / "TKEGA.EXE");
    fs::copy_file(testdata_dir() / "sid" / "testtune.sid", root / "Torvane.sid");
    const ProgramRun session = run_under_xvfb(root, root.path(), F10_SESSION, "1024x768x24", 60);
    const std::string out = read_text_file(root / "out.txt");
    ASSERT_EQ(session.status, 0) << out << read_text_file(root / "err.txt");
    EXPECT_NE(out.find("[SID] Loaded Commodore 64 soundtrack from '" +
                       (root.path() / "Torvane.sid").string() + "' (840 bytes)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[AUDIO] Commodore 64 SID 6581 (Mervane) engine initialized.\n"),
              std::string::npos);
    EXPECT_NE(out.find("\n[OK] Core execution finished smoothly.\n"), std::string::npos) << out;

    const std::string bytes = read_text_file(root / "raw.pcm");
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    const auto first_sound =
        std::find_if(samples.begin(), samples.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first_sound, samples.end()) << "the soundtrack was never heard";
    EXPECT_GT(first_sound - samples.begin(), 48000) << "silence until F10, after a second";
    const auto soundtrack = std::count_if(
        first_sound, samples.end(), [](float v) { return v != 0.0f && v != 0.15f && v != -0.15f; });
    EXPECT_GT(soundtrack, 48000) << "a second or more of the tune, not the speaker's square wave";
}
