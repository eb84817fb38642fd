// The desktop window: SDL2 shows the 320x200 picture scaled by a whole factor, paces presents to
// 60 per second and reports the keys. Alt+Enter (fullscreen) and F12 (capture) stay here and
// never reach the game; F12 saves the picture in the folder the caller names.
#pragma once

#include "display/display.h"

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

// Opens the window at 3x (960x600); the error text when SDL cannot.
std::variant<std::unique_ptr<Display>, std::string>
open_sdl_display(const char* title, const std::filesystem::path& captures_folder);
