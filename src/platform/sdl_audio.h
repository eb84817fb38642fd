// The host's audio output through SDL2: the default playback device, in its own configuration,
// with the speaker's render callback on SDL's audio thread.
#pragma once

#include "audio/audio_output.h"

#include <memory>

// Lives as long as any stream it built: the SDL audio subsystem closes with it.
std::unique_ptr<AudioHost> open_sdl_audio_host();

// Whether SDL holds a quit request. Once its event subsystem is up (the audio subsystem brings it
// along), SDL turns SIGINT and SIGTERM into such a request instead of ending the program, so a
// stretch of work before the window exists must ask for it.
bool sdl_quit_requested();
