/*
 * Turns a picture of 32-bit pixels into PNG bytes in memory, then writes them to disk in one go.
 * Failures travel back as text, so an empty optional means success. The capture path makes its
 * folder, looks for an unused numbered name and hands that to the same save routine.
 */
#include "display/png_writer.h"

#include "bus/picture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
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

namespace {
constexpr int MAX_CAPTURE_NUMBER = 99999;

// Called by the encoder with `context` pointing at the caller's vector. Appending keeps the bytes
// in order however many pieces they arrive in.
void append_bytes(void* context, void* data, int size) {
    auto& bytes = *static_cast<std::vector<uint8_t>*>(context);
    const auto* first = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), first, first + size);
}

std::string system_reason(int error_number) {
    return std::generic_category().message(error_number);
}
}  // namespace

// Encoded in memory and written by hand, since the library's own file writing keeps the
// system's reason for a failure to itself.
std::optional<std::string> save_picture_png(const std::filesystem::path& path,
                                            const uint32_t* pixels) {
    std::vector<uint8_t> rgb(static_cast<size_t>(SCREEN_PIXELS) * 3);
    for (size_t i = 0; i < static_cast<size_t>(SCREEN_PIXELS); ++i) {
        // Each cast keeps the low eight bits, so the top byte of a pixel is dropped: 0x00AA5500
        // becomes AA, 55, 00.
        rgb[3 * i] = static_cast<uint8_t>(pixels[i] >> 16);
        rgb[3 * i + 1] = static_cast<uint8_t>(pixels[i] >> 8);
        rgb[3 * i + 2] = static_cast<uint8_t>(pixels[i]);
    }
    std::vector<uint8_t> png;
    if (stbi_write_png_to_func(append_bytes, &png, SCREEN_WIDTH, SCREEN_HEIGHT, 3, rgb.data(),
                               SCREEN_WIDTH * 3) == 0) {
        return std::string("the PNG encoder failed");
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return system_reason(errno);
    }
    const size_t written = std::fwrite(png.data(), 1, png.size(), file);
    // errno is read before fclose, which may overwrite it.
    const int write_error = written == png.size() ? 0 : errno;
    // fclose flushes what stdio still buffers, so a full disk may show up only here. It must run
    // even after a failed write, which is why it stands first in the condition.
    if (std::fclose(file) != 0 || write_error != 0) {
        // The write's error wins over the one from closing, since it came first.
        const std::string reason = system_reason(write_error != 0 ? write_error : errno);
        std::remove(path.c_str());  // a cut-off picture is worse than none
        return reason;
    }
    return std::nullopt;
}

bool write_picture_png(const std::filesystem::path& path, const uint32_t* pixels) {
    return !save_picture_png(path, pixels).has_value();
}

std::variant<std::filesystem::path, std::string> save_capture(const std::filesystem::path& folder,
                                                              const uint32_t* pixels) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        // The string picks the variant's reason alternative by exact match, although a path could
        // be built from it too.
        return "cannot make the folder " + folder.string() + ": " + error.message();
    }
    // The count starts at 1 on each call, so gaps are filled: with 0001 and 0003 present, the next
    // capture is 0002. Past 9999 the name simply grows to five digits.
    for (int n = 1; n <= MAX_CAPTURE_NUMBER; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "capture_%04d.png", n);
        const std::filesystem::path path = folder / name;
        if (std::filesystem::exists(path, error)) {
            continue;
        }
        if (const auto reason = save_picture_png(path, pixels)) {
            return path.string() + ": " + *reason;
        }
        return path;
    }
    return "no free capture name left in " + folder.string();
}
