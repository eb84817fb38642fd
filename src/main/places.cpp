/*
 * Works out where the program keeps its files, and keeps the player's copy of the demo up to date.
 * find_places decides once whether the program is installed, and the other functions read the
 * resulting Places. An installed program may still have no user folder, so code that needs one
 * tests both installed and user_folder. The data folder is set whenever installed is true, which
 * is why it is dereferenced without a test of its own.
 */
#include "main/places.h"

#include "common/log.h"
#include "dos/dos_environment.h"
#include "main/session.h"
#include "main/settings.h"
#include "main/startup.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

// The install's data folder as seen from the install's program folder, worked out when the build
// is configured (CMakeLists.txt), so that any prefix and DESTDIR keep the two together.
#ifndef TORVANE_DATA_FROM_PROGRAM
#define TORVANE_DATA_FROM_PROGRAM "../share/torvane"
#endif

namespace {
// A file that cannot be opened gives nothing, while an empty file gives an empty vector, so a
// missing copy is not mistaken for an empty one.
std::optional<std::vector<char>> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// Through a temporary name and a rename, so that an interrupted copy never leaves a half file that
// the next start would take for a good one; written anew rather than copied, so the copy is the
// player's to change whatever the installed file's mode.
std::optional<std::string> write_bytes(const std::filesystem::path& path,
                                       const std::vector<char>& bytes) {
    // The temporary file sits in the target's own folder, because a rename cannot cross from one
    // file system to another.
    const std::filesystem::path temporary = path.string() + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closed before the test, because the last buffered bytes are written only here and a full
        // disk may not show until then.
        out.close();
        if (!out) {
            std::error_code ignored;
            // The removal's own error is dropped so that the caller hears about the failed write.
            std::filesystem::remove(temporary, ignored);
            return "cannot write " + quote_for_log(temporary.string());
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        return "cannot rename " + quote_for_log(temporary.string()) + ": " + error.message();
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::filesystem::path> user_data_home(const PlaceEnvironment& environment) {
    // An empty value fails this test as well, since its first character is the terminator, and
    // HOME is tried next.
    if (environment.xdg_data_home != nullptr && environment.xdg_data_home[0] == '/') {
        return std::filesystem::path(environment.xdg_data_home);
    }
    if (environment.home != nullptr && environment.home[0] != '\0') {
        return std::filesystem::path(environment.home) / ".local" / "share";
    }
    return std::nullopt;
}

Places find_places(const std::optional<std::filesystem::path>& program_folder,
                   const PlaceEnvironment& environment) {
    Places places;
    std::error_code error;
    // The error code keeps a failed lookup of the working directory from throwing; the path is
    // then empty and the folders below become relative ones.
    const std::filesystem::path beside =
        program_folder ? *program_folder : std::filesystem::current_path(error);
    // These hold unless an install with a user folder is found further down, so each early return
    // leaves usable places.
    places.saves = beside / "saves";
    places.captures = beside / "captures";
    if (!program_folder) {
        return places;
    }
    // With the default value, a program in /usr/bin gives /usr/share/torvane. The ".." is resolved
    // on the text alone, without following symbolic links.
    const std::filesystem::path data =
        (*program_folder / TORVANE_DATA_FROM_PROGRAM).lexically_normal();
    // A missing marker, or one whose status cannot be read, counts as not installed rather than
    // throwing.
    if (!std::filesystem::is_regular_file(data / INSTALLED_MARKER, error)) {
        return places;
    }
    places.installed = true;
    places.data_folder = data;
    // Without a home the program still counts as installed, but saves and captures stay beside it.
    if (const auto home = user_data_home(environment)) {
        places.user_folder = *home / "torvane";
        places.saves = *places.user_folder / "saves";
        places.captures = *places.user_folder / "captures";
    }
    return places;
}

Places current_places() {
    // The pointers from getenv are used only during this call; what find_places keeps are paths
    // built from them.
    return find_places(executable_folder(),
                       PlaceEnvironment{std::getenv("XDG_DATA_HOME"), std::getenv("HOME")});
}

std::optional<std::filesystem::path> user_game_folder(const Places& places) {
    if (!places.installed || !places.user_folder) {
        return std::nullopt;
    }
    return *places.user_folder / "game";
}

std::optional<std::string> refresh_demo_copy(const std::filesystem::path& installed,
                                             const std::filesystem::path& copy) {
    std::error_code error;
    // A folder that already exists is not an error, so this can run at each refresh.
    std::filesystem::create_directories(copy, error);
    if (error) {
        return "cannot make " + quote_for_log(copy.string()) + ": " + error.message();
    }
    std::filesystem::directory_iterator files(installed, error);
    if (error) {
        return "cannot read " + quote_for_log(installed.string()) + ": " + error.message();
    }
    for (const auto& entry : files) {
        // Only regular files directly in the folder are copied; subfolders are passed over.
        if (!entry.is_regular_file(error)) {
            continue;
        }
        const auto wanted = read_bytes(entry.path());
        if (!wanted) {
            return "cannot read " + quote_for_log(entry.path().string());
        }
        const std::filesystem::path target = copy / entry.path().filename();
        // A missing target reads as nothing, which never equals the wanted bytes, so it is
        // written. An identical one is left untouched.
        if (read_bytes(target) == wanted) {
            continue;
        }
        // The first failure ends the refresh. Files already replaced stay, and the next refresh
        // finds them equal and carries on with the rest.
        if (auto failure = write_bytes(target, *wanted)) {
            return failure;
        }
    }
    return std::nullopt;
}

void apply_installed_places(const Places& places, SessionOptions& options) {
    if (!places.installed || !places.user_folder) {
        return;
    }
    // Appended, so folders already in the list keep their place ahead of this one.
    options.more_game_dirs.push_back(*places.user_folder / "game");
    options.demo =
        SessionOptions::DemoCopy{*places.data_folder / "demo", *places.user_folder / "demo"};
}

std::string describe_places(const Places& places) {
    // A missing path prints as a hint about the variables to set, since both the user folder and
    // the configuration path can be absent.
    const auto shown = [](const std::optional<std::filesystem::path>& path) {
        return path ? path->string() : std::string("(none: set HOME or XDG_DATA_HOME)");
    };
    std::string text = "Files:\n";
    text += "  saves (F5, F6):   " + places.saves.string() + "\n";
    text += "  pictures, videos: " + places.captures.string() + "\n";
    text += "  configuration:    " + shown(default_config_path()) + "\n";
    text += "  game searched in: --game-dir, game_dir in the configuration, ";
    if (places.installed) {
        text += shown(user_game_folder(places)) + ", ";
    }
    text += "then beside the program (its folder, vorla2/, assets/, ../vorla2/, ../)\n";
    if (places.installed) {
        text += "  demo:             " + (*places.data_folder / "demo").string() +
                ", played from the copy " +
                (places.user_folder ? (*places.user_folder / "demo").string()
                                    : shown(places.user_folder)) +
                "\n";
    } else {
        text += "  (not installed: saves and pictures stay beside the program)\n";
    }
    return text;
}

void print_places(const std::filesystem::path& saves,
                  const std::optional<std::filesystem::path>& captures) {
    if (captures) {
        log_line(Stream::Out, Reach::AtOnce,
                 "[INIT] Saves go to %s, pictures and videos (F12, Shift+F12) to %s\n",
                 saves.c_str(), captures->c_str());
    } else {
        log_line(Stream::Out, Reach::AtOnce, "[INIT] Saves go to %s\n", saves.c_str());
    }
}
