#include <SDL.h>

// Version of the SDL library the program runs against, for diagnostics.
int platform_sdl_version() {
    SDL_version version;
    SDL_GetVersion(&version);
    return version.major * 10000 + version.minor * 100 + version.patch;
}
