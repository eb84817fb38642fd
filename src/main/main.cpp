// Torvane: runs the 1988 DOS racing game from the user's own copy of its files. The one file that
// knows both the loop (main) and SDL (platform): it reads the settings, hands the loop an SDL
// window and the machine the SDL audio output.
#include "bus/clock.h"
#include "common/log.h"
#include "main/keys.h"
#include "main/places.h"
#include "main/rewinder.h"
#include "main/session.h"
#include "main/settings.h"
#include "main/startup.h"
#include "main/state_keeper.h"
#include "platform/sdl_audio.h"
#include "platform/sdl_display.h"

#include <cstdio>
#include <fstream>
#include <system_error>

namespace {
// --write-config: the settings as they stand, with comments; nothing else runs.
int write_config(const std::optional<std::filesystem::path>& path, const Settings& settings) {
    if (!path) {
        log_line(Stream::Err, Reach::AtOnce,
                 "[CONFIG] No place for the configuration file: set HOME or use "
                 "--config FILE\n");
        return 1;
    }
    std::error_code error;
    if (path->has_parent_path()) {
        std::filesystem::create_directories(path->parent_path(), error);
    }
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out << config_text(settings);
    out.close();
    if (!out) {
        log_line(Stream::Err, Reach::AtOnce, "[CONFIG] Could not write %s\n", path->c_str());
        return 1;
    }
    log_line(Stream::Out, Reach::Buffered, "[CONFIG] Wrote the settings to %s\n", path->c_str());
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    const auto parsed = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto* exit = std::get_if<CommandLineExit>(&parsed)) {
        log_text(Stream::Out, exit->out);
        log_text(Stream::Err, exit->error);
        return exit->status;
    }
    const CommandLine& line = std::get<CommandLine>(parsed);
    Settings settings;
    const auto config_path = line.config ? line.config : default_config_path();
    if (config_path) {
        std::error_code error;
        if (line.config && !line.write_config && !std::filesystem::exists(*config_path, error)) {
            log_line(Stream::Err, Reach::AtOnce, "[CONFIG] %s not found; the defaults apply\n",
                     config_path->c_str());
        }
        for (const std::string& warning : read_config_file(*config_path, settings)) {
            log_line(Stream::Err, Reach::AtOnce, "%s\n", warning.c_str());
        }
    }
    apply_command_line(line, settings);
    if (line.write_config) {
        return write_config(config_path, settings);
    }
    // A folder the player named that cannot be searched is a mistake to point out, not a reason
    // to start whatever the usual places hold instead.
    if (settings.game_dir) {
        if (const auto reason = folder_unreadable_reason(*settings.game_dir)) {
            const std::string folder = escaped_text(settings.game_dir->string());
            if (line.game_dir) {
                log_line(Stream::Err, Reach::AtOnce,
                         "torvane: --game-dir \"%s\" cannot be used: %s\n", folder.c_str(),
                         reason->c_str());
                return 2;
            }
            log_line(Stream::Err, Reach::AtOnce,
                     "[CONFIG] %s: game_dir \"%s\" cannot be used (%s); the usual places "
                     "are searched\n",
                     config_path ? config_path->c_str() : "", folder.c_str(), reason->c_str());
            settings.game_dir.reset();
        }
    }

    // Outlives the session: the machine's audio stream closes before the audio subsystem does.
    const std::unique_ptr<AudioHost> audio = open_sdl_audio_host();
    SessionOptions options;
    options.audio_output = audio.get();
    options.game_dir = settings.game_dir;
    options.load_state = line.load_state;
    options.initialisation_clock = &HostClock::instance();
    options.quit_requested = sdl_quit_requested;
    const Places places = current_places();
    apply_installed_places(places, options);
    options.saves_folder = places.saves;
    options.captures_folder = places.captures;
    Session session;
    if (const auto status = start_session(session, options)) {
        return *status;
    }
    // A loaded save brings its own modes.
    if (!settings.interpolation && !session.resumed) {
        switch_smooth_mode(*session.bus);
    }
    if (settings.c64 && !session.resumed) {
        switch_c64_mode(*session.bus);
    }
    FrameLoop loop;
    loop.slice_clock = &HostClock::instance();
    loop.controls.configure(settings);
    loop.controls.captures_folder = places.captures;
    StateKeeper states{session, places.saves};
    loop.states = &states;
    loop.fast_forward_max = settings.fast_forward_max;
    Rewinder rewinder(session);
    rewinder.keep_seconds(settings.rewind_seconds);
    if (settings.rewind) {
        loop.rewinder = &rewinder;
    }
    SdlDisplayOptions display_options;
    display_options.shape = settings.aspect;
    display_options.window_scale = settings.window_scale;
    display_options.fullscreen = settings.fullscreen;
    display_options.picture_path = settings.picture_path;
    return run_interactive(
        session, [&] { return open_sdl_display(WINDOW_TITLE, display_options); }, loop);
}
