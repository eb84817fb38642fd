// Start-up: the steps between the program's launch and the first instruction of the game.
#pragma once

#include <filesystem>
#include <optional>

struct LoadInfo;
struct CpuState;

void print_banner();
// The folder that holds the running program; nothing when the host cannot tell.
std::optional<std::filesystem::path> executable_folder();
// Where F12 saves pictures: "captures" beside the program, whatever the working directory.
std::filesystem::path captures_folder();
// Makes the folder of the running program the working directory; failures are ignored.
void change_to_executable_folder();
// The first existing candidate for the game executable, relative to the working directory.
std::optional<std::filesystem::path> find_game_executable();
// The game executable directly in `folder` (the player's --game-dir), packed name first.
std::optional<std::filesystem::path> find_game_executable_in(const std::filesystem::path& folder);
// The folder that holds the game's data files: "vorla2", "assets", "../vorla2", else ".".
std::filesystem::path choose_game_folder();
// `searched_first`: the player's --game-dir, named in the message.
void print_files_not_found(const std::optional<std::filesystem::path>& searched_first = {});
void print_load_report(const LoadInfo& info, const CpuState& cpu);
