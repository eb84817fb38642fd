// F1 to F4 belong to the runner: with or without Shift, Ctrl or Alt held, and whether or not the
// feature behind them is on, neither their presses nor their releases reach the program. F1 shows
// the runner's keys over the picture until it is pressed again; the help is drawn from the same
// table the README's key table is checked against, fits its box, and uses only characters its
// font has.
#include "loop_rig.h"
#include "main/key_help.h"
#include "main/player_controls.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

namespace {
// The rows of the README's "## Keys" table after its header, as "keys" and "text".
std::vector<std::pair<std::string, std::string>> readme_key_rows() {
    std::ifstream in(TORVANE_README);
    std::vector<std::pair<std::string, std::string>> rows;
    std::string line;
    bool in_keys = false, in_table = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            in_keys = line == "## Keys";
            continue;
        }
        if (in_keys && line == "| Key | What it does |") {
            in_table = true;
            continue;
        }
        if (!in_table || line == "|---|---|") {
            continue;
        }
        if (line.rfind("| ", 0) != 0) {
            break;
        }
        const size_t middle = line.find(" | ", 2);
        if (middle == std::string::npos || !line.ends_with(" |")) {
            rows.emplace_back(line, "");
            continue;
        }
        rows.emplace_back(line.substr(2, middle - 2),
                          line.substr(middle + 3, line.size() - middle - 3 - 2));
    }
    return rows;
}

void draw_still_picture(LoopRig& rig) {
    rig.bus->smooth_mode = false;
    for (size_t p = 0; p < 4; ++p) {
        std::fill(rig.bus->ega.vram[p].begin(), rig.bus->ega.vram[p].begin() + 8000,
                  p == 0 ? 0xFF : 0x00);  // blue everywhere
    }
    rig.bus->ega.vram_dirty = true;
    rig.bus->on_engine_frame_boundary();
}
}  // namespace

TEST(KeyHelp, TheReadmeKeyTableIsTheRunnersKeyTable) {
    std::ifstream in(TORVANE_README);
    ASSERT_TRUE(in) << TORVANE_README;
    const auto rows = readme_key_rows();
    const auto keys = runner_keys();
    ASSERT_EQ(rows.size(), keys.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].first, keys[i].keys) << "row " << i;
        EXPECT_EQ(rows[i].second, keys[i].readme) << "row " << i;
    }
}

TEST(KeyHelp, EveryLineFitsTheBoxAndHasItsGlyphs) {
    // The box spans columns 4 to 315, with a 4-pixel margin inside: 51 cells of 6 pixels.
    constexpr size_t CELLS = 51;
    const auto lines = key_help_lines();
    ASSERT_EQ(lines.size(), runner_keys().size() + 1) << "a heading and a line per row";
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_LE(line.size(), CELLS);
        for (const char c : line) {
            EXPECT_TRUE(key_help_draws(c)) << "no glyph for '" << c << "'";
        }
    }
    // Each row's keys open its line and its help text follows, in one column for all rows.
    const auto upper = [](std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return text;
    };
    std::set<size_t> columns;
    for (size_t i = 0; i < runner_keys().size(); ++i) {
        const RunnerKeyRow& row = runner_keys()[i];
        const std::string& line = lines[i + 1];
        EXPECT_EQ(line.rfind(upper(row.keys), 0), 0u) << line;
        ASSERT_TRUE(line.ends_with(upper(row.help))) << line;
        columns.insert(line.size() - std::strlen(row.help));
    }
    EXPECT_EQ(columns.size(), 1u);
}

// Whatever modifier is held with them, F1 to F4 are taken out of the keys the program gets, their
// releases too, and the program hears nothing of them; the modifiers themselves are the game's.
TEST(KeyHelp, F1ToF4NeverReachTheProgram) {
    struct Case {
        const char* why;
        std::optional<Key> modifier;
    };
    const Case cases[] = {
        {"alone", std::nullopt},
        {"with Shift", Key::LeftShift},
        {"with the right Shift", Key::RightShift},
        {"with Ctrl", Key::LeftCtrl},
        {"with Alt", Key::RightAlt},
    };
    for (const Case& c : cases) {
        for (const Key key : {Key::F1, Key::F2, Key::F3, Key::F4}) {
            SCOPED_TRACE(std::string(c.why) + ", F" +
                         std::to_string(static_cast<int>(key) - static_cast<int>(Key::F1) + 1));
            LoopRig rig;
            rig.set_vector(9, RIG_SEGMENT, RIG_INT9_HANDLER);
            FakeDisplay display(3);
            // No save keeper and no rewind: the keys' features are off here.
            KeyEvents press, release;
            if (c.modifier) {
                press.pressed.push_back(*c.modifier);
            }
            press.pressed.push_back(key);
            release.released.push_back(key);
            if (c.modifier) {
                release.released.push_back(*c.modifier);
            }
            display.keys[0] = press;
            display.keys[1] = release;
            PlayerControls controls;
            for (const KeyEvents& expected_in : {press, release}) {
                const KeyEvents out = controls.take_input(display, rig.cpu, *rig.bus);
                ++display.presented;
                const auto has = [key](const std::vector<Key>& keys) {
                    return std::find(keys.begin(), keys.end(), key) != keys.end();
                };
                EXPECT_FALSE(has(out.pressed) || has(out.released));
                const auto without = [key](std::vector<Key> keys) {
                    keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
                    return keys;
                };
                EXPECT_EQ(out.pressed, without(expected_in.pressed))
                    << "the modifier is the game's";
                EXPECT_EQ(out.released, without(expected_in.released));
            }

            // And through the whole loop: the program's INT 9 runs for the modifier alone.
            LoopRig whole;
            whole.set_vector(9, RIG_SEGMENT, RIG_INT9_HANDLER);
            FakeDisplay shown(3);
            shown.keys[0] = press;
            shown.keys[1] = release;
            FrameLoop loop;
            loop.run(whole.emu, shown);
            EXPECT_EQ(whole.int9_runs(), c.modifier ? 2 : 0);
            EXPECT_EQ(whole.dos.key_queue.size(), c.modifier ? 1u : 0u);
        }
    }
}

// F1 puts the help over the picture the window shows, frame after frame while the game runs on,
// until F1 again; a tag stays on top of it. It is drawn in the colours of the mode.
TEST(KeyHelp, F1ShowsTheHelpUntilPressedAgain) {
    for (const bool c64 : {false, true}) {
        SCOPED_TRACE(c64 ? "C64" : "DOS");
        LoopRig rig;
        draw_still_picture(rig);
        if (c64) {
            rig.bus->set_c64_mode(true);
        }
        const std::vector<uint32_t> game = [&rig] {
            std::vector<uint32_t> picture(SCREEN_PIXELS);
            rig.bus->show_captured(picture.data());
            return picture;
        }();
        std::vector<uint32_t> with_help = game;
        draw_key_help(with_help.data(), c64);
        ASSERT_NE(with_help, game);
        const TagColours& colours = c64 ? C64_TAG_COLOURS : DOS_TAG_COLOURS;
        EXPECT_NE(std::count(with_help.begin(), with_help.end(), colours.text), 0);

        FakeDisplay display(6);
        display.keys[1] = KeyEvents{{Key::F1}, {}};
        display.keys[2] = KeyEvents{{}, {Key::F1}};
        display.keys[4] = KeyEvents{{Key::F1}, {Key::F1}};
        FrameLoop loop;
        std::vector<std::vector<uint32_t>> shown;
        while (display.is_open()) {
            ASSERT_TRUE(loop.run_frame(rig.emu, display));
            shown.push_back(display.picture);
        }
        ASSERT_EQ(shown.size(), 6u);
        EXPECT_EQ(shown[0], game) << "before F1";
        EXPECT_EQ(shown[1], with_help) << "F1 shows it at once";
        EXPECT_EQ(shown[2], with_help) << "the release changes nothing";
        EXPECT_EQ(shown[3], with_help) << "still up";
        EXPECT_EQ(shown[4], game) << "F1 again hides it";
        EXPECT_EQ(shown[5], game);
        EXPECT_EQ(loop.frame_count, 6u) << "the game ran on beneath it";
    }

    // A tag asked for while the help is up is drawn over it.
    LoopRig rig;
    draw_still_picture(rig);
    FakeDisplay display(2);
    display.keys[0] = KeyEvents{{Key::F1}, {}};
    display.keys[1] = KeyEvents{{Key::F11}, {}};
    FrameLoop loop;
    loop.run(rig.emu, display);
    std::vector<uint32_t> expected(SCREEN_PIXELS);
    rig.bus->show_captured(expected.data());
    draw_key_help(expected.data(), false);
    ModeTag{std::string(picture_shape_tag(PictureShape::SquarePixels)), MODE_TAG_FRAMES}.draw(
        expected.data(), false);
    EXPECT_EQ(display.picture, expected);
}
