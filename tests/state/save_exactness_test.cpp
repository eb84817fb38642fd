// A save taken between two frames and loaded by a fresh torvane-headless process continues the
// run exactly: for each program, one unbroken run of N frames against a run to frame K that saves
// (F5) and a second process that loads the save and runs on to N. The pictures after K, the lines
// the program prints, the speaker's WAV, the files the program writes and the machine at frame N
// (a save taken there by both) must all be the same. The runs use the decode cache and idle
// skipping, as the program does; the unbroken run uses the cache's blocks, the split runs use
// them on every other row and run one kept instruction at a time (--no-blocks) on the rest, so
// that a save is shown exact either way and blocks are shown to change nothing. The demo switches
// to C64 mode only after the save: the SID chip's inner state is not in a save (see
// machine_state.h), so a tune playing across a load is not sample-exact.
#include "support/scratch_run.h"
#include "support/testdata.h"
#include "support/wav_file.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

struct ExactCase {
    const char* why;
    const char* program;                  // nullptr: the bundled demo's whole folder, tune included
    uint64_t save_frame;                  // K: the save holds the machine after this many frames
    uint64_t frames;                      // N
    std::string keys_before, keys_after;  // keys before K (both runs) and after it
    std::vector<uint64_t> shots;          // pictures compared, all after K
    // When given: the last line the program prints before the save, which shows the run saves
    // the machine in the state the row is about.
    const char* last_line_before_save = nullptr;
};

std::string join_keys(const std::vector<std::string>& parts) {
    std::string joined;
    for (const std::string& part : parts) {
        if (part.empty()) {
            continue;
        }
        joined += (joined.empty() ? "" : ",") + part;
    }
    return joined;
}

std::string shot_list(const std::vector<uint64_t>& shots) {
    std::string list;
    for (const uint64_t frame : shots) {
        list += (list.empty() ? "" : ",") + std::to_string(frame);
    }
    return list;
}

std::vector<uint8_t> bytes_of(const fs::path& path) {
    return read_file_bytes(path);
}

class SaveExactness : public testing::Test {
  protected:
    fs::path make_game(const std::string& name, const char* program) {
        const fs::path game = make_game_folder(root_ / name, TORVANE_DEMO_DIR, program);
        if (program != nullptr) {
            std::ofstream(game / "INPUT.DAT", std::ios::binary) << "Torvane!";
        }
        return game;
    }

    ProgramRun headless(const fs::path& game, const std::string& arguments) {
        return run_program(root_, shell_quoted(TORVANE_HEADLESS_BINARY) + " --dir " +
                                      shell_quoted(game) + " " + arguments);
    }

    ScratchFolder root_{"torvane_save_exactness"};
};

// Frames after which the status poller has read port 3DAh an odd and an even number of times.
constexpr uint64_t ODD_PHASE_FRAME = 43;
constexpr uint64_t EVEN_PHASE_FRAME = 40;

const ExactCase exact_cases[] = {
    {"files held open across the save: positions, a journal half written, tones and bars",
     TORVANE_JOURNAL_PROGRAM,
     100,
     260,
     "",
     "",
     {101, 102, 130, 200, 259}},
    {"timer and keys: handlers, PIT rate, a key on each side of the save, F9 before and F10 after",
     TORVANE_TIMER_KEYS_PROGRAM,
     150,
     360,
     "10:down:F9,120:down:R,126:up:R",
     "240:down:G,240:up:G,300:down:F10",
     {151, 152, 250, 310, 359}},
    {"speaker tones: the square wave's phase and the gate carried across",
     TORVANE_SPEAKER_TONES_PROGRAM,
     40,
     90,
     "",
     "",
     {41, 89}},
    {"the road scene: steering held down across the save, interpolated pictures",
     TORVANE_ROAD_SCENE_PROGRAM,
     80,
     200,
     "60:down:Left",
     "100:up:Left,120:down:Right,150:up:Right",
     {81, 82, 83, 84, 121, 199}},
    {"the demo race: throttle held across the save, a steer, then C64 mode with its tune",
     nullptr,
     150,
     340,
     "30:down:Down,33:up:Down,40:down:Return,43:up:Return,50:down:Up",
     "200:down:Left,215:up:Left,300:down:F10,301:up:F10",
     {151, 152, 200, 250, 320, 339}},
    {"the retrace toggle after an odd number of reads: the next read must give 00, not 09",
     TORVANE_STATUS_POLL_PROGRAM,
     ODD_PHASE_FRAME,
     120,
     "",
     "",
     {119},
     "status 09"},
    {"the retrace toggle after an even number of reads",
     TORVANE_STATUS_POLL_PROGRAM,
     EVEN_PHASE_FRAME,
     120,
     "",
     "",
     {119},
     "status 00"},
};

TEST_F(SaveExactness, LoadedRunContinuesExactlyAsTheUnbrokenOne) {
    for (size_t row = 0; row < std::size(exact_cases); ++row) {
        const ExactCase& c = exact_cases[row];
        SCOPED_TRACE(c.why);
        const std::string fetch = row % 2 == 0 ? "" : " --no-blocks";
        SCOPED_TRACE(row % 2 == 0 ? "split runs with blocks" : "split runs without blocks");
        const std::string name = (c.program ? fs::path(c.program).stem().string() : "demo") + "_" +
                                 std::to_string(c.save_frame);
        const fs::path whole = make_game(name + "_whole", c.program);
        const fs::path split = make_game(name + "_split", c.program);
        const fs::path out = root_ / (name + "_out");
        fs::create_directories(out);
        const std::string final_save = std::to_string(c.frames - 1) + ":down:F5";
        const std::string shots = shot_list(c.shots);

        const ProgramRun unbroken =
            headless(whole, "--frames " + std::to_string(c.frames) + " --keys " +
                                join_keys({c.keys_before, c.keys_after, final_save}) + " --shot " +
                                shots + " --out " + shell_quoted(out / "whole") + " --wav " +
                                shell_quoted(out / "whole.wav") + " --state-dir " +
                                shell_quoted(out / "whole_saves"));
        ASSERT_EQ(unbroken.status, 0) << unbroken.err;

        const ProgramRun first = headless(
            split, "--frames " + std::to_string(c.save_frame) + " --keys " +
                       join_keys({c.keys_before, std::to_string(c.save_frame - 1) + ":down:F5"}) +
                       " --wav " + shell_quoted(out / "first.wav") + " --state-dir " +
                       shell_quoted(out / "saves") + fetch);
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_NE(first.out.find("[STATE] Saved frame " + std::to_string(c.save_frame) + " to "),
                  std::string::npos)
            << first.out;
        if (c.last_line_before_save != nullptr) {
            const std::string before = loop_lines(first.out);
            EXPECT_TRUE(before.ends_with(std::string(c.last_line_before_save) + "\n")) << before;
        }

        const ProgramRun second = headless(
            split, "--load-state " + shell_quoted(out / "saves" / "quick.tvs") + " --frames " +
                       std::to_string(c.frames) + " --keys " +
                       join_keys({c.keys_after, final_save}) + " --shot " + shots + " --out " +
                       shell_quoted(out / "split") + " --wav " + shell_quoted(out / "second.wav") +
                       " --state-dir " + shell_quoted(out / "split_saves") + fetch);
        ASSERT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(unbroken.err, first.err + second.err);

        for (const uint64_t frame : c.shots) {
            char file[32];
            std::snprintf(file, sizeof file, "frame_%06llu.png",
                          static_cast<unsigned long long>(frame));
            const auto expected = bytes_of(out / "whole" / file);
            ASSERT_FALSE(expected.empty()) << file;
            EXPECT_EQ(bytes_of(out / "split" / file), expected) << "picture " << file;
        }

        EXPECT_EQ(loop_lines(first.out) + loop_lines(second.out), loop_lines(unbroken.out));

        const WavFile whole_wav = read_wav_f32(out / "whole.wav");
        const WavFile first_wav = read_wav_f32(out / "first.wav");
        const WavFile second_wav = read_wav_f32(out / "second.wav");
        ASSERT_EQ(whole_wav.error + first_wav.error + second_wav.error, "");
        std::vector<float> joined = first_wav.samples;
        joined.insert(joined.end(), second_wav.samples.begin(), second_wav.samples.end());
        ASSERT_EQ(joined.size(), whole_wav.samples.size());
        EXPECT_TRUE(joined == whole_wav.samples) << "the speaker's samples differ";

        size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(whole)) {
            if (entry.is_directory()) {
                ++files;
                continue;
            }
            const fs::path relative = fs::relative(entry.path(), whole);
            EXPECT_EQ(bytes_of(split / relative), bytes_of(entry.path())) << relative;
            ++files;
        }
        EXPECT_EQ(std::distance(fs::recursive_directory_iterator(split),
                                fs::recursive_directory_iterator{}),
                  static_cast<std::ptrdiff_t>(files));

        const auto whole_state = bytes_of(out / "whole_saves" / "quick.tvs");
        ASSERT_FALSE(whole_state.empty());
        EXPECT_TRUE(bytes_of(out / "split_saves" / "quick.tvs") == whole_state)
            << "the machines differ at frame " << c.frames;
    }
}

// A save --load-state cannot use ends either program before anything runs, with the reason on
// standard error and status 2; the game's own files are left alone. So does a headless script
// with keys or pictures before the loaded frame, which could never come.
TEST_F(SaveExactness, AnUnusableSaveAtStartEndsWithStatus2) {
    const fs::path game = make_game("refused", TORVANE_JOURNAL_PROGRAM);
    const fs::path other = make_game("other", TORVANE_TIMER_KEYS_PROGRAM);
    const ProgramRun saved =
        headless(other, "--frames 3 --keys 1:down:F5 --state-dir " + shell_quoted(root_ / "other"));
    ASSERT_EQ(saved.status, 0) << saved.err;
    std::ofstream(root_ / "garbage.tvs") << "not a save";
    fs::copy_file(TORVANE_BINARY, root_ / "torvane");

    struct Refusal {
        const char* why;
        fs::path save;
        const char* reason;
    };
    const Refusal refusals[] = {
        {"not a save", root_ / "garbage.tvs", "wrong magic"},
        {"a save of another program", root_ / "other" / "quick.tvs", "another game executable"},
        {"no such file", root_ / "missing.tvs", "cannot open"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.why);
        const ProgramRun headless_run = headless(game, "--load-state " + shell_quoted(r.save));
        EXPECT_EQ(headless_run.status, 2);
        EXPECT_NE(headless_run.err.find("[STATE] Cannot load " + r.save.string() + ": "),
                  std::string::npos)
            << headless_run.err;
        EXPECT_NE(headless_run.err.find(r.reason), std::string::npos) << headless_run.err;

        const ProgramRun window_run =
            run_program(root_, "SDL_AUDIODRIVER=dummy SDL_VIDEODRIVER=dummy XDG_CONFIG_HOME=" +
                                   shell_quoted(root_ / "xdg") + " " +
                                   shell_quoted(root_ / "torvane") + " --game-dir " +
                                   shell_quoted(game) + " --load-state " + shell_quoted(r.save));
        EXPECT_EQ(window_run.status, 2) << window_run.out;
        EXPECT_NE(window_run.err.find(r.reason), std::string::npos) << window_run.err;
        EXPECT_FALSE(fs::exists(game / "JOURNAL.TXT")) << "the game ran before the refusal";
    }

    // A usable save, but a script that reaches back before its frame: the script is wrong.
    const ProgramRun own =
        headless(game, "--frames 20 --keys 19:down:F5 --state-dir " + shell_quoted(root_ / "own"));
    ASSERT_EQ(own.status, 0) << own.err;
    const std::string load = "--load-state " + shell_quoted(root_ / "own" / "quick.tvs");
    const ProgramRun early_key = headless(game, load + " --frames 40 --keys 19:down:R");
    EXPECT_EQ(early_key.status, 2);
    EXPECT_NE(early_key.err.find("key event at frame 19 lies before the loaded save's frame 20"),
              std::string::npos)
        << early_key.err;
    const ProgramRun early_shot = headless(game, load + " --frames 40 --shot 20");
    EXPECT_EQ(early_shot.status, 2);
    EXPECT_NE(early_shot.err.find("--shot 20 lies before the loaded save's frame 20"),
              std::string::npos)
        << early_shot.err;
    const ProgramRun past_it = headless(game, load + " --frames 40 --shot 21 --keys 20:down:R");
    EXPECT_EQ(past_it.status, 0) << past_it.err;
}

}  // namespace

// The headless key script drives the slots as the window's keys do: F4 and Shift+F4 choose, F5
// saves in the chosen slot, F6 loads from it, and a slot's file starts a later run as well.
TEST_F(SaveExactness, SlotsThroughTheKeyScript) {
    const fs::path game = make_game("slots", TORVANE_TIMER_KEYS_PROGRAM);
    const fs::path saves = root_ / "slot_saves";
    const std::string keys = "2:down:F4,3:down:F5,5:down:F4,6:down:F5,8:down:Left Shift,"
                             "8:down:F4,9:up:Left Shift,10:down:F6";
    const ProgramRun run = headless(game, "--frames 14 --keys " + shell_quoted(keys) +
                                              " --state-dir " + shell_quoted(saves));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(find_in_order(run.out,
                            {"[STATE] Saved frame 4 to " + (saves / "slot1.tvs").string(),
                             "[STATE] Saved frame 7 to " + (saves / "slot2.tvs").string(),
                             "[STATE] Loaded " + (saves / "slot1.tvs").string() + " at frame 4"}),
              std::string::npos)
        << run.out;
    EXPECT_FALSE(fs::exists(saves / "quick.tvs"));

    const ProgramRun later =
        headless(game, "--load-state " + shell_quoted(saves / "slot2.tvs") + " --frames 10");
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_NE(later.out.find("[STATE] Loaded " + (saves / "slot2.tvs").string() + " at frame 7"),
              std::string::npos)
        << later.out;
}
