// Reads the WAV files the program writes: a strict reader, so a malformed header fails the test
// that reads it instead of passing garbage on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct WavFile {
    uint16_t format = 0;  // 3 = IEEE float
    uint16_t channels = 0;
    uint32_t sample_rate_hz = 0;
    uint16_t bits = 0;
    std::vector<float> samples;  // interleaved
    std::string error;           // empty when the file was read
};

WavFile read_wav_f32(const std::filesystem::path& path);
