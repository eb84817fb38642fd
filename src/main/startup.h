// Start-up: the steps between the program's launch and the first instruction of the game.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct LoadInfo;
struct CpuState;

void print_banner();
// The folder that holds the running program; nothing when the host cannot tell.
std::optional<std::filesystem::path> executable_folder();
// `name` in the folder of the running program, so that what the program writes (saves, pictures)
// is found in one place whatever the working directory; in the working directory when the host
// cannot tell where the program is.
std::filesystem::path folder_beside_program(std::string_view name);
// Where F12 saves pictures: "captures" beside the program, whatever the working directory, or in
// the player's data folder for an installed program.
std::filesystem::path captures_folder();
// Makes the folder of the running program the working directory; failures are ignored.
void change_to_executable_folder();
// A folder the search could not look into, and why ("Permission denied").
struct UnreadableFolder {
    std::filesystem::path folder;
    std::string reason;
};
// The first existing candidate for the game executable, relative to the working directory. Each
// folder whose candidates could not be looked up is added to `unreadable`, when given, once.
std::optional<std::filesystem::path>
find_game_executable(std::vector<UnreadableFolder>* unreadable = nullptr);
// Why the program cannot list and enter `folder`; nothing when it can.
std::optional<std::string> folder_unreadable_reason(const std::filesystem::path& folder);
// The game files may be there, but a folder they could be in cannot be read: said instead of
// the "files not found" message, which would send the player looking for files they have.
void print_folders_unreadable(const std::vector<UnreadableFolder>& unreadable);
// The game executable directly in `folder` (the player's --game-dir), packed name first.
std::optional<std::filesystem::path> find_game_executable_in(const std::filesystem::path& folder);
// Whether one of the usual places, seen from `base`, holds the game executable.
bool game_in_usual_places(const std::filesystem::path& base);
// The folder that holds the game's data files: "vorla2", "assets", "../vorla2", else ".".
std::filesystem::path choose_game_folder();
// `searched_first`: the player's --game-dir, named in the message.
void print_files_not_found(const std::optional<std::filesystem::path>& searched_first = {});
void print_load_report(const LoadInfo& info, const CpuState& cpu);
