// A save's soundtrack player is checked against the tune and the rate before it replaces the
// running one: a rhythm the rate does not give (a play call on every sample would run the play
// routine 48000 times a second on the audio thread) or a play address the tune does not have is
// refused with its reason, and the running player stays as it was.
#include "bus/clock.h"
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"
#include "recompiler/recompiler.h"
#include "sid_player/psid_builder.h"
#include "sid_player/sid_player.h"
#include "state/machine_state.h"
#include "support/scratch_run.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

constexpr uint64_t GAME_HASH = 7;

// A machine with a soundtrack player whose init and play routine are RTS at $1000, on a clock
// that only moves when told, so that two saves of an unchanged machine are the same bytes.
struct PlayerRig {
    PlayerRig(const std::filesystem::path& folder, uint32_t rate_hz) : dos(folder) {
        bus.use_clock(clock);
        testing::internal::CaptureStdout();
        bus.speaker.cells->sid_player =
            SidPlayer::from_tune(make_psid({.play_address = 0x1000}, {0x60}), "t.sid", rate_hz);
        testing::internal::GetCapturedStdout();
        bus.speaker.cells->sid_loaded = true;
    }
    SidPlayer& player() { return *bus.speaker.cells->sid_player; }
    MachineRefs refs() { return MachineRefs{cpu, bus, dos, recompiler, loop}; }

    ManualClock clock;
    MemoryBus bus;
    CpuState cpu;
    DosEnvironment dos;
    Recompiler recompiler{GAME_IMAGE_SEGMENT};
    LoopCounters loop;
};

TEST(SavedPlayer, TimingTheTuneAndRateCannotGiveIsRefused) {
    struct Case {
        const char* why;
        uint32_t saved_rate_hz;
        std::function<void(SidPlayer&)> change;
        const char* message;  // nullptr: the save loads
    };
    const Case cases[] = {
        {"a play call on every sample at 48 kHz, into a routine that never returns", 48000,
         [](SidPlayer& p) {
             p.samples_per_frame = 1;
             p.frame_countdown = 0;
             p.memory.ram[0x1000] = 0x4C;  // JMP $1000
             p.memory.ram[0x1001] = 0x00;
             p.memory.ram[0x1002] = 0x10;
         },
         "calls its soundtrack every 1 samples at 48000 Hz, where the rate gives 960"},
        {"a rhythm twice as slow as the rate gives", 48000,
         [](SidPlayer& p) { p.samples_per_frame = 1920; }, "where the rate gives 960"},
        {"a play address the tune does not have", 48000,
         [](SidPlayer& p) { p.play_address = 0x2000; },
         "plays its soundtrack from $2000, where the tune's play routine is at $1000"},
        {"a countdown beyond its frame", 48000, [](SidPlayer& p) { p.frame_countdown = 960; },
         "countdown outside its frame"},
        {"another device's rate with its own rhythm", 44100, [](SidPlayer&) {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchFolder scratch("torvane_saved_player");
        PlayerRig source(scratch.path(), c.saved_rate_hz);
        PlayerRig target(scratch.path(), 48000);
        ASSERT_NE(source.bus.speaker.cells->sid_player, nullptr);
        ASSERT_NE(target.bus.speaker.cells->sid_player, nullptr);
        c.change(source.player());
        const std::vector<uint8_t> file = save_machine_state(source.refs(), GAME_HASH, "test");
        const std::vector<uint8_t> before = save_machine_state(target.refs(), GAME_HASH, "test");
        MachineRefs refs = target.refs();
        const auto failure = load_machine_state(file, refs, GAME_HASH);
        if (c.message == nullptr) {
            EXPECT_EQ(failure, std::nullopt);
            EXPECT_EQ(target.player().samples_per_frame, 960u);
            continue;
        }
        ASSERT_TRUE(failure.has_value());
        EXPECT_NE(failure->find(c.message), std::string::npos) << *failure;
        EXPECT_TRUE(save_machine_state(target.refs(), GAME_HASH, "test") == before)
            << "the running player changed";
    }
}

}  // namespace
