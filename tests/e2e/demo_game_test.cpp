// The bundled demo race end to end, as `./run.sh` ships it: a scratch copy of the built demo
// folder (the program, vorla2/ with the game and its tracks and sprites, the C64 tune) driven by
// torvane-headless with a key script that chooses a track, accelerates, steers, switches C64 mode
// and quits. Pinned down: the machine services the game uses appear in the log and none is
// missing; the pictures at fixed frames equal the committed references; an interpolated picture
// is made of row-shifted rows of the game's own pictures; the engine tone rises with the speed;
// after F10 only C64 colours and the tune; the best lap survives into the next start.
//
// After an intended change to the game's pictures, write new references with
//     TORVANE_UPDATE_DEMO_PICTURES=1 build/unit_tests --gtest_filter='DemoGame.*'
// and look at them (tests/e2e/data/demo_*.png) before committing.
#include "support/png_file.h"
#include "support/scratch_run.h"
#include "support/testdata.h"
#include "support/wav_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

constexpr int WIDTH = 320;
constexpr int HEIGHT = 200;
constexpr int WARPED_ROWS = 136;  // rows 136-199 are never shifted
constexpr size_t SAMPLES_PER_FRAME = 800;
constexpr int SAMPLE_RATE_HZ = 48000;

const fs::path REFERENCE_DIR = fs::path(TORVANE_SOURCE_DIR) / "tests" / "e2e" / "data";

// The script: the second track (SUNSET.TRK; FindFirst lists ALPINE.TRK first), Return, the
// throttle held from frame 50, a steer to the left, C64 mode at 300, Escape at 380.
const std::string RACE_KEYS = "30:down:Down,33:up:Down,40:down:Return,43:up:Return,50:down:Up,"
                              "200:down:Left,215:up:Left,300:down:F10,301:up:F10,380:down:Escape";
constexpr int RACE_FRAMES = 420;
constexpr int F10_FRAME = 300, ESCAPE_FRAME = 380;
// F9 at frame 5 turns interpolation off: every presented picture is then the game's latest.
const std::string CLASSIC_KEYS = "5:down:F9,6:up:F9,";

struct ReferenceShot {
    const char* why;
    int frame;
    const char* file;
};
const ReferenceShot reference_shots[] = {
    {"the title: the tracks found, Sunset Ring chosen", 36, "demo_title.png"},
    {"racing: sky band, road, opponents, dashboard", 200, "demo_race.png"},
    {"C64 mode: the same race in VIC-II colours", 340, "demo_c64.png"},
};
// Interpolated pictures, and the classic pictures around them they are made from.
constexpr int WARP_FIRST = 236, WARP_LAST = 250;

class DemoGame : public testing::Test {
  protected:
    void SetUp() override {
        fs::copy(TORVANE_DEMO_DIR, folder_, fs::copy_options::recursive);
        fs::create_directories(folder_ / "shots");
    }

    // torvane-headless started in the demo folder (where it finds the tune) with the game found
    // from there, as the program finds it beside itself.
    ProgramRun play(const std::string& arguments) const {
        return run_program(root_, "cd " + shell_quoted(folder_) + " && " +
                                      shell_quoted(TORVANE_HEADLESS_BINARY) +
                                      " --dir . --exit-on-halt " + arguments);
    }

    static std::string shot_list(const std::vector<int>& frames) {
        std::string list;
        for (int frame : frames) {
            list += (list.empty() ? "" : ",") + std::to_string(frame);
        }
        return list;
    }

    Picture shot(const std::string& run, int frame) const {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%06d.png", frame);
        return load_png(folder_ / "shots" / run / name);
    }

    ScratchFolder root_{"torvane_demo"};
    fs::path folder_ = root_ / "demo";
};

// True when row y of `picture` is row r of `source` moved dx pixels to the right, its edge pixel
// repeated, for some r within two rows and some dx within 16 pixels: what the row warp makes.
bool is_shifted_row(const Picture& picture, int y, const Picture& source) {
    for (int dy = -2; dy <= 2; ++dy) {
        const int r = std::clamp(y + dy, 0, WARPED_ROWS - 1);
        for (int dx = -16; dx <= 16; ++dx) {
            bool same = true;
            for (int x = 0; x < WIDTH && same; ++x) {
                same = picture.at(x, y) == source.at(std::clamp(x - dx, 0, WIDTH - 1), r);
            }
            if (same) {
                return true;
            }
        }
    }
    return false;
}

// The square wave's frequency over frames [first, last): sign changes per second / 2.
double tone_hz(const std::vector<float>& samples, size_t first, size_t last) {
    int changes = 0;
    for (size_t i = first * SAMPLES_PER_FRAME + 1; i < last * SAMPLES_PER_FRAME; ++i) {
        changes += (samples[i] > 0.0f) != (samples[i - 1] > 0.0f);
    }
    const double seconds = static_cast<double>((last - first) * SAMPLES_PER_FRAME) / SAMPLE_RATE_HZ;
    return changes / 2.0 / seconds;
}

const std::set<uint32_t> C64_COLOURS = {0x000000, 0x2E2C9B, 0x56AC4D, 0x75CEC8, 0x813338,
                                        0x8E3C97, 0x553800, 0xB2B2B2, 0x4A4A4A, 0x706DEB,
                                        0xA9FF9F, 0xC46C71, 0x8E5029, 0xEDF171, 0xFFFFFF};
}  // namespace

TEST_F(DemoGame, RaceThroughTheMachine) {
    // The build packs the game with our own EXEPACK packer.
    const std::vector<uint8_t> game = read_file_bytes(folder_ / "vorla2" / "TKEGA.EXE");
    ASSERT_GT(game.size(), 0x20u);
    EXPECT_EQ(std::string(game.begin(), game.begin() + 2), "MZ");
    std::vector<int> classic_frames;
    for (const ReferenceShot& reference : reference_shots) {
        classic_frames.push_back(reference.frame);
    }
    std::vector<int> warp_frames;
    for (int frame = WARP_FIRST; frame <= WARP_LAST; ++frame) {
        classic_frames.push_back(frame);
        warp_frames.push_back(frame);
    }
    std::sort(classic_frames.begin(), classic_frames.end());
    const ProgramRun classic =
        play("--frames " + std::to_string(RACE_FRAMES) + " --keys " + CLASSIC_KEYS + RACE_KEYS +
             " --shot " + shot_list(classic_frames) + " --out shots/classic --wav sound.wav");
    ASSERT_EQ(classic.status, 0) << classic.out << classic.err;
    const std::string& out = classic.out;

    find_in_order(
        out, {
                 "[SID] Loaded Commodore 64 soundtrack from 'Torvane.sid'",
                 "[LOADER] Detected Microsoft EXEPACK compression. Decompressing in-memory...\n",
                 "[LOADER] EXEPACK decompressed ",
                 " bytes, applied 1 relocations.\n",  // the game's own segment word
                 "[BIOS INT 10h] Set video mode: 0x0D\n",
                 "[DOS INT 21h] Set Interrupt Vector 0x08 -> ",
                 "[DOS INT 21h] Set Interrupt Vector 0x09 -> ",
                 "[PIT] Channel 0 divisor set to 11932 (frequency: 100.00 Hz)\n",
                 "[DOS INT 21h] Open file: \"SPRITES.SPR\"",
                 "[DOS INT 21h] FindFirst \"*.TRK\" -> Found \"ALPINE.TRK\" (2 matches)\n",
                 "[DOS INT 21h] Open file: \"ALPINE.TRK\"",
                 "[DOS INT 21h] FindNext -> Found \"SUNSET.TRK\"\n",
                 "[DOS INT 21h] FindNext -> End of list\n",
                 "[EXEC] Entering interactive native loop.",
                 "[DEMO] Racing on SUNSET.TRK, best lap none yet\n",
                 "\n>>> [MODE SWITCH] Activated COMMODORE 64 (C64) Mode!",
                 "[PIT] Channel 0 divisor set to 65536 (frequency: 18.21 Hz)\n",
                 "[DOS INT 21h] Set Interrupt Vector 0x08 -> 0000:0000\n",
                 "[DOS INT 21h] Set Interrupt Vector 0x09 -> 0000:0000\n",
                 "[DEMO] Bye\n",
                 "[DOS] Program exited with code 0\n",
                 "\n[OK] Core execution finished smoothly.\n",
             });
    EXPECT_EQ(out.find("[UNHANDLED]"), std::string::npos) << out;
    EXPECT_EQ(out.find("[CPU ERROR]"), std::string::npos) << out;
    // Tracks without a best lap yet are looked for, not opened: no failure lines.
    EXPECT_NE(out.find("[DOS INT 21h] FindFirst \"SUNSET.LAP\" -> NOT FOUND\n"), std::string::npos);
    EXPECT_EQ(classic.err, "");

    const bool update = std::getenv("TORVANE_UPDATE_DEMO_PICTURES") != nullptr;
    for (const ReferenceShot& reference : reference_shots) {
        SCOPED_TRACE(reference.why);
        const fs::path taken =
            folder_ / "shots" / "classic" /
            ("frame_" + std::string(6 - std::to_string(reference.frame).size(), '0') +
             std::to_string(reference.frame) + ".png");
        if (update) {
            fs::create_directories(REFERENCE_DIR);
            fs::copy_file(taken, REFERENCE_DIR / reference.file,
                          fs::copy_options::overwrite_existing);
            continue;
        }
        const Picture expected = load_png(REFERENCE_DIR / reference.file);
        const Picture actual = load_png(taken);
        ASSERT_EQ(expected.width, WIDTH) << "no reference picture " << reference.file;
        ASSERT_EQ(actual.width, WIDTH);
        int differing = 0;
        for (size_t i = 0; i < expected.pixels.size(); ++i) {
            differing += expected.pixels[i] != actual.pixels[i];
        }
        EXPECT_EQ(differing, 0) << "pixels differ from " << reference.file;
    }

    // C64 mode: two game pictures after F10 every pixel is a VIC-II colour (the game's road
    // grey and green included), none an EGA one that the C64 set lacks.
    const Picture c64 = shot("classic", 340);
    ASSERT_EQ(c64.width, WIDTH);
    std::set<uint32_t> c64_used;
    for (uint32_t pixel : c64.pixels) {
        c64_used.insert(pixel);
        ASSERT_TRUE(C64_COLOURS.count(pixel)) << std::hex << pixel;
    }
    EXPECT_GE(c64_used.size(), 6u) << "a whole race picture, not a blank one";

    // The same run with interpolation on: the game runs the same instructions (the mode keys
    // never reach it), so its pictures are those of the classic run, and each presented rows
    // 0-135 must be rows of them moved sideways (and at most two rows down or up).
    const ProgramRun smooth =
        play("--frames " + std::to_string(RACE_FRAMES) + " --keys " + RACE_KEYS + " --shot " +
             shot_list(warp_frames) + " --out shots/smooth");
    ASSERT_EQ(smooth.status, 0) << smooth.err;
    int in_between = 0;
    for (int frame = WARP_FIRST + 6; frame <= WARP_LAST; ++frame) {
        SCOPED_TRACE("interpolated frame " + std::to_string(frame));
        const Picture picture = shot("smooth", frame);
        ASSERT_EQ(picture.width, WIDTH);
        std::vector<Picture> sources;
        for (int earlier = frame - 6; earlier <= frame; ++earlier) {
            sources.push_back(shot("classic", earlier));
        }
        in_between += picture.pixels != sources.back().pixels;
        for (int y = 0; y < WARPED_ROWS; ++y) {
            const bool found = std::any_of(sources.begin(), sources.end(), [&](const Picture& s) {
                return is_shifted_row(picture, y, s);
            });
            ASSERT_TRUE(found) << "row " << y << " is not a shifted row of a game picture";
        }
        for (int y = WARPED_ROWS; y < HEIGHT; ++y) {
            for (int x = 0; x < WIDTH; ++x) {
                ASSERT_EQ(picture.at(x, y), sources.back().at(x, y)) << "still row " << y;
            }
        }
    }
    EXPECT_GT(in_between, 0) << "interpolation showed only the game's own pictures";

    // The engine: silent at the title, a tone from the start that climbs while the throttle is
    // held (50 Hz standing, 2 Hz more per unit of speed).
    const WavFile sound = read_wav_f32(folder_ / "sound.wav");
    ASSERT_EQ(sound.error, "");
    // The run stops at the game's end, a frame or two after Escape.
    ASSERT_GE(sound.samples.size(), static_cast<size_t>(ESCAPE_FRAME) * SAMPLES_PER_FRAME);
    const double title_hz = tone_hz(sound.samples, 10, 30);
    EXPECT_EQ(title_hz, 0.0);
    double previous_hz = 0.0;
    for (size_t frame = 60; frame < 180; frame += 20) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const double hz = tone_hz(sound.samples, frame, frame + 15);
        EXPECT_GT(hz, previous_hz + 10.0) << "the tone rises with the speed";
        EXPECT_LT(hz, 360.0);
        previous_hz = hz;
    }

    // F10: the speaker's two levels give way to the tune beside the program.
    auto levels = [&](int first, int last) {
        return std::set<float>(sound.samples.begin() + first * SAMPLES_PER_FRAME,
                               sound.samples.begin() + last * SAMPLES_PER_FRAME)
            .size();
    };
    EXPECT_LE(levels(F10_FRAME - 40, F10_FRAME), 3u) << "the engine's square wave";
    EXPECT_GT(levels(F10_FRAME + 5, ESCAPE_FRAME - 5), 1000u) << "the C64 tune";
}

// A short straight track of the test's own: laps of 12 blocks, so that laps end within seconds
// with the throttle held; with `slow_car`, one car crawls along the middle three blocks ahead.
std::vector<uint8_t> straight_track(bool slow_car = false) {
    std::vector<uint8_t> bytes;
    const std::string head = "TVTRACK1";
    const std::string name = "TEST STRAIGHT   ";
    bytes.insert(bytes.end(), head.begin(), head.end());
    bytes.insert(bytes.end(), name.begin(), name.end());
    for (uint8_t value : {1, 9, 8, 10, 2}) {  // colours
        bytes.push_back(value);
    }
    bytes.push_back(1);  // one stretch
    bytes.push_back(slow_car ? 1 : 0);
    bytes.push_back(0);
    bytes.push_back(slow_car ? 40 : 36);  // the hill line after the stretch and the car
    bytes.push_back(0);
    bytes.push_back(12);  // 12 blocks, straight
    bytes.push_back(0);
    if (slow_car) {
        for (uint8_t value : {3, 0, 20, 12}) {  // start block, lane, speed, colour
            bytes.push_back(value);
        }
    }
    for (int i = 0; i < 80; ++i) {
        bytes.push_back(static_cast<uint8_t>(10 + (i * 7) % 13));
    }
    return bytes;
}

// Per-frame pitches of the speaker's square wave.
std::vector<double> frame_tones(const WavFile& sound) {
    std::vector<double> tones;
    for (size_t frame = 0; frame + 1 < sound.samples.size() / SAMPLES_PER_FRAME; ++frame) {
        tones.push_back(tone_hz(sound.samples, frame, frame + 1));
    }
    return tones;
}

// F10 on the still title: the very next presented picture is in VIC-II colours, though the game
// draws nothing new; every EGA colour turned into its C64 counterpart, nothing moved.
TEST_F(DemoGame, F10OnTheStillTitleRecoloursTheNextPicture) {
    const ProgramRun run = play("--frames 100 --keys 20:down:F10,21:up:F10 --shot 20,21,99 "
                                "--out shots/title");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::map<uint32_t, uint32_t> c64_of = {
        {0x000000, 0x000000}, {0x0000AA, 0x2E2C9B}, {0x00AA00, 0x56AC4D}, {0x00AAAA, 0x75CEC8},
        {0xAA0000, 0x813338}, {0xAA00AA, 0x8E3C97}, {0xAA5500, 0x553800}, {0xAAAAAA, 0xB2B2B2},
        {0x555555, 0x4A4A4A}, {0x5555FF, 0x706DEB}, {0x55FF55, 0xA9FF9F}, {0x55FFFF, 0x75CEC8},
        {0xFF5555, 0xC46C71}, {0xFF55FF, 0x8E5029}, {0xFFFF55, 0xEDF171}, {0xFFFFFF, 0xFFFFFF},
    };
    const Picture before = shot("title", 20);
    ASSERT_EQ(before.width, WIDTH);
    // Rows below the mode tag's box (rows 6-18).
    constexpr int FIRST_ROW = 19;
    int blue = 0;
    for (int y = FIRST_ROW; y < before.height; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            blue += before.at(x, y) == 0x0000AA;
        }
    }
    ASSERT_GT(blue, 1000) << "the title is drawn in EGA blue";
    for (const int frame : {21, 99}) {
        SCOPED_TRACE(frame);
        const Picture after = shot("title", frame);
        ASSERT_EQ(after.width, WIDTH);
        int wrong = 0;
        for (int y = FIRST_ROW; y < after.height; ++y) {
            for (int x = 0; x < WIDTH; ++x) {
                const auto c64 = c64_of.find(before.at(x, y));
                ASSERT_NE(c64, c64_of.end()) << "an EGA colour at " << x << "," << y;
                wrong += after.at(x, y) != c64->second;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(DemoGame, BestLapIsKeptForTheNextStart) {
    for (const char* track : {"ALPINE.TRK", "SUNSET.TRK"}) {
        fs::remove(folder_ / "vorla2" / track);
    }
    const std::vector<uint8_t> track = straight_track();
    std::ofstream(folder_ / "vorla2" / "STRAIGHT.TRK", std::ios::binary)
        .write(reinterpret_cast<const char*>(track.data()),
               static_cast<std::streamsize>(track.size()));
    const std::string keys = "30:down:Return,33:up:Return,40:down:Up,560:down:Escape";

    const ProgramRun first = play("--frames 600 --wav sound.wav --keys " + keys);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("[DEMO] Racing on STRAIGHT.TRK, best lap none yet\n"),
              std::string::npos)
        << first.out;
    // Every lap is logged; a lap better than the best so far is written to STRAIGHT.LAP.
    const std::regex lap_line(R"(\[DEMO\] Lap (\d+): (\d:\d\d\.\d\d)(, a new best)?\n)");
    std::vector<std::string> bests;
    int laps = 0;
    for (std::sregex_iterator it(first.out.begin(), first.out.end(), lap_line), end; it != end;
         ++it) {
        ++laps;
        EXPECT_EQ((*it)[1].str(), std::to_string(laps));
        if ((*it)[3].matched) {
            bests.push_back((*it)[2].str());
        }
    }
    ASSERT_GE(laps, 3) << first.out;
    // Each lap chimes: a few pictures of 880 Hz, then of 1320 Hz, far above the engine's 350 Hz.
    const std::vector<double> tones = frame_tones(read_wav_f32(folder_ / "sound.wav"));
    for (double chime_hz : {880.0, 1320.0}) {
        EXPECT_GE(std::count_if(tones.begin(), tones.end(),
                                [&](double hz) { return std::abs(hz - chime_hz) < 40.0; }),
                  laps * 6)
            << chime_hz << " Hz";
    }
    ASSERT_GE(bests.size(), 2u) << "the first lap, then a faster one at full speed";
    EXPECT_NE(first.out.find("[DOS INT 21h] Create file: \"STRAIGHT.LAP\""), std::string::npos)
        << first.out;
    const std::vector<uint8_t> record = read_file_bytes(folder_ / "vorla2" / "STRAIGHT.LAP");
    ASSERT_EQ(record.size(), 8u);
    EXPECT_EQ(std::string(record.begin(), record.begin() + 6), std::string("TVLAP\x1A"));
    const unsigned ticks = record[6] | record[7] << 8u;
    char expected_time[16];
    std::snprintf(expected_time, sizeof expected_time, "%u:%02u.%02u", ticks / 6000,
                  ticks / 100 % 60, ticks % 100);
    EXPECT_EQ(bests.back(), expected_time) << "the file holds the best lap in hundredths";

    // Return pressed and let go within one frame: the game sees only its break code, and starts.
    const ProgramRun second =
        play("--frames 120 --keys 30:down:Return,30:up:Return,80:down:Escape");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("[DEMO] Racing on STRAIGHT.TRK, best lap " + bests.back() + "\n"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(second.out.find("[UNHANDLED]"), std::string::npos);
}

// Damaged or foreign files never take the game down: a file without the track mark is left off
// the list, a track that cannot be loaded sends the player back to the title with a message, and
// without its sprites the game says so and ends, its vectors and timer put back.
TEST_F(DemoGame, DamagedFilesAreRefused) {
    for (const char* track : {"ALPINE.TRK", "SUNSET.TRK"}) {
        fs::remove(folder_ / "vorla2" / track);
    }
    const std::vector<uint8_t> good = straight_track();
    auto write = [&](const char* name, std::vector<uint8_t> bytes) {
        std::ofstream(folder_ / "vorla2" / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    std::vector<uint8_t> foreign = good;
    foreign[0] = 'X';
    write("FOREIGN.TRK", foreign);
    std::vector<uint8_t> too_long = good;
    too_long[29] = 2;   // two stretches of 200 blocks: longer than a lap may be
    too_long[32] = 38;  // the hill line moves behind the second stretch
    too_long[34] = 200;
    too_long.insert(too_long.begin() + 36, {200, 0});
    write("LONG.TRK", too_long);
    write("SHORT.TRK", std::vector<uint8_t>(good.begin(), good.begin() + 40));  // cut in the hills

    struct Case {
        const char* why;
        const char* keys;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"the first listed track is too long: a message, back to the title",
         "30:down:Return,33:up:Return,60:down:Escape",
         {"[DOS INT 21h] FindFirst \"*.TRK\" -> Found \"FOREIGN.TRK\" (3 matches)\n",
          "[DEMO] The track file is damaged\n", "[DEMO] Bye\n"}},
        {"the second one ends in its hill line: the same",
         "30:down:Down,33:up:Down,40:down:Return,43:up:Return,70:down:Escape",
         {"[DEMO] The track file is damaged\n", "[DEMO] Bye\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const ProgramRun run = play(std::string("--frames 120 --keys ") + c.keys);
        ASSERT_EQ(run.status, 0) << run.err;
        find_in_order(run.out, c.lines);
        EXPECT_EQ(run.out.find("Racing on"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("[UNHANDLED]"), std::string::npos) << run.out;
    }

    fs::remove(folder_ / "vorla2" / "SPRITES.SPR");
    const ProgramRun no_sprites = play("--frames 60");
    ASSERT_EQ(no_sprites.status, 0) << no_sprites.err;
    find_in_order(no_sprites.out, {"[DEMO] SPRITES.SPR is missing or damaged\n",
                                   "[DOS INT 21h] Set Interrupt Vector 0x08 -> 0000:0000\n",
                                   "[DOS INT 21h] Set Interrupt Vector 0x09 -> 0000:0000\n",
                                   "[DOS] Program exited with code 0\n"});
}

// The real program in its window under Xvfb, as ./run.sh starts it: from the demo folder, the
// title for a few seconds, then Escape quits the game (its own key) and a second Escape closes
// the window that keeps the last picture; the status is 0 and the closing line is printed.
const char* const WINDOW_SESSION = R"SH(#!/bin/bash
set -u
cd "$(dirname "$0")"
SDL_AUDIODRIVER=dummy ./torvane >out.txt 2>err.txt &
pid=$!
wid=$(timeout 20 xdotool search --sync --name 'Torvane \(1988\)' | head -1)
if [ -z "$wid" ]; then kill -TERM $pid; wait $pid; exit 3; fi
xdotool windowfocus --sync "$wid"
sleep 3
xdotool key Escape
sleep 1
xdotool key Escape
timeout 20 tail --pid=$pid -f /dev/null
wait $pid
echo $? >status.txt
)SH";

TEST_F(DemoGame, RealWindowEndsWithEscape) {
    SKIP_WITHOUT_TOOLS("xvfb-run", "xdotool");
    const ProgramRun session = run_under_xvfb(root_, folder_, WINDOW_SESSION, "1280x1024x24");
    const std::string out = read_text_file(folder_ / "out.txt");
    ASSERT_EQ(session.status, 0) << "session failed\n"
                                 << out << read_text_file(folder_ / "err.txt");
    EXPECT_EQ(read_text_file(folder_ / "status.txt"), "0\n");
    find_in_order(out, {"[DEMO] Torvane demo race:", "[EXEC] Entering interactive native loop.",
                        "[DEMO] Bye\n", "[DOS] Program exited with code 0\n",
                        "\n[OK] Core execution finished smoothly.\n"});
    EXPECT_EQ(out.find("[UNHANDLED]"), std::string::npos) << out;
}

// Running into a slower car halves the speed and growls: the pitch falls from the engine's to
// 60-90 Hz within a picture, faster than the brakes could bring it down.
TEST_F(DemoGame, CrashIntoACarAhead) {
    for (const char* track : {"ALPINE.TRK", "SUNSET.TRK"}) {
        fs::remove(folder_ / "vorla2" / track);
    }
    const std::vector<uint8_t> track = straight_track(true);
    std::ofstream(folder_ / "vorla2" / "STRAIGHT.TRK", std::ios::binary)
        .write(reinterpret_cast<const char*>(track.data()),
               static_cast<std::streamsize>(track.size()));
    const ProgramRun run =
        play("--frames 300 --wav sound.wav --keys 30:down:Return,33:up:Return,40:down:Up");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("[DEMO] Crash into the car ahead\n"), std::string::npos) << run.out;
    const std::vector<double> tones = frame_tones(read_wav_f32(folder_ / "sound.wav"));
    bool growl = false;
    for (size_t frame = 3; frame < tones.size(); ++frame) {
        growl = growl || (tones[frame - 3] > 110.0 && tones[frame] > 0.0 && tones[frame] < 100.0);
    }
    EXPECT_TRUE(growl);
}
