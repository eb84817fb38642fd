// The game's initialisation run before the window exists: a quit request (SDL's answer to
// SIGTERM, which nothing else reads yet) and the frame loop's host time budget end it early, both
// looked at every few steps; without either only the step limit counts, so a run repeats exactly.
#include "loop_rig.h"
#include "main/session.h"

#include <chrono>
#include <gtest/gtest.h>

namespace {
using namespace std::chrono_literals;

// Host time that passes only as the clock is read: `step` per reading, no sleeping.
struct SteppingClock final : Clock {
    explicit SteppingClock(std::chrono::nanoseconds per_reading) : step(per_reading) {}
    TimePoint now() const override { return current += step; }
    mutable TimePoint current{};
    std::chrono::nanoseconds step;
};

// The loop rig's endless `jmp $` as a session that has just been loaded.
struct InitialisationRig {
    InitialisationRig() {
        session.bus = std::move(rig.bus);
        session.dos = std::make_unique<DosEnvironment>(".");
        session.cpu = rig.cpu;
        session.recompiler = Recompiler{RIG_SEGMENT};
        rig.bus = nullptr;
    }
    LoopRig rig;
    Session session;
};
}  // namespace

TEST(InitialisationRun, EndsAtTheStepLimitAQuitRequestOrTheHostTimeBudget) {
    constexpr uint32_t LOOK = STEPS_PER_CLOCK_CHECK;
    struct Case {
        const char* why;
        int quit_at_look;                // -1: never asked to quit
        std::chrono::nanoseconds clock;  // per reading; 0: no clock
        uint32_t steps;
        InitialisationEnd end;
    };
    const Case cases[] = {
        {"nothing asks: the whole step limit", -1, 0ns, INITIALISATION_STEP_LIMIT,
         InitialisationEnd::StepLimitOrHalt},
        {"asked while the machine was built: the game never runs", 0, 0ns, 0,
         InitialisationEnd::QuitRequested},
        {"asked at the third look", 2, 0ns, 2 * LOOK, InitialisationEnd::QuitRequested},
        // Deadline at the first reading + 100 ms = 130 ms; the looks read 60, 90, 120, 150.
        {"30 ms per look: the budget is spent at the fourth look", -1, 30ms, 3 * LOOK,
         InitialisationEnd::HostTime},
        {"a fast host finishes within the budget", -1, 1us, INITIALISATION_STEP_LIMIT,
         InitialisationEnd::StepLimitOrHalt},
        {"a quit request wins over a spent budget at the same look", 3, 30ms, 3 * LOOK,
         InitialisationEnd::QuitRequested},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        InitialisationRig rig;
        SteppingClock clock(c.clock);
        int looks = 0;
        const auto quit = [&looks, &c] { return looks++ == c.quit_at_look; };
        const InitialisationRun run = run_initialisation(
            rig.session, INITIALISATION_STEP_LIMIT, c.clock.count() > 0 ? &clock : nullptr, quit);
        EXPECT_EQ(run.steps, c.steps);
        EXPECT_EQ(run.end, c.end);
    }
}
