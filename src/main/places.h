// Where the program keeps what it writes (saves, pictures, the demo's copy) and where an installed
// program looks for the game. A program counts as installed when the data folder the install puts
// beside its own folder holds the marker file INSTALLED_MARKER; anywhere else (the build folder,
// the demo folder, a copy in a folder of its own) everything stays beside the program, as it
// always has.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

// The file `cmake --install` writes into <prefix>/share/torvane/; only an installed tree has it.
inline constexpr const char* INSTALLED_MARKER = "installed";

// The environment variables the places depend on, read once; a null pointer is an unset variable.
struct PlaceEnvironment {
    const char* xdg_data_home = nullptr;
    const char* home = nullptr;
};

struct Places {
    bool installed = false;
    // <prefix>/share/torvane: the read-only demo and the tune (installed programs only).
    std::optional<std::filesystem::path> data_folder;
    // $XDG_DATA_HOME/torvane: everything an installed program writes; nothing when neither
    // XDG_DATA_HOME nor HOME says where that is.
    std::optional<std::filesystem::path> user_folder;
    std::filesystem::path saves;
    std::filesystem::path captures;
};

// The places for a program in `program_folder` (nothing: the host cannot tell, and the working
// directory stands in for it).
Places find_places(const std::optional<std::filesystem::path>& program_folder,
                   const PlaceEnvironment& environment);
// The same for the running program and the process's environment.
Places current_places();

// $XDG_DATA_HOME when it is an absolute path (the base directory rules ignore a relative one),
// else $HOME/.local/share; nothing when neither is usable.
std::optional<std::filesystem::path> user_data_home(const PlaceEnvironment& environment);

// Where an installed program looks for the player's copy of the game after --game-dir and the
// configuration's game_dir: "game" in the user folder.
std::optional<std::filesystem::path> user_game_folder(const Places& places);

// The installed demo is read-only, and the demo writes its best laps beside its tracks: it is
// played from a copy in the user folder. Each file of `installed` is copied when the copy lacks it
// or holds other bytes (a newer install brings a newer demo); files only the copy has (the best
// laps) stay. Returns the reason when the copy cannot be made.
std::optional<std::string> refresh_demo_copy(const std::filesystem::path& installed,
                                             const std::filesystem::path& copy);

struct SessionOptions;
// An installed program also searches the player's game folder and falls back to the demo's copy;
// anywhere else nothing changes.
void apply_installed_places(const Places& places, SessionOptions& options);

// The lines --help ends with: where this program keeps its files and looks for the game.
std::string describe_places(const Places& places);
// The start-up's line saying where F5 saves and, when given, where F12 puts pictures.
void print_places(const std::filesystem::path& saves,
                  const std::optional<std::filesystem::path>& captures);
