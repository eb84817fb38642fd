// The desktop window: SDL2 shows the 320x200 picture in 4:3 (sharp bilinear) or with square
// pixels, enlarged by the graphics card or, where the renderer has none, by the program itself,
// paces presents to 60 per second and reports the keys, the game controllers and the window's
// focus. Alt+Enter (fullscreen) stays here and never reaches the game; F12 is reported like any
// key, for the loop to save the game's picture.
#pragma once

#include "display/display.h"
#include "display/picture_path.h"

#include <SDL.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

struct SdlDisplayOptions {
    PictureShape shape = PictureShape::Tv4x3;
    std::optional<int> window_scale;  // none: sized from the desktop
    bool fullscreen = false;
    PicturePath picture_path = PicturePath::Auto;
};

// Opens the window; the error text when SDL cannot.
std::variant<std::unique_ptr<Display>, std::string>
open_sdl_display(const char* title, const SdlDisplayOptions& options);

// A controller event as the loop's pad mapping reads it; nothing for any other event.
std::optional<PadEvent> pad_event_from_sdl(const SDL_Event& event);
