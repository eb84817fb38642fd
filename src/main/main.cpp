// Torvane: runs the 1988 DOS racing game from the user's own copy of its files.
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"
#include "loader/mz_loader.h"
#include "main/startup.h"
#include "recompiler/recompiler.h"

#include <cstdio>
#include <memory>

namespace {
constexpr uint16_t PSP_SEGMENT = 0x1000;
}

int main() {
    print_banner();
    // The bus (and with it the audio output and the tune search) exists before the directory
    // change, so the tune is looked up from the folder the program was started in.
    auto bus = std::make_unique<MemoryBus>();
    CpuState cpu;

    change_to_executable_folder();
    const auto executable = find_game_executable();
    if (!executable) {
        print_files_not_found();
        return 0;
    }
    const std::filesystem::path game_folder = choose_game_folder();
    std::printf("[INIT] Loading MZ binary: %s\n", executable->c_str());
    std::printf("[INIT] Asset directory: %s\n", game_folder.c_str());
    std::fflush(stdout);

    DosEnvironment dos(game_folder);
    auto loaded = load_mz_executable(*executable, *bus, cpu, PSP_SEGMENT);
    if (const auto* error = std::get_if<LoadError>(&loaded)) {
        std::fflush(stdout);
        std::fprintf(stderr, "Error: %s\n", describe(*error).c_str());
        return 1;
    }
    print_load_report(std::get<LoadInfo>(loaded), cpu);

    Recompiler recompiler{cpu.cs};
    recompiler.dump_instructions(*bus, cpu.ip, 15);
    return 0;
}
