// Pictures saved as PNG files: the F12 capture and the headless runner's screenshots.
#pragma once

#include <cstdint>
#include <filesystem>

// Writes a 320x200 picture of 0x00RRGGBB pixels as an 8-bit RGB PNG; false when writing failed.
bool write_picture_png(const std::filesystem::path& path, const uint32_t* pixels);
