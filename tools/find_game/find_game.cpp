// torvane-find-game FOLDER: the game executable that torvane placed in FOLDER would load, found by
// the start-up's own search. Prints its path (relative to FOLDER) and ends with status 0; status
// 1 when there is none (naming on standard error each folder that could not be read), 2 when
// FOLDER cannot be entered.
#include "main/startup.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: torvane-find-game FOLDER\n");
        return 2;
    }
    std::error_code error;
    std::filesystem::current_path(argv[1], error);
    if (error) {
        std::fprintf(stderr, "torvane-find-game: cannot enter %s: %s\n", argv[1],
                     error.message().c_str());
        return 2;
    }
    std::vector<UnreadableFolder> unreadable;
    const auto executable = find_game_executable(&unreadable);
    if (!executable) {
        // The status stays "none found"; the line tells the player why the files they copied
        // were passed over.
        print_folders_unreadable(unreadable);
        return 1;
    }
    std::printf("%s\n", executable->c_str());
    return 0;
}
