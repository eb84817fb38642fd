/*
 * Saves the running machine into slots and brings it back, acting at the end of a frame on
 * requests found in the loop's controls. A quick save takes its snapshot on the calling thread and
 * hands the bytes to a worker, which writes the file and raises an atomic flag; finish_save joins
 * that worker and reports the result. At most one save is in flight, because choosing a slot,
 * saving again, loading and destruction each finish the earlier one first. A load stages and
 * checks a file before applying it, and tries the slot's older files when one is refused.
 */
#include "main/state_keeper.h"

#include "common/log.h"
#include "main/frame_loop.h"
#include "main/places.h"
#include "main/session.h"
#include "main/settings.h"
#include "main/startup.h"
#include "state/state_files.h"
#include "state/state_format.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <variant>

// A quick save between its snapshot and its file being in place.
struct SaveInFlight {
    uint64_t frame = 0;
    // The path written, or the reason for the failure. The worker writes it; finish_save reads it
    // only after the join.
    std::variant<std::filesystem::path, std::string> result;
    std::atomic<bool> written{false};
    // Must be joined before the record is deleted: destroying a joinable std::thread ends the
    // program.
    std::thread worker;
};

void SaveInFlightDeleter::operator()(SaveInFlight* save) const {
    delete save;
}

namespace {
// Loaded counters come back through `counters`, so it must outlive the result; bus and dos must be
// set.
MachineRefs machine_of(Session& session, LoopCounters& counters) {
    return MachineRefs{session.cpu, *session.bus, *session.dos, session.recompiler, counters};
}

void report_failure(const char* action, const std::string& reason) {
    log_line(Stream::Err, Reach::AtOnce, "[STATE] %s failed: %s\n", action, reason.c_str());
}

// The names strftime's %b gives only in English locales; the tag's font has capitals alone.
constexpr const char* MONTHS[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr int SLOT_CHOICES = SAVE_SLOTS + 1;  // the quick save and the numbered slots
}  // namespace

std::string slot_tag(int slot, std::optional<std::time_t> saved_at, std::time_t now) {
    const std::string name = slot == QUICK_SLOT ? "QUICK" : std::to_string(slot);
    std::string when = "EMPTY";
    std::tm saved{};
    std::tm today{};
    if (saved_at && localtime_r(&*saved_at, &saved) != nullptr &&
        localtime_r(&now, &today) != nullptr) {
        char text[32];
        std::snprintf(text, sizeof text, "%02d:%02d", saved.tm_hour, saved.tm_min);
        when = text;
        // Compares local calendar days, not elapsed time: a save from 23:50 seen at 00:10 already
        // carries its date, as in "5 MAR 23:50".
        if (saved.tm_year != today.tm_year || saved.tm_yday != today.tm_yday) {
            const size_t month = static_cast<size_t>(std::clamp(saved.tm_mon, 0, 11));
            when = std::to_string(saved.tm_mday) + " " + MONTHS[month] + " " + when;
        }
    }
    return "[ SLOT " + name + "  " + when + " ]";
}

std::optional<std::time_t> slot_saved_at(const std::filesystem::path& folder, int slot) {
    for (int age = 0; age <= QUICK_SAVES_KEPT; ++age) {
        struct stat status {};
        if (::stat(slot_save_path(folder, slot, age).c_str(), &status) == 0 &&
            S_ISREG(status.st_mode)) {
            return status.st_mtime;
        }
    }
    return std::nullopt;
}

std::filesystem::path default_saves_folder() {
    return current_places().saves;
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

// initialisation_steps is left out: it belongs to the session, and load_state_file puts it back.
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
    // Every refusal has returned by now, so a rejected file is never applied. The loop's own
    // counters come back in `counters`; quick_load passes them to resume_loop.
    apply_staged_state(state, machine);
    session.initialisation_steps = counters.initialisation_steps;
    return std::nullopt;
}

StateKeeper::~StateKeeper() {
    finish_save();
}

void StateKeeper::on_frame_end(FrameLoop& loop) {
    // Joins only once the worker has stored its result, so the frame does not wait for the disk.
    // The acquire pairs with the worker's release.
    if (in_flight && in_flight->written.load(std::memory_order_acquire)) {
        finish_save();
    }
    // A slot step comes before save and load, so requests of the same frame use the new slot; a
    // save comes before a load, which then finds it. Each request is cleared first and so runs
    // once.
    if (loop.controls.slot_step != 0) {
        const int step = loop.controls.slot_step;
        loop.controls.slot_step = 0;
        choose_slot(step);
    }
    if (loop.controls.save_requested) {
        loop.controls.save_requested = false;
        quick_save(loop);
    }
    if (loop.controls.load_requested) {
        loop.controls.load_requested = false;
        quick_load(loop);
    }
}

void StateKeeper::choose_slot(int step) {
    // In C++ % keeps the sign: a step of -1 from slot 0 gives -1, and adding SLOT_CHOICES before
    // the second % makes it SAVE_SLOTS, the last slot.
    slot = ((slot + step) % SLOT_CHOICES + SLOT_CHOICES) % SLOT_CHOICES;
    // The file being written may be this slot's: its time is the one to show.
    finish_save();
    show_tag(slot_tag(slot, slot_saved_at(folder, slot), std::time(nullptr)).c_str());
}

void StateKeeper::quick_save(FrameLoop& loop) {
    finish_save();
    LoopCounters counters = loop_counters(loop, session);
    std::unique_ptr<SaveInFlight, SaveInFlightDeleter> save(new SaveInFlight);
    save->frame = loop.frame_count;
    // Stays valid when `save` moves into in_flight, since only the pointer moves and not the
    // record.
    SaveInFlight& started = *save;
    SaveFileOps& ops = files != nullptr ? *files : SaveFileOps::host();
    // The capture initialisers run on this thread, so the snapshot is complete before the worker
    // starts and the game may go on changing the machine. The worker has its own folder, slot and
    // bytes; `ops` must outlive it.
    save->worker =
        std::thread([&started, &ops, folder = folder, slot = slot,
                     bytes = save_machine_state(machine_of(session, counters), session.game_hash,
                                                TORVANE_VERSION_TEXT)] {
            started.result = write_slot_save(folder, slot, bytes, ops);
            started.written.store(true, std::memory_order_release);
        });
    in_flight = std::move(save);
}

void StateKeeper::show_tag(const char* text) {
    // A save finished while the program closes may outlive the machine that showed its tags.
    if (session.bus) {
        session.bus->tag.show(text);
    }
}

bool StateKeeper::finish_save() {
    if (!in_flight) {
        return true;
    }
    // Empties in_flight, so a second call returns true at once; the record is deleted on return,
    // after the join.
    const auto save = std::move(in_flight);
    save->worker.join();
    if (const auto* error = std::get_if<std::string>(&save->result)) {
        ++saves_failed;
        report_failure("Save", *error);
        show_tag(SAVE_FAILED_TAG);
        return false;
    }
    log_line(Stream::Out, Reach::AtOnce, "[STATE] Saved frame %llu to %s\n",
             static_cast<unsigned long long>(save->frame),
             std::get<std::filesystem::path>(save->result).c_str());
    show_tag(SAVED_TAG);
    return true;
}

bool StateKeeper::quick_load(FrameLoop& loop) {
    finish_save();
    // A crash or a damaged disk may have spoilt the newest save: the one before it still counts.
    bool any_save = false;
    for (int age = 0; age <= QUICK_SAVES_KEPT; ++age) {
        const std::filesystem::path path = slot_save_path(folder, slot, age);
        std::error_code error;
        // symlink_status does not follow links, so a dangling one counts as a save and its failure
        // is reported.
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
            continue;
        }
        any_save = true;
        // Taken afresh for each attempt, so a refused file leaves nothing behind in the counters
        // the loop gets.
        LoopCounters counters = loop_counters(loop, session);
        if (const auto failure = load_state_file(session, counters, path)) {
            report_failure("Load", path.string() + ": " + *failure);
            continue;
        }
        resume_loop(loop, counters);
        log_line(Stream::Out, Reach::AtOnce, "[STATE] Loaded %s at frame %llu%s\n", path.c_str(),
                 static_cast<unsigned long long>(loop.frame_count),
                 age == 0 ? "" : " (the newer saves of the slot did not load)");
        session.bus->tag.show(LOADED_TAG);
        return true;
    }
    if (!any_save) {
        report_failure("Load", "no " + save_slot_name(slot) + " save yet in " + folder.string());
        session.bus->tag.show(NO_SAVE_TAG);
    } else {
        session.bus->tag.show(LOAD_FAILED_TAG);
    }
    return false;
}
