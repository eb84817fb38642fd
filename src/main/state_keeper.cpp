#include "main/state_keeper.h"

#include "main/frame_loop.h"
#include "main/session.h"
#include "main/settings.h"
#include "main/startup.h"
#include "state/state_files.h"
#include "state/state_format.h"

#include <chrono>
#include <cstdio>
#include <system_error>

namespace {
MachineRefs machine_of(Session& session, LoopCounters& counters) {
    return MachineRefs{session.cpu, *session.bus, *session.dos, session.recompiler, counters};
}

void report_failure(const char* action, const std::string& reason) {
    std::fflush(stdout);
    std::fprintf(stderr, "[STATE] %s failed: %s\n", action, reason.c_str());
}
}  // namespace

std::filesystem::path default_saves_folder() {
    if (const auto folder = executable_folder()) {
        return *folder / "saves";
    }
    std::error_code error;
    return std::filesystem::current_path(error) / "saves";
}

LoopCounters loop_counters(const FrameLoop& loop, const Session& session) {
    LoopCounters counters;
    counters.timer_accum = loop.timer_accum;
    counters.frame_count = loop.frame_count;
    counters.instructions = loop.instructions;
    counters.ticks = loop.ticks;
    counters.initialisation_steps = session.initialisation_steps;
    return counters;
}

void resume_loop(FrameLoop& loop, const LoopCounters& counters) {
    loop.timer_accum = counters.timer_accum;
    loop.frame_count = counters.frame_count;
    loop.instructions = counters.instructions;
    loop.ticks = counters.ticks;
}

std::optional<std::string> save_state_file(Session& session, const LoopCounters& counters,
                                           const std::filesystem::path& path) {
    LoopCounters copy = counters;
    const std::vector<uint8_t> bytes =
        save_machine_state(machine_of(session, copy), session.game_hash, TORVANE_VERSION_TEXT);
    return write_file_atomically(path, bytes);
}

std::optional<std::string> load_state_file(Session& session, LoopCounters& counters,
                                           const std::filesystem::path& path) {
    auto read = read_state_file(path, MAX_STATE_FILE_BYTES);
    if (const auto* error = std::get_if<std::string>(&read)) {
        return *error;
    }
    MachineRefs machine = machine_of(session, counters);
    auto staged =
        stage_machine_state(std::get<std::vector<uint8_t>>(read), machine, session.game_hash);
    if (const auto* error = std::get_if<std::string>(&staged)) {
        return *error;
    }
    StagedState& state = *std::get<StagedStatePtr>(staged);
    // The loop never owes more than its cap; a save that does was not written by it.
    if (staged_loop_counters(state).timer_accum > TIMER_ACCUM_CAP) {
        return std::string("section \"LOOP\" owes more timer ticks than the loop ever does");
    }
    apply_staged_state(state, machine);
    session.initialisation_steps = counters.initialisation_steps;
    return std::nullopt;
}

void StateKeeper::on_frame_end(FrameLoop& loop) {
    if (loop.controls.save_requested) {
        loop.controls.save_requested = false;
        quick_save(loop);
    }
    if (loop.controls.load_requested) {
        loop.controls.load_requested = false;
        quick_load(loop);
    }
}

bool StateKeeper::quick_save(FrameLoop& loop) {
    LoopCounters counters = loop_counters(loop, session);
    const std::vector<uint8_t> bytes =
        save_machine_state(machine_of(session, counters), session.game_hash, TORVANE_VERSION_TEXT);
    auto written = write_quick_save(folder, bytes);
    if (const auto* error = std::get_if<std::string>(&written)) {
        ++saves_failed;
        report_failure("Save", *error);
        session.bus->tag.show(SAVE_FAILED_TAG);
        return false;
    }
    std::printf("[STATE] Saved frame %llu to %s\n",
                static_cast<unsigned long long>(loop.frame_count),
                std::get<std::filesystem::path>(written).c_str());
    std::fflush(stdout);
    session.bus->tag.show(SAVED_TAG);
    return true;
}

bool StateKeeper::quick_load(FrameLoop& loop) {
    const std::filesystem::path path = folder / QUICK_SAVE_NAME;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        report_failure("Load", "no save yet in " + folder.string());
        session.bus->tag.show(NO_SAVE_TAG);
        return false;
    }
    LoopCounters counters = loop_counters(loop, session);
    if (const auto failure = load_state_file(session, counters, path)) {
        report_failure("Load", *failure);
        session.bus->tag.show(LOAD_FAILED_TAG);
        return false;
    }
    resume_loop(loop, counters);
    std::printf("[STATE] Loaded %s at frame %llu\n", path.c_str(),
                static_cast<unsigned long long>(loop.frame_count));
    std::fflush(stdout);
    session.bus->tag.show(LOADED_TAG);
    return true;
}
