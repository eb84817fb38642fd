// Idle skipping, the decode cache and its blocks change only what the host spends. For each
// program the state after every presented frame (registers, flags, a hash of memory and of the
// EGA planes, the tick count, the instructions counted) and everything it printed come out the
// same with idle skipping on, with it off, with blocks off, and with the decode cache off as
// well. Waiting programs must
// actually be skipped, or the comparison would prove nothing; a loop that polls the retrace
// port must never be.
#include "bus/memory_bus.h"
#include "common/fnv1a.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"
#include "loader/mz_loader.h"
#include "main/frame_loop.h"
#include "main/keys.h"
#include "main/loop_rig.h"
#include "recompiler/recompiler.h"
#include "support/scratch_run.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

// The steps start-up gives the program before the first frame.
constexpr uint32_t INITIALISATION_STEPS = 20000;
// Without the decode cache every step decodes afresh, some 20 times slower: that run covers the
// first frames only.
constexpr size_t UNCACHED_FRAMES = 6;

struct FrameState {
    CpuState cpu;
    uint64_t memory_hash = 0;
    uint64_t planes_hash = 0;
    uint32_t tick_count = 0;
    uint64_t instructions = 0;

    bool operator==(const FrameState& other) const {
        const CpuState& a = cpu;
        const CpuState& b = other.cpu;
        return a.ax == b.ax && a.cx == b.cx && a.dx == b.dx && a.bx == b.bx && a.sp == b.sp &&
               a.bp == b.bp && a.si == b.si && a.di == b.di && a.es == b.es && a.cs == b.cs &&
               a.ss == b.ss && a.ds == b.ds && a.ip == b.ip &&
               a.flags.to_u16() == b.flags.to_u16() && a.halted == b.halted &&
               memory_hash == other.memory_hash && planes_hash == other.planes_hash &&
               tick_count == other.tick_count && instructions == other.instructions;
    }
};

std::ostream& operator<<(std::ostream& out, const FrameState& s) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "CS:IP %04X:%04X AX %04X BX %04X CX %04X DX %04X SP %04X flags %04X ticks %u "
                  "instructions %llu memory %016llx planes %016llx",
                  s.cpu.cs, s.cpu.ip, s.cpu.ax, s.cpu.bx, s.cpu.cx, s.cpu.dx, s.cpu.sp,
                  s.cpu.flags.to_u16(), s.tick_count,
                  static_cast<unsigned long long>(s.instructions),
                  static_cast<unsigned long long>(s.memory_hash),
                  static_cast<unsigned long long>(s.planes_hash));
    return out << text;
}

// How the interpreter finds its instructions: blocks of the decode cache, its single
// instructions, or decoding every step.
enum class Fetch { Blocks, Kept, Decoded };

struct Trace {
    std::vector<FrameState> frames;
    std::string printed;
    uint64_t skipped = 0;
    uint64_t run = 0;  // instructions run, not skipped
};

struct TraceProgram {
    const char* why;
    fs::path program;
    size_t frames;
    std::map<uint64_t, KeyEvents> keys;  // by frame
    bool expect_skipping;
    // Instructions a frame may run on average with idle skipping, 0 for no bound: a loop found
    // idle goes on in the next slice without running again, and is found again within a few
    // iterations after a tick or the program's work.
    uint64_t most_run_per_frame = 0;
};

// The files the DOS test program works on, fresh for each run.
void fill_game_folder(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / "track1.dat", std::ios::binary) << "ABCDEFGHIJ";
    std::ofstream(folder / "old.tmp", std::ios::binary) << "to be truncated, then deleted";
    std::ofstream(folder / "longfilename.data", std::ios::binary) << "long name";
}

Trace run_trace(const TraceProgram& program, const fs::path& folder, size_t frames,
                bool idle_skipping, Fetch fetch) {
    fill_game_folder(folder);
    Trace trace;
    testing::internal::CaptureStdout();
    {
        MemoryBus bus;
        // The retrace toggle lives as long as the process; start every run from the same phase.
        while (bus.port_in_u8(0x3DA) != 0) {
        }
        CpuState cpu;
        DosEnvironment dos(folder);
        const auto loaded = load_mz_executable(program.program, bus, cpu, PSP_SEGMENT);
        if (std::holds_alternative<LoadError>(loaded)) {
            std::fflush(stdout);
            testing::internal::GetCapturedStdout();
            ADD_FAILURE() << "cannot load " << program.program;
            return trace;
        }
        Recompiler recompiler(cpu.cs);
        recompiler.use_decode_cache = fetch != Fetch::Decoded;
        recompiler.use_blocks = fetch == Fetch::Blocks;
        for (uint32_t n = 0; n < INITIALISATION_STEPS && recompiler.step(cpu, bus, dos); ++n) {
        }
        FrameLoop loop;
        loop.idle_skipping = idle_skipping;
        FakeDisplay display(frames);
        display.keys = program.keys;
        Emulation emu{recompiler, cpu, bus, dos};
        for (size_t frame = 0; frame < frames; ++frame) {
            loop.run_frame(emu, display);
            FrameState state;
            state.cpu = cpu;
            // Read through the const view: a writable one would make the decode cache forget
            // everything each frame, and the trace would no longer cover a long-lived cache.
            const MachineMemory& memory = bus.memory;
            state.memory_hash = fnv1a({memory.data(), memory.size()});
            for (const auto& plane : bus.ega.vram) {
                state.planes_hash = fnv1a({plane.data(), plane.size()}, state.planes_hash);
            }
            state.tick_count = dos.tick_count;
            state.instructions = loop.instructions;
            trace.frames.push_back(state);
        }
        trace.skipped = loop.idle_skipped;
        trace.run = loop.instructions - loop.idle_skipped;
    }
    std::fflush(stdout);
    trace.printed = testing::internal::GetCapturedStdout();
    return trace;
}

void expect_same(const Trace& expected, const Trace& actual, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_LE(actual.frames.size(), expected.frames.size());
    for (size_t i = 0; i < actual.frames.size(); ++i) {
        ASSERT_EQ(expected.frames[i], actual.frames[i]) << "after frame " << i + 1;
    }
}

KeyEvents press(Key key) {
    return KeyEvents{{key}, {}};
}
KeyEvents release(Key key) {
    return KeyEvents{{}, {key}};
}
}  // namespace

TEST(IdleSkipping, EveryFrameEndsInTheSameStateAsStepByStep) {
    const fs::path fixtures = TORVANE_IDLE_FIXTURES_DIR;
    const TraceProgram programs[] = {
        {"file services, then the program ends: nothing to skip after the exit",
         TORVANE_DOS_TEST_PROGRAM,
         4,
         {},
         false},
        {"timer and keys: waits for its 100 Hz ticks, keys recolour and print",
         TORVANE_TIMER_KEYS_PROGRAM,
         40,
         {{8, press(Key::R)}, {9, release(Key::R)}, {20, press(Key::G)}, {21, release(Key::G)}},
         true,
         500},
        {"a road scene: waits for its 70 Hz timer between pictures, steered by the arrows",
         TORVANE_ROAD_SCENE_PROGRAM,
         40,
         {{5, press(Key::Left)},
          {15, release(Key::Left)},
          {18, press(Key::Right)},
          {30, release(Key::Right)}},
         true},
        {"code rewritten inside the waiting loop and by the timer handler",
         fixtures / "idle_self_modify.exe",
         40,
         {},
         true,
         30},
        {"polling the retrace port: every read toggles it, never idle",
         fixtures / "idle_retrace.exe",
         12,
         {},
         false},
        {"waiting for a key with interrupts disabled while ticks pile up",
         fixtures / "idle_if_clear.exe",
         30,
         {{4, press(Key::A)}, {5, release(Key::A)}, {12, press(Key::B)}, {13, release(Key::B)}},
         true,
         40},
    };
    const ScratchFolder scratch("torvane_idle");
    const fs::path folder = scratch / "game";
    for (const TraceProgram& program : programs) {
        SCOPED_TRACE(program.why);
        const Trace stepped = run_trace(program, folder, program.frames, false, Fetch::Blocks);
        const Trace skipped = run_trace(program, folder, program.frames, true, Fetch::Blocks);
        const Trace one_by_one = run_trace(program, folder, program.frames, true, Fetch::Kept);
        const Trace uncached = run_trace(program, folder, std::min(UNCACHED_FRAMES, program.frames),
                                         true, Fetch::Decoded);
        ASSERT_EQ(stepped.frames.size(), program.frames);
        expect_same(stepped, skipped, "idle skipping on");
        expect_same(stepped, one_by_one, "idle skipping on, blocks off");
        expect_same(stepped, uncached, "idle skipping on, decode cache off");
        EXPECT_EQ(stepped.printed, skipped.printed);
        EXPECT_EQ(stepped.printed, one_by_one.printed);
        EXPECT_TRUE(stepped.printed.starts_with(uncached.printed)) << uncached.printed;
        EXPECT_EQ(stepped.skipped, 0u);
        if (program.expect_skipping) {
            EXPECT_GT(skipped.skipped, 0u);
            if (program.most_run_per_frame != 0) {
                EXPECT_LE(skipped.run, program.most_run_per_frame * program.frames);
            }
        } else {
            EXPECT_EQ(skipped.skipped, 0u);
        }
    }
}
