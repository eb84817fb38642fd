// Small measurements on rendered audio for the soundtrack tests: level, pitch by zero crossings,
// and the power at one frequency (Goertzel), so a test can say "a 440 Hz tone" without a full FFT.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

inline double mean_of(std::span<const float> samples) {
    double sum = 0.0;
    for (float s : samples) {
        sum += s;
    }
    return samples.empty() ? 0.0 : sum / static_cast<double>(samples.size());
}

// Root mean square around the mean: a chip's DC level does not count as sound.
inline double ac_rms(std::span<const float> samples) {
    const double mean = mean_of(samples);
    double sum = 0.0;
    for (float s : samples) {
        sum += (s - mean) * (s - mean);
    }
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// Upward crossings of the mean per second: the pitch of a wave with one rise through its mean
// per period (sawtooth, triangle, pulse).
inline double rising_crossings_hz(std::span<const float> samples, double rate_hz) {
    const double mean = mean_of(samples);
    size_t crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < mean && samples[i] >= mean) {
            ++crossings;
        }
    }
    return static_cast<double>(crossings) * rate_hz / static_cast<double>(samples.size());
}

// Power of the signal at one frequency, normalised by the length (Goertzel).
inline double power_at(std::span<const float> samples, double rate_hz, double frequency_hz) {
    const double w = 2.0 * M_PI * frequency_hz / rate_hz;
    const double coeff = 2.0 * std::cos(w);
    const double mean = mean_of(samples);
    double s1 = 0.0, s2 = 0.0;
    for (float s : samples) {
        const double s0 = (s - mean) + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double n = static_cast<double>(samples.size());
    return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (n * n);
}
