// Save states in the running program: F5 saves the whole machine as the quick save, F6 loads the
// latest one that loads, and a save named at start replaces the game's own start. Both act
// between two presented frames, so a save holds a frame's complete result and a load continues
// with the frame after it. F5 only takes the snapshot on the main thread; writing it, flushing
// it to the disk and moving the older saves on happen on a worker, so the game does not stall
// for the disk. The tag confirms when the file is in place, or names the failure; the reason goes
// to standard error. F4 and Shift+F4 choose the slot both keys act on: the quick save or one of
// nine numbered slots, each with its own files and rotation; the choice belongs to the runner,
// not to any save.
#pragma once

#include "state/machine_state.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

struct Session;
struct FrameLoop;
struct SaveFileOps;
struct SaveInFlight;
// Lets the keeper be built in place while the save in flight stays the keeper's own business.
struct SaveInFlightDeleter {
    void operator()(SaveInFlight* save) const;
};

constexpr const char* SAVED_TAG = "[ SAVED ]";
constexpr const char* LOADED_TAG = "[ LOADED ]";
constexpr const char* SAVE_FAILED_TAG = "[ SAVE FAILED ]";
constexpr const char* LOAD_FAILED_TAG = "[ LOAD FAILED ]";
constexpr const char* NO_SAVE_TAG = "[ NO SAVE YET ]";

// The tag of a chosen slot: "[ SLOT 3  22:41 ]" with the local time its latest save was written,
// "[ SLOT 3  5 DEC 22:41 ]" for a save from another day than `now`'s, "[ SLOT 3  EMPTY ]";
// the quick save is "[ SLOT QUICK ... ]". Capitals only: the tag has no others.
std::string slot_tag(int slot, std::optional<std::time_t> saved_at, std::time_t now);
// When the slot's latest save was written: the newest of its files that exists.
std::optional<std::time_t> slot_saved_at(const std::filesystem::path& folder, int slot);

// "saves" beside the program, whatever the working directory; for an installed program, in the
// player's data folder.
std::filesystem::path default_saves_folder();

struct StateKeeper {
    Session& session;
    std::filesystem::path folder;  // where F5 writes and F6 reads the saves
    uint64_t saves_failed = 0;
    SaveFileOps* files = nullptr;  // the file-system steps of a save; nullptr: the host's
    std::unique_ptr<SaveInFlight, SaveInFlightDeleter> in_flight = nullptr;
    int slot = 0;  // F4's choice: 0 the quick save, 1-9 the numbered slots

    // Closing the program waits for a save still being written.
    ~StateKeeper();

    // What F5 and F6 asked for during the frame that has just been presented, and the result of a
    // save whose writing has finished since.
    void on_frame_end(FrameLoop& loop);
    // Moves the chosen slot `step` places on (negative: back), round from slot 9 to the quick
    // save and on to slot 1, and shows the slot's tag.
    void choose_slot(int step);
    // Takes the snapshot and hands it to a worker to write in the chosen slot; an earlier save
    // still being written is waited for first, so every F5 is kept. The tag comes when it is
    // written.
    void quick_save(FrameLoop& loop);
    // Waits for the save being written, if any, and reports its result: false when it failed.
    bool finish_save();
    // Waits for a save being written, then loads the chosen slot's newest save that loads; false
    // when none did (the tag and the error lines say why).
    bool quick_load(FrameLoop& loop);
    // The tag over the picture, while there is a machine to show it.
    void show_tag(const char* text);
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
