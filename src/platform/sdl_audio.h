// The host's audio output through SDL2: the default playback device, in its own configuration,
// with the speaker's render callback on SDL's audio thread.
#pragma once

#include "audio/audio_output.h"

#include <memory>

// Lives as long as any stream it built: the SDL audio subsystem closes with it.
std::unique_ptr<AudioHost> open_sdl_audio_host();
