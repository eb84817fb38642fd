// Who enlarges the picture for the window. A graphics card does it for next to nothing; a
// renderer without one (SDL's own software renderer, or OpenGL emulated on the processor by
// Mesa's llvmpipe, softpipe or swrast, as under Xvfb, in many virtual machines and on remote
// desktops) spends far more on it than on the game, and there the program draws the window
// picture itself.
#pragma once

#include <optional>
#include <string_view>

enum class PicturePath {
    Auto,  // the graphics card when the renderer has one, else the processor
    Gpu,
    Cpu,
};

// "auto", "gpu" and "cpu", as the command line and the configuration file spell them.
std::optional<PicturePath> picture_path_from_name(std::string_view name);
std::string_view picture_path_name(PicturePath path);

// Whether a renderer is the processor in disguise: `accelerated` is what the renderer claims,
// `gl_renderer` the OpenGL renderer string when it draws through OpenGL (else empty).
bool renderer_is_software(bool accelerated, std::string_view gl_renderer);

// The path taken: the one asked for, or with `Auto` the one the renderer suits.
PicturePath chosen_picture_path(PicturePath asked, bool accelerated, std::string_view gl_renderer);
