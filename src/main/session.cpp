#include "main/session.h"

#include "common/log.h"
#include "dos/dos_environment.h"
#include "loader/mz_loader.h"
#include "main/places.h"
#include "main/startup.h"
#include "main/state_keeper.h"
#include "sid_player/sid_player.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

namespace {
std::optional<std::vector<uint8_t>> read_executable(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

const char* const WINDOW_TITLE = "Torvane (1988) - Native Recompilation (Portable C++ Core)";

std::optional<int> start_session(Session& session, const SessionOptions& options) {
    print_banner();
    // The machine (and with it the audio output and the tune search) exists before the directory
    // change, so the tune is looked up from the folder the program was started in first, then
    // from the folder the game is searched from.
    const std::optional<std::filesystem::path> program_folder =
        options.folder ? options.folder : executable_folder();
    // The player's folders, in the order they are searched; all absolute, so the search needs no
    // directory change and can come before the machine.
    std::vector<std::filesystem::path> player_dirs;
    if (options.game_dir) {
        std::error_code error;
        player_dirs.push_back(std::filesystem::absolute(*options.game_dir, error));
    }
    player_dirs.insert(player_dirs.end(), options.more_game_dirs.begin(),
                       options.more_game_dirs.end());
    std::optional<std::filesystem::path> tune_folder = program_folder;
    if (options.demo) {
        // An installed program has nothing of its own beside it: its tune comes from the folder
        // the game is played from, and without a game anywhere it plays the demo's copy.
        const auto holder = std::find_if(
            player_dirs.begin(), player_dirs.end(),
            [](const std::filesystem::path& dir) { return find_game_executable_in(dir); });
        if (holder != player_dirs.end()) {
            tune_folder = *holder;
        } else if (!program_folder || !game_in_usual_places(*program_folder)) {
            if (const auto failure =
                    refresh_demo_copy(options.demo->installed, options.demo->copy)) {
                log_line(Stream::Err, Reach::AtOnce, "[DEMO] Cannot copy the demo to %s: %s\n",
                         quote_for_log(options.demo->copy.string()).c_str(), failure->c_str());
            } else {
                log_line(Stream::Out, Reach::AtOnce,
                         "[INIT] Game files not found; playing the bundled demo (%s).\n",
                         options.demo->copy.c_str());
                player_dirs.push_back(options.demo->copy);
                tune_folder = options.demo->copy;
            }
        }
    }
    session.bus =
        std::make_unique<MemoryBus>(options.audio_output, [&tune_folder](uint32_t sample_rate_hz) {
            return SidPlayer::create(sample_rate_hz, tune_folder);
        });
    if (options.configure_bus) {
        options.configure_bus(*session.bus);
    }
    session.cpu = CpuState{};

    const std::optional<std::filesystem::path> game_dir =
        options.game_dir ? std::optional(player_dirs.front()) : std::nullopt;
    if (options.folder) {
        std::error_code error;
        std::filesystem::current_path(*options.folder, error);
    } else {
        change_to_executable_folder();
    }
    std::optional<std::filesystem::path> executable;
    std::optional<std::filesystem::path> player_dir;
    for (const std::filesystem::path& dir : player_dirs) {
        if ((executable = find_game_executable_in(dir))) {
            player_dir = dir;
            break;
        }
    }
    std::vector<UnreadableFolder> unreadable;
    if (!executable) {
        executable = find_game_executable(&unreadable);
    }
    if (!executable) {
        if (!unreadable.empty()) {
            print_folders_unreadable(unreadable);
            return 1;
        }
        print_files_not_found(game_dir);
        return 0;
    }
    const std::filesystem::path game_folder = player_dir ? *player_dir : choose_game_folder();
    log_line(Stream::Out, Reach::Buffered, "[INIT] Loading MZ binary: %s\n", executable->c_str());
    log_line(Stream::Out, Reach::AtOnce, "[INIT] Asset directory: %s\n", game_folder.c_str());
    if (options.saves_folder) {
        print_places(*options.saves_folder, options.captures_folder);
    }

    session.dos = std::make_unique<DosEnvironment>(game_folder);
    auto loaded = load_mz_executable(*executable, *session.bus, session.cpu, PSP_SEGMENT);
    if (const auto* error = std::get_if<LoadError>(&loaded)) {
        log_line(Stream::Err, Reach::AtOnce, "Error: %s\n", describe(*error).c_str());
        return 1;
    }
    print_load_report(std::get<LoadInfo>(loaded), session.cpu);

    session.recompiler = Recompiler{session.cpu.cs};
    session.recompiler.use_blocks = options.code_blocks;
    session.recompiler.dump_instructions(*session.bus, session.cpu.ip, STARTUP_LISTING_LENGTH);

    if (const auto bytes = read_executable(*executable)) {
        session.game_hash = game_executable_hash(*bytes);
    }
    if (options.load_state) {
        // The game's own initialisation never runs: it could create or truncate the very files
        // the save has open.
        LoopCounters counters;
        if (const auto failure = load_state_file(session, counters, *options.load_state)) {
            log_line(Stream::Err, Reach::AtOnce, "[STATE] Cannot load %s: %s\n",
                     options.load_state->c_str(), failure->c_str());
            return 2;
        }
        session.resumed = counters;
        log_line(Stream::Out, Reach::AtOnce, "[STATE] Loaded %s at frame %llu\n",
                 options.load_state->c_str(),
                 static_cast<unsigned long long>(counters.frame_count));
        return std::nullopt;
    }

    log_line(Stream::Out, Reach::AtOnce, "\n[EXEC] Executing game initialization...\n");
    const InitialisationRun run = run_initialisation(
        session, INITIALISATION_STEP_LIMIT, options.initialisation_clock, options.quit_requested);
    session.initialisation_steps = run.steps;
    log_line(Stream::Out, Reach::AtOnce, "[EXEC] Initialization reached step %u\n",
             session.initialisation_steps);
    if (run.end == InitialisationEnd::QuitRequested) {
        log_text(Stream::Out, "[EXEC] Quit requested during initialization; ending.\n",
                 Reach::AtOnce);
        session.dos.reset();
        session.bus.reset();
        return 0;
    }
    if (run.end == InitialisationEnd::HostTime) {
        // The game goes on from here in the loop, where the same budget holds every frame.
        log_line(Stream::Out, Reach::AtOnce,
                 "[EXEC] Initialization stopped after %lld ms of host time\n",
                 static_cast<long long>(SLICE_TIME_BUDGET.count()));
    }
    return std::nullopt;
}

uint32_t run_initialisation(Session& session, uint32_t limit) {
    return run_initialisation(session, limit, nullptr, {}).steps;
}

InitialisationRun run_initialisation(Session& session, uint32_t limit, const Clock* clock,
                                     const std::function<bool()>& quit_requested) {
    const Clock::TimePoint deadline =
        clock != nullptr ? clock->now() + SLICE_TIME_BUDGET : Clock::TimePoint::max();
    const bool looks = clock != nullptr || quit_requested;
    InitialisationRun run;
    uint32_t& n = run.steps;
    while (n < limit && !session.cpu.halted) {
        // Looked at before the first step too: a request made while the machine was being built
        // ends the program before the game has run at all.
        if (looks && n % STEPS_PER_CLOCK_CHECK == 0) {
            if (quit_requested && quit_requested()) {
                run.end = InitialisationEnd::QuitRequested;
                break;
            }
            if (clock != nullptr && clock->now() > deadline) {
                run.end = InitialisationEnd::HostTime;
                break;
            }
        }
        ++n;
        if (!session.recompiler.step(session.cpu, *session.bus, *session.dos)) {
            break;
        }
    }
    return run;
}

int run_interactive(Session& session, const DisplayOpener& open_display, FrameLoop& loop) {
    log_line(Stream::Out, Reach::AtOnce,
             "\n[WINDOW] Opening native EGA display window (320x200 scaled 3x)...\n");
    auto opened = open_display();
    if (auto* error = std::get_if<std::string>(&opened)) {
        log_line(Stream::Err, Reach::AtOnce, "[WINDOW ERROR] Could not create window: %s\n",
                 error->c_str());
        session.dos.reset();
        session.bus.reset();
        return 0;
    }
    std::unique_ptr<Display> display = std::move(std::get<std::unique_ptr<Display>>(opened));

    log_line(Stream::Out, Reach::AtOnce,
             "[EXEC] Entering interactive native loop. Close window to exit.\n");
    if (session.resumed) {
        resume_loop(loop, *session.resumed);
    }
    Emulation emu = session.emulation();
    loop.run(emu, *display);
    // A save still being written belongs to the run: its result comes before the closing line.
    if (loop.states != nullptr) {
        loop.states->finish_save();
    }

    log_line(Stream::Out, Reach::AtOnce, "\n[OK] Core execution finished smoothly.\n");
    display.reset();
    session.dos.reset();
    session.bus.reset();
    return 0;
}
