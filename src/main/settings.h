// The player's settings: the configuration file (INI "key = value" lines, read with inih) and
// the command line (CLI11), the command line winning. Nothing here touches a window.
#pragma once

#include "display/display.h"
#include "display/picture_path.h"

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The pad's inputs a key can be bound to; the stick counts as four directions.
enum class PadInput : uint8_t {
    // clang-format off
    A, B, X, Y, Back, Start, LeftShoulder, RightShoulder,
    DpadUp, DpadDown, DpadLeft, DpadRight,
    StickUp, StickDown, StickLeft, StickRight,
    LeftTrigger, RightTrigger,
    // clang-format on
};
constexpr size_t PAD_INPUT_COUNT = 18;
using PadMapping = std::array<std::optional<Key>, PAD_INPUT_COUNT>;

// D-pad and stick give the arrows; A and Start Return, B and Back Escape, X Space; the right
// trigger is the throttle (Up) and the left the brake (Down).
PadMapping default_pad_mapping();
// The configuration key of an input: "pad_a", "pad_stick_left", "pad_right_trigger", ...
std::string_view pad_input_key(PadInput input);

constexpr int VOLUME_MAX = 100;
constexpr int WINDOW_SCALE_MAX = 16;
// F2's history in seconds. The demo race costs about 50 KiB a second of history, so five minutes
// stay far inside the byte budget, which still bounds a game that changes more.
constexpr int REWIND_SECONDS_DEFAULT = 300;
constexpr int REWIND_SECONDS_MAX = 3600;
// F3: the game's frames per presented frame at most.
constexpr int FAST_FORWARD_MAX_DEFAULT = 8;
constexpr int FAST_FORWARD_MAX_LIMIT = 64;

struct Settings {
    std::optional<std::filesystem::path> game_dir;
    bool fullscreen = false;
    std::optional<int> window_scale;  // none: sized from the desktop
    PictureShape aspect = PictureShape::Tv4x3;
    PicturePath picture_path = PicturePath::Auto;
    bool interpolation = true;  // the F9 mode at start
    bool c64 = false;           // the F10 mode at start
    int volume = VOLUME_MAX;    // percent
    bool pause_on_focus_loss = false;
    bool exit_on_halt = false;
    bool rewind = true;
    int rewind_seconds = REWIND_SECONDS_DEFAULT;
    int fast_forward_max = FAST_FORWARD_MAX_DEFAULT;
    PadMapping pad = default_pad_mapping();
};

// What the command line asked for; an unset field leaves the configuration file's value.
struct CommandLine {
    std::optional<std::filesystem::path> game_dir;
    bool fullscreen = false;
    std::optional<int> window_scale;
    std::optional<PictureShape> aspect;
    std::optional<PicturePath> picture_path;
    bool no_interpolation = false;
    bool c64 = false;
    std::optional<int> volume;
    std::optional<std::filesystem::path> config;
    bool write_config = false;
    bool exit_on_halt = false;
    bool no_rewind = false;
    std::optional<int> rewind_seconds;
    std::optional<int> fast_forward_max;
    // A save to start from (made absolute: the program changes its working directory).
    std::optional<std::filesystem::path> load_state;
};

// One row per setting: the configuration reader, the command line and --write-config all read
// it, so a setting added here is read, offered and written by the same edit. A default is the
// initialiser of its field in Settings (a pad input's is its row's `bound`), so it has one home.
struct FolderSetting {
    std::optional<std::filesystem::path> Settings::*value;
    std::optional<std::filesystem::path> CommandLine::*given;
};
// true or false in the file; the option is a flag that, given, sets the value to `given_sets`
// (--no-interpolation turns interpolation off).
struct SwitchSetting {
    bool Settings::*value;
    bool CommandLine::*given;  // nullptr: the file alone sets it
    bool given_sets = true;
};
// A whole number from `low` to `high`.
struct NumberSetting {
    int Settings::*value;
    std::optional<int> CommandLine::*given;
    int low = 0, high = 0;
};
// A whole number from `low` to `high`, or "auto" in the file (the field unset).
struct AutoNumberSetting {
    std::optional<int> Settings::*value;
    std::optional<int> CommandLine::*given;
    int low = 0, high = 0;
};
struct ShapeSetting {
    PictureShape Settings::*value;
    std::optional<PictureShape> CommandLine::*given;
};
struct PicturePathSetting {
    PicturePath Settings::*value;
    std::optional<PicturePath> CommandLine::*given;
};
// A key name or "none"; the file alone sets it.
struct PadSetting {
    PadInput input;
    std::optional<Key> bound;  // the default
};
using SettingField = std::variant<FolderSetting, SwitchSetting, NumberSetting, AutoNumberSetting,
                                  ShapeSetting, PicturePathSetting, PadSetting>;

struct Setting {
    const char* key;     // in the file
    const char* option;  // on the command line; nullptr when the file alone sets it
    SettingField field;
    const char* help;     // the option's line in --help
    const char* comment;  // above the key in a written file; one "# " line per '\n'-separated line
    const char* heading = nullptr;  // a paragraph of the written file opening at this row
};

// Every setting, in the order the written file and --help list them.
std::span<const Setting> setting_rows();

// $XDG_CONFIG_HOME/torvane/torvane.conf, else ~/.config/torvane/torvane.conf; none without
// either variable.
std::optional<std::filesystem::path> default_config_path();

// Applies the lines of `text` to `settings`. Returns one warning per line that was ignored,
// naming `file_name`, the line and the key.
std::vector<std::string> read_config_text(std::string_view text, const std::string& file_name,
                                          Settings& settings);
// A missing file leaves `settings` as they are, without a warning.
std::vector<std::string> read_config_file(const std::filesystem::path& path, Settings& settings);
// The settings as a configuration file, with a comment per key.
std::string config_text(const Settings& settings);

struct CommandLineExit {
    int status = 0;     // 0 after --help and --version, 2 after a bad command line
    std::string out;    // for standard output
    std::string error;  // for standard error
};

std::variant<CommandLine, CommandLineExit> parse_command_line(const std::vector<std::string>& args);
// The command line over settings from the configuration file.
void apply_command_line(const CommandLine& line, Settings& settings);

// Text from a file or a command line as a message shows it: the backslash, the double quote and
// every byte outside printable ASCII escaped, so that a message never carries control codes to a
// terminal.
std::string escaped_text(std::string_view text);

// Per option taking a value, what it wants ("--aspect": "4:3 or 1:1"): the sentence said when the
// value is missing or empty.
using OptionWants = std::vector<std::pair<std::string, std::string>>;
// CLI11's message for a refused command line, one line, with a sentence of our own where CLI11
// words a missing value as a type listing.
std::string command_line_error(const std::string& cli_message, const OptionWants& wants);
// The message for arguments no option took (CLI11's remaining ones); empty when there are none.
std::string unexpected_arguments_error(const std::vector<std::string>& remaining);
// `text` as a whole number from `low` to `high` into `value`, else the reason, naming `option`.
std::optional<std::string> check_whole_number(const std::string& option, const std::string& text,
                                              int low, int high, int& value);

extern const char* const TORVANE_VERSION_TEXT;
