// Reading back the PNG pictures the program and the headless runner write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0x00RRGGBB, row-major
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
};

// An empty picture when the file is missing or not a PNG.
Picture load_png(const std::filesystem::path& path);
