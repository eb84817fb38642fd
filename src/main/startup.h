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
// The folder that holds the game's data files: "vorla2", "assets", "../vorla2", else ".".
std::filesystem::path choose_game_folder();
void print_files_not_found();
void print_load_report(const LoadInfo& info, const CpuState& cpu);
