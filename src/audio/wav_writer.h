// WAV files of float samples, written as they are produced so that a long run never holds its
// whole audio in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>

// IEEE float samples (format 3) with the fmt extension and fact chunk that format asks for, so
// every audio tool opens the file. The sizes in the header are written when the file is closed.
class WavWriter {
  public:
    WavWriter() = default;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter();

    // False when the file cannot be created.
    bool open(const std::filesystem::path& path, uint32_t sample_rate_hz, uint16_t channels);
    // Interleaved samples; a whole number of frames is the caller's business.
    void append(std::span<const float> samples);
    // Patches the sizes and closes. False when any write failed, or the data passed the 4 GiB a
    // RIFF file can describe.
    bool close();

  private:
    std::FILE* file_ = nullptr;
    uint64_t data_bytes_ = 0;
    uint32_t rate_ = 0;
    uint16_t channels_ = 1;
    bool failed_ = false;
};

bool write_wav_f32(const std::filesystem::path& path, uint32_t sample_rate_hz, uint16_t channels,
                   std::span<const float> samples);
