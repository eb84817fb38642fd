#include "main/rewinder.h"

#include "common/log.h"
#include "main/frame_loop.h"
#include "main/session.h"
#include "main/settings.h"
#include "main/state_keeper.h"

#include <algorithm>
#include <string>

namespace {
MachineRefs machine_of(Session& session, LoopCounters& counters) {
    return MachineRefs{session.cpu, *session.bus, *session.dos, session.recompiler, counters};
}
}  // namespace

void Rewinder::keep_seconds(int seconds) {
    const int interval = std::max(interval_frames, 1);
    // The snapshot the machine stands at, and one for every interval of the seconds before it.
    history.max_snapshots = static_cast<size_t>(std::max(seconds, 0)) * FRAMES_PER_SECOND /
                                static_cast<size_t>(interval) +
                            1;
}

void Rewinder::after_machine_frame(FrameLoop& loop) {
    at_latest = false;
    if (interval_frames <= 0 || loop.frame_count % static_cast<uint64_t>(interval_frames) != 0) {
        return;
    }
    LoopCounters counters = loop_counters(loop, session);
    history.push(
        save_machine_state(machine_of(session, counters), session.game_hash, TORVANE_VERSION_TEXT),
        loop.frame_count);
    at_latest = true;
}

bool Rewinder::step_back(FrameLoop& loop) {
    if (history.empty()) {
        return false;
    }
    if (at_latest && !history.drop_latest()) {
        return true;  // the oldest moment kept: the machine already stands there
    }
    LoopCounters counters = loop_counters(loop, session);
    MachineRefs machine = machine_of(session, counters);
    if (const auto failure = load_machine_state(history.latest, machine, session.game_hash)) {
        // A snapshot of this very machine that does not load (a game file removed since) makes
        // every older one suspect too.
        ++restore_failures;
        log_line(Stream::Err, Reach::AtOnce, "[REWIND] Could not go back to frame %llu: %s\n",
                 static_cast<unsigned long long>(history.latest_frame), failure->c_str());
        history.clear();
        at_latest = false;
        return false;
    }
    resume_loop(loop, counters);
    session.initialisation_steps = counters.initialisation_steps;
    at_latest = true;
    return true;
}
