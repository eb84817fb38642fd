// Shift+F12 starts and stops a recording in the captures folder, named by date and time; the
// window shows "[ REC ]" in its corner meanwhile, the file holds the game's picture without it,
// F12 alone is still the picture capture, and neither key reaches the game.
#include "loop_rig.h"
#include "main/player_controls.h"
#include "record/video_recorder.h"
#include "support/png_file.h"
#include "support/scratch_run.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>

namespace {
namespace fs = std::filesystem;

// A blue picture with a white first row, interpolation off: every frame shows the same picture.
void show_still_picture(LoopRig& rig) {
    rig.bus->smooth_mode = false;
    for (auto& plane : rig.bus->ega.vram) {
        std::fill(plane.begin(), plane.begin() + 40, 0xFF);
    }
    std::fill(rig.bus->ega.vram[0].begin() + 40, rig.bus->ega.vram[0].begin() + 8000, 0xFF);
    rig.bus->ega.vram_dirty = true;
    rig.bus->on_engine_frame_boundary();
}

std::vector<fs::path> files_in(const fs::path& folder, const std::string& extension) {
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        if (entry.path().extension() == extension) {
            found.push_back(entry.path());
        }
    }
    return found;
}
}  // namespace

TEST(RecordingKeys, ShiftF12RecordsAndF12AloneCaptures) {
    struct Case {
        const char* why;
        std::map<uint64_t, KeyEvents> keys;
        bool records;
    };
    const Case cases[] = {
        {"Left Shift held, then F12",
         {{1, {{Key::LeftShift}, {}}}, {2, {{Key::F12}, {Key::F12}}}},
         true},
        {"Right Shift and F12 in the same frame",
         {{1, {{Key::RightShift, Key::F12}, {Key::F12}}}},
         true},
        {"F12 alone", {{2, {{Key::F12}, {Key::F12}}}}, false},
        {"Shift released before F12",
         {{1, {{Key::LeftShift}, {}}}, {2, {{}, {Key::LeftShift}}}, {3, {{Key::F12}, {}}}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const ScratchFolder scratch("torvane_record_keys");
        LoopRig rig;
        show_still_picture(rig);
        FakeDisplay display(8);
        display.keys = c.keys;
        FrameLoop loop;
        loop.controls.captures_folder = scratch / "captures";
        testing::internal::CaptureStdout();
        for (int frame = 0; frame < 6; ++frame) {
            loop.run_frame(rig.emu, display);
        }
        EXPECT_EQ(loop.recording.active(), c.records);
        if (c.records) {
            EXPECT_NE(display.picture, rig.bus->frames.cur_frame) << "the window shows the tag";
        }
        loop.run(rig.emu, display);  // the end of the run finishes the file
        const std::string out = testing::internal::GetCapturedStdout();
        const auto videos = files_in(scratch / "captures", ".mp4");
        const auto pictures = files_in(scratch / "captures", ".png");
        EXPECT_EQ(videos.size(), c.records ? 1u : 0u) << out;
        EXPECT_EQ(pictures.size(), c.records ? 0u : 1u) << out;
        // Shift is the game's key as well; F12 (scan code 58h) never is.
        for (const auto& [ascii, scan] : rig.dos.key_queue) {
            EXPECT_NE(scan, 0x58) << "F12 is not the game's";
        }
        if (c.records && videos.size() == 1) {
            EXPECT_TRUE(std::regex_match(videos[0].filename().string(),
                                         std::regex(R"(torvane-\d{4}(-\d\d){5}\.mp4)")))
                << videos[0];
            find_in_order(out, {"[RECORD] Recording to " + videos[0].string() + "\n",
                                "[RECORD] Saved the recording ("});
        }
    }
}

// The file holds the game's picture: the "[ REC ]" tag the window shows is not in it.
TEST(RecordingKeys, TheRecordingHoldsTheGamePictureWithoutTheTag) {
    SKIP_WITHOUT_TOOLS("ffmpeg");
    const ScratchFolder scratch("torvane_record_tag");
    LoopRig rig;
    show_still_picture(rig);
    FakeDisplay display(12);
    display.keys[1] = KeyEvents{{Key::LeftShift, Key::F12}, {Key::F12}};
    display.keys[8] = KeyEvents{{Key::F12}, {Key::F12, Key::LeftShift}};
    FrameLoop loop;
    loop.controls.captures_folder = scratch / "captures";
    testing::internal::CaptureStdout();
    loop.run(rig.emu, display);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(loop.recording.active()) << "Shift+F12 again stopped it";
    const auto videos = files_in(scratch / "captures", ".mp4");
    ASSERT_EQ(videos.size(), 1u) << out;
    EXPECT_NE(out.find("[RECORD] Saved the recording (7 frames, 0.1 s, the game held back 0 "
                       "times) to " +
                       videos[0].string()),
              std::string::npos)
        << out;

    const ProgramRun decoded =
        run_program(scratch, "ffmpeg -v error -i " + shell_quoted(videos[0]) +
                                 " -frames:v 1 -pix_fmt rgb24 " + shell_quoted(scratch / "f.png"));
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    const Picture frame = load_png(scratch / "f.png");
    ASSERT_EQ(frame.width, RECORDING_WIDTH);
    std::vector<uint32_t> expected(RECORDING_WIDTH * RECORDING_HEIGHT);
    scale_for_recording(rig.bus->frames.cur_frame.data(), expected.data());
    // The tag's box sits at the top right (rows 6 to 18, 22 to 65 scaled): look there, pixel by
    // pixel, below the seam of the white first row, whose colours the codec blurs.
    int worst = 0;
    for (int y = 12; y < 80; ++y) {
        for (int x = RECORDING_WIDTH - 300; x < RECORDING_WIDTH; ++x) {
            const size_t at = static_cast<size_t>(y * RECORDING_WIDTH + x);
            for (int shift : {0, 8, 16}) {
                worst =
                    std::max(worst, std::abs(static_cast<int>((frame.pixels[at] >> shift) & 0xFF) -
                                             static_cast<int>((expected[at] >> shift) & 0xFF)));
            }
        }
    }
    EXPECT_LT(worst, 40) << "the tag's white border and green text would differ by far more";
}
