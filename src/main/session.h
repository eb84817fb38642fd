// The program from launch to exit, shared by the windowed program and the headless runner: they
// differ only in the display they open and in where they look for the game.
#pragma once

#include "bus/clock.h"
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "display/display.h"
#include "dos/dos_environment.h"
#include "main/frame_loop.h"
#include "recompiler/recompiler.h"
#include "state/machine_state.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

constexpr uint32_t INITIALISATION_STEP_LIMIT = 20000;
constexpr size_t STARTUP_LISTING_LENGTH = 15;

struct SessionOptions {
    // Folder to search from instead of the program's own (the headless runner's --dir).
    std::optional<std::filesystem::path> folder;
    // The player's --game-dir: searched before the usual places (relative to the launch folder).
    std::optional<std::filesystem::path> game_dir;
    // Searched for the game after game_dir and before the usual places (an installed program:
    // the player's own game folder).
    std::vector<std::filesystem::path> more_game_dirs;
    // An installed program's demo, played from a writable copy when no game is found anywhere.
    struct DemoCopy {
        std::filesystem::path installed;
        std::filesystem::path copy;
    };
    std::optional<DemoCopy> demo;
    // Where F5 saves and F12 puts pictures, named among the start-up's lines when given.
    std::optional<std::filesystem::path> saves_folder;
    std::optional<std::filesystem::path> captures_folder;
    // The host's audio output the machine opens its sound on; none: the speaker is never heard.
    AudioHost* audio_output = nullptr;
    // Runs right after the machine is built, before anything executes (e.g. installs a clock).
    std::function<void(MemoryBus&)> configure_bus;
    // A save to start from instead of the game's entry point (--load-state).
    std::optional<std::filesystem::path> load_state;
    // The interactive program bounds the initialisation run by host time on this clock, as it
    // bounds a frame's slices. Without one (the headless runner) only the step limit counts, so
    // a run repeats exactly.
    const Clock* initialisation_clock = nullptr;
    // True once the user has asked the program to end (SDL turns SIGTERM and SIGINT into such a
    // request, which nothing else reads before the window exists).
    std::function<bool()> quit_requested;
    // Off: the interpreter runs one kept instruction at a time instead of blocks of them (the
    // headless runner's --no-blocks, to show that blocks change nothing but speed).
    bool code_blocks = true;
};

// What ended the initialisation run early, if anything.
enum class InitialisationEnd : uint8_t { StepLimitOrHalt, HostTime, QuitRequested };

struct InitialisationRun {
    uint32_t steps = 0;
    InitialisationEnd end = InitialisationEnd::StepLimitOrHalt;
};

struct Session {
    std::unique_ptr<MemoryBus> bus;
    CpuState cpu;
    std::unique_ptr<DosEnvironment> dos;
    Recompiler recompiler;
    uint32_t initialisation_steps = 0;
    uint64_t game_hash = 0;  // of the executable's bytes: a save belongs to one executable
    // The loop's counters from a save loaded at start; the loop continues from them.
    std::optional<LoopCounters> resumed;

    Emulation emulation() { return Emulation{recompiler, cpu, *bus, *dos}; }
};

// The window's answer to an open request: a display, or the text saying why there is none.
using DisplayOpener = std::function<std::variant<std::unique_ptr<Display>, std::string>()>;

// From the banner to the end of the game's initialisation run, or to the loaded save. Returns the
// exit status when the program ends before the window (files not found, load failure, a save that
// cannot be used: 2).
std::optional<int> start_session(Session& session, const SessionOptions& options);
// Runs at most `limit` instructions of the game before any timer tick or key exists.
uint32_t run_initialisation(Session& session, uint32_t limit);
// The same, also ended by a quit request or, with a clock, after the frame loop's slice time
// budget; both are looked at every few steps.
InitialisationRun run_initialisation(Session& session, uint32_t limit, const Clock* clock,
                                     const std::function<bool()>& quit_requested);
// Opens the display, runs the interactive loop until it closes and prints the closing line.
// Returns the exit status.
int run_interactive(Session& session, const DisplayOpener& open_display, FrameLoop& loop);

extern const char* const WINDOW_TITLE;
