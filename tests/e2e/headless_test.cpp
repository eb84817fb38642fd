// End to end through torvane-headless: our own DOS program (timer_keys.asm) sets mode 0Dh,
// installs INT 8 and INT 9 handlers, runs the PIT at 100 Hz and draws into the planes; a key
// script drives it. Pinned down: the log lines in order, ticks arriving at the PIT rate against
// the 60 Hz virtual display, the BIOS tick word in step with the program's own count, INT 9 and
// port 60h as the program sees them, the mode keys, the screenshots' pixels, the summary, and
// interpolated pictures that follow the runner's virtual clock.
#include "main/frame_loop.h"
#include "sid_player/sid_player.h"
#include "support/png_file.h"
#include "support/scratch_run.h"
#include "support/testdata.h"
#include "support/wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace {
namespace fs = std::filesystem;

class HeadlessTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_ / "game");
        fs::copy_file(TORVANE_TIMER_KEYS_PROGRAM, root_ / "game" / "TKEGA.EXE");
    }

    ProgramRun run(const std::string& arguments) {
        return run_program(root_, shell_quoted(TORVANE_HEADLESS_BINARY) + " --dir " +
                                      shell_quoted(root_ / "game") + " " + arguments);
    }

    ScratchFolder root_{"torvane_headless"};
};

// Ticks owed after `frames` presented frames at divisor 11932, as the program can see them.
uint32_t ticks_after_frames(uint64_t frames) {
    return static_cast<uint32_t>(
        std::floor(static_cast<double>(frames) * SLICES_PER_FRAME * ticks_per_slice(11932)));
}

struct KeyLine {
    unsigned scan = 0, ascii = 0, ticks = 0, bios = 0, int9 = 0, port60 = 0;
};

std::vector<KeyLine> key_lines(const std::string& out) {
    std::vector<KeyLine> lines;
    const std::regex pattern("\\[TEST\\] key ([0-9A-F]{2}) ([0-9A-F]{2}) ticks ([0-9A-F]{4}) bios "
                             "([0-9A-F]{4}) int9 ([0-9A-F]{4}) port60 ([0-9A-F]{2})\n");
    for (std::sregex_iterator it(out.begin(), out.end(), pattern), end; it != end; ++it) {
        const auto hex = [&](int group) {
            return static_cast<unsigned>(std::stoul((*it)[group].str(), nullptr, 16));
        };
        lines.push_back({hex(1), hex(2), hex(3), hex(4), hex(5), hex(6)});
    }
    return lines;
}

}  // namespace

TEST_F(HeadlessTest, TimerKeysModesAndPictures) {
    const ProgramRun result =
        run("--frames 600 --exit-on-halt --keys 10:down:F9,120:down:R,126:up:R,240:down:G,"
            "240:up:G,300:down:F10,400:down:Escape --shot 100,200,290,330 --out '" +
            (root_ / "shots").string() + "'");
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string& out = result.out;

    find_in_order(out, {
                           "[BIOS INT 10h] Set video mode: 0x0D\n",
                           "[DOS INT 21h] Set Interrupt Vector 0x08 -> 1010:",
                           "[DOS INT 21h] Set Interrupt Vector 0x09 -> 1010:",
                           "[PIT] Channel 0 divisor set to 11932 (frequency: 100.00 Hz)\n",
                           "[TEST] ready\n",
                           "[EXEC] Entering interactive native loop. Close window to exit.\n",
                           "\n>>> [FPS SMOOTHING] Activated Classic 20 FPS Mode! <<<\n",
                           "[TEST] key 13 72 ",
                           "[TEST] key 22 67 ",
                           "[FRAME] Rendered frame 300, current CS:IP = 1010:",
                           "[TEST] 500 ticks: ticks 01F4 bios 01F4\n",
                           "\n>>> [MODE SWITCH] Activated COMMODORE 64 (C64) Mode!",
                           "[TEST] bye\n",
                           "[DOS] Program exited with code 0\n",
                           "\n[OK] Core execution finished smoothly.\n",
                           "[HEADLESS] frames: 402 | instructions: ",
                       });
    EXPECT_EQ(result.err, "");

    // A key scripted for frame F is reported after F frames and the program reads it in the
    // frame after: F + 1 frames' worth of 100 Hz ticks have arrived by then.
    const std::vector<KeyLine> keys = key_lines(out);
    ASSERT_EQ(keys.size(), 2u) << out;
    struct Expected {
        const char* why;
        unsigned scan, ascii;
        uint64_t frame;
        unsigned int9, port60;
    };
    const Expected expected[] = {
        {"R alone: one INT 9, the make code", 0x13, 'r', 120, 1, 0x13},
        {"G pressed and released in one frame: one INT 9 that reads the break code", 0x22, 'g', 240,
         3, 0xA2},
    };
    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(expected[i].why);
        EXPECT_EQ(keys[i].scan, expected[i].scan);
        EXPECT_EQ(keys[i].ascii, expected[i].ascii);
        EXPECT_EQ(keys[i].ticks, keys[i].bios) << "BIOS tick word and the program's count agree";
        EXPECT_NEAR(keys[i].ticks, ticks_after_frames(expected[i].frame + 1), 1);
        EXPECT_EQ(keys[i].int9, expected[i].int9);
        EXPECT_EQ(keys[i].port60, expected[i].port60);
    }

    std::smatch summary;
    ASSERT_TRUE(
        std::regex_search(out, summary,
                          std::regex("\\[HEADLESS\\] frames: (\\d+) \\| instructions: "
                                     "(\\d+) \\| boundaries: (\\d+) \\| timer ticks: (\\d+)")))
        << out;
    const double ticks = std::stod(summary[4].str());
    EXPECT_NEAR(ticks, ticks_after_frames(402), 3.0) << "100 Hz against 60 presented frames/s";
    // One picture, hence one boundary, every fifth tick.
    EXPECT_NEAR(std::stod(summary[3].str()), ticks / 5, 2.0);
    EXPECT_GT(std::stod(summary[2].str()), 400 * 10 * 35000.0 * 0.9)
        << "a busy program uses nearly the whole budget of every slice";

    struct Shot {
        int frame;
        uint32_t background;
        bool c64_tag;
    };
    const Shot shots[] = {
        {100, 0x0000AA, false},  // EGA blue at start
        {200, 0xAA0000, false},  // after R
        {290, 0x00AA00, false},  // after G
        {330, 0x56AC4D, true},   // the same green index in VIC-II colours, tag still shown
    };
    for (const Shot& shot : shots) {
        SCOPED_TRACE("frame " + std::to_string(shot.frame));
        char name[32];
        std::snprintf(name, sizeof name, "frame_%06d.png", shot.frame);
        const Picture picture = load_png(root_ / "shots" / name);
        ASSERT_EQ(picture.width, 320);
        ASSERT_EQ(picture.height, 200);
        for (const int y : {30, 100, 199}) {
            int background = 0, white = 0, first_white = -1;
            for (int x = 0; x < 320; ++x) {
                const uint32_t pixel = picture.at(x, y);
                background += pixel == shot.background;
                if (pixel == 0xFFFFFF) {
                    first_white = first_white < 0 ? x : first_white;
                    ++white;
                }
            }
            EXPECT_EQ(background, 312) << "row " << y;
            EXPECT_EQ(white, 8) << "the bar is one plane byte wide, row " << y;
            EXPECT_EQ(first_white % 8, 0) << "and sits on a byte column, row " << y;
        }
        const uint32_t tag_border = picture.at(240, 6);
        EXPECT_EQ(tag_border == 0xEDF171, shot.c64_tag) << std::hex << tag_border;
    }
}

TEST_F(HeadlessTest, FrameLimitWavAndArguments) {
    const fs::path wav = root_ / "audio.wav";
    const ProgramRun limited = run("--frames 30 --wav '" + wav.string() + "'");
    EXPECT_EQ(limited.status, 0) << limited.err;
    EXPECT_NE(limited.out.find("[HEADLESS] frames: 30 |"), std::string::npos) << limited.out;
    const WavFile audio = read_wav_f32(wav);
    ASSERT_EQ(audio.error, "");
    EXPECT_EQ(audio.sample_rate_hz, 48000u);
    EXPECT_EQ(audio.channels, 1);
    EXPECT_EQ(audio.samples, std::vector<float>(30 * 800, 0.0f))
        << "800 samples per frame; this program never opens the speaker gate";

    struct BadArguments {
        const char* arguments;
        const char* message;
    };
    const BadArguments bad[] = {
        {"--frames ten", "--frames needs a whole number"},
        {"--keys 5:press:A", "key event '5:press:A'"},
        {"--keys 5:down:NoSuchKey", "key event '5:down:NoSuchKey'"},
        {"--shot 0", "--shot needs frame numbers from 1"},
        {"--bogus", "unknown option --bogus"},
        {"--dir /nonexistent", "--dir /nonexistent is not a folder that can be entered"},
        {"--dir /dev/null", "--dir /dev/null is not a folder that can be entered"},
        {"--frames 18446744073709551616", "--frames needs a whole number"},
        {"--keys 18446744073709551617:down:A", "key event '18446744073709551617:down:A'"},
        {"--frames 10 --keys 10:down:A", "key event at frame 10 lies past the last frame"},
        {"--keys 600:up:A", "key event at frame 600 lies past the last frame (600 frames)"},
        {"--shot 11 --frames 10", "--shot 11 lies past the last frame (10 frames)"},
        // Empty names once ended the run with an uncaught file system error (SIGABRT).
        {"--load-state ''", "--load-state was given an empty name; it needs a file name"},
        {"--dir ''", "--dir was given an empty name; it needs a folder"},
        {"--out ''", "--out was given an empty name; it needs a folder"},
        {"--wav ''", "--wav was given an empty name; it needs a file name"},
        {"--state-dir ''", "--state-dir was given an empty name; it needs a folder"},
        {"--frames", "--frames needs a value: a whole number"},
        {"--keys 5:down:NoSuchKey", "no key is named \"NoSuchKey\""},
        {"--keys 5:press:A", "\"press\" is neither down nor up"},
        {"--frames 10 extra", "unexpected argument \"extra\""},
    };
    for (const BadArguments& c : bad) {
        SCOPED_TRACE(c.arguments);
        const ProgramRun result = run(c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("[INIT]"), std::string::npos) << "nothing runs";
    }
    // Output that cannot be written is refused before anything runs, not after a thrown-away run.
    const std::string unwritable = (root_ / "game" / "TKEGA.EXE" / "below_a_file").string();
    struct Unwritable {
        std::string arguments, message;
    };
    const Unwritable failed_writes[] = {
        {"--frames 2 --shot 1 --out '" + unwritable + "'", "--out \"" + unwritable + "\""},
        {"--frames 2 --wav '" + unwritable + "'", "--wav \"" + unwritable + "\""},
        {"--frames 2 --state-dir '" + unwritable + "'", "--state-dir \"" + unwritable + "\""},
    };
    for (const Unwritable& c : failed_writes) {
        SCOPED_TRACE(c.arguments);
        const ProgramRun result = run(c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("[INIT]"), std::string::npos) << "nothing runs";
    }
    const ProgramRun help = run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--exit-on-halt"), std::string::npos);
}

// With interpolation on, the in-between pictures follow the virtual clock: the program's bar
// moves 8 pixels per picture, one picture every third presented frame, so the warped top rows
// step along by 2 or 3 pixels every frame while the bottom rows (never warped) jump by 8.
TEST_F(HeadlessTest, InterpolationFollowsTheVirtualClock) {
    const ProgramRun result = run("--frames 156 --shot 150,151,152,153,154,155 --out '" +
                                  (root_ / "shots").string() + "'");
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<int> top, bottom;
    for (int frame = 150; frame <= 155; ++frame) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%06d.png", frame);
        const Picture picture = load_png(root_ / "shots" / name);
        ASSERT_EQ(picture.width, 320) << name;
        const auto bar_at = [&](int y) {
            for (int x = 0; x < 320; ++x) {
                if (picture.at(x, y) == 0xFFFFFF) {
                    return x;
                }
            }
            return -1;
        };
        EXPECT_EQ(bar_at(30), bar_at(100)) << "global and per-row estimates agree, " << name;
        top.push_back(bar_at(30));
        bottom.push_back(bar_at(150));
    }
    for (size_t i = 1; i < top.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(150 + i));
        EXPECT_GE(top[i] - top[i - 1], 2);
        EXPECT_LE(top[i] - top[i - 1], 3);
        EXPECT_TRUE(bottom[i] == bottom[i - 1] || bottom[i] == bottom[i - 1] + 8);
    }
    // Behind the latest picture by a whole picture (t = 0), 5/8 (t = 1/3), then 3/8 (t = 2/3).
    std::vector<int> lag;
    for (size_t i = 0; i < 3; ++i) {
        lag.push_back(bottom[i] - top[i]);
    }
    std::sort(lag.begin(), lag.end());
    EXPECT_EQ(lag, (std::vector<int>{3, 5, 8}));
}

// The speaker program plays a table of tones, one tick per presented frame. A tone set during a
// frame's slices is heard from that frame's 800 samples on, so each one starts on a block edge;
// the wave is checked sample for sample against the square wave of the whole-Hz pitch, its phase
// carried across the silences.
TEST_F(HeadlessTest, SpeakerTonesReachTheWavSampleForSample) {
    fs::copy_file(TORVANE_SPEAKER_TONES_PROGRAM, root_ / "game" / "TKEGA.EXE",
                  fs::copy_options::overwrite_existing);
    const fs::path wav = root_ / "tones.wav";
    const ProgramRun result = run("--frames 90 --wav '" + wav.string() + "'");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("[AUDIO] Initialized device, format F32, sample_rate 48000 Hz, "
                              "channels 1\n"),
              std::string::npos)
        << result.out;
    const WavFile audio = read_wav_f32(wav);
    ASSERT_EQ(audio.error, "");
    ASSERT_EQ(audio.samples.size(), 90u * 800);

    struct Tone {
        const char* why;
        size_t first_block, blocks;
        uint32_t frequency_hz;
    };
    const Tone tones[] = {
        {"divisor 1193 after six silent ticks", 5, 12, 1000},
        {"divisor 2712: 1193182 / 2712 in whole Hz", 17, 12, 439},
        // blocks 29-34: the timer gate alone, silent
        {"the same pitch again, resuming its phase", 35, 6, 439},
        // blocks 41-46: 19 Hz, below hearing
        {"divisor 80, near the top of the range", 47, 6, 14914},
    };
    std::vector<float> expected(90 * 800, 0.0f);
    float phase = 0.0f;
    for (const Tone& tone : tones) {
        const float step = static_cast<float>(tone.frequency_hz) / 48000.0f;
        for (size_t i = tone.first_block * 800; i < (tone.first_block + tone.blocks) * 800; ++i) {
            expected[i] = phase < 0.5f ? 0.15f : -0.15f;
            phase += step;
            if (phase >= 1.0f) {
                phase -= 1.0f;
            }
        }
    }
    for (const Tone& tone : tones) {
        SCOPED_TRACE(tone.why);
        const auto from = static_cast<std::ptrdiff_t>(tone.first_block * 800);
        const auto to = static_cast<std::ptrdiff_t>((tone.first_block + tone.blocks) * 800);
        EXPECT_TRUE(std::equal(audio.samples.begin() + from, audio.samples.begin() + to,
                               expected.begin() + from));
    }
    EXPECT_EQ(audio.samples, expected) << "silence is exactly 0.0 everywhere else";
}

// C64 mode's soundtrack in the runner's WAV: the tune beside the game is loaded at 48000 Hz, and
// from the frame F10 is pressed the audio is the player's own output sample for sample, from the
// tune's very start (its time stood still in DOS mode). F10 again gives the silent speaker back and
// pauses the tune; a third press resumes it exactly where it stopped.
TEST_F(HeadlessTest, C64ModeSoundtrackFollowsF10) {
    SKIP_WITHOUT_TESTDATA("sid");
    const fs::path tune = testdata_dir() / "sid" / "testtune.sid";
    fs::copy_file(tune, root_ / "game" / "Torvane.sid");
    const fs::path wav = root_ / "c64.wav";
    const ProgramRun result =
        run("--frames 150 --keys 30:down:F10,30:up:F10,80:down:F10,80:up:F10,100:down:F10 --wav '" +
            wav.string() + "'");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("[AUDIO] Commodore 64 SID 6581 (Mervane) engine initialized.\n"),
              std::string::npos)
        << result.out;
    const WavFile audio = read_wav_f32(wav);
    ASSERT_EQ(audio.error, "");
    ASSERT_EQ(audio.samples.size(), 150u * 800);

    // Where C64 mode starts and ends: the first sample of sound, on a block edge.
    const auto first_sound =
        std::find_if(audio.samples.begin(), audio.samples.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first_sound, audio.samples.end());
    const size_t on = static_cast<size_t>(first_sound - audio.samples.begin());
    EXPECT_EQ(on % 800, 0u) << "C64 mode starts with a frame's audio";

    auto reference = SidPlayer::from_tune(read_file_bytes(tune), "testtune.sid", 48000);
    ASSERT_NE(reference, nullptr);
    // 50 frames of soundtrack (frames 30-79 as the loop counts them), then 20 of silence, then the
    // soundtrack again from where it stopped.
    const size_t first_span = 50 * 800, pause = 20 * 800;
    for (size_t i = on; i < on + first_span; ++i) {
        ASSERT_EQ(audio.samples[i], reference->render_sample()) << "sample " << i;
    }
    for (size_t i = on + first_span; i < on + first_span + pause; ++i) {
        ASSERT_EQ(audio.samples[i], 0.0f) << "DOS mode again, sample " << i;
    }
    for (size_t i = on + first_span + pause; i < audio.samples.size(); ++i) {
        ASSERT_EQ(audio.samples[i], reference->render_sample()) << "resumed, sample " << i;
    }
}
