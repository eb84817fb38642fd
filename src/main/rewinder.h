// F2 held: the game runs backwards, one snapshot per presented frame, silent, under the rewind
// tag; on release it goes on from the snapshot shown. Snapshots are whole saves, taken between
// two frames every few frames while the game runs, so a rewound machine continues exactly as the
// machine did when the snapshot was taken: the same determinism F5 and F6 have.
#pragma once

#include "state/rewind_buffer.h"

#include <cstdint>

struct Session;
struct FrameLoop;

constexpr const char* REWIND_TAG = "[ REWIND ]";
// A snapshot every fourth frame: fifteen a second, so a held F2 runs back at four times the
// game's speed, and a snapshot's cost is shared by four frames.
constexpr int REWIND_INTERVAL_FRAMES = 4;

struct Rewinder {
    explicit Rewinder(Session& of) : session(of) {}

    Session& session;
    RewindBuffer history;
    int interval_frames = REWIND_INTERVAL_FRAMES;
    // The machine stands exactly where the newest snapshot was taken: a step back then goes to
    // the one before it rather than showing the same moment again.
    bool at_latest = false;
    uint64_t restore_failures = 0;

    // How much history to keep at most, on top of the byte budget.
    void keep_seconds(int seconds);
    // After a frame the machine ran: a snapshot when its frame count is a multiple of the
    // interval.
    void after_machine_frame(FrameLoop& loop);
    // Puts the machine back to the snapshot before where it stands (the oldest stays where it
    // is). False when there is no history, or a snapshot did not load (the history is then
    // dropped and the error line says why; the machine is as it was).
    bool step_back(FrameLoop& loop);
};
