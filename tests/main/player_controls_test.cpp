// The runner's own keys and states: they act on the runner and never reach the program, neither
// their presses nor their releases. F2 and F3 act while held (the pad's shoulders give them), F3
// running whole frames of the program silently under its tag. F11 switches the picture shape with
// a tag; F7 and F8 step the volume by 10 within 0-100 with a tag; Pause (and focus loss when
// asked for) stops the machine dead: no instruction, no timer tick, the last picture with the
// pause tag, and on resume the timer share goes on from where it stood. Once the program has
// ended, a tag says how, and Escape or Return closes the window.
#include "loop_rig.h"
#include "main/player_controls.h"
#include "support/png_file.h"
#include "support/scratch_run.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>

namespace {
// A blue picture with a white first row, captured, interpolation off: what every present shows
// under whatever tag the runner draws.
void show_still_picture(LoopRig& rig) {
    rig.bus->smooth_mode = false;
    for (auto& plane : rig.bus->ega.vram) {
        std::fill(plane.begin(), plane.begin() + 40, 0xFF);
    }
    std::fill(rig.bus->ega.vram[0].begin() + 40, rig.bus->ega.vram[0].begin() + 8000, 0xFF);
    rig.bus->ega.vram_dirty = true;
    rig.bus->on_engine_frame_boundary();
}
}  // namespace

TEST(PlayerControls, F11SwitchesThePictureShapeWithATag) {
    LoopRig rig;
    rig.set_vector(9, RIG_SEGMENT, RIG_INT9_HANDLER);
    FakeDisplay display(4);
    display.keys[0] = KeyEvents{{Key::F11}, {}};
    display.keys[1] = KeyEvents{{}, {Key::F11}};
    display.keys[2] = KeyEvents{{Key::F11}, {Key::F11}};
    FrameLoop loop;
    loop.run(rig.emu, display);

    EXPECT_EQ(display.shapes,
              (std::vector<PictureShape>{PictureShape::SquarePixels, PictureShape::Tv4x3}));
    EXPECT_EQ(loop.controls.shape, PictureShape::Tv4x3);
    EXPECT_EQ(rig.bus->tag.overlay_text, "[ 4:3 PICTURE ]");
    EXPECT_GT(rig.bus->tag.overlay_frames, 0u);
    // The program heard nothing: no queued key, no INT 9, the latch untouched.
    EXPECT_TRUE(rig.dos.key_queue.empty());
    EXPECT_EQ(rig.int9_runs(), 0);
    EXPECT_EQ(rig.bus->keyboard.key_latch, 0);
}

TEST(PlayerControls, VolumeStepsWithinItsRange) {
    struct Case {
        const char* why;
        int start;
        std::vector<Key> presses;
        int expected;
        const char* tag;
    };
    const Case cases[] = {
        {"F7 lowers by 10", 100, {Key::F7}, 90, "[ VOLUME 90 ]"},
        {"F8 at 100 stays 100", 100, {Key::F8}, 100, "[ VOLUME 100 ]"},
        {"down to 0 is mute", 20, {Key::F7, Key::F7}, 0, "[ MUTE ]"},
        {"never below 0", 0, {Key::F7}, 0, "[ MUTE ]"},
        {"an odd start stays within range", 95, {Key::F8}, 100, "[ VOLUME 100 ]"},
        {"up from mute", 0, {Key::F8}, 10, "[ VOLUME 10 ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        LoopRig rig;
        FakeDisplay display(1);
        display.keys[0] = KeyEvents{c.presses, c.presses};
        FrameLoop loop;
        loop.controls.volume = c.start;
        loop.run(rig.emu, display);
        EXPECT_EQ(loop.controls.volume, c.expected);
        EXPECT_EQ(rig.bus->tag.overlay_text, c.tag);
        EXPECT_TRUE(rig.dos.key_queue.empty());
        // What the host output applies after the render callback.
        EXPECT_EQ(rig.bus->speaker.cells->volume_percent.load(), c.expected);
    }
}

TEST(PlayerControls, PauseStopsTimeAndResumesWithoutAJump) {
    LoopRig rig;
    rig.set_vector(8, RIG_SEGMENT, RIG_INT8_HANDLER);
    rig.bus->pit.pit_ch0_divisor = 11932;  // 100 Hz: 5 ticks every 3 frames
    FakeDisplay display(40);
    display.keys[9] = KeyEvents{{Key::Pause}, {Key::Pause}};  // pause after frame 10's slices
    display.keys[19] = KeyEvents{{Key::Pause}, {}};           // resume after frame 20's
    display.keys[14] = KeyEvents{{Key::A}, {}};               // a game key while paused
    display.keys[15] = KeyEvents{{}, {Key::A}};
    FrameLoop loop;
    std::vector<uint64_t> instructions, ticks;
    std::vector<double> accum;
    while (display.is_open()) {
        ASSERT_TRUE(loop.run_frame(rig.emu, display));
        instructions.push_back(loop.instructions);
        ticks.push_back(loop.ticks);
        accum.push_back(loop.timer_accum);
    }
    // Frames 11 to 20 (indexes 10..19) run nothing at all.
    for (size_t f = 10; f < 20; ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(instructions[f], instructions[9]);
        EXPECT_EQ(ticks[f], ticks[9]);
        EXPECT_EQ(accum[f], accum[9]);
    }
    // Resumed: the ticks of frames 21-40 are those of 20 unpaused frames after frame 10, as if
    // the pause had not been: 20 frames at 100 Hz are 33 or 34 ticks, not a burst of catch-up.
    const uint64_t after = ticks[39] - ticks[9];
    EXPECT_GE(after, 33u);
    EXPECT_LE(after, 34u);
    EXPECT_GT(instructions[20], instructions[19]);
    // The paused frames showed the pause tag; the game heard the release but never the press.
    EXPECT_TRUE(rig.dos.key_queue.empty());
    EXPECT_EQ(rig.bus->keyboard.key_latch, 0x9E);
    EXPECT_FALSE(loop.controls.paused());
}

TEST(PlayerControls, PausedPictureIsTheLastOneWithTheTag) {
    LoopRig rig;
    FakeDisplay display(6);
    display.keys[3] = KeyEvents{{Key::Pause}, {}};
    FrameLoop loop;
    for (int f = 0; f < 3; ++f) {
        ASSERT_TRUE(loop.run_frame(rig.emu, display));
    }
    const std::vector<uint32_t> before = display.picture;
    // The program's picture changes while paused: the window does not show it.
    std::fill(rig.bus->memory.begin() + 0xA0000, rig.bus->memory.begin() + 0xA2000, 0xFF);
    ASSERT_TRUE(loop.run_frame(rig.emu, display));
    ASSERT_TRUE(loop.controls.paused());
    // The host output goes silent without calling the render callback.
    EXPECT_TRUE(rig.bus->speaker.cells->paused.load());
    std::vector<uint32_t> expected = before;
    ModeTag{PAUSE_TAG, MODE_TAG_FRAMES}.draw(expected.data(), false);
    EXPECT_EQ(display.picture, expected);
    EXPECT_NE(display.picture, before) << "the tag is drawn";
}

TEST(PlayerControls, FocusLossPausesOnlyWhenAskedFor) {
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        LoopRig rig;
        FakeDisplay display(6);
        display.focus[1] = false;
        display.focus[4] = true;
        FrameLoop loop;
        loop.controls.pause_on_focus_loss = asked;
        std::vector<bool> paused;
        while (display.is_open()) {
            ASSERT_TRUE(loop.run_frame(rig.emu, display));
            paused.push_back(loop.controls.paused());
        }
        EXPECT_EQ(paused, (std::vector<bool>{false, asked, asked, asked, false, false}));
    }
}

TEST(PlayerControls, GameEndedTagAndClosingKeys) {
    struct Case {
        const char* why;
        bool cpu_error;
        std::optional<Key> key;
        bool exit_on_halt;
        uint64_t presented;  // of 10
        const char* tag;
    };
    const Case cases[] = {
        {"ended, no key: the window stays", false, std::nullopt, false, 10, "[ GAME ENDED ]"},
        {"ended, Escape closes", false, Key::Escape, false, 4, "[ GAME ENDED ]"},
        {"ended, Return closes", false, Key::Enter, false, 4, "[ GAME ENDED ]"},
        {"ended, another key does not", false, Key::Space, false, 10, "[ GAME ENDED ]"},
        {"CPU error, Escape closes", true, Key::Escape, false, 4, "[ CPU ERROR ]"},
        {"exit on halt: closes at once", false, std::nullopt, true, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        LoopRig rig;
        // int 20h, or a mov ax, imm16 cut off by the end of the code segment.
        if (c.cpu_error) {
            rig.cpu.ip = 0xFFFE;
            rig.put(0xFFFE, {0xB8});
        } else {
            rig.put(0, {0xCD, 0x20});
        }
        FakeDisplay display(10);
        display.keys[3] = c.key ? KeyEvents{{*c.key}, {*c.key}} : KeyEvents{};
        FrameLoop loop;
        loop.controls.exit_on_halt = c.exit_on_halt;
        loop.run(rig.emu, display);
        EXPECT_EQ(display.presented, c.presented);
        if (c.tag[0] != '\0') {
            EXPECT_EQ(rig.bus->tag.overlay_text, c.tag);
        }
        EXPECT_EQ(rig.cpu.cpu_error, c.cpu_error);
    }
}

// F12 saves the game's picture: the runner's own tags over it, the pause tag included, stay out
// of the file, though the window shows them.
TEST(PlayerControls, F12CapturesTheGamePictureWithoutTheRunnersTags) {
    struct Case {
        const char* why;
        Key before;  // pressed on frame 1; F12 follows on frame 2
    };
    const Case cases[] = {
        {"a tag of a runner key is up", Key::F11},
        {"paused: the pause tag is up", Key::Pause},
        {"the key help is up", Key::F1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const ScratchFolder scratch("torvane_f12");
        LoopRig rig;
        show_still_picture(rig);
        FakeDisplay display(4);
        display.keys[1] = KeyEvents{{c.before}, {}};
        display.keys[2] = KeyEvents{{Key::F12}, {Key::F12}};
        FrameLoop loop;
        loop.controls.captures_folder = scratch / "captures";
        testing::internal::CaptureStdout();
        loop.run(rig.emu, display);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("[CAPTURE] Saved the picture (320x200) to "), std::string::npos) << out;

        const Picture capture = load_png(scratch / "captures" / "capture_0001.png");
        ASSERT_EQ(capture.width, SCREEN_WIDTH);
        EXPECT_EQ(capture.pixels, rig.bus->frames.cur_frame);
        EXPECT_NE(display.picture, rig.bus->frames.cur_frame) << "the window showed a tag";
        EXPECT_TRUE(rig.dos.key_queue.empty()) << "F12 is not the game's";
    }
}

// A capture that cannot be written says so in the window and gives the reason on standard error.
TEST(PlayerControls, FailedCaptureShowsATagAndTheReason) {
    const ScratchFolder scratch("torvane_f12_fail");
    std::ofstream(scratch / "taken") << "a file where the folder should be";
    LoopRig rig;
    FakeDisplay display(3);
    display.keys[1] = KeyEvents{{Key::F12}, {}};
    FrameLoop loop;
    loop.controls.captures_folder = scratch / "taken" / "captures";
    testing::internal::CaptureStderr();
    loop.run(rig.emu, display);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "[CAPTURE ERROR] Could not save the picture: cannot make the folder " +
                             (scratch / "taken" / "captures").string() + ": ";
    const size_t at = err.find(line);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err[at + line.size()], '\n') << "a reason follows: " << err;
    EXPECT_EQ(rig.bus->tag.overlay_text, CAPTURE_FAILED_TAG);
    std::vector<uint32_t> expected(SCREEN_PIXELS, 0);
    ModeTag{CAPTURE_FAILED_TAG, MODE_TAG_FRAMES}.draw(expected.data(), false);
    EXPECT_EQ(display.picture, expected);
}

// While paused, a tag the player just asked for shows over the paused picture for its time;
// then the pause tag comes back.
TEST(PlayerControls, TagOfAKeyPressedWhilePausedShowsThenThePauseTag) {
    LoopRig rig;
    show_still_picture(rig);
    FakeDisplay display(3 + MODE_TAG_FRAMES + 1);
    display.keys[1] = KeyEvents{{Key::Pause}, {}};
    display.keys[2] = KeyEvents{{Key::F7}, {}};
    FrameLoop loop;
    for (uint32_t f = 0; f < 3; ++f) {
        ASSERT_TRUE(loop.run_frame(rig.emu, display));
    }
    std::vector<uint32_t> volume = rig.bus->frames.cur_frame;
    ModeTag{volume_tag(VOLUME_MAX - VOLUME_STEP), MODE_TAG_FRAMES}.draw(volume.data(), false);
    EXPECT_EQ(display.picture, volume);
    for (uint32_t f = 1; f < MODE_TAG_FRAMES; ++f) {
        ASSERT_TRUE(loop.run_frame(rig.emu, display));
    }
    EXPECT_EQ(display.picture, volume) << "for all its frames";
    ASSERT_TRUE(loop.run_frame(rig.emu, display));
    std::vector<uint32_t> paused = rig.bus->frames.cur_frame;
    ModeTag{PAUSE_TAG, MODE_TAG_FRAMES}.draw(paused.data(), false);
    EXPECT_EQ(display.picture, paused);
    EXPECT_TRUE(loop.controls.paused());
}

// F2 and F3 act while held, from the keyboard or from the pad's shoulder buttons, and the
// program hears neither key. Without a rewind history F2 changes nothing.
TEST(PlayerControls, RewindAndFastForwardKeysAreHeldAndNeverReachTheProgram) {
    struct Case {
        const char* why;
        std::map<uint64_t, KeyEvents> keys;
        std::map<uint64_t, std::vector<PadEvent>> pads;
        bool rewind_held, fast_forward_held;
    };
    const PadEvent left_down{PadEvent::Kind::Button, 0, PadControl::LeftShoulder, 1};
    const PadEvent right_down{PadEvent::Kind::Button, 0, PadControl::RightShoulder, 1};
    const PadEvent right_up{PadEvent::Kind::Button, 0, PadControl::RightShoulder, 0};
    const Case cases[] = {
        {"F2 down stays held", {{0, KeyEvents{{Key::F2}, {}}}}, {}, true, false},
        {"F2 down and up",
         {{0, KeyEvents{{Key::F2}, {}}}, {1, KeyEvents{{}, {Key::F2}}}},
         {},
         false,
         false},
        {"F3 down stays held", {{0, KeyEvents{{Key::F3}, {}}}}, {}, false, true},
        {"the left shoulder is F2", {}, {{0, {left_down}}}, true, false},
        {"the right shoulder is F3, let go",
         {},
         {{0, {right_down}}, {1, {right_up}}},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        LoopRig rig;
        rig.set_vector(9, RIG_SEGMENT, RIG_INT9_HANDLER);
        FakeDisplay display(3);
        display.keys = c.keys;
        display.pads = c.pads;
        FrameLoop loop;
        loop.run(rig.emu, display);
        EXPECT_EQ(loop.controls.rewind_held, c.rewind_held);
        EXPECT_EQ(loop.controls.fast_forward_held, c.fast_forward_held);
        EXPECT_TRUE(rig.dos.key_queue.empty());
        EXPECT_EQ(rig.int9_runs(), 0);
        EXPECT_EQ(rig.bus->keyboard.key_latch, 0);
    }
}

// Held F3 runs several of the program's frames per presented frame, as many as the cap allows
// where no host clock bounds them; each is a whole frame to the program (its timer ticks), the
// speaker is silent meanwhile, and the picture carries the factor reached.
TEST(PlayerControls, FastForwardRunsWholeFramesSilentlyUnderItsTag) {
    struct Case {
        const char* why;
        int cap;
        uint64_t presents_held;
    };
    const Case cases[] = {
        {"the default cap", FAST_FORWARD_MAX_DEFAULT, 4},
        {"a cap of 2", 2, 3},
        {"a cap of 16", 16, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        LoopRig fast_rig;
        fast_rig.set_vector(8, RIG_SEGMENT, RIG_INT8_HANDLER);
        fast_rig.bus->smooth_mode = false;
        // F3 is taken with the first frame's keys, so the next `presents_held` are fast.
        FakeDisplay fast_display(1 + c.presents_held);
        fast_display.keys[0] = KeyEvents{{Key::F3}, {}};
        FrameLoop fast;
        fast.fast_forward_max = c.cap;
        fast.run(fast_rig.emu, fast_display);

        const uint64_t machine_frames = 1 + c.presents_held * static_cast<uint64_t>(c.cap);
        EXPECT_EQ(fast.frame_count, machine_frames);
        EXPECT_EQ(fast.frames_unshown, c.presents_held * static_cast<uint64_t>(c.cap - 1));
        EXPECT_NEAR(fast.fast_forward_factor, c.cap, 1e-9);
        EXPECT_TRUE(fast_rig.bus->speaker.cells->paused.load()) << "silent while fast";

        LoopRig normal_rig;
        normal_rig.set_vector(8, RIG_SEGMENT, RIG_INT8_HANDLER);
        normal_rig.bus->smooth_mode = false;
        FakeDisplay normal_display(machine_frames);
        FrameLoop normal;
        normal.run(normal_rig.emu, normal_display);
        EXPECT_EQ(fast_rig.int8_runs(), normal_rig.int8_runs());
        EXPECT_EQ(fast.ticks, normal.ticks);
        EXPECT_EQ(fast.instructions, normal.instructions);

        // The tag's band differs from the plain picture; below it they agree.
        const auto band_begin = normal_display.picture.begin() + TAG_TOP_ROW * SCREEN_WIDTH;
        const auto band_end = normal_display.picture.begin() + (TAG_BOTTOM_ROW + 1) * SCREEN_WIDTH;
        EXPECT_FALSE(std::equal(band_begin, band_end,
                                fast_display.picture.begin() + TAG_TOP_ROW * SCREEN_WIDTH));
        EXPECT_TRUE(std::equal(band_end, normal_display.picture.end(),
                               fast_display.picture.begin() + (TAG_BOTTOM_ROW + 1) * SCREEN_WIDTH));
    }
}

TEST(PlayerControls, FastForwardTagShowsTheFactorToATenth) {
    EXPECT_EQ(fast_forward_tag(5.34), "[ FAST 5.3x ]");
    EXPECT_EQ(fast_forward_tag(8.0), "[ FAST 8.0x ]");
    EXPECT_EQ(fast_forward_tag(12.96), "[ FAST 13.0x ]");
}
