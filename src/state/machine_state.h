// The whole machine as a save keeps it: every record that decides what happens next, each saved
// and loaded by its own `serialize` beside its fields (one section per record, or per group of
// small ones). A load never touches the running machine until the file has
// been read completely and every value checked (and the game's open files opened again); then the
// staged records are swapped in at once, which cannot fail. A failed load therefore leaves the
// machine exactly as it was.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct CpuState;
struct MemoryBus;
struct DosEnvironment;
struct Recompiler;

// What the frame loop carries from frame to frame: its timer share and its counts. How many
// instructions idle skipping counted, or how many frames ran out of host time, says how this
// process ran, not what the machine does next: those counts stay with the process.
struct LoopCounters {
    double timer_accum = 0.0;
    uint64_t frame_count = 0;
    uint64_t instructions = 0;
    uint64_t ticks = 0;
    uint32_t initialisation_steps = 0;

    bool operator==(const LoopCounters&) const = default;
    template <typename Io> void serialize(Io& io);
};

// The records a save reads and a load replaces, all owned by the caller.
struct MachineRefs {
    CpuState& cpu;
    MemoryBus& bus;
    DosEnvironment& dos;
    Recompiler& recompiler;
    LoopCounters& loop;
};

// A frame count past this (about 190 days at 60 frames a second) is not from a real run.
constexpr uint64_t MAX_SAVED_FRAME_COUNT = 1'000'000'000;

template <typename Io> void LoopCounters::serialize(Io& io) {
    io(timer_accum, frame_count, instructions, ticks, initialisation_steps);
    io.check(std::isfinite(timer_accum) && timer_accum >= 0.0,
             "has a timer share that is not a count of ticks");
    io.check(frame_count <= MAX_SAVED_FRAME_COUNT,
             "has a frame count of " + std::to_string(frame_count));
}

// The identity of the game executable a save belongs to (64-bit FNV-1a of its bytes).
uint64_t game_executable_hash(std::span<const uint8_t> bytes);

// The save file's bytes for the machine as it stands.
std::vector<uint8_t> save_machine_state(const MachineRefs& machine, uint64_t game_hash,
                                        std::string_view program_version);

// A save read, checked and ready to swap in.
struct StagedState;
struct StagedStateDeleter {
    void operator()(StagedState* staged) const;
};
using StagedStatePtr = std::unique_ptr<StagedState, StagedStateDeleter>;

// Reads and checks `file` against the running machine (the game it runs, its game folder, its
// soundtrack player) without changing it: the staged state, or the reason the save cannot be
// used.
std::variant<StagedStatePtr, std::string>
stage_machine_state(std::span<const uint8_t> file, const MachineRefs& machine, uint64_t game_hash);
// The loop counters a staged save brings, for checks only the loop can make.
const LoopCounters& staged_loop_counters(const StagedState& staged);
// Swaps the staged records in; the decode cache and the idle watch start afresh from the loaded
// memory.
void apply_staged_state(StagedState& staged, MachineRefs& machine);

// Stage and apply in one: nothing on failure (the reason is returned).
std::optional<std::string> load_machine_state(std::span<const uint8_t> file, MachineRefs& machine,
                                              uint64_t game_hash);
