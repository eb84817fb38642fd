/*
 * Decodes a picture with stb_image, compiled privately into this source, and repacks its bytes
 * into one word per pixel.
 */
#include "support/png_file.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

Picture load_png(const std::filesystem::path& path) {
    Picture picture;
    int channels = 0;
    // The final 3 forces RGB whatever the file holds, so the loop can step three bytes a pixel.
    unsigned char* data = stbi_load(path.c_str(), &picture.width, &picture.height, &channels, 3);
    if (data == nullptr) {
        return picture;
    }
    const size_t count = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height);
    picture.pixels.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        picture.pixels.push_back((uint32_t{data[3 * i]} << 16) | (uint32_t{data[3 * i + 1]} << 8) |
                                 data[3 * i + 2]);
    }
    stbi_image_free(data);
    return picture;
}
