/*
 * Turns a configuration file and a command line into one set of settings, and writes such a file
 * back out, all driven by one table of rows. A row ties a file key, and often a command-line
 * option, to a variant that says where the value is stored and what it may be; reading, writing
 * and merging each visit that variant. File text passes through inih line by line, with a shared
 * reader judging each line before inih sees it and collecting warnings, so a refused line leaves
 * its setting as it was. The command line is parsed into a separate structure that holds only what
 * was given, and a refusal there ends with status 2. Merging it has to come after the file has
 * been read, or the file would win.
 */
#include "main/settings.h"

#include "main/key_help.h"
#include "main/keys.h"
#include "main/places.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ini.h>
#include <set>
#include <sstream>
#include <system_error>

#ifndef TORVANE_VERSION
// A build that defines no version still compiles, and --version then prints "torvane unknown".
#define TORVANE_VERSION "unknown"
#endif

const char* const TORVANE_VERSION_TEXT = TORVANE_VERSION;

namespace {
// Rows in the order a written file and --help list them. The file's comment is the longer text:
// it may name the key that switches the mode while playing, which --help leaves to the README.
const Setting SETTINGS[] = {
    {"game_dir", "--game-dir", FolderSetting{&Settings::game_dir, &CommandLine::game_dir},
     "Folder searched for the game's files before the usual places",
     "Folder searched for the game's files before the usual places."},
    {"fullscreen", "--fullscreen", SwitchSetting{&Settings::fullscreen, &CommandLine::fullscreen},
     "Start in borderless full screen", "Start in borderless full screen (Alt+Enter switches)."},
    {"window_scale", "--window-scale",
     AutoNumberSetting{&Settings::window_scale, &CommandLine::window_scale, 1, WINDOW_SCALE_MAX},
     "Opening window size as a whole factor (1-16)",
     "Opening window size as a whole factor of 320x240 (4:3) or 320x200 (1:1); auto:\n"
     "the largest that fits 80% of the desktop."},
    {"aspect", "--aspect", ShapeSetting{&Settings::aspect, &CommandLine::aspect},
     "Picture shape: 4:3 or 1:1",
     "Picture shape: 4:3 (the monitor's shape) or 1:1 (square pixels); F11 switches."},
    {"picture_path", "--picture-path",
     PicturePathSetting{&Settings::picture_path, &CommandLine::picture_path},
     "Who enlarges the picture: auto, gpu or cpu",
     "Who enlarges the picture for the window: gpu (the graphics card), cpu (this program,\n"
     "cheaper where OpenGL runs without a graphics card) or auto (cpu exactly then)."},
    {"interpolation", "--no-interpolation",
     SwitchSetting{&Settings::interpolation, &CommandLine::no_interpolation, false},
     "Start without the 60 FPS motion interpolation (F9)",
     "60 FPS motion interpolation at start (F9 switches)."},
    {"c64", "--c64", SwitchSetting{&Settings::c64, &CommandLine::c64}, "Start in C64 mode (F10)",
     "Start in C64 mode (F10 switches)."},
    {"volume", "--volume", NumberSetting{&Settings::volume, &CommandLine::volume, 0, VOLUME_MAX},
     "Master volume, 0 (mute) to 100",
     "Master volume, 0 (mute) to 100; F7 and F8 change it in steps of 10."},
    {"pause_on_focus_loss", nullptr, SwitchSetting{&Settings::pause_on_focus_loss, nullptr},
     nullptr, "Pause while the window does not have the focus."},
    {"exit_on_halt", "--exit-on-halt",
     SwitchSetting{&Settings::exit_on_halt, &CommandLine::exit_on_halt},
     "Close the window once the game has ended", "Close the window as soon as the game has ended."},
    {"rewind", "--no-rewind", SwitchSetting{&Settings::rewind, &CommandLine::no_rewind, false},
     "Keep no history for rewinding (F2)",
     "Keep a history of the last seconds that F2, held, runs back through (on or off)."},
    {"rewind_seconds", "--rewind-seconds",
     NumberSetting{&Settings::rewind_seconds, &CommandLine::rewind_seconds, 1, REWIND_SECONDS_MAX},
     "Seconds of history F2 can run back through (1-3600)",
     "Seconds of history F2 can run back through, 1 to 3600; the history never takes more\n"
     "than 64 MiB, and lets go of its oldest seconds first."},
    {"fast_forward_max", "--fast-forward-max",
     NumberSetting{&Settings::fast_forward_max, &CommandLine::fast_forward_max, 2,
                   FAST_FORWARD_MAX_LIMIT},
     "Fastest fast-forward (F3) as a factor of real time (2-64)",
     "Fastest fast-forward while F3 is held, as a factor of real time, 2 to 64."},
    {"pad_a", nullptr, PadSetting{PadInput::A, Key::Enter}, nullptr, "A button",
     "Game controller: the key each input gives (a key name, or none)."},
    {"pad_b", nullptr, PadSetting{PadInput::B, Key::Escape}, nullptr, "B button"},
    {"pad_x", nullptr, PadSetting{PadInput::X, Key::Space}, nullptr, "X button"},
    {"pad_y", nullptr, PadSetting{PadInput::Y, std::nullopt}, nullptr, "Y button"},
    {"pad_back", nullptr, PadSetting{PadInput::Back, Key::Escape}, nullptr, "Back button"},
    {"pad_start", nullptr, PadSetting{PadInput::Start, Key::Enter}, nullptr, "Start button"},
    {"pad_left_shoulder", nullptr, PadSetting{PadInput::LeftShoulder, Key::F2}, nullptr,
     "left shoulder button (rewind)"},
    {"pad_right_shoulder", nullptr, PadSetting{PadInput::RightShoulder, Key::F3}, nullptr,
     "right shoulder button (fast-forward)"},
    {"pad_dpad_up", nullptr, PadSetting{PadInput::DpadUp, Key::Up}, nullptr, "D-pad up"},
    {"pad_dpad_down", nullptr, PadSetting{PadInput::DpadDown, Key::Down}, nullptr, "D-pad down"},
    {"pad_dpad_left", nullptr, PadSetting{PadInput::DpadLeft, Key::Left}, nullptr, "D-pad left"},
    {"pad_dpad_right", nullptr, PadSetting{PadInput::DpadRight, Key::Right}, nullptr,
     "D-pad right"},
    {"pad_stick_up", nullptr, PadSetting{PadInput::StickUp, Key::Up}, nullptr,
     "left stick pushed up"},
    {"pad_stick_down", nullptr, PadSetting{PadInput::StickDown, Key::Down}, nullptr,
     "left stick pushed down"},
    {"pad_stick_left", nullptr, PadSetting{PadInput::StickLeft, Key::Left}, nullptr,
     "left stick pushed left"},
    {"pad_stick_right", nullptr, PadSetting{PadInput::StickRight, Key::Right}, nullptr,
     "left stick pushed right"},
    {"pad_left_trigger", nullptr, PadSetting{PadInput::LeftTrigger, Key::Down}, nullptr,
     "left trigger (brake)"},
    {"pad_right_trigger", nullptr, PadSetting{PadInput::RightTrigger, Key::Up}, nullptr,
     "right trigger (throttle)"},
};

// Merges several lambdas into one callable for std::visit by inheriting each one's call operator.
// The visits below have no catch-all lambda, so a new kind of setting does not compile until each
// of them handles it.
template <class... Cases> struct Overloaded : Cases... { using Cases::operator()...; };
// Spelled out for clang 14, which does not deduce an aggregate's arguments by itself.
template <class... Cases> Overloaded(Cases...) -> Overloaded<Cases...>;

// Both ends are included, as in the checks it describes: 0 and 100 give "a whole number from 0 to
// 100".
std::string number_wants(int low, int high) {
    return "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

// The shapes' names come from the display alone, so a refusal lists exactly what is accepted.
std::string shape_names(const char* between) {
    return std::string(picture_shape_name(PictureShape::Tv4x3)) + between +
           std::string(picture_shape_name(PictureShape::SquarePixels));
}

// The last pair has its own joiner so that one function serves both prose and syntax: ", " with "
// or " reads as "x, y or z", while "|" twice gives "x|y|z" for the help.
std::string path_names(const char* between, const char* last) {
    return std::string(picture_path_name(PicturePath::Auto)) + between +
           std::string(picture_path_name(PicturePath::Gpu)) + last +
           std::string(picture_path_name(PicturePath::Cpu));
}

// What an option's value must be, as the sentence for a missing or empty value says it.
std::string option_wants(const SettingField& field) {
    // Switches and pad inputs give an empty text that parse_command_line never asks for: a switch
    // takes no value, and the pad rows have no option. AutoNumberSetting does not mention "auto"
    // here because its option goes through check_whole_number, which takes nothing but whole
    // numbers; the word is accepted in the file alone.
    return std::visit(Overloaded{
                          [](const FolderSetting&) { return std::string("a folder"); },
                          [](const SwitchSetting&) { return std::string(); },
                          [](const NumberSetting& n) { return number_wants(n.low, n.high); },
                          [](const AutoNumberSetting& n) { return number_wants(n.low, n.high); },
                          [](const ShapeSetting&) { return shape_names(" or "); },
                          [](const PicturePathSetting&) { return path_names(", ", " or "); },
                          [](const PadSetting&) { return std::string(); },
                      },
                      field);
}

// The placeholder --help shows for an option's value. Whatever has no branch of its own ends up as
// "N", which suits the two number kinds. Unlike the visits, this chain still compiles when a new
// kind of setting is added, so a kind that takes text needs a branch here.
std::string option_type_name(const SettingField& field) {
    if (std::holds_alternative<FolderSetting>(field)) {
        return "DIR";
    }
    if (std::holds_alternative<ShapeSetting>(field)) {
        return shape_names("|");
    }
    if (std::holds_alternative<PicturePathSetting>(field)) {
        return path_names("|", "|");
    }
    return "N";
}

// Compares exactly, and the table's keys are all lower case, so the caller has to lower the key
// first, as on_config_value does. Null means that no row has this key; otherwise the pointer is
// into the static table and stays valid.
const Setting* setting_of_key(std::string_view key) {
    for (const Setting& row : SETTINGS) {
        if (key == row.key) {
            return &row;
        }
    }
    return nullptr;
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values other
// than EOF, and a plain char holding a byte above 0x7F may be negative.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Case does not matter, but the whole text has to match: "Yes" is true, "OFF" is false, and "2" or
// an empty value is neither.
std::optional<bool> parse_bool(std::string_view value) {
    const std::string v = lower(value);
    if (v == "true" || v == "yes" || v == "on" || v == "1") {
        return true;
    }
    if (v == "false" || v == "no" || v == "off" || v == "0") {
        return false;
    }
    return std::nullopt;
}

// Takes the text only as a whole. std::from_chars stops at the first character it cannot use, so
// "10x" leaves `end` short of the text's end and is refused. So are an empty text and "+5", since
// from_chars knows no plus sign. A number too large for an int comes back as an error instead of
// wrapping.
std::optional<int> parse_int(std::string_view value, int low, int high) {
    int number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc{} || end != value.data() + value.size() || number < low ||
        number > high) {
        return std::nullopt;
    }
    return number;
}

// One key of the file: its value applied to the settings, or the reason it was refused.
std::optional<std::string> apply_config_value(const std::string& key, const std::string& value,
                                              Settings& s) {
    // Each refusal below returns before its assignment, so a bad line such as "volume = -1" leaves
    // the value the settings already had.
    const Setting* row = setting_of_key(key);
    if (row == nullptr) {
        return "unknown key";
    }
    using Refusal = std::optional<std::string>;
    return std::visit(Overloaded{
                          [&](const FolderSetting& f) -> Refusal {
                              // An unset folder is expressed by leaving the key out; an empty
                              // value would otherwise count as a folder that is set but has no
                              // name.
                              if (value.empty()) {
                                  return "expected " + option_wants(row->field);
                              }
                              s.*f.value = std::filesystem::path(value);
                              return std::nullopt;
                          },
                          [&](const SwitchSetting& f) -> Refusal {
                              const auto b = parse_bool(value);
                              if (!b) {
                                  return "expected true or false";
                              }
                              s.*f.value = *b;
                              return std::nullopt;
                          },
                          [&](const NumberSetting& f) -> Refusal {
                              const auto n = parse_int(value, f.low, f.high);
                              if (!n) {
                                  return "expected " + number_wants(f.low, f.high);
                              }
                              s.*f.value = *n;
                              return std::nullopt;
                          },
                          [&](const AutoNumberSetting& f) -> Refusal {
                              // An empty optional stands for "auto", and config_text writes it
                              // back as that word. The word is tested first because parse_int
                              // would refuse it.
                              if (lower(value) == "auto") {
                                  (s.*f.value).reset();
                                  return std::nullopt;
                              }
                              const auto n = parse_int(value, f.low, f.high);
                              if (!n) {
                                  return "expected auto or " + number_wants(f.low, f.high);
                              }
                              s.*f.value = *n;
                              return std::nullopt;
                          },
                          [&](const ShapeSetting& f) -> Refusal {
                              const auto shape = picture_shape_from_name(value);
                              if (!shape) {
                                  return "expected " + shape_names(" or ");
                              }
                              s.*f.value = *shape;
                              return std::nullopt;
                          },
                          [&](const PicturePathSetting& f) -> Refusal {
                              const auto path = picture_path_from_name(value);
                              if (!path) {
                                  return "expected " + path_names(", ", " or ");
                              }
                              s.*f.value = *path;
                              return std::nullopt;
                          },
                          [&](const PadSetting& f) -> Refusal {
                              // The input's enum value is the index into the mapping, as in
                              // default_pad_mapping and config_text. `bound` refers to the slot
                              // itself, so assigning to it changes the settings.
                              auto& bound = s.pad[static_cast<size_t>(f.input)];
                              // "none" empties the slot, which is not the same as leaving the line
                              // out: without the line the slot keeps the binding it already had.
                              if (lower(value) == "none") {
                                  bound.reset();
                                  return std::nullopt;
                              }
                              const auto key_bound = key_from_name(value);
                              if (!key_bound) {
                                  return "expected a key name (Up, Return, Space, A, ...) or none";
                              }
                              bound = *key_bound;
                              return std::nullopt;
                          },
                      },
                      row->field);
}

// Both sides carry the dashes ("--game-dir"), because `wants` is filled with the names the options
// were registered under. The fallback keeps the caller's sentence whole for an option without an
// entry.
std::string wants_of(const OptionWants& wants, const std::string& name) {
    for (const auto& [option, wanted] : wants) {
        if (option == name) {
            return wanted;
        }
    }
    return "a value";
}

// The text handed to inih one line at a time, each line judged first. inih cuts a line longer
// than its buffer and takes an indented line as more of the value above, both without a word;
// such a line is named in a warning here and handed over blank, so that the settings are what
// the warnings say.
struct ConfigReader {
    // A view, not a copy: the text has to outlive the parse, which begins and ends inside
    // read_config_text.
    std::string_view text;
    // Offset of the next unread byte; it equals the text's size once the last line has been handed
    // out.
    size_t at = 0;
    int line = 0;  // the line being read, 1-based
    // This pointer and `settings` are borrowed from read_config_text's arguments and must be set
    // before inih starts, since the callbacks use them without a null check.
    const std::string* file_name = nullptr;
    Settings* settings = nullptr;
    std::vector<std::string> warnings;
    // Lower-case keys whose value was accepted. A refused line does not enter its key, so a good
    // line after a bad one counts as the first.
    std::set<std::string> seen;

    // For lines that have no effect, as the closing words say. An empty key leaves out the quoted
    // name, which is how judge reports a line that has not been split yet. inih calls the handler
    // for a line before it asks for the next one, so `line` is right for the handler's warnings
    // too.
    void warn(const std::string& key, const std::string& reason) {
        warnings.push_back("[CONFIG] " + *file_name + ":" + std::to_string(line) + ": " +
                           (key.empty() ? std::string() : "\"" + escaped_text(key) + "\": ") +
                           reason + "; the line is ignored");
    }

    // The line as inih gets it (without its line end), blank when it is refused. `room`: the
    // longest line inih's buffer holds with its line end.
    std::string_view judge(std::string_view raw, size_t room) {
        // The carriage return counts as blank, so an empty line of a file with CRLF line ends is
        // recognised as empty instead of being reported as malformed.
        const size_t first = raw.find_first_not_of(" \t\r");
        // Blank lines and comments, however long, say nothing to inih.
        if (first == std::string_view::npos || raw[first] == ';' || raw[first] == '#') {
            return {};
        }
        // Measured with the indentation, although that is dropped further down: two spaces
        // followed by room - 1 bytes make room + 1 and are refused. The test follows the one for
        // comments, so a long comment draws no warning.
        if (raw.size() > room) {
            warn("", "the line is " + std::to_string(raw.size()) + " bytes long, more than the " +
                         std::to_string(room) + " a line may have");
            return {};
        }
        // inih reads a line as a C string: a NUL byte would end it early.
        if (raw.find('\0') != std::string_view::npos) {
            warn("", "the line holds a NUL byte");
            return {};
        }
        // Handed over without its indentation, so inih never takes it as a continuation.
        const std::string_view trimmed = raw.substr(first);
        // Looks only for a separator; where the key ends and the value begins is left to inih,
        // which splits at "=" or ":". Section headings pass, so that on_config_value can refuse
        // the keys below them by name.
        if (trimmed.front() != '[' && trimmed.find('=') == std::string_view::npos &&
            trimmed.find(':') == std::string_view::npos) {
            warn("", first > 0 ? "not a \"key = value\" line (an indented line does not continue "
                                 "the value above)"
                               : "not a \"key = value\" line");
            return {};
        }
        return trimmed;
    }
};

// The reader callback, which inih calls the way it would call fgets: it fills `str`, `num` bytes
// large, with one line and returns it, or returns null at the end of the text. A refused line is
// still handed over as a bare line end, so both sides see the same number of lines.
char* read_config_line(char* str, int num, void* stream) {
    auto& reader = *static_cast<ConfigReader*>(stream);
    // Room for at least a line end and the terminating NUL.
    if (reader.at >= reader.text.size() || num < 3) {
        return nullptr;
    }
    const size_t newline = reader.text.find('\n', reader.at);
    const size_t end = newline == std::string_view::npos ? reader.text.size() : newline;
    const std::string_view raw = reader.text.substr(reader.at, end - reader.at);
    // Steps over the newline if there is one. For "a=1\nb=2" the first call moves from 0 to 4 and
    // the second to 7, the text's size, so the third returns null. A newline at the very end
    // therefore makes no extra empty line.
    reader.at = newline == std::string_view::npos ? end : end + 1;
    // Counted before the line is judged, because judge's warnings already quote the number.
    ++reader.line;
    // Two bytes are kept back for the line end and the terminating NUL: a buffer of 200 bytes
    // takes lines of up to 198.
    const std::string_view handed = reader.judge(raw, static_cast<size_t>(num) - 2);
    if (!handed.empty()) {  // an empty line's view may hold no buffer at all
        std::memcpy(str, handed.data(), handed.size());
    }
    // judge returns at most num - 2 bytes, so these two writes land at num - 2 and num - 1 at the
    // furthest, still inside the buffer.
    str[handed.size()] = '\n';
    str[handed.size() + 1] = '\0';
    return str;
}

// The handler inih calls for each key and value it has split. inih takes a return value of 0 as an
// error, and can be built to stop at the first one. Returning 1 on each path, refusals included,
// keeps the later lines coming, and the problems travel as warnings instead.
int on_config_value(void* user, const char* section, const char* name, const char* value) {
    auto& reader = *static_cast<ConfigReader*>(user);
    // Lowered once, so that the lookup, the duplicate check and the warnings agree: "Volume" and
    // "volume" are the same key.
    const std::string key = lower(name);
    // Keys above the first heading arrive with an empty section name. The test comes before the
    // value is applied, so a known key under a heading changes nothing.
    if (section != nullptr && section[0] != '\0') {
        reader.warn(key,
                    "keys belong before any [section], not in [" + escaped_text(section) + "]");
        return 1;
    }
    if (const auto refused = apply_config_value(key, value, *reader.settings)) {
        // A line such as "= 5" arrives with an empty key. Its warning then says just "unknown
        // key", without the value.
        reader.warn(key, *refused + (key.empty() ? "" : ", got \"" + escaped_text(value) + "\""));
        return 1;
    }
    // insert reports false for a key that is already there. The new value has been applied by now,
    // so "volume = 30" followed by "volume = 50" ends at 50. The warning is put together here
    // because warn would say that the line is ignored.
    if (!reader.seen.insert(key).second) {
        reader.warnings.push_back("[CONFIG] " + *reader.file_name + ":" +
                                  std::to_string(reader.line) + ": \"" + escaped_text(key) +
                                  "\": set again; this later line wins");
    }
    return 1;
}

// Writes an unbound input as "none", the word apply_config_value turns back into an empty slot.
std::string key_text(const std::optional<Key>& key) {
    return key ? std::string(key_name(*key)) : "none";
}
}  // namespace

// Puts text from a file or an argument on one line of printable ASCII, for use between double
// quotes. It goes byte by byte, so an é in UTF-8 comes out as \xC3\xA9. The backslash is doubled,
// which keeps a real escape apart from the same characters typed by the user.
std::string escaped_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // char may be signed. As an unsigned char, 0xC3 compares as 195 and prints as two hex
        // digits; sign-extended it would be negative and print as FFFFFFC3.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte > 0x7E) {
                // Four characters, as in \x1B, and the terminating NUL.
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", byte);
                out += hex;
            } else {
                out += c;
            }
        }
    }
    return out;
}

// The span refers to the table itself, which lives as long as the program, so it may be kept.
std::span<const Setting> setting_rows() {
    return SETTINGS;
}

// Gathers the bindings from the pad rows, so that a default is stated in the table alone. The
// slots start out empty: an input without a row stays unbound, just like one whose row holds no
// key, such as the Y button.
PadMapping default_pad_mapping() {
    PadMapping mapping{};
    for (const Setting& row : SETTINGS) {
        if (const auto* pad = std::get_if<PadSetting>(&row.field)) {
            mapping[static_cast<size_t>(pad->input)] = pad->bound;
        }
    }
    return mapping;
}

// The reverse of setting_of_key for pad inputs, used to name the file key of an input. The view
// refers to a string literal in the table; it is empty when no row has the input.
std::string_view pad_input_key(PadInput input) {
    for (const Setting& row : SETTINGS) {
        const auto* pad = std::get_if<PadSetting>(&row.field);
        if (pad != nullptr && pad->input == input) {
            return row.key;
        }
    }
    return {};
}

// XDG_CONFIG_HOME counts only as an absolute path: unset, empty or relative, it gives way to HOME.
// With it set to /x the result is /x/torvane/torvane.conf, while a HOME of /h gives
// /h/.config/torvane/torvane.conf. Nothing is created or looked up here, so the file need not
// exist, and with neither variable usable there is no path at all.
std::optional<std::filesystem::path> default_config_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg) / "torvane" / "torvane.conf";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home) / ".config" / "torvane" / "torvane.conf";
    }
    return std::nullopt;
}

// Works on top of what `settings` already holds: a key the text does not name keeps its value. The
// result has one entry for each warning, in the order of the lines, and is empty when there was
// nothing to report.
std::vector<std::string> read_config_text(std::string_view text, const std::string& file_name,
                                          Settings& settings) {
    // A byte order mark would otherwise make a first-line comment look like a malformed line.
    constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
    // substr stops at the text's end, so a text shorter than the three bytes of the mark just
    // fails to match.
    if (text.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK) {
        text.remove_prefix(BYTE_ORDER_MARK.size());
    }
    ConfigReader reader;
    reader.text = text;
    reader.file_name = &file_name;
    reader.settings = &settings;
    // The same reader goes in twice, as the stream for the line callback and as the user pointer
    // for the handler. That is how the handler knows which line its key came from.
    ini_parse_stream(read_config_line, &reader, on_config_value, &reader);
    return reader.warnings;
}

// A file that does not exist is the normal case of a player without one and gives no warning. A
// folder or a file that cannot be opened gives one warning and leaves the settings untouched.
std::vector<std::string> read_config_file(const std::filesystem::path& path, Settings& settings) {
    std::error_code error;
    // The overload with an error code does not throw when the path cannot be examined. The code is
    // kept for the message below.
    const auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) {
        return {};
    }
    // A folder opens as a stream that reads nothing; it would pass for an empty file.
    if (status.type() == std::filesystem::file_type::directory) {
        return {"[CONFIG] " + path.string() +
                " is a folder, not a configuration file; the defaults apply"};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Saved at once, because building the message may call functions that change errno. An
        // error from the status call is preferred when there is one, as it tells what stood in the
        // way first.
        const int cause = errno;
        return {"[CONFIG] Cannot read " + path.string() + ": " +
                std::generic_category().message(error ? error.value() : cause) +
                "; the defaults apply"};
    }
    std::stringstream text;
    // For an empty file this sets the failure flag on `text`, since nothing was inserted, but
    // str() is still an empty string and parses to no settings and no warnings.
    text << in.rdbuf();
    return read_config_text(text.str(), path.string(), settings);
}

// Writes the values in the words apply_config_value reads: true and false, "auto", "none" and the
// names of shapes, picture paths and keys. A change to the wording on one side has to be made on
// the other.
std::string config_text(const Settings& s) {
    std::string out = "# Torvane settings. The command line wins over this file.\n#\n";
    // The keys are not settings, but this file is where a player looks for what the runner does.
    out += "# The runner's keys while playing (F1 shows them too):\n";
    for (const RunnerKeyRow& key : runner_keys()) {
        std::string keys = key.keys;
        // Pads the names to 15 columns so that the help texts line up. Without the max, resize
        // would cut off a longer name.
        keys.resize(std::max<size_t>(keys.size(), 15), ' ');
        out += "#   " + keys + key.help + "\n";
    }
    out += "\n";
    // Puts "# " before each line of a text that may have several. On the last line `end` is the
    // text's size, so end + 1 would be past it, and remove_prefix must not be given more than is
    // left: for "ab" the min takes 2 instead of 3, and the loop ends.
    const auto comment = [&out](std::string_view text) {
        while (!text.empty()) {
            const size_t end = std::min(text.find('\n'), text.size());
            out += "# ";
            out += text.substr(0, end);
            out += "\n";
            text.remove_prefix(std::min(end + 1, text.size()));
        }
    };
    const auto yes_no = [](bool b) { return std::string(b ? "true" : "false"); };
    for (const Setting& row : SETTINGS) {
        // A heading opens a group of rows, set off by an empty line. In the table pad_a alone has
        // one, which covers all the pad rows after it.
        if (row.heading != nullptr) {
            out += "\n";
            comment(row.heading);
        }
        comment(row.comment);
        // An unset folder is written as a comment: an empty value would be refused on reading.
        bool unset = false;
        // std::visit wants the same return type from all the lambdas, hence the std::string around
        // names. The folder's lambda also sets `unset`, so the line can be written only after the
        // visit.
        const std::string value = std::visit(
            Overloaded{
                [&](const FolderSetting& f) {
                    unset = !(s.*f.value).has_value();
                    return unset ? std::string() : (s.*f.value)->string();
                },
                [&](const SwitchSetting& f) { return yes_no(s.*f.value); },
                [&](const NumberSetting& f) { return std::to_string(s.*f.value); },
                [&](const AutoNumberSetting& f) {
                    return (s.*f.value) ? std::to_string(*(s.*f.value)) : std::string("auto");
                },
                [&](const ShapeSetting& f) { return std::string(picture_shape_name(s.*f.value)); },
                [&](const PicturePathSetting& f) {
                    return std::string(picture_path_name(s.*f.value));
                },
                [&](const PadSetting& f) { return key_text(s.pad[static_cast<size_t>(f.input)]); },
            },
            row.field);
        // With no folder set the line reads "# game_dir = ", which a player can uncomment and fill
        // in.
        out += (unset ? "# " : "") + std::string(row.key) + " = " + value + "\n";
    }
    return out;
}

// Rewords CLI11's message for a missing value as the option and what it needs. Other messages keep
// their words, with line ends turned into spaces so that they stay on one line.
std::string command_line_error(const std::string& cli_message, const OptionWants& wants) {
    // rfind from position 0 can match only at the start, so it serves as a prefix test. The colon
    // belongs to the prefix so that an option whose name merely begins like another's is not taken
    // for it.
    for (const auto& [name, wanted] : wants) {
        // CLI11 words a missing value as "--aspect: 1 required 4:3|1:1 missing".
        if (cli_message.rfind(name + ":", 0) == 0 &&
            cli_message.find(" required ") != std::string::npos) {
            return name + " needs a value: " + wanted;
        }
    }
    std::string message = cli_message;
    std::replace(message.begin(), message.end(), '\n', ' ');
    return message;
}

// Names the first leftover argument alone: "-x" is called an unknown option, "foo" an unexpected
// argument. An empty string means that nothing was left over, which the caller tests for.
std::string unexpected_arguments_error(const std::vector<std::string>& remaining) {
    if (remaining.empty()) {
        return "";
    }
    const std::string& first = remaining.front();
    return first.rfind('-', 0) == 0 ? "unknown option " + first
                                    : "unexpected argument \"" + escaped_text(first) + "\"";
}

// The counterpart of parse_int for the command line, which tells two refusals apart: text that is
// no number, and a number outside the range. `value` is written only on success.
std::optional<std::string> check_whole_number(const std::string& option, const std::string& text,
                                              int low, int high, int& value) {
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // An overflow has to get past this test. For "99999999999" from_chars consumes all the digits
    // and reports a result out of range, so the next test gives the range as the reason. "5x"
    // stops at the x and is refused here.
    if (text.empty() || end != text.data() + text.size() || error == std::errc::invalid_argument) {
        return option + ": \"" + escaped_text(text) + "\" is not a number (a whole number from " +
               range + " is needed)";
    }
    // By now the text is known to be digits with at most a leading minus, so it can be quoted
    // without escaping.
    if (error != std::errc{} || number < low || number > high) {
        return option + ": " + text + " is not in the range " + range;
    }
    value = number;
    return std::nullopt;
}

// Returns the options that were given, or the texts and the status to end with: 0 for help and
// version, 2 for a refusal. One pass over the table registers the options, CLI11 parses, and a
// later pass converts the collected texts. `args` must not contain the program's own name, which
// would be refused as an unexpected argument.
std::variant<CommandLine, CommandLineExit>
parse_command_line(const std::vector<std::string>& args) {
    CommandLine line;
    CLI::App app{"Runs the 1988 DOS racing game Torvane from your own copy of its files.",
                 "torvane"};
    app.set_version_flag("--version", std::string("torvane ") + TORVANE_VERSION_TEXT);
    // Unknown arguments are collected and named by us, in the same words as the headless runner.
    app.allow_extras();
    // Values are taken as text and judged below, so that a refusal says what was wrong with the
    // value instead of CLI11's generic range text.
    std::vector<std::string> texts(std::size(SETTINGS));
    // Indexed by table row like `texts`, and null for rows without an option, which the later
    // loops test for. `texts` is sized for the whole table at once because CLI11 keeps references
    // to its strings; growing it after an option was added would leave them dangling.
    std::vector<CLI::Option*> given(std::size(SETTINGS), nullptr);
    OptionWants wants;
    for (size_t i = 0; i < std::size(SETTINGS); ++i) {
        const Setting& row = SETTINGS[i];
        if (row.option == nullptr) {
            continue;
        }
        // A switch takes no value, so CLI11 sets its bool in `line` directly and it needs neither
        // a text nor an entry in `wants`. A switch row with an option must therefore have a
        // `given` member; pause_on_focus_loss has neither and is skipped above.
        if (const auto* flag = std::get_if<SwitchSetting>(&row.field)) {
            given[i] = app.add_flag(row.option, line.*flag->given, row.help);
            continue;
        }
        given[i] =
            app.add_option(row.option, texts[i], row.help)->type_name(option_type_name(row.field));
        wants.emplace_back(row.option, option_wants(row.field));
    }
    std::string config, load_state;
    auto* config_option =
        app.add_option("--config", config, "Configuration file to read instead of the usual one")
            ->type_name("FILE");
    app.add_flag("--write-config", line.write_config,
                 "Write the current settings, with comments, to the configuration file and end");
    auto* load_state_option =
        app.add_option("--load-state", load_state,
                       "Start from this save (F5 writes them to saves/quick.tvs)")
            ->type_name("FILE");
    app.footer("\n" + describe_places(current_places()));
    wants.emplace_back("--config", "a file name");
    wants.emplace_back("--load-state", "a file name");

    // Each refusal ends with status 2 and shows the full help below its message.
    const auto refuse = [&app](const std::string& message) {
        return CommandLineExit{2, "", "torvane: " + message + "\n\n" + app.help()};
    };
    // CLI11's overload for a vector expects the last argument first, because it takes them from
    // the back.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    // CLI11 reports --help and --version by throwing, with types derived from ParseError. Their
    // handlers have to stand before the general one, or asking for help would be refused with
    // status 2.
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return CommandLineExit{0, app.help(), ""};
    } catch (const CLI::CallForVersion&) {
        return CommandLineExit{0, std::string("torvane ") + TORVANE_VERSION_TEXT + "\n", ""};
    } catch (const CLI::ParseError& error) {
        return refuse(command_line_error(error.what(), wants));
    }
    // Because extras are allowed, parse does not throw for unknown arguments but leaves them in
    // remaining().
    if (const std::string extra = unexpected_arguments_error(app.remaining()); !extra.empty()) {
        return refuse(extra);
    }
    // An empty name would become the working directory or fail deep inside the file system.
    std::vector<const CLI::Option*> named;
    // Collects the options whose value is a path: the folder rows from the table, then --config
    // and --load-state, which have no row.
    for (size_t i = 0; i < std::size(SETTINGS); ++i) {
        if (given[i] != nullptr && std::holds_alternative<FolderSetting>(SETTINGS[i].field)) {
            named.push_back(given[i]);
        }
    }
    named.push_back(config_option);
    named.push_back(load_state_option);
    for (const auto* option : named) {
        // The count tells an option given as an empty text from one not given at all; the string
        // is empty in both cases.
        if (option->count() > 0 && option->as<std::string>().empty()) {
            return refuse(option->get_name() + " was given an empty name; it needs " +
                          wants_of(wants, option->get_name()));
        }
    }
    // Options that were not given are passed over, so their fields stay unset and cannot override
    // the file later. The first refusal ends the loop, so with several bad values the table's
    // order decides which one is named, not the order they were typed in.
    for (size_t i = 0; i < std::size(SETTINGS); ++i) {
        if (given[i] == nullptr || given[i]->count() == 0) {
            continue;
        }
        const std::string option = SETTINGS[i].option;
        const std::string& text = texts[i];
        const auto whole_number = [&](std::optional<int>& into, int low,
                                      int high) -> std::optional<std::string> {
            // A plain int for check_whole_number to write to; the optional field is filled only
            // once the value has been accepted.
            int number = 0;
            if (auto refused = check_whole_number(option, text, low, high, number)) {
                return refused;
            }
            into = number;
            return std::nullopt;
        };
        const std::optional<std::string> refused = std::visit(
            Overloaded{
                [&](const FolderSetting& f) -> std::optional<std::string> {
                    line.*f.given = std::filesystem::path(text);
                    return std::nullopt;
                },
                [&](const SwitchSetting&) -> std::optional<std::string> { return std::nullopt; },
                [&](const NumberSetting& f) { return whole_number(line.*f.given, f.low, f.high); },
                [&](const AutoNumberSetting& f) {
                    return whole_number(line.*f.given, f.low, f.high);
                },
                [&](const ShapeSetting& f) -> std::optional<std::string> {
                    // Stored before it is tested: an unknown name gives an empty optional, and the
                    // refusal then drops `line` as a whole.
                    line.*f.given = picture_shape_from_name(text);
                    if (!(line.*f.given)) {
                        return option + ": \"" + escaped_text(text) + "\" is neither " +
                               shape_names(" nor ");
                    }
                    return std::nullopt;
                },
                [&](const PicturePathSetting& f) -> std::optional<std::string> {
                    line.*f.given = picture_path_from_name(text);
                    if (!(line.*f.given)) {
                        return option + ": \"" + escaped_text(text) + "\" is none of " +
                               path_names(", ", " and ");
                    }
                    return std::nullopt;
                },
                [&](const PadSetting&) -> std::optional<std::string> { return std::nullopt; },
            },
            SETTINGS[i].field);
        if (refused) {
            return refuse(*refused);
        }
    }
    if (config_option->count() > 0) {
        line.config = std::filesystem::path(config);
    }
    if (load_state_option->count() > 0) {
        std::error_code error;
        // Made absolute while the working directory is still the one the user typed the name in.
        // start_session changes directory before it loads the save, and a relative name would then
        // point somewhere else.
        line.load_state = std::filesystem::absolute(load_state, error);
    }
    return line;
}

// Lays the given options over the settings, so it must run after the file has been read. With
// "volume = 30" in the file, --volume 50 ends at 50; without the option 30 stays. Pad bindings
// have no option and are left alone.
void apply_command_line(const CommandLine& line, Settings& settings) {
    for (const Setting& row : SETTINGS) {
        std::visit(Overloaded{
                       [&](const FolderSetting& f) {
                           if (f.given != nullptr && line.*f.given) {
                               settings.*f.value = line.*f.given;
                           }
                       },
                       [&](const SwitchSetting& f) {
                           // The null test has to come first: pause_on_focus_loss has no option
                           // and so no member to look at, and using a null member pointer is
                           // undefined.
                           if (f.given != nullptr && line.*f.given) {
                               // Giving the option stores the row's own value, not simply true:
                               // the row of --no-interpolation holds false, so the option turns
                               // interpolation off. A switch that was not given writes nothing and
                               // the file's value stands.
                               settings.*f.value = f.given_sets;
                           }
                       },
                       [&](const NumberSetting& f) {
                           if (f.given != nullptr && line.*f.given) {
                               settings.*f.value = *(line.*f.given);
                           }
                       },
                       [&](const AutoNumberSetting& f) {
                           if (f.given != nullptr && line.*f.given) {
                               // Both sides are optionals, but this is reached only with a number
                               // given, so the command line can replace "auto" by a number and
                               // never the other way round.
                               settings.*f.value = line.*f.given;
                           }
                       },
                       [&](const ShapeSetting& f) {
                           if (f.given != nullptr && line.*f.given) {
                               settings.*f.value = *(line.*f.given);
                           }
                       },
                       [&](const PicturePathSetting& f) {
                           if (f.given != nullptr && line.*f.given) {
                               settings.*f.value = *(line.*f.given);
                           }
                       },
                       [](const PadSetting&) {},
                   },
                   row.field);
    }
}
