// F5 and F6 in the running program: they never reach the game; F5 saves the machine between two
// frames as the quick save (with a tag), F6 brings the latest save back, frame count, timer share
// and all, and says so with a tag; F6 without a save, or with a damaged one, changes nothing but
// the tag. Without a keeper (a program that offers no saves) both keys do nothing. F4 chooses
// among the quick save and nine slots, each with files of its own.
#include "loop_rig.h"
#include "main/session.h"
#include "main/state_keeper.h"
#include "state/state_files.h"
#include "support/scratch_run.h"

#include <ctime>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <set>

namespace {
// The loop rig's machine as a session: `jmp $` with a counting INT 8 handler, timer at 100 Hz.
struct SessionRig {
    SessionRig() {
        session.bus = std::move(rig.bus);
        session.dos = std::make_unique<DosEnvironment>(scratch.path());
        session.cpu = rig.cpu;
        session.recompiler = Recompiler{RIG_SEGMENT};
        session.game_hash = 42;
        rig.bus = nullptr;
        session.bus->pit.pit_ch0_divisor = 11932;
    }
    uint16_t int8_runs() { return session.bus->read_u16(RIG_SEGMENT, 0x200); }

    ScratchFolder scratch{"torvane_keeper"};
    LoopRig rig;
    Session session;
};
}  // namespace

TEST(StateKeeper, F5SavesBetweenFramesAndF6ComesBackToIt) {
    SessionRig s;
    s.session.bus->write_u16(0, 8 * 4, RIG_INT8_HANDLER);
    s.session.bus->write_u16(0, 8 * 4 + 2, RIG_SEGMENT);
    StateKeeper keeper{s.session, s.scratch / "saves"};
    FrameLoop loop;
    loop.states = &keeper;
    Emulation emu = s.session.emulation();

    FakeDisplay display(30);
    display.keys[9] = KeyEvents{{Key::F5}, {Key::F5}};
    display.keys[29] = KeyEvents{{Key::F6}, {}};
    uint16_t runs_at_save = 0;
    double accum_at_save = 0.0;
    testing::internal::CaptureStdout();
    for (uint64_t frame = 0; frame < 30; ++frame) {
        loop.run_frame(emu, display);
        if (frame == 9) {
            runs_at_save = s.int8_runs();
            accum_at_save = loop.timer_accum;
            // The tag waits for the file to be in place.
            EXPECT_TRUE(keeper.finish_save());
            EXPECT_EQ(s.session.bus->tag.overlay_text, SAVED_TAG);
        }
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[STATE] Saved frame 10 to "), std::string::npos) << out;
    EXPECT_NE(out.find("[STATE] Loaded "), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::exists(s.scratch / "saves" / QUICK_SAVE_NAME));

    EXPECT_EQ(loop.frame_count, 10u);
    EXPECT_EQ(loop.timer_accum, accum_at_save);
    EXPECT_EQ(s.int8_runs(), runs_at_save);
    EXPECT_GT(runs_at_save, 0);
    EXPECT_EQ(s.session.bus->tag.overlay_text, LOADED_TAG);
    // Neither key reached the program.
    EXPECT_TRUE(s.session.dos->key_queue.empty());
    EXPECT_EQ(s.session.bus->keyboard.key_latch, 0);
}

TEST(StateKeeper, F6WithoutAUsableSaveOnlySaysSo) {
    struct Case {
        const char* why;
        const char* file_text;  // nullptr: no save at all
        const char* tag;
    };
    const Case cases[] = {
        {"no save yet", nullptr, NO_SAVE_TAG},
        {"a damaged save", "TVSTATE but not really", LOAD_FAILED_TAG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        SessionRig s;
        const auto folder = s.scratch / "saves";
        if (c.file_text != nullptr) {
            std::filesystem::create_directories(folder);
            std::ofstream(folder / QUICK_SAVE_NAME) << c.file_text;
        }
        StateKeeper keeper{s.session, folder};
        FrameLoop loop;
        loop.states = &keeper;
        Emulation emu = s.session.emulation();
        FakeDisplay display(5);
        display.keys[3] = KeyEvents{{Key::F6}, {}};
        testing::internal::CaptureStderr();
        loop.run(emu, display);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[STATE] Load failed: "), std::string::npos) << err;
        EXPECT_EQ(loop.frame_count, 5u) << "the run went on undisturbed";
        EXPECT_EQ(s.session.bus->tag.overlay_text, c.tag);
    }
}

// The host's file steps, with the first held until the test lets the save go on.
struct HeldSaveOps : SaveFileOps {
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    int make_temporary(std::string& name) override {
        gate.wait();
        return SaveFileOps::make_temporary(name);
    }
};

TEST(StateKeeper, TheTagWaitsForTheFileAndF6WaitsForTheSaveInFlight) {
    SessionRig s;
    HeldSaveOps held;
    StateKeeper keeper{s.session, s.scratch / "saves", 0, &held};
    FrameLoop loop;
    loop.states = &keeper;
    Emulation emu = s.session.emulation();
    FakeDisplay display(2);
    display.keys[0] = KeyEvents{{Key::F5}, {Key::F5}};
    display.keys[1] = KeyEvents{{Key::F6}, {}};
    testing::internal::CaptureStdout();
    loop.run_frame(emu, display);
    // The frame ended with the snapshot taken and the file not yet written.
    EXPECT_NE(s.session.bus->tag.overlay_text, SAVED_TAG);
    EXPECT_FALSE(std::filesystem::exists(s.scratch / "saves" / QUICK_SAVE_NAME));
    held.go.set_value();
    loop.run_frame(emu, display);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(find_in_order(out, {"[STATE] Saved frame 1 to ", "[STATE] Loaded "}),
              std::string::npos)
        << out;
    EXPECT_EQ(loop.frame_count, 1u) << "F6 loaded the save that was being written";
    EXPECT_EQ(s.session.bus->tag.overlay_text, LOADED_TAG);
}

TEST(StateKeeper, ClosingWaitsForTheSaveInFlight) {
    SessionRig s;
    HeldSaveOps held;
    testing::internal::CaptureStdout();
    {
        StateKeeper keeper{s.session, s.scratch / "saves", 0, &held};
        FrameLoop loop;
        loop.states = &keeper;
        Emulation emu = s.session.emulation();
        FakeDisplay display(1);
        display.keys[0] = KeyEvents{{Key::F5}, {Key::F5}};
        loop.run_frame(emu, display);
        held.go.set_value();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[STATE] Saved frame 1 to "), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::exists(s.scratch / "saves" / QUICK_SAVE_NAME));
}

TEST(StateKeeper, F6FallsBackToTheNewestSaveThatLoads) {
    struct Case {
        const char* why;
        bool as_folder;  // the newest save's name is a folder rather than a damaged file
    };
    const Case cases[] = {
        {"a damaged newest save", false},
        {"a folder where the newest save should be", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        SessionRig s;
        const auto folder = s.scratch / "saves";
        StateKeeper keeper{s.session, folder};
        FrameLoop loop;
        loop.states = &keeper;
        Emulation emu = s.session.emulation();
        FakeDisplay display(8);
        display.keys[2] = KeyEvents{{Key::F5}, {Key::F5}};
        display.keys[7] = KeyEvents{{Key::F6}, {}};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        for (uint64_t frame = 0; frame < 8; ++frame) {
            loop.run_frame(emu, display);
            if (frame == 2) {
                ASSERT_TRUE(keeper.finish_save());
                std::filesystem::rename(folder / QUICK_SAVE_NAME, folder / "quick.1.tvs");
                if (c.as_folder) {
                    std::filesystem::create_directories(folder / QUICK_SAVE_NAME);
                } else {
                    std::ofstream(folder / QUICK_SAVE_NAME) << "TVSTATE but not really";
                }
            }
        }
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(err.find("[STATE] Load failed: " + (folder / QUICK_SAVE_NAME).string()),
                  std::string::npos)
            << err;
        EXPECT_NE(out.find("[STATE] Loaded " + (folder / "quick.1.tvs").string()),
                  std::string::npos)
            << out;
        EXPECT_EQ(loop.frame_count, 3u);
        EXPECT_EQ(s.session.bus->tag.overlay_text, LOADED_TAG);
    }
}

TEST(StateKeeper, WithoutAKeeperF5AndF6DoNothing) {
    LoopRig rig;
    rig.set_vector(9, RIG_SEGMENT, RIG_INT9_HANDLER);
    FakeDisplay display(3);
    display.keys[0] = KeyEvents{{Key::F5, Key::F6}, {Key::F5, Key::F6}};
    FrameLoop loop;
    loop.run(rig.emu, display);
    EXPECT_EQ(loop.frame_count, 3u);
    EXPECT_TRUE(rig.dos.key_queue.empty());
    EXPECT_EQ(rig.int9_runs(), 0);
    EXPECT_FALSE(loop.controls.save_requested || loop.controls.load_requested);
}

// F6 while paused: the window shows the loaded machine's picture with the tag at once, and the
// runner stays paused.
TEST(StateKeeper, F6WhilePausedShowsTheLoadedPicture) {
    SessionRig s;
    MemoryBus& bus = *s.session.bus;
    bus.smooth_mode = false;
    const auto draw = [&bus](uint8_t plane_bits) {
        for (size_t p = 0; p < 4; ++p) {
            std::fill(bus.ega.vram[p].begin(), bus.ega.vram[p].begin() + 8000,
                      (plane_bits >> p) & 1 ? 0xFF : 0x00);
        }
        bus.ega.vram_dirty = true;
        bus.on_engine_frame_boundary();
        return bus.frames.cur_frame;
    };
    StateKeeper keeper{s.session, s.scratch / "saves"};
    FrameLoop loop;
    loop.states = &keeper;
    Emulation emu = s.session.emulation();
    FakeDisplay display(12);
    display.keys[2] = KeyEvents{{Key::F5}, {}};
    display.keys[4] = KeyEvents{{Key::Pause}, {}};
    display.keys[7] = KeyEvents{{Key::F6}, {}};

    const std::vector<uint32_t> saved = draw(0x1);  // blue
    for (uint64_t frame = 0; frame < 3; ++frame) {
        ASSERT_TRUE(loop.run_frame(emu, display));
    }
    const std::vector<uint32_t> later = draw(0x2);  // green, drawn after the save
    for (uint64_t frame = 3; frame < 7; ++frame) {
        ASSERT_TRUE(loop.run_frame(emu, display));
    }
    // Below the tag box, paused on the picture drawn after the save.
    const auto below_tag = [](const std::vector<uint32_t>& picture) {
        return std::vector<uint32_t>(picture.begin() + (TAG_BOTTOM_ROW + 1) * SCREEN_WIDTH,
                                     picture.end());
    };
    ASSERT_NE(below_tag(saved), below_tag(later));
    EXPECT_EQ(below_tag(display.picture), below_tag(later));

    ASSERT_TRUE(loop.run_frame(emu, display));  // F6 acts after this frame's present
    ASSERT_TRUE(loop.run_frame(emu, display));
    std::vector<uint32_t> loaded = saved;
    ModeTag{LOADED_TAG, MODE_TAG_FRAMES}.draw(loaded.data(), false);
    EXPECT_EQ(display.picture, loaded);
    EXPECT_TRUE(loop.controls.paused());
    EXPECT_EQ(loop.frame_count, 4u) << "the saved count of 3, and the frame shown since";
}

// F4 and Shift+F4 choose the slot F5 and F6 act on, round from slot 9 to the quick save, with a
// tag naming the slot and its save's time; each slot keeps its own saves and rotation, and F6
// falls back within the chosen slot. One frame per row; F5's file is in place before the next.
TEST(StateKeeper, SlotsChosenByF4CarryTheirOwnSaves) {
    const KeyEvents f4{{Key::F4}, {}};
    const KeyEvents shift_f4{{Key::LeftShift, Key::F4}, {Key::LeftShift}};
    struct Step {
        const char* why;
        KeyEvents keys;
        int slot;              // chosen after the frame
        const char* tag;       // after the frame; nullptr: the slot's tag with its save's time
        uint64_t frame_count;  // after the frame (a load takes the saved count)
        bool damage = false;   // before the frame, the chosen slot's newest save is spoilt
    };
    const Step steps[] = {
        {"F5 saves in the quick save at start", {{Key::F5}, {}}, QUICK_SLOT, SAVED_TAG, 1},
        {"F4 goes to slot 1", f4, 1, "[ SLOT 1  EMPTY ]", 2},
        {"F5 saves frame 3 in slot 1", {{Key::F5}, {}}, 1, SAVED_TAG, 3},
        {"two presses in a frame step twice", {{Key::F4, Key::F4}, {}}, 3, "[ SLOT 3  EMPTY ]", 4},
        {"Shift+F4 steps back", shift_f4, 2, "[ SLOT 2  EMPTY ]", 5},
        {"back to slot 1, which has a save", shift_f4, 1, nullptr, 6},
        {"F6 loads slot 1's frame 3", {{Key::F6}, {}}, 1, LOADED_TAG, 3},
        {"back to the quick save", shift_f4, QUICK_SLOT, nullptr, 4},
        {"F6 loads the quick save's frame 1", {{Key::F6}, {}}, QUICK_SLOT, LOADED_TAG, 1},
        {"back from the quick save is slot 9", shift_f4, 9, "[ SLOT 9  EMPTY ]", 2},
        {"F6 on an empty slot only says so", {{Key::F6}, {}}, 9, NO_SAVE_TAG, 3},
        {"on from slot 9 is the quick save, then 1", {{Key::F4, Key::F4}, {}}, 1, nullptr, 4},
        {"slot 1's second save moves its first on", {{Key::F5}, {}}, 1, SAVED_TAG, 5},
        {"and its third", {{Key::F5}, {}}, 1, SAVED_TAG, 6},
        {"a spoilt newest save: F6 takes the one before (frame 5)",
         {{Key::F6}, {}},
         1,
         LOADED_TAG,
         5,
         true},
    };
    SessionRig s;
    const auto folder = s.scratch / "saves";
    StateKeeper keeper{s.session, folder};
    FrameLoop loop;
    loop.states = &keeper;
    Emulation emu = s.session.emulation();
    FakeDisplay display(std::size(steps));
    for (size_t i = 0; i < std::size(steps); ++i) {
        display.keys[i] = steps[i].keys;
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.why);
        if (step.damage) {
            std::ofstream(slot_save_path(folder, keeper.slot, 0)) << "TVSTATE but not really";
        }
        ASSERT_TRUE(loop.run_frame(emu, display));
        ASSERT_TRUE(keeper.finish_save());
        EXPECT_EQ(keeper.slot, step.slot);
        EXPECT_EQ(loop.frame_count, step.frame_count);
        if (step.tag != nullptr) {
            EXPECT_EQ(s.session.bus->tag.overlay_text, step.tag);
        } else {
            const auto saved_at = slot_saved_at(folder, step.slot);
            ASSERT_TRUE(saved_at.has_value());
            EXPECT_EQ(s.session.bus->tag.overlay_text,
                      slot_tag(step.slot, saved_at, std::time(nullptr)));
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[STATE] Saved frame 3 to " + (folder / "slot1.tvs").string()),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[STATE] Loaded " + (folder / "slot1.1.tvs").string() + " at frame 5"),
              std::string::npos)
        << out;
    EXPECT_NE(err.find("[STATE] Load failed: no slot9 save yet in "), std::string::npos) << err;
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names,
              (std::set<std::string>{"quick.tvs", "slot1.tvs", "slot1.1.tvs", "slot1.2.tvs"}))
        << "only slot 1 rotated";
}

// The slot's tag in local time: the time alone for a save of the same day, the day and month as
// well for any other, "EMPTY" without a save.
TEST(StateKeeper, SlotTagNamesTheSlotAndTheTimeOfItsSave) {
    const auto local = [](int year, int month, int day, int hour, int minute) {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_isdst = -1;
        return std::mktime(&t);
    };
    const std::time_t now = local(2026, 12, 16, 10, 0);
    struct Case {
        const char* why;
        int slot;
        std::optional<std::time_t> saved_at;
        const char* tag;
    };
    const Case cases[] = {
        {"an empty slot", 3, std::nullopt, "[ SLOT 3  EMPTY ]"},
        {"the quick save, empty", QUICK_SLOT, std::nullopt, "[ SLOT QUICK  EMPTY ]"},
        {"saved earlier today", 3, local(2026, 12, 16, 9, 5), "[ SLOT 3  09:05 ]"},
        {"the quick save today", QUICK_SLOT, local(2026, 12, 16, 0, 0), "[ SLOT QUICK  00:00 ]"},
        {"saved on another day", 9, local(2026, 12, 5, 22, 41), "[ SLOT 9  5 DEC 22:41 ]"},
        {"the same day of another year", 1, local(2025, 12, 16, 9, 5), "[ SLOT 1  16 DEC 09:05 ]"},
        {"January", 2, local(2026, 1, 31, 23, 59), "[ SLOT 2  31 JAN 23:59 ]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(slot_tag(c.slot, c.saved_at, now), c.tag) << c.why;
    }
}
