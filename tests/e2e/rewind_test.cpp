// Rewind and fast-forward through torvane-headless, against straight runs of the same program.
// Rewind: a run that goes on past frame P, holds F2 for R presented frames and then plays on
// (pressing again the keys of the moments it went back over) must print, show and end with the
// machine of the straight run, frame for frame from where the rewind left it. Fast-forward: a
// run that holds F3 reaches 8 frames per presented frame and its machine, lines and pictures
// equal the straight run's at the same frame count. The history's byte budget holds over a long
// run that lets go of its oldest snapshots.
#include "bus/picture.h"
#include "main/rewinder.h"
#include "main/settings.h"
#include "support/png_file.h"
#include "support/scratch_run.h"
#include "support/testdata.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

struct KeyAt {
    uint64_t frame;
    const char* event;  // "down:Left"
};

std::string script(const std::vector<KeyAt>& keys) {
    std::string text;
    for (const KeyAt& key : keys) {
        text += (text.empty() ? "" : ",") + std::to_string(key.frame) + ":" + key.event;
    }
    return text;
}

std::string shot_list(const std::vector<uint64_t>& shots) {
    std::string list;
    for (const uint64_t frame : shots) {
        list += (list.empty() ? "" : ",") + std::to_string(frame);
    }
    return list;
}

std::string shot_name(uint64_t frame) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%06llu.png", static_cast<unsigned long long>(frame));
    return name;
}

// Where R presented frames of F2, pressed with the keys of presented frame P, leave the machine:
// the frame that saw the press still runs (to P + 1), then each rewound frame goes one snapshot
// back, the first to the newest snapshot unless the machine stands exactly on it.
uint64_t rewound_frame(uint64_t press, uint64_t held) {
    const uint64_t interval = REWIND_INTERVAL_FRAMES;
    const uint64_t at = press + 1;
    const uint64_t newest = at / interval * interval;
    const uint64_t steps_past_newest = newest == at ? held : held - 1;
    return newest - interval * steps_past_newest;
}

class RewindRun : public testing::Test {
  protected:
    fs::path make_game(const std::string& name, const char* program) {
        return make_game_folder(root_ / name, TORVANE_DEMO_DIR, program);
    }

    // Each run in its own copy of the game, so that files one writes cannot reach another.
    ProgramRun headless(const std::string& name, const char* program,
                        const std::string& arguments) {
        const fs::path game = make_game(name, program);
        return run_program(root_, "cd " + shell_quoted(game) + " && " +
                                      shell_quoted(TORVANE_HEADLESS_BINARY) + " --dir . " +
                                      arguments);
    }

    ScratchFolder root_{"torvane_rewind"};
};

struct RewindCase {
    const char* why;
    const char* program;          // nullptr: the bundled demo
    uint64_t frames;              // of the straight run; it saves (F5) the machine after the last
    uint64_t press;               // P: F2 goes down with this presented frame's keys
    uint64_t held;                // R presented frames of rewinding
    std::vector<KeyAt> keys;      // the straight run's, by frame
    std::vector<uint64_t> shots;  // the straight run's pictures compared, all after the rewind
    bool classic;  // interpolation off: each rewound picture is the snapshot's own picture
};

const RewindCase rewind_cases[] = {
    {"timer and keys: a key pressed again after going back over it, F10 after",
     TORVANE_TIMER_KEYS_PROGRAM,
     300,
     150,
     11,
     {{5, "down:F9"},
      {6, "up:F9"},
      {120, "down:R"},
      {126, "up:R"},
      {200, "down:G"},
      {201, "up:G"},
      {250, "down:F10"}},
     {120, 127, 180, 260, 299},
     true},
    {"timer and keys: pressed on a snapshot's frame, so the first step goes past it",
     TORVANE_TIMER_KEYS_PROGRAM,
     200,
     99,
     6,
     {{5, "down:F9"}, {6, "up:F9"}, {90, "down:R"}, {91, "up:R"}},
     {90, 92, 150, 199},
     true},
    {"the demo race: throttle held across the rewind, a steer after it",
     nullptr,
     330,
     170,
     20,
     {{30, "down:Down"},
      {33, "up:Down"},
      {40, "down:Return"},
      {43, "up:Return"},
      {50, "down:Up"},
      {200, "down:Left"},
      {215, "up:Left"}},
     {111, 112, 160, 205, 250, 329},
     false},
};

TEST_F(RewindRun, GoesOnExactlyAsTheStraightRun) {
    for (const RewindCase& c : rewind_cases) {
        SCOPED_TRACE(c.why);
        const uint64_t back_to = rewound_frame(c.press, c.held);
        // Presented frames minus machine frames once the rewind is over. The virtual clock ends
        // frame n at n/60 s rounded down to the nanosecond, so only runs shifted by a multiple of
        // 3 frames (exactly 50 ms) see the same nanoseconds pass from frame to frame.
        const uint64_t shift = c.press + c.held + 1 - back_to;
        ASSERT_EQ(shift % 3, 0u) << "choose the row's frames so that the clocks agree";
        const std::string name =
            (c.program ? fs::path(c.program).stem().string() : "demo") + std::to_string(c.press);
        const fs::path out = root_ / (name + "_out");
        std::vector<KeyAt> keys_before, keys_to_back, rewinding;
        for (const KeyAt& key : c.keys) {
            if (key.frame <= c.press) {
                rewinding.push_back(key);
                keys_before.push_back(key);
            }
            if (key.frame < back_to) {
                keys_to_back.push_back(key);
            }
        }
        rewinding.push_back({c.press, "down:F2"});
        rewinding.push_back({c.press + c.held, "up:F2"});
        for (const KeyAt& key : c.keys) {
            if (key.frame >= back_to) {
                rewinding.push_back({key.frame + shift, key.event});
            }
        }
        std::vector<KeyAt> straight_keys = c.keys;
        straight_keys.push_back({c.frames - 1, "down:F5"});
        rewinding.push_back({c.frames - 1 + shift, "down:F5"});
        std::vector<uint64_t> straight_shots = c.shots, rewinding_shots;
        for (const uint64_t shot : c.shots) {
            ASSERT_GT(shot, back_to) << "a row's pictures come after the rewind";
            rewinding_shots.push_back(shot + shift);
        }
        for (uint64_t step = 0; step < c.held; ++step) {
            rewinding_shots.push_back(c.press + 2 + step);
            straight_shots.push_back(back_to + c.held * REWIND_INTERVAL_FRAMES -
                                     (step + 1) * REWIND_INTERVAL_FRAMES);
        }

        const ProgramRun straight =
            headless(name + "_straight", c.program,
                     "--frames " + std::to_string(c.frames) + " --keys " + script(straight_keys) +
                         " --shot " + shot_list(straight_shots) + " --out " +
                         shell_quoted(out / "straight") + " --state-dir " +
                         shell_quoted(out / "straight_saves"));
        ASSERT_EQ(straight.status, 0) << straight.err;
        const ProgramRun rewound =
            headless(name + "_rewound", c.program,
                     "--frames " + std::to_string(c.frames + shift) + " --keys " +
                         script(rewinding) + " --shot " + shot_list(rewinding_shots) + " --out " +
                         shell_quoted(out / "rewound") + " --state-dir " +
                         shell_quoted(out / "rewound_saves"));
        ASSERT_EQ(rewound.status, 0) << rewound.err;
        const ProgramRun to_press =
            headless(name + "_to_press", c.program,
                     "--frames " + std::to_string(c.press + 1) +
                         (keys_before.empty() ? "" : " --keys " + script(keys_before)));
        ASSERT_EQ(to_press.status, 0) << to_press.err;
        const ProgramRun to_back =
            headless(name + "_to_back", c.program,
                     "--frames " + std::to_string(back_to) +
                         (keys_to_back.empty() ? "" : " --keys " + script(keys_to_back)));
        ASSERT_EQ(to_back.status, 0) << to_back.err;

        EXPECT_NE(rewound.out.find("[STATE] Saved frame " + std::to_string(c.frames) + " to "),
                  std::string::npos)
            << "the rewind went back to frame " << back_to << ":\n"
            << rewound.out;
        const auto straight_state = read_file_bytes(out / "straight_saves" / "quick.tvs");
        ASSERT_FALSE(straight_state.empty());
        EXPECT_TRUE(read_file_bytes(out / "rewound_saves" / "quick.tvs") == straight_state)
            << "the machines differ at frame " << c.frames;

        // Up to the press as the straight run to there; from the frame gone back to, as the
        // straight run from there.
        const std::string all = loop_lines(straight.out);
        const std::string before_back = loop_lines(to_back.out);
        ASSERT_TRUE(all.starts_with(before_back));
        EXPECT_EQ(loop_lines(rewound.out),
                  loop_lines(to_press.out) + all.substr(before_back.size()));

        for (size_t i = 0; i < c.shots.size(); ++i) {
            const auto expected = read_file_bytes(out / "straight" / shot_name(c.shots[i]));
            ASSERT_FALSE(expected.empty()) << c.shots[i];
            EXPECT_TRUE(read_file_bytes(out / "rewound" / shot_name(rewinding_shots[i])) ==
                        expected)
                << "picture " << c.shots[i];
        }
        // Each rewound frame shows its snapshot's picture, the rewind tag over it.
        for (uint64_t step = 0; step < c.held && c.classic; ++step) {
            const size_t at = c.shots.size() + step;
            const Picture shown = load_png(out / "rewound" / shot_name(rewinding_shots[at]));
            const Picture snapshot = load_png(out / "straight" / shot_name(straight_shots[at]));
            ASSERT_EQ(shown.pixels.size(), static_cast<size_t>(SCREEN_PIXELS));
            ASSERT_EQ(snapshot.pixels.size(), static_cast<size_t>(SCREEN_PIXELS));
            const auto below_tag = (TAG_BOTTOM_ROW + 1) * SCREEN_WIDTH;
            EXPECT_TRUE(std::equal(shown.pixels.begin() + below_tag, shown.pixels.end(),
                                   snapshot.pixels.begin() + below_tag))
                << "rewound frame " << step << " against frame " << straight_shots[at];
            EXPECT_FALSE(std::equal(shown.pixels.begin(), shown.pixels.begin() + below_tag,
                                    snapshot.pixels.begin()))
                << "no rewind tag on rewound frame " << step;
        }
    }
}

struct FastCase {
    const char* why;
    const char* program;
    uint64_t press;                              // F3 goes down with this presented frame's keys
    uint64_t held;                               // presented frames fast-forwarded
    uint64_t save;                               // presented frame whose keys hold F5
    std::vector<KeyAt> keys_before, keys_after;  // the fast run's presented frames
    // The fast run's, after the fast-forward: the frame that takes F3's release is still fast.
    std::vector<uint64_t> shots;
};

const FastCase fast_cases[] = {
    {"timer and keys: a key after the fast-forward",
     TORVANE_TIMER_KEYS_PROGRAM,
     20,
     15,
     60,
     {{10, "down:F9"}, {11, "up:F9"}},
     {{40, "down:R"}, {41, "up:R"}},
     {37, 45, 60}},
    {"the demo race, fast-forwarded with the throttle held, then a steer",
     nullptr,
     60,
     25,
     110,
     {{30, "down:Down"}, {33, "up:Down"}, {40, "down:Return"}, {43, "up:Return"}, {50, "down:Up"}},
     {{90, "down:Left"}, {100, "up:Left"}},
     {87, 88, 95, 110}},
};

TEST_F(RewindRun, FastForwardReachesItsCapAndKeepsTheMachineExact) {
    for (const FastCase& c : fast_cases) {
        SCOPED_TRACE(c.why);
        const uint64_t extra = c.held * (FAST_FORWARD_MAX_DEFAULT - 1);
        const std::string name =
            (c.program ? fs::path(c.program).stem().string() : "demo") + "_fast";
        const fs::path out = root_ / (name + "_out");
        std::vector<KeyAt> fast_keys = c.keys_before, straight_keys = c.keys_before;
        fast_keys.push_back({c.press, "down:F3"});
        fast_keys.push_back({c.press + c.held, "up:F3"});
        for (const KeyAt& key : c.keys_after) {
            fast_keys.push_back(key);
            straight_keys.push_back({key.frame + extra, key.event});
        }
        fast_keys.push_back({c.save, "down:F5"});
        straight_keys.push_back({c.save + extra, "down:F5"});
        std::vector<uint64_t> straight_shots;
        for (const uint64_t shot : c.shots) {
            straight_shots.push_back(shot + extra);
        }

        const ProgramRun fast =
            headless(name, c.program,
                     "--frames " + std::to_string(c.save + 1) + " --keys " + script(fast_keys) +
                         " --shot " + shot_list(c.shots) + " --out " + shell_quoted(out / "fast") +
                         " --state-dir " + shell_quoted(out / "fast_saves"));
        ASSERT_EQ(fast.status, 0) << fast.err;
        const ProgramRun straight =
            headless(name + "_straight", c.program,
                     "--frames " + std::to_string(c.save + 1 + extra) + " --keys " +
                         script(straight_keys) + " --shot " + shot_list(straight_shots) +
                         " --out " + shell_quoted(out / "straight") + " --state-dir " +
                         shell_quoted(out / "straight_saves"));
        ASSERT_EQ(straight.status, 0) << straight.err;

        std::smatch found;
        ASSERT_TRUE(std::regex_search(
            fast.out, found,
            std::regex("\\[HEADLESS\\] fast-forward: ([0-9]+) frames run unshown \\| factor "
                       "reached: ([0-9.]+)x")))
            << fast.out;
        EXPECT_EQ(std::stoull(found[1].str()), extra);
        EXPECT_GE(std::stod(found[2].str()), 8.0);
        EXPECT_NE(fast.out.find("[STATE] Saved frame " + std::to_string(c.save + 1 + extra)),
                  std::string::npos)
            << fast.out;

        const auto straight_state = read_file_bytes(out / "straight_saves" / "quick.tvs");
        ASSERT_FALSE(straight_state.empty());
        EXPECT_TRUE(read_file_bytes(out / "fast_saves" / "quick.tvs") == straight_state)
            << "the machines differ";
        EXPECT_EQ(loop_lines(fast.out), loop_lines(straight.out));
        for (size_t i = 0; i < c.shots.size(); ++i) {
            const auto expected = read_file_bytes(out / "straight" / shot_name(straight_shots[i]));
            ASSERT_FALSE(expected.empty());
            EXPECT_TRUE(read_file_bytes(out / "fast" / shot_name(c.shots[i])) == expected)
                << "picture " << c.shots[i];
        }
    }
}

// A long race with a budget of 2 MiB (the newest snapshot whole and about a hundred differences)
// and no limit in seconds: the history lets go of its oldest snapshots and never holds more than
// its budget, and the process grows by no more than the budget and a few snapshots' worth of
// working memory over a run without history.
TEST_F(RewindRun, TheHistoryStaysWithinItsBudget) {
    const std::string race = "--frames 3000 --keys 30:down:Down,33:up:Down,40:down:Return,"
                             "43:up:Return,50:down:Up,900:down:Left,960:up:Left";
    const ProgramRun kept =
        headless("budget", nullptr, race + " --rewind-seconds 3600 --rewind-budget-mb 2");
    ASSERT_EQ(kept.status, 0) << kept.err;
    const ProgramRun none = headless("none", nullptr, race + " --no-rewind");
    ASSERT_EQ(none.status, 0) << none.err;

    std::smatch found;
    ASSERT_TRUE(std::regex_search(
        kept.out, found,
        std::regex("rewind history: ([0-9]+) snapshots \\(frames ([0-9]+) to ([0-9]+)\\) \\| "
                   "([0-9]+) bytes of ([0-9]+) \\| dropped: ([0-9]+)")))
        << kept.out;
    const uint64_t snapshots = std::stoull(found[1]), oldest = std::stoull(found[2]),
                   newest = std::stoull(found[3]), bytes = std::stoull(found[4]),
                   budget = std::stoull(found[5]), dropped = std::stoull(found[6]);
    EXPECT_EQ(budget, uint64_t{2} << 20);
    EXPECT_LE(bytes, budget);
    EXPECT_GT(dropped, 0u) << "the budget never filled";
    EXPECT_EQ(newest, 3000u);
    EXPECT_EQ(snapshots + dropped, 3000u / REWIND_INTERVAL_FRAMES);
    EXPECT_EQ(newest - oldest, (snapshots - 1) * REWIND_INTERVAL_FRAMES) << "the newest are kept";
    EXPECT_EQ(none.out.find("rewind history"), std::string::npos);

    const auto peak_kib = [](const std::string& out) {
        std::smatch peak;
        EXPECT_TRUE(std::regex_search(out, peak, std::regex("peak memory: ([0-9]+) KiB"))) << out;
        return peak.empty() ? uint64_t{0} : std::stoull(peak[1]);
    };
    // The snapshot being taken, its difference and its packing buffer: a few snapshots' worth.
    constexpr uint64_t WORKING_KIB = 16 * 1024;
    EXPECT_LE(peak_kib(kept.out), peak_kib(none.out) + (budget >> 10) + WORKING_KIB);
}

}  // namespace
