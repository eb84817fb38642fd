// Save states in the running program: F5 saves the whole machine as the quick save, F6 loads the
// latest one, and a save named at start replaces the game's own start. Both act between two
// presented frames, so a save holds a frame's complete result and a load continues with the
// frame after it. The tag confirms, or names the failure; the reason goes to standard error.
#pragma once

#include "state/machine_state.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct Session;
struct FrameLoop;

constexpr const char* SAVED_TAG = "[ SAVED ]";
constexpr const char* LOADED_TAG = "[ LOADED ]";
constexpr const char* SAVE_FAILED_TAG = "[ SAVE FAILED ]";
constexpr const char* LOAD_FAILED_TAG = "[ LOAD FAILED ]";
constexpr const char* NO_SAVE_TAG = "[ NO SAVE YET ]";

// "saves" beside the program, whatever the working directory.
std::filesystem::path default_saves_folder();

struct StateKeeper {
    Session& session;
    std::filesystem::path folder;  // where F5 writes and F6 reads the quick save
    uint64_t saves_failed = 0;

    // What F5 and F6 asked for during the frame that has just been presented.
    void on_frame_end(FrameLoop& loop);
    // The quick save; false when it failed (the tag and the error line say why).
    bool quick_save(FrameLoop& loop);
    bool quick_load(FrameLoop& loop);
};

// The frame loop's counters as a save keeps them, and back.
LoopCounters loop_counters(const FrameLoop& loop, const Session& session);
void resume_loop(FrameLoop& loop, const LoopCounters& counters);

// Saves the session's machine with these counters as `path` (written atomically).
std::optional<std::string> save_state_file(Session& session, const LoopCounters& counters,
                                           const std::filesystem::path& path);
// Replaces the session's machine with the save in `path`; on failure the reason, and the
// machine and `counters` are as they were.
std::optional<std::string> load_state_file(Session& session, LoopCounters& counters,
                                           const std::filesystem::path& path);
