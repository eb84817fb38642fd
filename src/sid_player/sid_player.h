// The C64 soundtrack player: a PSID tune's 6502 code run against C64Memory, its init routine once
// when the player is built, then its play routine (or its interrupt handler) 50 times per second of
// output, with the SID chip clocked between the calls one output sample at a time.
#pragma once

#include "sid_player/c64_memory.h"
#include "sid_player/mos6502.h"
#include "sid_player/sid_chip.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

// psid.cpp: finding and reading the tune, building the machine, running init

constexpr size_t PSID_MIN_FILE_BYTES = 124;  // a version 2 header
constexpr uint32_t PLAY_CALLS_PER_SECOND = 50;
// The folders a tune is looked for in, relative to the current directory, in this order.
constexpr const char* TUNE_SEARCH_PATHS[] = {
    "Torvane.sid",           "assets/Torvane.sid", "vorla2/Torvane.sid", "c64_assets/Torvane.sid",
    "../assets/Torvane.sid", "../Torvane.sid",
};

// bounded_call.cpp: running a 6502 routine to its return, within a budget

// A routine gets at most this many instructions; the count after which the run is cut is one less.
constexpr uint32_t ROUTINE_INSTRUCTION_BUDGET = 2'000'001;
// A play call runs on the audio thread, inside a callback that must keep up with the device. On
// a C64 the play routine shares a 50th of a second with the next frame interrupt, and every 6502
// instruction takes two cycles or more, so a routine needing more instructions than that 50th
// has cycles could never have played there: it is looping, and the soundtrack stops.
constexpr uint32_t PLAY_INSTRUCTION_BUDGET = PAL_SID_CLOCK_HZ / PLAY_CALLS_PER_SECOND;

enum class RoutineEnd {
    Returned,     // the stack pointer came back to where it was before the call
    Stuck,        // the processor could not execute the next instruction
    BudgetSpent,  // ROUTINE_INSTRUCTION_BUDGET instructions ran without a return
};

struct RoutineRun {
    RoutineEnd end = RoutineEnd::Returned;
    uint32_t instructions = 0;
};

// Runs from cpu.pc until the stack pointer equals return_sp again, the processor is stuck, or the
// budget is spent. Whatever state the run leaves is kept: nothing is repaired.
RoutineRun run_until_return(Mos6502& cpu, Mos6502Memory& memory, uint8_t return_sp,
                            uint32_t budget = ROUTINE_INSTRUCTION_BUDGET);
// Calls the routine at address as JSR would, with a return address of $0000 on the stack; the
// routine's RTS is never executed past (the run ends when SP is back). A, X, Y and P pass as they
// are.
RoutineRun call_routine(Mos6502& cpu, Mos6502Memory& memory, uint16_t address,
                        uint32_t budget = ROUTINE_INSTRUCTION_BUDGET);

// The play calls' rhythm at an output rate: 50 per second, at least one sample apart.
constexpr uint32_t samples_per_frame_at(uint32_t sample_rate_hz) {
    const uint32_t samples = sample_rate_hz / PLAY_CALLS_PER_SECOND;
    return samples > 0 ? samples : 1;
}

struct SidPlayer {
    Mos6502 cpu;       // registers as the last routine left them
    C64Memory memory;  // RAM and the SID chip the cpu runs against
    uint32_t samples_per_frame = 1;
    uint32_t frame_countdown = 0;
    uint16_t play_address = 0;  // 0: the tune installed an interrupt handler instead
    // Set when a play call spent PLAY_INSTRUCTION_BUDGET without returning: from then on the
    // soundtrack is silence and no 6502 code runs.
    bool stopped = false;
    uint64_t play_instructions = 0;  // run by play calls since the player was built

    // The save's fields but the chip: its inner state is reSID's, so a save keeps the registers
    // the tune wrote (and the chip's clock, see SidClock) and a load rebuilds it from them.
    template <typename Io> void serialize(Io& io) {
        cpu.serialize(io);
        io(memory.ram, samples_per_frame, frame_countdown, play_address, memory.sid_written);
    }

    // Looks for "Torvane.sid" in TUNE_SEARCH_PATHS and builds the player from the first file that
    // can be read. Prints its "[SID]" lines to standard output. Nothing when no file can be read or
    // the file cannot be used. The paths are relative to the current directory; when none of them
    // holds the tune and the program's own folder is another one, the same paths are tried from
    // there, so a tune beside the program plays wherever the program was started from.
    static std::unique_ptr<SidPlayer>
    create(uint32_t sample_rate_hz,
           const std::optional<std::filesystem::path>& program_folder = std::nullopt);
    // Builds the player from a tune file's bytes; display_path names it in the "Loaded" line.
    static std::unique_ptr<SidPlayer> from_tune(std::span<const uint8_t> file,
                                                const std::string& display_path,
                                                uint32_t sample_rate_hz);

    // playback.cpp

    // One output sample in [-1.0, 32767/32768]. The first call after creation and then every
    // samples_per_frame-th call runs the play call before the sample.
    float render_sample();
    // The tune's 50 Hz tick: the play routine, or for a tune without one an imitated frame
    // interrupt through the vector at $0314 (else $FFFE).
    void play_call();
    // The imitated frame interrupt; `handler` receives the address called (0: none was).
    RoutineRun interrupt_call(uint16_t& handler);
};

// The status byte an interrupt pushes: break cleared, bit 5 and interrupt-disable set.
constexpr uint8_t interrupt_pushed_status(uint8_t p) {
    return static_cast<uint8_t>((p & 0xCF) | 0x24);
}

// A saved player's timing, checked before it replaces the running player's.
struct SavedPlayerTiming {
    uint32_t rate_hz = 1;  // the output rate its chip was clocked at
    uint32_t samples_per_frame = 1;
    uint32_t frame_countdown = 0;
    uint64_t clock_remainder = 0;
    uint16_t play_address = 0;
};
// Why these values cannot be those of a player of the running tune (when there is one) at the
// saved rate; nothing when they can.
std::optional<std::string> saved_player_fault(const SavedPlayerTiming& saved,
                                              const SidPlayer* running);
