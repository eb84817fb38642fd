// The interactive loop: once per presented frame, ten slices of emulated CPU time with the
// game's timer ticks spread over them, then the keys, the picture and the wait for the display.
#pragma once

#include "bus/clock.h"
#include "bus/memory_bus.h"
#include "main/player_controls.h"
#include "main/recording.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct CpuState;
struct DosEnvironment;
struct Display;
struct Recompiler;
struct Rewinder;
struct StateKeeper;

// The records the loop drives, all owned by the caller.
struct Emulation {
    Recompiler& recompiler;
    CpuState& cpu;
    MemoryBus& bus;
    DosEnvironment& dos;
};

constexpr int FRAMES_PER_SECOND = 60;
constexpr const char* PAUSE_TAG = "[ PAUSED ]";
constexpr const char* CAPTURE_FAILED_TAG = "[ CAPTURE FAILED ]";
// Host time the frames of a fast-forwarded present may take: what is left of a 60 Hz display's
// period once the shown frame has run and been handed over.
constexpr std::chrono::microseconds FAST_FORWARD_TIME_BUDGET{12500};
constexpr int SLICES_PER_FRAME = 10;
constexpr int STEPS_PER_SLICE = 35000;
constexpr double TIMER_ACCUM_CAP = 10.0;
constexpr uint32_t BIOS_TICK_COUNT_ADDRESS = 0x0046C;
// Host time a frame's slices may take, far above what a real frame needs: a program whose steps
// are slow (a DOS string without its "$" costs 64 KiB per call) still lets the window close and
// the mode keys act within a fraction of a second.
constexpr std::chrono::milliseconds SLICE_TIME_BUDGET{100};
// Steps between two looks at the clock; one step costs at most a few hundred microseconds.
constexpr int STEPS_PER_CLOCK_CHECK = 64;

double ticks_per_slice(uint16_t pit_divisor);
// The fast-forward tag with the factor reached: "[ FAST 5.3x ]".
std::string fast_forward_tag(double factor);
// VORLA_DEBUG set to anything, empty included, asks for the periodic timer diagnostic line.
bool timer_diagnostic_requested();

struct FrameLoop {
    double timer_accum = 0.0;  // ticks owed to the game
    uint64_t frame_count = 0;  // presented frames completed
    uint64_t instructions = 0;
    uint64_t boundaries = 0;  // the machine's count of pictures captured, after the last frame
    uint64_t ticks = 0;       // timer ticks counted, delivered to a handler or not
    std::vector<uint32_t> frame_buffer = std::vector<uint32_t>(SCREEN_PIXELS, 0);
    ShownRows frame_rows;  // what frame_buffer's rows hold, so that a still game rewrites none
    // The interactive program bounds each frame's slices by host time on this clock. Without one
    // (the headless runner) only the instruction budget counts, so a run repeats exactly.
    const Clock* slice_clock = nullptr;
    uint64_t frames_cut_short = 0;  // frames whose slices ran out of host time
    PlayerControls controls;
    // A loop that provably only waits ends its slice at once, with the state and the count of
    // instructions it would have reached step by step; off only to show that nothing changes.
    bool idle_skipping = true;
    uint64_t idle_skipped = 0;  // instructions counted by idle skipping without running them
    // F5 and F6 act through this between frames; without one they do nothing.
    StateKeeper* states = nullptr;
    // F2 steps back through this; without one (rewind off) F2 does nothing.
    Rewinder* rewinder = nullptr;
    // F3: the game's frames per presented frame at most, and the factor over real time reached
    // lately (the game's frames per presented frame where no clock bounds them).
    int fast_forward_max = FAST_FORWARD_MAX_DEFAULT;
    double fast_forward_factor = 1.0;
    uint64_t frames_unshown = 0;    // run by fast-forward without being presented
    bool fast_last_frame = false;   // the previous presented frame was fast-forwarded
    Clock::TimePoint last_present;  // on slice_clock, when the previous present returned
    // frame_buffer holds the game's picture alone, which F12 saves; this one is what the window
    // shows while a tag or the F1 help is up: that picture with them over it (the pause tag while
    // paused).
    std::vector<uint32_t> tagged_buffer = std::vector<uint32_t>(SCREEN_PIXELS, 0);
    // Read from the environment once, when the loop is made: nothing changes it while the game
    // runs, so a look per frame only cost a walk through the environment sixty times a second.
    bool timer_diagnostic = timer_diagnostic_requested();
    // Shift+F12 or --record: every presented frame's game picture and sound into a video file.
    Recording recording;

    // Runs frames while the display is open; stops early when a present fails. A recording
    // still running is finished when it ends.
    void run(Emulation& emu, Display& display);
    // One presented frame; false when presenting failed (the error line has been printed).
    bool run_frame(Emulation& emu, Display& display);
    // F2 held: one snapshot back, its picture under the rewind tag; the game hears no key.
    bool rewind_frame(Emulation& emu, Display& display);
    // F3 held: the game's frames before the one presented, as many as the host time and the cap
    // allow; each does what a presented frame does to the machine (keys apart).
    uint32_t run_unshown_frames(Emulation& emu, Display& display);
    // One more machine frame, shown or not, with its periodic "[FRAME]" line.
    void count_frame(const Emulation& emu);
    // The end of a frame the machine ran unshown: the count, its log line, the rewind snapshot.
    void finish_machine_frame(Emulation& emu);
    // After a present: the fast-forward factor reached with `machine_frames` in it.
    void note_fast_forward(bool fast, uint32_t machine_frames);
    // The CPU part of one frame: up to ten slices with their timer ticks.
    void run_slices(Emulation& emu);
    void deliver_timer_tick(Emulation& emu);
    void print_timer_diagnostic(Emulation& emu) const;
    // F12: frame_buffer as a PNG in the controls' captures folder.
    void capture_picture(MemoryBus& bus);
};
