/*
 * Settles whether the graphics card or the processor enlarges the picture. A name is parsed into a
 * request, and only an automatic request goes on to look at the renderer.
 */
#include "display/picture_path.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {
// Mesa's processor-only drivers, as their renderer strings name them ("llvmpipe (LLVM 15.0.6,
// 256 bits)", "softpipe", "Software Rasterizer" from swrast).
constexpr std::string_view SOFTWARE_GL_NAMES[] = {"llvmpipe", "softpipe", "swrast",
                                                  "software rasterizer"};
}  // namespace

std::optional<PicturePath> picture_path_from_name(std::string_view name) {
    if (name == "auto") {
        return PicturePath::Auto;
    }
    if (name == "gpu") {
        return PicturePath::Gpu;
    }
    if (name == "cpu") {
        return PicturePath::Cpu;
    }
    // Matching is exact and case-sensitive; an empty or unknown name gives no value, leaving the
    // response to the caller.
    return std::nullopt;
}

std::string_view picture_path_name(PicturePath path) {
    switch (path) {
    case PicturePath::Gpu: return "gpu";
    case PicturePath::Cpu: return "cpu";
    case PicturePath::Auto: break;
    }
    return "auto";
}

bool renderer_is_software(bool accelerated, std::string_view gl_renderer) {
    if (!accelerated) {
        return true;
    }
    std::string name(gl_renderer);
    // The cast to unsigned char matters: tolower is undefined for negative char values.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Searches for a substring because driver names come with version details. An empty renderer
    // string matches nothing, so an accelerated renderer without OpenGL counts as hardware.
    return std::any_of(std::begin(SOFTWARE_GL_NAMES), std::end(SOFTWARE_GL_NAMES),
                       [&](std::string_view soft) { return name.find(soft) != std::string::npos; });
}

PicturePath chosen_picture_path(PicturePath asked, bool accelerated, std::string_view gl_renderer) {
    if (asked != PicturePath::Auto) {
        return asked;
    }
    return renderer_is_software(accelerated, gl_renderer) ? PicturePath::Cpu : PicturePath::Gpu;
}
