#include "display/png_writer.h"

#include "bus/picture.h"

#include <vector>

// The library is written for C and trips the project's conversion warnings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

bool write_picture_png(const std::filesystem::path& path, const uint32_t* pixels) {
    std::vector<uint8_t> rgb(static_cast<size_t>(SCREEN_PIXELS) * 3);
    for (size_t i = 0; i < static_cast<size_t>(SCREEN_PIXELS); ++i) {
        rgb[3 * i] = static_cast<uint8_t>(pixels[i] >> 16);
        rgb[3 * i + 1] = static_cast<uint8_t>(pixels[i] >> 8);
        rgb[3 * i + 2] = static_cast<uint8_t>(pixels[i]);
    }
    return stbi_write_png(path.c_str(), SCREEN_WIDTH, SCREEN_HEIGHT, 3, rgb.data(),
                          SCREEN_WIDTH * 3) != 0;
}
