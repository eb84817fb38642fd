// Torvane: runs the 1988 DOS racing game from the user's own copy of its files. The one file that
// knows both the loop (main) and SDL (platform): it hands the loop an SDL window and the machine
// the SDL audio output.
#include "bus/clock.h"
#include "main/session.h"
#include "main/startup.h"
#include "platform/sdl_audio.h"
#include "platform/sdl_display.h"

int main() {
    // Outlives the session: the machine's audio stream closes before the audio subsystem does.
    const std::unique_ptr<AudioHost> audio = open_sdl_audio_host();
    SessionOptions options;
    options.audio_output = audio.get();
    Session session;
    if (const auto status = start_session(session, options)) {
        return *status;
    }
    FrameLoop loop;
    loop.slice_clock = &HostClock::instance();
    return run_interactive(
        session,
        [] {
            SdlDisplayOptions display_options;
            display_options.captures_folder = captures_folder();
            return open_sdl_display(WINDOW_TITLE, display_options);
        },
        loop);
}
