/*
 * Reads a whole WAV file into memory, checks the RIFF frame and walks its chunks until the first
 * data chunk. The format chunk has to come before that one, because its fields decide whether the
 * data is accepted. Failures come back in `error`, possibly with format fields already filled in.
 */
#include "support/wav_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    // The top byte is widened first, since shifting it as an int could reach the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
}  // namespace

WavFile read_wav_f32(const std::filesystem::path& path) {
    WavFile wav;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        wav.error = "not a RIFF WAVE file";
        return wav;
    }
    // The RIFF size leaves out its own field and the id before it, 8 bytes together.
    if (u32_at(bytes, 4) != bytes.size() - 8) {
        wav.error = "RIFF size does not match the file";
        return wav;
    }
    size_t at = 12;
    bool have_format = false;
    // A chunk needs 8 bytes for its id and size; a shorter tail ends the walk.
    while (at + 8 <= bytes.size()) {
        const std::string id(reinterpret_cast<const char*>(&bytes[at]), 4);
        const uint32_t size = u32_at(bytes, at + 4);
        const size_t body = at + 8;
        if (body + size > bytes.size()) {
            wav.error = "chunk " + id + " runs past the end";
            return wav;
        }
        if (id == "fmt " && size >= 16) {
            wav.format = u16_at(bytes, body);
            wav.channels = u16_at(bytes, body + 2);
            wav.sample_rate_hz = u32_at(bytes, body + 4);
            wav.bits = u16_at(bytes, body + 14);
            have_format = true;
        } else if (id == "data") {
            if (!have_format || wav.format != 3 || wav.bits != 32 || size % 4 != 0) {
                wav.error = "data is not 32-bit float";
                return wav;
            }
            wav.samples.resize(size / 4);
            if (size > 0) {  // an empty vector's data() may be null, which memcpy must not get
                std::memcpy(wav.samples.data(), &bytes[body], size);
            }
            return wav;
        }
        // Chunks start at even offsets: a 5-byte body is followed by one padding byte.
        at = body + size + (size & 1);
    }
    wav.error = "no data chunk";
    return wav;
}
