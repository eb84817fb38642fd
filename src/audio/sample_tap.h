// A copy of what the host output plays, for a recording: the audio thread writes each buffer's
// first channel in, the game thread takes it out once per frame. Neither waits; when the reader
// falls a whole ring behind, the newest samples are dropped rather than the audio thread held.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

// 2^16 samples: over a second at 48 kHz, far more than a frame's share even with the largest
// buffers a device asks for.
constexpr size_t SAMPLE_TAP_CAPACITY = size_t{1} << 16;

class SampleTap {
  public:
    // Off by default, so that a machine not recording copies nothing.
    void set_enabled(bool on) {
        if (on) {
            read_.store(written_.load(std::memory_order_acquire), std::memory_order_release);
        }
        enabled_.store(on, std::memory_order_release);
    }
    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

    // Audio thread: the first of every `channels` interleaved samples, as floats in [-1, 1].
    template <typename Sample> void write(std::span<const Sample> buffer, size_t channels) {
        if (!enabled()) {
            return;
        }
        const size_t width = std::max<size_t>(channels, 1);
        const size_t write_at = written_.load(std::memory_order_relaxed);
        const size_t free =
            SAMPLE_TAP_CAPACITY - (write_at - read_.load(std::memory_order_acquire));
        size_t count = 0;
        for (size_t at = 0; at < buffer.size() && count < free; at += width, ++count) {
            ring_[(write_at + count) % SAMPLE_TAP_CAPACITY] = to_float(buffer[at]);
        }
        written_.store(write_at + count, std::memory_order_release);
    }

    // Game thread: every sample written since the last call, appended to `out`.
    void take(std::vector<float>& out) {
        const size_t read_at = read_.load(std::memory_order_relaxed);
        const size_t until = written_.load(std::memory_order_acquire);
        for (size_t at = read_at; at != until; ++at) {
            out.push_back(ring_[at % SAMPLE_TAP_CAPACITY]);
        }
        read_.store(until, std::memory_order_release);
    }

  private:
    template <typename Sample> static float to_float(Sample value) {
        if constexpr (std::is_same_v<Sample, float>) {
            return value;
        } else if constexpr (std::is_same_v<Sample, uint16_t>) {
            return (static_cast<float>(value) - 32768.0f) / 32768.0f;
        } else {
            return static_cast<float>(value) / 32768.0f;
        }
    }

    // Left uninitialised: a machine that never records never touches these pages.
    std::unique_ptr<float[]> ring_ = std::make_unique_for_overwrite<float[]>(SAMPLE_TAP_CAPACITY);
    std::atomic<size_t> written_{0};
    std::atomic<size_t> read_{0};
    std::atomic<bool> enabled_{false};
};
