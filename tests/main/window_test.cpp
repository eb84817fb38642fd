// The real window, under Xvfb: torvane opens in 4:3 at the largest 4:3 size within 80% of the
// screen (1120x840 on 1400x1100); F11 switches to square pixels, and at 960x600 it shows the
// program's planes in EGA colours with whole-number scaling, a key typed with xdotool reaches the
// program, F10 recolours the picture, F12 saves the 320x200 game picture (no tags) beside the
// program, and a resized window keeps the largest whole factor that fits, centred; F11
// again shows the picture 4:3 (each pixel 1.2 times taller than wide), letterboxed and centred; and
// closing (SIGTERM, which SDL turns into a quit request) ends with the closing line and status 0.
#include "support/png_file.h"
#include "support/scratch_run.h"
#include "support/testdata.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {
namespace fs = std::filesystem;

// Each pause gives the program several of its 20 pictures per second, even on a loaded machine.
const char* const SESSION = R"SH(#!/bin/bash
set -u
cd "$(dirname "$0")"
SDL_AUDIODRIVER=dummy ./torvane >out.txt 2>err.txt &
pid=$!
wid=$(timeout 20 xdotool search --sync --name 'Torvane \(1988\)' | head -1)
if [ -z "$wid" ]; then kill -TERM $pid; wait $pid; exit 3; fi
xdotool windowfocus --sync "$wid"
sleep 1.5
import -window "$wid" open.png
xdotool key F11
xdotool windowsize --sync "$wid" 960 600
sleep 1.5
import -window "$wid" ega.png
xdotool key F10
sleep 1.5
import -window "$wid" c64.png
xdotool key r
sleep 1.5
import -window "$wid" red.png
xdotool key F12
sleep 0.5
xdotool windowmove --sync "$wid" 0 0
xdotool windowsize --sync "$wid" 1300 1000
sleep 1
import -window "$wid" resized.png
xdotool key F11
sleep 1
import -window "$wid" tv.png
kill -TERM $pid
wait $pid
echo $? >status.txt
)SH";

// The colour of picture row y as the window shows it, sampled at the centre of each 3x3 block:
// how many of the 320 samples have `colour`.
int count_in_row(const Picture& window, int y, uint32_t colour) {
    int count = 0;
    for (int x = 0; x < 320; ++x) {
        count += window.at(3 * x + 1, 3 * y + 1) == colour;
    }
    return count;
}
}  // namespace

TEST(RealWindow, PictureKeysModeSwitchAndCapture) {
    SKIP_WITHOUT_TOOLS("xvfb-run", "xdotool", "import");
    const ScratchFolder scratch("torvane_window");
    const fs::path& root = scratch.path();
    fs::copy_file(TORVANE_BINARY, root / "torvane");
    fs::copy_file(TORVANE_TIMER_KEYS_PROGRAM, root / "TKEGA.EXE");

    const ProgramRun session = run_under_xvfb(scratch, root, SESSION, "1400x1100x24");
    ASSERT_EQ(session.status, 0) << "session failed\n"
                                 << read_text_file(root / "out.txt")
                                 << read_text_file(root / "err.txt");
    const std::string out = read_text_file(root / "out.txt");
    EXPECT_EQ(read_text_file(root / "status.txt"), "0\n");
    EXPECT_NE(out.find("[EXEC] Entering interactive native loop. Close window to exit.\n"),
              std::string::npos);
    EXPECT_NE(out.find("[TEST] key 13 72 "), std::string::npos) << out;
    // Xvfb draws OpenGL (if at all) on the processor, so the program enlarges the picture itself.
    EXPECT_NE(out.find("[WINDOW] Picture path: cpu (renderer "), std::string::npos) << out;
    EXPECT_NE(out.find("\n[OK] Core execution finished smoothly.\n"), std::string::npos) << out;

    struct Shot {
        const char* file;
        uint32_t background;
    };
    const Shot shots[] = {
        {"ega.png", 0x0000AA},  // EGA blue
        {"c64.png", 0x2E2C9B},  // VIC-II blue after F10
        {"red.png", 0x813338},  // VIC-II red after the R key
    };
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.file);
        const Picture window = load_png(root / shot.file);
        ASSERT_EQ(window.width, 960);
        ASSERT_EQ(window.height, 600);
        // Rows from 136 down always show the latest game picture, interpolation or not.
        for (const int y : {150, 199}) {
            EXPECT_EQ(count_in_row(window, y, shot.background), 312) << "row " << y;
            EXPECT_EQ(count_in_row(window, y, 0xFFFFFF), 8) << "row " << y;
        }
        // Whole-number scaling: every pixel of a 3x3 block has the block's colour.
        for (const int x : {0, 100, 319}) {
            const uint32_t centre = window.at(3 * x + 1, 3 * 170 + 1);
            for (int dy = 0; dy < 3; ++dy) {
                for (int dx = 0; dx < 3; ++dx) {
                    EXPECT_EQ(window.at(3 * x + dx, 3 * 170 + dy), centre);
                }
            }
        }
    }

    // 1300x1000 fits 4x (1280x800), centred: 10 columns and 100 rows of black on each side.
    const Picture resized = load_png(root / "resized.png");
    ASSERT_EQ(resized.width, 1300);
    ASSERT_EQ(resized.height, 1000);
    for (const int y : {150, 199}) {
        int red = 0, white = 0;
        for (int x = 0; x < 320; ++x) {
            const uint32_t pixel = resized.at(10 + 4 * x + 2, 100 + 4 * y + 2);
            red += pixel == 0x813338;
            white += pixel == 0xFFFFFF;
        }
        EXPECT_EQ(red, 312) << "row " << y;
        EXPECT_EQ(white, 8) << "row " << y;
    }
    for (const auto& [x, y] : {std::pair{5, 500}, {1295, 500}, {650, 50}, {650, 950}}) {
        EXPECT_EQ(resized.at(x, y), 0x000000u) << x << "," << y;
    }

    // At open: 4:3 fills the whole 1120x840 window, the blue program picture to every edge.
    const Picture opened = load_png(root / "open.png");
    EXPECT_EQ(opened.width, 1120);
    EXPECT_EQ(opened.height, 840);
    for (const auto& [x, y] : {std::pair{1, 600}, {1118, 600}, {560, 838}, {300, 500}}) {
        EXPECT_EQ(opened.at(x, y), 0x0000AAu) << x << "," << y;
    }

    // 4:3 in 1300x1000: the picture spans the whole width (1300 = 320 x 4.0625) and 975 rows
    // (200 x 4.875, 1.2 times 4.0625), with 12 and 13 black rows above and below.
    const Picture tv = load_png(root / "tv.png");
    ASSERT_EQ(tv.width, 1300);
    ASSERT_EQ(tv.height, 1000);
    int top = -1, bottom = -1;
    for (int y = 0; y < tv.height; ++y) {
        if (tv.at(100, y) != 0x000000) {
            bottom = y;
            top = top < 0 ? y : top;
        }
    }
    int left = -1, right = -1;
    for (int x = 0; x < tv.width; ++x) {
        if (tv.at(x, 600) != 0x000000) {
            right = x;
            left = left < 0 ? x : left;
        }
    }
    const double pixel_width = (right - left + 1) / 320.0;
    const double pixel_height = (bottom - top + 1) / 200.0;
    EXPECT_NEAR(pixel_height * 200, 1.2 * pixel_width * 200, 1.0) << top << ".." << bottom;
    EXPECT_EQ(left, 0);
    EXPECT_EQ(right, 1299);
    EXPECT_NEAR(top, 12, 1);
    EXPECT_NEAR(999 - bottom, 12, 1);
    // The known 8-pixel white bar of picture row 180: 8 x 4.0625 columns, within a column of
    // filtering at each edge; the red beside it is the program's red, unblended.
    const int row = top + static_cast<int>(180.5 * pixel_height);
    int whitish = 0, red = 0;
    for (int x = 0; x < tv.width; ++x) {
        const uint32_t p = tv.at(x, row);
        whitish += ((p >> 8) & 0xFF) >= 0x99;  // green: 0x33 in the red, 0xFF in the white
        red += p == 0x813338;
    }
    EXPECT_NEAR(whitish, 32.5, 2.0);
    EXPECT_GE(red, 1300 - 40);

    const size_t saved = out.find("[CAPTURE] Saved the picture (320x200) to ");
    ASSERT_NE(saved, std::string::npos) << out;
    const Picture capture = load_png(root / "captures" / "capture_0001.png");
    EXPECT_EQ(capture.width, 320);
    EXPECT_EQ(capture.height, 200);
    if (capture.width == 320) {
        int red = 0;
        for (int x = 0; x < 320; ++x) {
            red += capture.at(x, 190) == 0x813338;
        }
        EXPECT_EQ(red, 312);
    }
}

namespace {
// R turns the background red, F5 saves, G turns it green, F6 brings the red machine back.
const char* const SAVE_SESSION = R"SH(#!/bin/bash
set -u
cd "$(dirname "$0")"
SDL_AUDIODRIVER=dummy ./torvane --aspect 1:1 --window-scale 3 --picture-path gpu >out.txt 2>err.txt &
pid=$!
wid=$(timeout 20 xdotool search --sync --name 'Torvane \(1988\)' | head -1)
if [ -z "$wid" ]; then kill -TERM $pid; wait $pid; exit 3; fi
xdotool windowfocus --sync "$wid"
sleep 1.5
xdotool key r
sleep 1
xdotool key F5
sleep 1
xdotool key g
sleep 1.5
import -window "$wid" green.png
xdotool key F6
sleep 1.5
import -window "$wid" loaded.png
kill -TERM $pid
wait $pid
echo $? >status.txt
)SH";
}  // namespace

// F5 and F6 in the real window: the save lands in saves/ beside the program and F6 shows the
// saved machine again, its picture included. The picture goes through the renderer, as asked:
// Xvfb has no graphics card, so the other window tests see the processor's picture.
TEST(RealWindow, F5SavesAndF6LoadsTheMachine) {
    SKIP_WITHOUT_TOOLS("xvfb-run", "xdotool", "import");
    const ScratchFolder scratch("torvane_window_save");
    const fs::path& root = scratch.path();
    fs::copy_file(TORVANE_BINARY, root / "torvane");
    fs::copy_file(TORVANE_TIMER_KEYS_PROGRAM, root / "TKEGA.EXE");

    const ProgramRun session = run_under_xvfb(scratch, root, SAVE_SESSION, "1400x1100x24");
    ASSERT_EQ(session.status, 0) << "session failed\n"
                                 << read_text_file(root / "out.txt")
                                 << read_text_file(root / "err.txt");
    const std::string out = read_text_file(root / "out.txt");
    EXPECT_NE(out.find("[WINDOW] Picture path: gpu (renderer "), std::string::npos) << out;
    EXPECT_NE(out.find("[STATE] Saved frame "), std::string::npos) << out;
    EXPECT_NE(out.find("[STATE] Loaded " + (root / "saves" / "quick.tvs").string()),
              std::string::npos)
        << out;
    EXPECT_TRUE(fs::exists(root / "saves" / "quick.tvs"));
    struct Shot {
        const char* file;
        uint32_t background;
    };
    const Shot shots[] = {
        {"green.png", 0x00AA00},   // EGA green after G
        {"loaded.png", 0xAA0000},  // EGA red: the machine as saved
    };
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.file);
        const Picture window = load_png(root / shot.file);
        ASSERT_EQ(window.width, 960);
        ASSERT_EQ(window.height, 600);
        EXPECT_EQ(count_in_row(window, 199, shot.background), 312);
    }
}

namespace {
const char* const OVERSIZED_SESSION = R"SH(#!/bin/bash
set -u
cd "$(dirname "$0")"
SDL_AUDIODRIVER=nonexistent ./torvane --window-scale 16 >out.txt 2>err.txt &
pid=$!
wid=$(timeout 20 xdotool search --sync --name 'Torvane \(1988\)' | head -1)
if [ -z "$wid" ]; then kill -TERM $pid; wait $pid; exit 3; fi
xdotool getwindowgeometry --shell "$wid" >geometry.txt
kill -TERM $pid
wait $pid
echo $? >status.txt
)SH";
}  // namespace

// --window-scale 16 asks for 5120x3840: on a 1600x1000 desktop the window opens at the largest
// scale that fits, and says so. The audio driver named does not exist: the failure line carries
// SDL's reason, and the program runs on without sound.
TEST(RealWindow, OversizedScaleShrinksAndAudioFailureSaysWhy) {
    SKIP_WITHOUT_TOOLS("xvfb-run", "xdotool");
    const ScratchFolder scratch("torvane_window_scale");
    const fs::path& root = scratch.path();
    fs::copy_file(TORVANE_BINARY, root / "torvane");
    fs::copy_file(TORVANE_TIMER_KEYS_PROGRAM, root / "TKEGA.EXE");

    const ProgramRun session = run_under_xvfb(scratch, root, OVERSIZED_SESSION, "1600x1000x24", 60);
    const std::string out = read_text_file(root / "out.txt");
    const std::string err = read_text_file(root / "err.txt");
    ASSERT_EQ(session.status, 0) << "session failed\n" << out << err;
    EXPECT_EQ(read_text_file(root / "status.txt"), "0\n");
    EXPECT_NE(out.find("[WINDOW] Scale 16 (5120x3840) does not fit the usable desktop area "
                       "(1600x1000): opening at scale 4 (1280x960)\n"),
              std::string::npos)
        << out;
    const std::string geometry = read_text_file(root / "geometry.txt");
    EXPECT_NE(geometry.find("WIDTH=1280\n"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("HEIGHT=960\n"), std::string::npos) << geometry;

    const std::string line = "[AUDIO] No default audio output device found: ";
    const size_t at = err.find(line);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.find("nonexistent", at), std::string::npos) << "SDL names the driver: " << err;
}
