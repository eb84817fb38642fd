/*
 * Streams float samples to disk behind a fixed 58-byte header. open() writes that header for zero
 * data bytes, append() adds raw sample bytes and counts them, and close() goes back to rewrite it
 * with the final count. A failed write stays in failed_, so later appends do nothing and close()
 * returns false.
 */
#include "audio/wav_writer.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace {
constexpr uint16_t FORMAT_IEEE_FLOAT = 3;
constexpr uint32_t HEADER_BYTES = 58;  // RIFF + fmt (18 bytes) + fact + data chunk headers
// Keeps the size sums in the header from wrapping past 32 bits.
constexpr uint32_t MAX_DATA_BYTES = std::numeric_limits<uint32_t>::max() - HEADER_BYTES;

void put_u16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void put_u32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

std::array<uint8_t, HEADER_BYTES> header(uint32_t rate, uint16_t channels, uint32_t data_bytes) {
    std::array<uint8_t, HEADER_BYTES> h{};
    const uint16_t frame_bytes = static_cast<uint16_t>(channels * 4);
    std::memcpy(&h[0], "RIFF", 4);
    // The RIFF size leaves out its own tag and size field, so it is 50 plus the data bytes.
    put_u32(&h[4], HEADER_BYTES - 8 + data_bytes);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    put_u32(&h[16], 18);
    put_u16(&h[20], FORMAT_IEEE_FLOAT);
    put_u16(&h[22], channels);
    put_u32(&h[24], rate);
    // Bytes per second: 48000 Hz stereo has 8-byte frames, giving 384000.
    put_u32(&h[28], rate * frame_bytes);
    put_u16(&h[32], frame_bytes);
    put_u16(&h[34], 32);
    put_u16(&h[36], 0);  // no further format bytes
    std::memcpy(&h[38], "fact", 4);
    put_u32(&h[42], 4);
    // Counts frames, not samples: 800 bytes of stereo are 100 frames. The test avoids dividing by
    // zero channels.
    put_u32(&h[46], frame_bytes == 0 ? 0 : data_bytes / frame_bytes);
    std::memcpy(&h[50], "data", 4);
    put_u32(&h[54], data_bytes);
    return h;
}
}  // namespace

WavWriter::~WavWriter() {
    close();
}

bool WavWriter::open(const std::filesystem::path& path, uint32_t sample_rate_hz,
                     uint16_t channels) {
    // Finishes a file still open from an earlier call before its handle and counters are replaced.
    close();
    file_ = std::fopen(path.c_str(), "wb");
    data_bytes_ = 0;
    channels_ = channels;
    rate_ = sample_rate_hz;
    failed_ = file_ == nullptr;
    if (file_ != nullptr) {
        const auto h = header(sample_rate_hz, channels, 0);
        failed_ = std::fwrite(h.data(), 1, h.size(), file_) != h.size();
    }
    return !failed_;
}

void WavWriter::append(std::span<const float> samples) {
    // An empty span may hold no buffer, which fwrite must not be given.
    if (file_ == nullptr || failed_ || samples.empty()) {
        return;
    }
    static_assert(std::endian::native == std::endian::little, "WAV data is little-endian");
    // Counted in 64 bits, so close() can still see a total too large for the header.
    data_bytes_ += samples.size_bytes();
    failed_ = std::fwrite(samples.data(), 1, samples.size_bytes(), file_) != samples.size_bytes();
}

bool WavWriter::close() {
    if (file_ == nullptr) {
        return false;
    }
    bool ok = !failed_ && data_bytes_ <= MAX_DATA_BYTES;
    if (ok) {
        const auto h = header(rate_, channels_, static_cast<uint32_t>(data_bytes_));
        ok = std::fseek(file_, 0, SEEK_SET) == 0 &&
             std::fwrite(h.data(), 1, h.size(), file_) == h.size();
    }
    // fclose stands first so that the file is closed even when ok is already false; it also
    // flushes, so its own failure counts.
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    return ok;
}

bool write_wav_f32(const std::filesystem::path& path, uint32_t sample_rate_hz, uint16_t channels,
                   std::span<const float> samples) {
    WavWriter writer;
    if (!writer.open(path, sample_rate_hz, channels)) {
        return false;
    }
    writer.append(samples);
    return writer.close();
}
