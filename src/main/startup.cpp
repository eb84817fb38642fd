/*
 * Finds the game's executable and data folder by trying fixed lists of relative names, and prints
 * the banner, the load report and the messages for a failed search. Those names resolve against
 * the working directory, so change_to_executable_folder must run before find_game_executable and
 * choose_game_folder if the program's own folder is to be searched. Filesystem calls here take an
 * error_code, so a failed lookup comes back as a value and throws no filesystem_error. Lookups
 * that failed for another reason than absence are gathered as UnreadableFolder entries, which
 * print_folders_unreadable reports.
 */
#include "main/startup.h"

#include "common/log.h"
#include "cpu/cpu_state.h"
#include "loader/mz_loader.h"
#include "main/places.h"
#include "main/settings.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {
// The packed executable as sold comes before the unpacked one in every folder.
constexpr std::array<const char*, 10> EXECUTABLE_CANDIDATES = {
    "TKEGA.EXE",        "TKEGA_UNP.EXE",        "vorla2/TKEGA.EXE",    "vorla2/TKEGA_UNP.EXE",
    "assets/TKEGA.EXE", "assets/TKEGA_UNP.EXE", "../vorla2/TKEGA.EXE", "../vorla2/TKEGA_UNP.EXE",
    "../TKEGA.EXE",     "../TKEGA_UNP.EXE",
};
constexpr std::array<const char*, 3> FOLDER_CANDIDATES = {"vorla2", "assets", "../vorla2"};

// Any directory entry counts, folders included; symbolic links are followed.
bool entry_exists(const std::filesystem::path& path) {
    // A lookup that fails, for instance in a folder that may not be entered, also gives false
    // here; find_game_executable calls exists itself because it needs the error.
    std::error_code error;
    return std::filesystem::exists(path, error);
}
}  // namespace

void print_banner() {
    const std::string rule(52, '=');
    log_line(Stream::Out, Reach::Buffered, "%s\n", rule.c_str());
    log_line(Stream::Out, Reach::Buffered, "  Torvane (MS-DOS) Static Recompilation  \n");
    log_line(Stream::Out, Reach::Buffered, "%-52s\n",
             "  Portable native C++ core (8086 interpreter)");
    log_line(Stream::Out, Reach::Buffered, "%s\n", rule.c_str());
}

std::optional<std::filesystem::path> executable_folder() {
    std::error_code error;
    // On Linux this link names the running binary, whatever argv[0] or the working directory say.
    // Where it cannot be read, the error is set and the result is empty.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !self.has_parent_path()) {
        return std::nullopt;
    }
    return self.parent_path();
}

std::filesystem::path folder_beside_program(std::string_view name) {
    if (const auto folder = executable_folder()) {
        return *folder / name;
    }
    std::error_code error;
    return std::filesystem::current_path(error) / name;
}

std::filesystem::path captures_folder() {
    return current_places().captures;
}

void change_to_executable_folder() {
    if (const auto folder = executable_folder()) {
        std::error_code error;
        // Relative paths resolve against the new folder from here on, so one the player typed must
        // be made absolute beforehand.
        std::filesystem::current_path(*folder, error);
    }
}

std::optional<std::filesystem::path>
find_game_executable(std::vector<UnreadableFolder>* unreadable) {
    // List order is priority: with both TKEGA_UNP.EXE and vorla2/TKEGA.EXE present, the second
    // entry matches before the third. Folders noted before a match stay in `unreadable`, so a
    // filled list does not mean the search failed.
    for (const char* candidate : EXECUTABLE_CANDIDATES) {
        std::error_code error;
        if (std::filesystem::exists(candidate, error)) {
            return std::filesystem::path(candidate);
        }
        // A name that is simply absent clears the error; anything else (a folder without
        // permission to enter, an I/O error) means the file may well be there.
        if (error && unreadable != nullptr) {
            std::filesystem::path folder = std::filesystem::path(candidate).parent_path();
            if (folder.empty()) {
                // parent_path of a bare name such as TKEGA.EXE is empty; "." gives the message a
                // folder to name.
                folder = ".";
            }
            const bool known =
                std::any_of(unreadable->begin(), unreadable->end(),
                            [&folder](const UnreadableFolder& u) { return u.folder == folder; });
            if (!known) {
                unreadable->push_back({folder, error.message()});
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> folder_unreadable_reason(const std::filesystem::path& folder) {
    std::error_code error;
    // A failed lookup gives the system's reason; an existing path of another kind leaves the error
    // clear.
    if (!std::filesystem::is_directory(folder, error)) {
        return error ? error.message() : std::string("not a folder");
    }
    // Listing the names takes read permission, opening files inside takes execute permission.
    // errno is read at once, before another call can change it.
    if (::access(folder.c_str(), R_OK | X_OK) != 0) {
        return std::generic_category().message(errno);
    }
    return std::nullopt;
}

void print_folders_unreadable(const std::vector<UnreadableFolder>& unreadable) {
    for (const UnreadableFolder& u : unreadable) {
        std::error_code error;
        // Turns a relative name such as "." into a full path the player can recognise; if that
        // fails, the name is shown as it is.
        const std::filesystem::path shown = std::filesystem::absolute(u.folder, error);
        log_line(Stream::Err, Reach::AtOnce,
                 "[ERROR] Cannot read the folder \"%s\" (%s): the game files may be "
                 "there, but this program cannot see them.\n",
                 escaped_text((error ? u.folder : shown).string()).c_str(), u.reason.c_str());
    }
}

std::optional<std::filesystem::path> find_game_executable_in(const std::filesystem::path& folder) {
    for (const char* name : {"TKEGA.EXE", "TKEGA_UNP.EXE"}) {
        if (entry_exists(folder / name)) {
            return folder / name;
        }
    }
    return std::nullopt;
}

bool game_in_usual_places(const std::filesystem::path& base) {
    return std::any_of(EXECUTABLE_CANDIDATES.begin(), EXECUTABLE_CANDIDATES.end(),
                       [&base](const char* candidate) { return entry_exists(base / candidate); });
}

std::filesystem::path choose_game_folder() {
    for (const char* candidate : FOLDER_CANDIDATES) {
        if (entry_exists(candidate)) {
            return candidate;
        }
    }
    return ".";
}

void print_files_not_found(const std::optional<std::filesystem::path>& searched_first) {
    const std::string rule(72, '=');
    log_line(Stream::Err, Reach::AtOnce,
             "\n%s\n"
             "              Torvane (1988) - Native Recompilation\n"
             "%s\n"
             " [ERROR] Original MS-DOS game files not found!\n"
             "\n"
             " To play, please copy the original game files from your legally owned\n"
             " copy of Torvane into this folder (or inside a 'vorla2/' folder):\n"
             "\n"
             "   Required:\n"
             "     * TKEGA.EXE (or TKEGA_UNP.EXE)\n"
             "     * Track & car files (*.PCS, *.PES, e.g. STATUS.PES, CAR1.PES, etc.)\n"
             "\n"
             "   Optional (for Commodore 64 Mode audio):\n"
             "     * Torvane.sid\n",
             rule.c_str(), rule.c_str());
    if (searched_first) {
        log_line(Stream::Err, Reach::AtOnce, "\n   Also searched first (--game-dir): %s\n",
                 searched_first->c_str());
    }
    log_line(Stream::Err, Reach::AtOnce, "%s\n\n", rule.c_str());
}

// Takes entry point and stack from the live registers, so it must run after loading and before the
// first instruction, which would move them.
void print_load_report(const LoadInfo& info, const CpuState& cpu) {
    log_line(Stream::Out, Reach::Buffered, "[LOADER] Program loaded successfully:\n");
    log_line(Stream::Out, Reach::Buffered, "  PSP Segment:   0x%04X\n", info.psp_segment);
    log_line(Stream::Out, Reach::Buffered, "  Load Segment:  0x%04X\n", info.load_segment);
    log_line(Stream::Out, Reach::Buffered, "  Entry Point:   %04X:%04X\n", cpu.cs, cpu.ip);
    log_line(Stream::Out, Reach::Buffered, "  Initial Stack: %04X:%04X\n", cpu.ss, cpu.sp);
}
