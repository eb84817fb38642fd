#include "main/settings.h"

#include "main/keys.h"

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
#define TORVANE_VERSION "unknown"
#endif

const char* const TORVANE_VERSION_TEXT = TORVANE_VERSION;

namespace {
struct PadRow {
    PadInput input;
    const char* key;
    std::optional<Key> bound;
    const char* what;
};

constexpr PadRow PAD_ROWS[PAD_INPUT_COUNT] = {
    {PadInput::A, "pad_a", Key::Enter, "A button"},
    {PadInput::B, "pad_b", Key::Escape, "B button"},
    {PadInput::X, "pad_x", Key::Space, "X button"},
    {PadInput::Y, "pad_y", std::nullopt, "Y button"},
    {PadInput::Back, "pad_back", Key::Escape, "Back button"},
    {PadInput::Start, "pad_start", Key::Enter, "Start button"},
    {PadInput::LeftShoulder, "pad_left_shoulder", std::nullopt, "left shoulder button"},
    {PadInput::RightShoulder, "pad_right_shoulder", std::nullopt, "right shoulder button"},
    {PadInput::DpadUp, "pad_dpad_up", Key::Up, "D-pad up"},
    {PadInput::DpadDown, "pad_dpad_down", Key::Down, "D-pad down"},
    {PadInput::DpadLeft, "pad_dpad_left", Key::Left, "D-pad left"},
    {PadInput::DpadRight, "pad_dpad_right", Key::Right, "D-pad right"},
    {PadInput::StickUp, "pad_stick_up", Key::Up, "left stick pushed up"},
    {PadInput::StickDown, "pad_stick_down", Key::Down, "left stick pushed down"},
    {PadInput::StickLeft, "pad_stick_left", Key::Left, "left stick pushed left"},
    {PadInput::StickRight, "pad_stick_right", Key::Right, "left stick pushed right"},
    {PadInput::LeftTrigger, "pad_left_trigger", Key::Down, "left trigger (brake)"},
    {PadInput::RightTrigger, "pad_right_trigger", Key::Up, "right trigger (throttle)"},
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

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
    const auto want_bool = [&](bool& field) -> std::optional<std::string> {
        const auto b = parse_bool(value);
        if (!b) {
            return "expected true or false";
        }
        field = *b;
        return std::nullopt;
    };
    if (key == "game_dir") {
        if (value.empty()) {
            return "expected a folder";
        }
        s.game_dir = std::filesystem::path(value);
        return std::nullopt;
    }
    if (key == "fullscreen") {
        return want_bool(s.fullscreen);
    }
    if (key == "interpolation") {
        return want_bool(s.interpolation);
    }
    if (key == "c64") {
        return want_bool(s.c64);
    }
    if (key == "pause_on_focus_loss") {
        return want_bool(s.pause_on_focus_loss);
    }
    if (key == "exit_on_halt") {
        return want_bool(s.exit_on_halt);
    }
    if (key == "window_scale") {
        if (lower(value) == "auto") {
            s.window_scale.reset();
            return std::nullopt;
        }
        const auto n = parse_int(value, 1, WINDOW_SCALE_MAX);
        if (!n) {
            return "expected auto or a whole number from 1 to 16";
        }
        s.window_scale = *n;
        return std::nullopt;
    }
    if (key == "aspect") {
        const auto shape = picture_shape_from_name(value);
        if (!shape) {
            return "expected 4:3 or 1:1";
        }
        s.aspect = *shape;
        return std::nullopt;
    }
    if (key == "volume") {
        const auto n = parse_int(value, 0, VOLUME_MAX);
        if (!n) {
            return "expected a whole number from 0 to 100";
        }
        s.volume = *n;
        return std::nullopt;
    }
    for (const PadRow& row : PAD_ROWS) {
        if (key == row.key) {
            if (lower(value) == "none") {
                s.pad[static_cast<size_t>(row.input)].reset();
                return std::nullopt;
            }
            const auto bound = key_from_name(value);
            if (!bound) {
                return "expected a key name (Up, Return, Space, A, ...) or none";
            }
            s.pad[static_cast<size_t>(row.input)] = *bound;
            return std::nullopt;
        }
    }
    return "unknown key";
}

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
    std::string_view text;
    size_t at = 0;
    int line = 0;  // the line being read, 1-based
    const std::string* file_name = nullptr;
    Settings* settings = nullptr;
    std::vector<std::string> warnings;
    std::set<std::string> seen;

    void warn(const std::string& key, const std::string& reason) {
        warnings.push_back("[CONFIG] " + *file_name + ":" + std::to_string(line) + ": " +
                           (key.empty() ? std::string() : "\"" + escaped_text(key) + "\": ") +
                           reason + "; the line is ignored");
    }

    // The line as inih gets it (without its line end), blank when it is refused. `room`: the
    // longest line inih's buffer holds with its line end.
    std::string_view judge(std::string_view raw, size_t room) {
        const size_t first = raw.find_first_not_of(" \t\r");
        // Blank lines and comments, however long, say nothing to inih.
        if (first == std::string_view::npos || raw[first] == ';' || raw[first] == '#') {
            return {};
        }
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

char* read_config_line(char* str, int num, void* stream) {
    auto& reader = *static_cast<ConfigReader*>(stream);
    // Room for at least a line end and the terminating NUL.
    if (reader.at >= reader.text.size() || num < 3) {
        return nullptr;
    }
    const size_t newline = reader.text.find('\n', reader.at);
    const size_t end = newline == std::string_view::npos ? reader.text.size() : newline;
    const std::string_view raw = reader.text.substr(reader.at, end - reader.at);
    reader.at = newline == std::string_view::npos ? end : end + 1;
    ++reader.line;
    const std::string_view handed = reader.judge(raw, static_cast<size_t>(num) - 2);
    std::memcpy(str, handed.data(), handed.size());
    str[handed.size()] = '\n';
    str[handed.size() + 1] = '\0';
    return str;
}

int on_config_value(void* user, const char* section, const char* name, const char* value) {
    auto& reader = *static_cast<ConfigReader*>(user);
    const std::string key = lower(name);
    if (section != nullptr && section[0] != '\0') {
        reader.warn(key,
                    "keys belong before any [section], not in [" + escaped_text(section) + "]");
        return 1;
    }
    if (const auto refused = apply_config_value(key, value, *reader.settings)) {
        reader.warn(key, *refused + (key.empty() ? "" : ", got \"" + escaped_text(value) + "\""));
        return 1;
    }
    if (!reader.seen.insert(key).second) {
        reader.warnings.push_back("[CONFIG] " + *reader.file_name + ":" +
                                  std::to_string(reader.line) + ": \"" + escaped_text(key) +
                                  "\": set again; this later line wins");
    }
    return 1;
}

std::string key_text(const std::optional<Key>& key) {
    return key ? std::string(key_name(*key)) : "none";
}
}  // namespace

std::string escaped_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte > 0x7E) {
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

PadMapping default_pad_mapping() {
    PadMapping mapping{};
    for (const PadRow& row : PAD_ROWS) {
        mapping[static_cast<size_t>(row.input)] = row.bound;
    }
    return mapping;
}

std::string_view pad_input_key(PadInput input) {
    return PAD_ROWS[static_cast<size_t>(input)].key;
}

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

std::vector<std::string> read_config_text(std::string_view text, const std::string& file_name,
                                          Settings& settings) {
    // A byte order mark would otherwise make a first-line comment look like a malformed line.
    constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
    if (text.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK) {
        text.remove_prefix(BYTE_ORDER_MARK.size());
    }
    ConfigReader reader;
    reader.text = text;
    reader.file_name = &file_name;
    reader.settings = &settings;
    ini_parse_stream(read_config_line, &reader, on_config_value, &reader);
    return reader.warnings;
}

std::vector<std::string> read_config_file(const std::filesystem::path& path, Settings& settings) {
    std::error_code error;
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
        const int cause = errno;
        return {"[CONFIG] Cannot read " + path.string() + ": " +
                std::generic_category().message(error ? error.value() : cause) +
                "; the defaults apply"};
    }
    std::stringstream text;
    text << in.rdbuf();
    return read_config_text(text.str(), path.string(), settings);
}

std::string config_text(const Settings& s) {
    std::ostringstream out;
    const auto yes_no = [](bool b) { return b ? "true" : "false"; };
    out << "# Torvane settings. The command line wins over this file.\n\n"
        << "# Folder searched for the game's files before the usual places.\n"
        << (s.game_dir ? "" : "# ") << "game_dir = " << (s.game_dir ? s.game_dir->string() : "")
        << "\n"
        << "# Start in borderless full screen (Alt+Enter switches).\n"
        << "fullscreen = " << yes_no(s.fullscreen) << "\n"
        << "# Opening window size as a whole factor of 320x240 (4:3) or 320x200 (1:1); auto:\n"
        << "# the largest that fits 80% of the desktop.\n"
        << "window_scale = " << (s.window_scale ? std::to_string(*s.window_scale) : "auto") << "\n"
        << "# Picture shape: 4:3 (the monitor's shape) or 1:1 (square pixels); F11 switches.\n"
        << "aspect = " << picture_shape_name(s.aspect) << "\n"
        << "# 60 FPS motion interpolation at start (F9 switches).\n"
        << "interpolation = " << yes_no(s.interpolation) << "\n"
        << "# Start in C64 mode (F10 switches).\n"
        << "c64 = " << yes_no(s.c64) << "\n"
        << "# Master volume, 0 (mute) to 100; F7 and F8 change it in steps of 10.\n"
        << "volume = " << s.volume << "\n"
        << "# Pause while the window does not have the focus.\n"
        << "pause_on_focus_loss = " << yes_no(s.pause_on_focus_loss) << "\n"
        << "# Close the window as soon as the game has ended.\n"
        << "exit_on_halt = " << yes_no(s.exit_on_halt) << "\n"
        << "\n# Game controller: the key each input gives (a key name, or none).\n";
    for (const PadRow& row : PAD_ROWS) {
        out << "# " << row.what << "\n"
            << row.key << " = " << key_text(s.pad[static_cast<size_t>(row.input)]) << "\n";
    }
    return out.str();
}

std::string command_line_error(const std::string& cli_message, const OptionWants& wants) {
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

std::string unexpected_arguments_error(const std::vector<std::string>& remaining) {
    if (remaining.empty()) {
        return "";
    }
    const std::string& first = remaining.front();
    return first.rfind('-', 0) == 0 ? "unknown option " + first
                                    : "unexpected argument \"" + escaped_text(first) + "\"";
}

std::optional<std::string> check_whole_number(const std::string& option, const std::string& text,
                                              int low, int high, int& value) {
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || end != text.data() + text.size() || error == std::errc::invalid_argument) {
        return option + ": \"" + escaped_text(text) + "\" is not a number (a whole number from " +
               range + " is needed)";
    }
    if (error != std::errc{} || number < low || number > high) {
        return option + ": " + text + " is not in the range " + range;
    }
    value = number;
    return std::nullopt;
}

std::variant<CommandLine, CommandLineExit>
parse_command_line(const std::vector<std::string>& args) {
    CommandLine line;
    CLI::App app{"Runs the 1988 DOS racing game Torvane from your own copy of its files.",
                 "torvane"};
    app.set_version_flag("--version", std::string("torvane ") + TORVANE_VERSION_TEXT);
    // Unknown arguments are collected and named by us, in the same words as the headless runner.
    app.allow_extras();
    std::string game_dir, aspect, config, load_state, window_scale, volume;
    auto* game_dir_option =
        app.add_option("--game-dir", game_dir,
                       "Folder searched for the game's files before the usual places")
            ->type_name("DIR");
    app.add_flag("--fullscreen", line.fullscreen, "Start in borderless full screen");
    // Numbers and the shape are taken as text and judged below, so that a refusal says what
    // was wrong with the value instead of CLI11's generic range text.
    auto* scale_option = app.add_option("--window-scale", window_scale,
                                        "Opening window size as a whole factor (1-16)")
                             ->type_name("N");
    auto* aspect_option =
        app.add_option("--aspect", aspect, "Picture shape: 4:3 or 1:1")->type_name("4:3|1:1");
    app.add_flag("--no-interpolation", line.no_interpolation,
                 "Start without the 60 FPS motion interpolation (F9)");
    app.add_flag("--c64", line.c64, "Start in C64 mode (F10)");
    auto* volume_option =
        app.add_option("--volume", volume, "Master volume, 0 (mute) to 100")->type_name("N");
    auto* config_option =
        app.add_option("--config", config, "Configuration file to read instead of the usual one")
            ->type_name("FILE");
    app.add_flag("--write-config", line.write_config,
                 "Write the current settings, with comments, to the configuration file and end");
    app.add_flag("--exit-on-halt", line.exit_on_halt, "Close the window once the game has ended");
    auto* load_state_option =
        app.add_option("--load-state", load_state,
                       "Start from this save (F5 writes them to saves/quick.tvs)")
            ->type_name("FILE");
    const OptionWants wants = {
        {"--game-dir", "a folder"},  {"--window-scale", "a whole number from 1 to 16"},
        {"--aspect", "4:3 or 1:1"},  {"--volume", "a whole number from 0 to 100"},
        {"--config", "a file name"}, {"--load-state", "a file name"},
    };

    const auto refuse = [&app](const std::string& message) {
        return CommandLineExit{2, "", "torvane: " + message + "\n\n" + app.help()};
    };
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return CommandLineExit{0, app.help(), ""};
    } catch (const CLI::CallForVersion&) {
        return CommandLineExit{0, std::string("torvane ") + TORVANE_VERSION_TEXT + "\n", ""};
    } catch (const CLI::ParseError& error) {
        return refuse(command_line_error(error.what(), wants));
    }
    if (const std::string extra = unexpected_arguments_error(app.remaining()); !extra.empty()) {
        return refuse(extra);
    }
    // An empty name would become the working directory or fail deep inside the file system.
    for (const auto* option : {game_dir_option, config_option, load_state_option}) {
        if (option->count() > 0 && option->as<std::string>().empty()) {
            return refuse(option->get_name() + " was given an empty name; it needs " +
                          wants_of(wants, option->get_name()));
        }
    }
    if (game_dir_option->count() > 0) {
        line.game_dir = std::filesystem::path(game_dir);
    }
    if (scale_option->count() > 0) {
        int scale = 0;
        if (const auto refused =
                check_whole_number("--window-scale", window_scale, 1, WINDOW_SCALE_MAX, scale)) {
            return refuse(*refused);
        }
        line.window_scale = scale;
    }
    if (aspect_option->count() > 0) {
        line.aspect = picture_shape_from_name(aspect);
        if (!line.aspect) {
            return refuse("--aspect: \"" + escaped_text(aspect) + "\" is neither 4:3 nor 1:1");
        }
    }
    if (volume_option->count() > 0) {
        int level = 0;
        if (const auto refused = check_whole_number("--volume", volume, 0, VOLUME_MAX, level)) {
            return refuse(*refused);
        }
        line.volume = level;
    }
    if (config_option->count() > 0) {
        line.config = std::filesystem::path(config);
    }
    if (load_state_option->count() > 0) {
        std::error_code error;
        line.load_state = std::filesystem::absolute(load_state, error);
    }
    return line;
}

void apply_command_line(const CommandLine& line, Settings& settings) {
    if (line.game_dir) {
        settings.game_dir = line.game_dir;
    }
    settings.fullscreen = settings.fullscreen || line.fullscreen;
    if (line.window_scale) {
        settings.window_scale = line.window_scale;
    }
    if (line.aspect) {
        settings.aspect = *line.aspect;
    }
    if (line.no_interpolation) {
        settings.interpolation = false;
    }
    settings.c64 = settings.c64 || line.c64;
    if (line.volume) {
        settings.volume = *line.volume;
    }
    settings.exit_on_halt = settings.exit_on_halt || line.exit_on_halt;
}
