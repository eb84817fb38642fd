// The player's settings: configuration lines (good, bad, unknown keys, duplicates, comments),
// every command-line option with its bad values, and the command line winning over the file.
// A refused line changes nothing and is named in a warning with its file, line and key.
#include "main/settings.h"
#include "support/scratch_run.h"

#include <array>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <string_view>

namespace {
using namespace std::string_view_literals;

// Builds the argument list as parse_command_line takes it: owned strings, starting at the first
// option, with no program name in front. An empty list stands for a start without arguments.
std::vector<std::string> args(std::initializer_list<const char*> list) {
    return std::vector<std::string>(list.begin(), list.end());
}
}  // namespace

// Each row reads its text into fresh default settings, then compares the exact number of warnings,
// part of the first warning, and the resulting fields. A row about a refused line therefore passes
// only if the field still has its default, and a good line beside the bad one has taken effect.
TEST(ConfigFile, LinesAsTable) {
    struct Case {
        const char* why;
        // A view and not a const char*, because one row holds a NUL byte. Its sv literal carries
        // the full length, while a plain literal is measured up to the first NUL and would lose
        // everything behind it, including the good c64 line.
        std::string_view text;
        // The exact count, so an extra warning fails the row as surely as a missing one.
        size_t warnings;
        const char* warning_part;  // in the first warning
        // A plain function pointer, so the lambdas in the table can't capture anything; what a row
        // expects has to be written out inside its own check.
        bool (*check)(const Settings&);
    };
    // Many rows rest on the defaults: volume 100, aspect 4:3, fullscreen off, no fixed window
    // scale. A new default for one of these needs its rows changed too. The duplicate rows show
    // that a repeated key still applies: "window_scale = 3" and then "auto" leaves the scale
    // unset, with one warning.
    const Case cases[] = {
        {"every plain key",
         "fullscreen = true\nwindow_scale = 4\naspect = 1:1\n"
         "interpolation = no\nc64 = on\nvolume = 35\n"
         "pause_on_focus_loss = yes\nexit_on_halt = 1\ngame_dir = /games/tv\n",
         0, "",
         [](const Settings& s) {
             // The text above spells its booleans as true, no, on, yes and 1, so this one row also
             // covers those spellings. The window scale is optional, and comparing it with 4 is
             // false when it is unset.
             return s.fullscreen && s.window_scale == 4 && s.aspect == PictureShape::SquarePixels &&
                    !s.interpolation && s.c64 && s.volume == 35 && s.pause_on_focus_loss &&
                    s.exit_on_halt && s.game_dir == std::filesystem::path("/games/tv");
         }},
        {"comments, blank lines and inline comments",
         "; a comment\n# another\n\n"
         "volume = 20 ; quieter\n",
         0, "", [](const Settings& s) { return s.volume == 20; }},
        {"keys and booleans ignore case", "VOLUME = 10\nFullScreen = TRUE\n", 0, "",
         [](const Settings& s) { return s.volume == 10 && s.fullscreen; }},
        {"window_scale auto", "window_scale = 3\nwindow_scale = auto\n", 1, "set again",
         [](const Settings& s) { return !s.window_scale.has_value(); }},
        {"a duplicate: the later line wins, with a warning", "volume = 10\nvolume = 60\n", 1,
         "torvane.conf:2: \"volume\": set again", [](const Settings& s) { return s.volume == 60; }},
        {"volume out of range is ignored", "volume = 101\n", 1,
         "torvane.conf:1: \"volume\": expected a whole number from 0 to 100, got \"101\"",
         [](const Settings& s) { return s.volume == 100; }},
        {"volume not a number", "\n\nvolume = loud\n", 1, "torvane.conf:3: \"volume\"",
         [](const Settings& s) { return s.volume == 100; }},
        {"a bad boolean", "fullscreen = maybe\n", 1, "\"fullscreen\": expected true or false",
         [](const Settings& s) { return !s.fullscreen; }},
        {"a bad aspect", "aspect = 16:9\n", 1, "expected 4:3 or 1:1",
         [](const Settings& s) { return s.aspect == PictureShape::Tv4x3; }},
        {"the picture path forced to the processor", "picture_path = cpu\n", 0, "",
         [](const Settings& s) { return s.picture_path == PicturePath::Cpu; }},
        {"an unknown picture path leaves auto", "picture_path = vulkan\n", 1,
         "\"picture_path\": expected auto, gpu or cpu, got \"vulkan\"",
         [](const Settings& s) { return s.picture_path == PicturePath::Auto; }},
        {"window_scale 0", "window_scale = 0\n", 1, "\"window_scale\"",
         [](const Settings& s) { return !s.window_scale.has_value(); }},
        {"an unknown key; the good line after it still counts", "colour = red\nvolume = 5\n", 1,
         "torvane.conf:1: \"colour\": unknown key",
         [](const Settings& s) { return s.volume == 5; }},
        {"a line without =", "volume 5\nc64 = true\n", 1,
         "torvane.conf:1: not a \"key = value\" line",
         [](const Settings& s) { return s.volume == 100 && s.c64; }},
        {"keys inside a section are refused", "[video]\nfullscreen = true\n", 1,
         "torvane.conf:2: \"fullscreen\": keys belong before any [section]",
         [](const Settings& s) { return !s.fullscreen; }},
        {"the pad mapping: a key, none, and a bad name",
         "pad_a = Space\npad_b = none\n"
         "pad_x = Warp\n",
         1, "torvane.conf:3: \"pad_x\": expected a key name",
         [](const Settings& s) {
             // The pad array is indexed by input and holds an optional key each: "none" empties
             // the entry for B, while the refused "Warp" leaves X with its default, Space.
             return s.pad[size_t(PadInput::A)] == Key::Space && !s.pad[size_t(PadInput::B)] &&
                    s.pad[size_t(PadInput::X)] == Key::Space;
         }},
        {"rewind off, its history and the fast-forward cap",
         "rewind = off\nrewind_seconds = 90\nfast_forward_max = 16\n", 0, "",
         [](const Settings& s) {
             // The history length is kept although rewind is off in the same text; one key does
             // not cancel the other.
             return !s.rewind && s.rewind_seconds == 90 && s.fast_forward_max == 16;
         }},
        {"a fast-forward cap of 1 is no fast-forward: refused", "fast_forward_max = 1\n", 1,
         "\"fast_forward_max\": expected a whole number from 2 to 64",
         [](const Settings& s) { return s.fast_forward_max == FAST_FORWARD_MAX_DEFAULT; }},
        {"the shoulder buttons rewind and fast-forward unless told otherwise",
         "pad_right_shoulder = none\n", 0, "",
         [](const Settings& s) {
             // The text names the right shoulder only, so F2 on the left one is the default, and
             // "none" must have cleared the right one without touching its neighbour.
             return s.pad[size_t(PadInput::LeftShoulder)] == Key::F2 &&
                    !s.pad[size_t(PadInput::RightShoulder)];
         }},
        {"a line longer than the parser's buffer keeps the line count",
         "; "
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"
         "volume = x\n",
         1, "torvane.conf:2:", [](const Settings& s) { return s.volume == 100; }},
        {"no newline at the end", "volume = 7", 0, "",
         [](const Settings& s) { return s.volume == 7; }},
        // The parser's buffer would cut the value; --write-config would then save the cut one.
        {"a value line longer than the parser takes is refused whole, not cut",
         "game_dir = /games/"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaa\nvolume = 9\n",
         1,
         "torvane.conf:1: the line is 217 bytes long, more than the 198 a line may have; the line "
         "is ignored",
         [](const Settings& s) { return !s.game_dir && s.volume == 9; }},
        {"an indented line does not continue the value above, as its warning says",
         "volume = 10\n  50\n", 1,
         "torvane.conf:2: not a \"key = value\" line (an indented line does not continue",
         [](const Settings& s) { return s.volume == 10; }},
        {"an indented key line is a key line of its own", "c64 = true\n  volume = 20\n", 0, "",
         [](const Settings& s) { return s.c64 && s.volume == 20; }},
        {"a NUL byte would end the line early: the whole line is refused",
         "volume = 5\0 junk\nc64 = on\n"sv, 1, "torvane.conf:1: the line holds a NUL byte",
         [](const Settings& s) { return s.volume == 100 && s.c64; }},
        {"a byte order mark before a first-line comment", "\xEF\xBB\xBF; settings\nvolume = 3\n", 0,
         "", [](const Settings& s) { return s.volume == 3; }},
        {"control bytes of the file are escaped in the warning", "aspect = \x1b[2J\xff\n", 1,
         "expected 4:3 or 1:1, got \"\\x1B[2J\\xFF\"",
         [](const Settings& s) { return s.aspect == PictureShape::Tv4x3; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Fresh for each row: values left over from the row before would hide a line that was
        // wrongly refused.
        Settings settings;
        // The name given here opens no file. It only labels the warnings, which read name, line
        // and key, such as torvane.conf:2: "volume": set again.
        const auto warnings = read_config_text(c.text, "torvane.conf", settings);
        // An assertion that stops the test, since the next step reads warnings[0] and a count of
        // zero would leave nothing there. The rows after a failing one are then not run.
        ASSERT_EQ(warnings.size(), c.warnings) << (warnings.empty() ? "" : warnings[0]);
        if (c.warnings > 0) {
            EXPECT_NE(warnings[0].find(c.warning_part), std::string::npos) << warnings[0];
        }
        // Runs for rows with warnings as well, which is where a refused value that still slipped
        // into the settings would show.
        EXPECT_TRUE(c.check(settings));
    }
}

// Settings go out as text, come back through the reader and go out again. The cleared A button
// matters here: it has to be written as "none", because a line left out would bring back the
// default on reading.
TEST(ConfigFile, WrittenSettingsReadBackUnchanged) {
    Settings settings;
    settings.game_dir = "/srv/torvane";
    settings.fullscreen = true;
    settings.window_scale = 5;
    settings.aspect = PictureShape::SquarePixels;
    settings.interpolation = false;
    settings.volume = 40;
    settings.pad[size_t(PadInput::Y)] = Key::F9;
    settings.pad[size_t(PadInput::A)].reset();
    Settings back;
    const auto warnings = read_config_text(config_text(settings), "written", back);
    // The message is evaluated only when the check fails, and then there is at least one warning,
    // so reading warnings[0] is within bounds.
    EXPECT_TRUE(warnings.empty()) << warnings[0];
    // Comparing the two texts covers all the keys the writer puts out, including those this test
    // never sets. The folder and the pad mapping are also compared as values, so a loss that the
    // writer itself hides would still be seen.
    EXPECT_EQ(config_text(back), config_text(settings));
    EXPECT_EQ(back.game_dir, settings.game_dir);
    EXPECT_EQ(back.pad, settings.pad);
    // Defaults write back as defaults too (game_dir stays a comment).
    Settings defaults, defaults_back;
    EXPECT_TRUE(read_config_text(config_text(defaults), "d", defaults_back).empty());
    EXPECT_EQ(config_text(defaults_back), config_text(defaults));
}

// A file that doesn't exist is the normal case of a player without settings: no warning, and the
// defaults stay. A path that exists but is a folder is treated differently, as the next test
// shows.
TEST(ConfigFile, MissingFileIsFine) {
    Settings settings;
    EXPECT_TRUE(read_config_file("/nonexistent/torvane.conf", settings).empty());
    EXPECT_EQ(settings.volume, 100);
}

// A folder opens as a stream that reads nothing, so it passed for an empty file without a word.
TEST(ConfigFile, AFolderIsNamedAndTheDefaultsApply) {
    const ScratchFolder scratch("torvane_config_folder");
    Settings settings;
    const auto warnings = read_config_file(scratch.path(), settings);
    // Stops here on any other count, because the next line reads the first warning.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "[CONFIG] " + scratch.path().string() +
                               " is a folder, not a configuration file; the defaults apply");
    // The default volume is also the largest one, so this checks that the settings were left at
    // their defaults.
    EXPECT_EQ(settings.volume, VOLUME_MAX);
}

TEST(ConfigFile, DefaultPathFollowsXdg) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Copied before the first setenv, which may change or free the text that getenv's pointer
    // refers to. Afterwards the pointer itself serves only to tell whether the variable was set at
    // all.
    const std::string saved = xdg ? xdg : "";
    setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
    EXPECT_EQ(default_config_path(), std::filesystem::path("/tmp/xdg/torvane/torvane.conf"));
    // A relative value is not a valid XDG base; the home folder's .config is used.
    setenv("XDG_CONFIG_HOME", "relative", 1);
    const auto fallback = default_config_path();
    // The function returns an optional path, and the lines below dereference it.
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->filename(), "torvane.conf");
    // Only the end of the path is compared, since the home folder differs between machines. Going
    // up twice from .config/torvane/torvane.conf gives .config.
    EXPECT_EQ(fallback->parent_path().parent_path().filename(), ".config");
    // Later tests in this process see the same environment. A variable that was unset is removed
    // again, because setting it to an empty text would not be the same state.
    if (xdg) {
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

// Each row parses one option by itself and looks only at the field it should set. Parsing applies
// nothing to the settings; that is a separate step, tested further down.
TEST(CommandLine, OptionsAsTable) {
    struct Case {
        const char* why;
        std::vector<std::string> args;
        bool (*check)(const CommandLine&);
    };
    const Case cases[] = {
        {"nothing", args({}),
         [](const CommandLine& l) {
             // Options with a value must be unset, not filled with defaults: when the command line
             // is applied, an unset one is what lets the file's value stand. For the same reason
             // the volume row tells 0 from unset.
             return !l.game_dir && !l.fullscreen && !l.window_scale && !l.aspect &&
                    !l.no_interpolation && !l.c64 && !l.volume && !l.config && !l.write_config &&
                    !l.load_state;
         }},
        {"--game-dir", args({"--game-dir", "/g"}),
         [](const CommandLine& l) { return l.game_dir == std::filesystem::path("/g"); }},
        {"--game-dir=DIR", args({"--game-dir=rel/dir"}),
         [](const CommandLine& l) { return l.game_dir == std::filesystem::path("rel/dir"); }},
        {"--fullscreen", args({"--fullscreen"}), [](const CommandLine& l) { return l.fullscreen; }},
        {"--window-scale", args({"--window-scale", "2"}),
         [](const CommandLine& l) { return l.window_scale == 2; }},
        {"--aspect 1:1", args({"--aspect", "1:1"}),
         [](const CommandLine& l) { return l.aspect == PictureShape::SquarePixels; }},
        {"--aspect 4:3", args({"--aspect", "4:3"}),
         [](const CommandLine& l) { return l.aspect == PictureShape::Tv4x3; }},
        {"--picture-path gpu", args({"--picture-path", "gpu"}),
         [](const CommandLine& l) { return l.picture_path == PicturePath::Gpu; }},
        {"--no-interpolation", args({"--no-interpolation"}),
         [](const CommandLine& l) { return l.no_interpolation; }},
        {"--c64", args({"--c64"}), [](const CommandLine& l) { return l.c64; }},
        {"--volume 0 is mute, not unset", args({"--volume", "0"}),
         [](const CommandLine& l) { return l.volume == 0; }},
        {"--config", args({"--config", "my.conf"}),
         [](const CommandLine& l) { return l.config == std::filesystem::path("my.conf"); }},
        {"--write-config", args({"--write-config"}),
         [](const CommandLine& l) { return l.write_config; }},
        {"--exit-on-halt", args({"--exit-on-halt"}),
         [](const CommandLine& l) { return l.exit_on_halt; }},
        {"--load-state: made absolute, as the program changes its working directory",
         args({"--load-state", "saves/quick.tvs"}),
         [](const CommandLine& l) {
             // From the working directory /work this expects /work/saves/quick.tvs. Other paths
             // stay as typed at this stage, as the --game-dir=rel/dir row shows.
             return l.load_state == std::filesystem::current_path() / "saves/quick.tvs";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto parsed = parse_command_line(c.args);
        // The result holds either the parsed options or a request to exit. The check has to come
        // first, since std::get throws when the other kind is held; the failure message can take
        // the exit's text because it is evaluated only in that case.
        ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed))
            << std::get<CommandLineExit>(parsed).error;
        EXPECT_TRUE(c.check(std::get<CommandLine>(parsed)));
    }
}

// Here parsing must end in a request to exit: status 0 with text for standard output for help and
// version, status 2 with an error text for anything refused. The parser returns this to its caller
// and doesn't end the process, which is what lets a test look at it.
TEST(CommandLine, RefusalsHelpAndVersion) {
    struct Case {
        const char* why;
        std::vector<std::string> args;
        int status;
        const char* in_out;
        const char* in_error;
    };
    const Case cases[] = {
        {"--help", args({"--help"}), 0, "--game-dir DIR", ""},
        {"-h", args({"-h"}), 0, "--aspect", ""},
        {"--version", args({"--version"}), 0, "torvane ", ""},
        {"unknown option", args({"--warp"}), 2, "", "torvane: "},
        {"a stray argument", args({"game"}), 2, "", "torvane: "},
        {"volume above 100", args({"--volume", "101"}), 2, "", "--volume"},
        {"volume not a number", args({"--volume", "loud"}), 2, "", "--volume"},
        {"scale 0", args({"--window-scale", "0"}), 2, "", "--window-scale"},
        {"scale 17", args({"--window-scale", "17"}), 2, "", "--window-scale"},
        {"aspect 16:9", args({"--aspect", "16:9"}), 2, "", "--aspect"},
        {"a value missing", args({"--game-dir"}), 2, "", "--game-dir"},
        {"a save missing", args({"--load-state"}), 2, "", "--load-state"},
        {"a scale that is no number is not called out of range", args({"--window-scale", "abc"}), 2,
         "", "torvane: --window-scale: \"abc\" is not a number"},
        {"a volume out of range", args({"--volume", "101"}), 2, "",
         "torvane: --volume: 101 is not in the range 0 to 100\n"},
        {"a shape missing: a sentence, not CLI11's type listing", args({"--aspect"}), 2, "",
         "torvane: --aspect needs a value: 4:3 or 1:1\n"},
        {"an unknown shape", args({"--aspect", "5:4"}), 2, "",
         "torvane: --aspect: \"5:4\" is neither 4:3 nor 1:1\n"},
        {"an unknown picture path", args({"--picture-path", "soft"}), 2, "",
         "torvane: --picture-path: \"soft\" is none of auto, gpu and cpu\n"},
        {"a picture path missing", args({"--picture-path"}), 2, "",
         "torvane: --picture-path needs a value: auto, gpu or cpu\n"},
        {"an empty game folder name", args({"--game-dir", ""}), 2, "",
         "torvane: --game-dir was given an empty name; it needs a folder\n"},
        {"an empty configuration file name", args({"--config", ""}), 2, "",
         "--config was given an empty name"},
        {"an empty save name", args({"--load-state", ""}), 2, "",
         "--load-state was given an empty name"},
        {"an unknown option is named", args({"--warp"}), 2, "", "torvane: unknown option --warp\n"},
        {"a stray argument is named", args({"game"}), 2, "",
         "torvane: unexpected argument \"game\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Several rows share the same arguments, one checking loosely and another the exact
        // sentence, so a reworded message fails only the stricter row.
        const auto parsed = parse_command_line(c.args);
        ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed));
        const auto& exit = std::get<CommandLineExit>(parsed);
        EXPECT_EQ(exit.status, c.status);
        EXPECT_NE(exit.out.find(c.in_out), std::string::npos) << exit.out;
        EXPECT_NE(exit.error.find(c.in_error), std::string::npos) << exit.error;
        if (c.status == 2) {
            // One line saying what is wrong, then the usage.
            const size_t first_end = exit.error.find('\n');
            // Without a line end, the position would be npos and the substr below would throw.
            ASSERT_NE(first_end, std::string::npos);
            // Two line ends in a row mean the message is a single line followed by a blank one,
            // for instance "torvane: unknown option --warp", an empty line, then the usage.
            EXPECT_EQ(exit.error.substr(first_end, 2), "\n\n");
            EXPECT_NE(exit.error.find("Usage:"), std::string::npos) << exit.error;
        }
    }
}

// The file is read first and the command line applied over it; in the opposite order the file's
// volume of 30 would replace the 80. The aspect given, 4:3, is also the default, so an option must
// be applied because it was given, not because it differs from the default.
TEST(CommandLine, WinsOverTheConfigFile) {
    Settings settings;
    read_config_text("volume = 30\naspect = 1:1\nwindow_scale = 2\ninterpolation = true\n"
                     "game_dir = /from/file\nfullscreen = true\n",
                     "f", settings);
    const auto parsed = parse_command_line(
        args({"--volume", "80", "--aspect", "4:3", "--no-interpolation", "--game-dir", "/cli"}));
    apply_command_line(std::get<CommandLine>(parsed), settings);
    EXPECT_EQ(settings.volume, 80);
    EXPECT_EQ(settings.aspect, PictureShape::Tv4x3);
    EXPECT_FALSE(settings.interpolation);
    EXPECT_EQ(settings.game_dir, std::filesystem::path("/cli"));
    // What the command line left unsaid keeps the file's value.
    EXPECT_EQ(settings.window_scale, 2);
    // A flag that was not given is false in the parsed options. That false means "not said" and
    // must not switch off what the file switched on.
    EXPECT_TRUE(settings.fullscreen);
}

// The settings table: each row is read, offered on the command line and written by the same code,
// so a row whose reader and writer disagree, or whose option sets another field than its key,
// shows up here.
namespace {
// Values of a row's kind as the file spells them, each written back the same way.
std::vector<std::string> file_values(const Setting& row) {
    if (std::holds_alternative<FolderSetting>(row.field)) {
        return {"/games/torvane", "relative/folder"};
    }
    if (std::holds_alternative<SwitchSetting>(row.field)) {
        return {"true", "false"};
    }
    if (const auto* n = std::get_if<NumberSetting>(&row.field)) {
        // Both ends of the range, which have to be accepted; a limit that is off by one between
        // the row and the reader shows up here.
        return {std::to_string(n->low), std::to_string(n->high)};
    }
    if (const auto* n = std::get_if<AutoNumberSetting>(&row.field)) {
        return {"auto", std::to_string(n->low), std::to_string(n->high)};
    }
    if (std::holds_alternative<ShapeSetting>(row.field)) {
        return {"4:3", "1:1"};
    }
    if (std::holds_alternative<PicturePathSetting>(row.field)) {
        return {"auto", "gpu", "cpu"};
    }
    // Reached by whatever kind was not handled above, which suits pad rows because they take key
    // names. A newly added kind needs its own branch before this line, or it will be tested with
    // key names.
    return {"none", "Space", "F9"};
}

// The spacing around the equals sign has to match the writer's, as the round-trip test looks for
// this whole line in the written text.
std::string file_line(const Setting& row, const std::string& value) {
    return std::string(row.key) + " = " + value + "\n";
}
}  // namespace

TEST(SettingRows, EveryRowRoundTripsThroughTheWrittenFile) {
    for (const Setting& row : setting_rows()) {
        for (const std::string& value : file_values(row)) {
            SCOPED_TRACE(file_line(row, value));
            Settings settings;
            const auto warnings = read_config_text(file_line(row, value), "one", settings);
            ASSERT_TRUE(warnings.empty()) << warnings[0];
            // The search below begins with a line end, so the key must stand at the start of its
            // line. A commented-out "# game_dir = ..." or a longer key ending in the same letters
            // does not count as a match.
            const std::string written = config_text(settings);
            // The line as read comes back as written, under the row's own key.
            EXPECT_NE(written.find("\n" + file_line(row, value)), std::string::npos) << written;
            Settings back;
            const auto back_warnings = read_config_text(written, "written", back);
            EXPECT_TRUE(back_warnings.empty()) << back_warnings[0];
            // Read back and written once more, the text must be the same, so no other row was
            // disturbed by setting this one.
            EXPECT_EQ(config_text(back), written);
        }
    }
}

// For each row with an option, sets the same value twice, once through a file line and once
// through the command line, both from default settings, and compares the complete written texts.
// An option that sets the wrong field, or a second field besides its own, makes them differ.
TEST(SettingRows, EachOptionSetsWhatItsKeySets) {
    const std::string defaults = config_text(Settings{});
    for (const Setting& row : setting_rows()) {
        // A null option marks a row that can be set in the file only.
        if (row.option == nullptr) {
            continue;
        }
        std::vector<std::pair<std::vector<std::string>, std::string>> uses;  // arguments, line
        if (const auto* flag = std::get_if<SwitchSetting>(&row.field)) {
            // A flag is worth giving only when it changes the default.
            const bool flipped = !(Settings{}.*flag->value);
            uses.push_back({{row.option}, file_line(row, flipped ? "true" : "false")});
        } else {
            for (const std::string& value : file_values(row)) {
                if (value != "auto") {  // the file's word; the option takes numbers only
                    uses.push_back({{row.option, value}, file_line(row, value)});
                }
            }
        }
        for (const auto& [arguments, line] : uses) {
            // A flag has just one argument, so the second is read only if it is there.
            SCOPED_TRACE(arguments[0] + (arguments.size() > 1 ? " " + arguments[1] : ""));
            Settings from_file;
            ASSERT_TRUE(read_config_text(line, "one", from_file).empty());
            const auto parsed = parse_command_line(arguments);
            ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed))
                << std::get<CommandLineExit>(parsed).error;
            Settings from_command_line;
            apply_command_line(std::get<CommandLine>(parsed), from_command_line);
            EXPECT_EQ(config_text(from_command_line), config_text(from_file));
            // Only flags must differ from the defaults. An option with a value may be given the
            // default itself, as with --volume 100, and then the texts are rightly equal.
            if (std::holds_alternative<SwitchSetting>(row.field)) {
                EXPECT_NE(config_text(from_command_line), defaults);
            }
        }
    }
}

// Keys and options must be unique across the table, and each pad input must have exactly one row.
TEST(SettingRows, KeysOptionsAndPadInputsAppearOnce) {
    std::set<std::string> keys, options;
    // The braces start all counts at zero.
    std::array<int, PAD_INPUT_COUNT> pad_rows{};
    for (const Setting& row : setting_rows()) {
        SCOPED_TRACE(row.key);
        // The insertion reports false when the key is already in the set.
        EXPECT_TRUE(keys.insert(row.key).second) << "a key twice";
        if (row.option != nullptr) {
            EXPECT_TRUE(options.insert(row.option).second) << "an option twice";
            EXPECT_NE(row.help, nullptr);
        }
        if (const auto* pad = std::get_if<PadSetting>(&row.field)) {
            // Checked before the input is used as an index below; a value outside the array ends
            // the test here.
            ASSERT_LT(static_cast<size_t>(pad->input), PAD_INPUT_COUNT);
            ++pad_rows[static_cast<size_t>(pad->input)];
            EXPECT_EQ(pad_input_key(pad->input), row.key);
        }
    }
    // Counting instead of marking catches both mistakes: 0 is an input without a row, 2 is one
    // with two rows.
    for (size_t input = 0; input < PAD_INPUT_COUNT; ++input) {
        EXPECT_EQ(pad_rows[input], 1) << "pad input " << input;
    }
}

// The README's Settings section is written by hand; every option and every key but the pad's
// (listed there in groups, "pad_dpad_up (and _down, ...)") must be named in it.
TEST(SettingRows, TheReadmeNamesEveryOptionAndKey) {
    std::ifstream in(TORVANE_README);
    // Without this, an unreadable file would give an empty text and a failure for each row, hiding
    // the real cause.
    ASSERT_TRUE(in) << TORVANE_README;
    // The extra parentheses around the first iterator are needed: without them the compiler takes
    // the line for a function declaration, not a string filled from the stream.
    const std::string readme((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    for (const Setting& row : setting_rows()) {
        SCOPED_TRACE(row.key);
        if (row.option != nullptr) {
            // Only the opening backtick is asked for, so the README may show the value inside the
            // same quotes, as in --volume N. A key further down has to be quoted by itself, with
            // both backticks.
            EXPECT_NE(readme.find("`" + std::string(row.option)), std::string::npos);
        }
        if (!std::holds_alternative<PadSetting>(row.field)) {
            EXPECT_NE(readme.find("`" + std::string(row.key) + "`"), std::string::npos);
        }
    }
}
