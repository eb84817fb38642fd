// torvane-find-game FOLDER: the game executable that torvane placed in FOLDER would load, found by
// the start-up's own search. Prints its path (relative to FOLDER) and ends with status 0; status
// 1 when there is none, 2 when FOLDER cannot be entered.
#include "main/startup.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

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
    const auto executable = find_game_executable();
    if (!executable) {
        return 1;
    }
    std::printf("%s\n", executable->c_str());
    return 0;
}
