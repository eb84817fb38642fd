// Pictures saved as PNG files: the F12 capture and the headless runner's screenshots.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

// Writes a 320x200 picture of 0x00RRGGBB pixels as an 8-bit RGB PNG; the reason when it failed.
std::optional<std::string> save_picture_png(const std::filesystem::path& path,
                                            const uint32_t* pixels);
// The same, for callers that only need to know whether it worked.
bool write_picture_png(const std::filesystem::path& path, const uint32_t* pixels);

// F12: the picture as the next free "capture_NNNN.png" in `folder` (made when missing). The path
// written, or the reason nothing was.
std::variant<std::filesystem::path, std::string> save_capture(const std::filesystem::path& folder,
                                                              const uint32_t* pixels);
