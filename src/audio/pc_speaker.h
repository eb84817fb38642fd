// The machine's only sound. The bus stores the speaker's gate and pitch (and the C64 key the
// mode) into cells shared with the host's audio thread, which renders either the speaker's
// square wave or, in C64 mode, the soundtrack player's samples. Neither thread ever waits for
// the other: the cells are relaxed atomics and the audio side only tries the player's lock.
#pragma once

#include "audio/audio_output.h"
#include "audio/sample_tap.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

// The state both threads hold a reference to.
struct SidPlayer;

struct SpeakerCells {
    SpeakerCells();
    ~SpeakerCells();

    std::atomic<bool> enabled{false};
    std::atomic<uint32_t> frequency{440};  // whole Hz, 0 for divisor 0
    std::atomic<bool> c64_mode{false};
    // The player's master volume and pause, read once per buffer by the host output after (or
    // instead of) the render callback, whose values stay exact.
    std::atomic<int> volume_percent{100};
    std::atomic<bool> paused{false};
    // The square wave's phase as the render callback left it after its last buffer, and a phase
    // for it to take up before its next one (a loaded save): the phase itself belongs to the
    // audio thread.
    std::atomic<float> rendered_phase{0.0f};
    std::atomic<float> phase_to_load{0.0f};
    std::atomic<bool> phase_load_pending{false};
    std::mutex sid_lock;  // the audio thread only ever tries it
    std::unique_ptr<SidPlayer> sid_player;
    // Fixed before any stream exists, so the audio thread learns whether a tune was loaded without
    // touching the lock.
    bool sid_loaded = false;
    // What the host output plays, copied for a recording while one runs, and the output's rate.
    SampleTap tap;
    std::atomic<uint32_t> output_rate_hz{0};
};

// The render callback's own state; it lives inside the stream.
struct SpeakerRender {
    std::shared_ptr<SpeakerCells> cells;
    uint16_t channels = 1;
    float phase = 0.0f;  // square-wave phase in [0, 1)
    float sample_rate = 48000.0f;

    // Fill the whole interleaved buffer. No allocation, no logging, no waiting.
    void render(std::span<float> buffer);
    void render(std::span<int16_t> buffer);
    void render(std::span<uint16_t> buffer);

    // What a host output plays: while paused, silence without rendering (the speaker's phase and
    // the soundtrack's time stand still); otherwise the rendered buffer at the master volume.
    // Every output, the window's and the headless runner's, goes through here.
    void play(std::span<float> buffer);
    void play(std::span<int16_t> buffer);
    void play(std::span<uint16_t> buffer);

  private:
    template <typename Sample> void render_frames(std::span<Sample> buffer);
    template <typename Sample> void render_source(std::span<Sample> buffer);
    template <typename Sample> void play_frames(std::span<Sample> buffer);
    // One soundtrack sample, or silence when the player is busy elsewhere: never a wait.
    float soundtrack_sample();
};

// What the machine has set in the shared cells, and the square wave's phase: the speaker as a
// save keeps it.
struct SpeakerState {
    bool enabled = false;
    uint32_t frequency = 440;
    bool c64_mode = false;
    float phase = 0.0f;

    bool operator==(const SpeakerState&) const = default;
    template <typename Io> void serialize(Io& io) {
        io(enabled, frequency, c64_mode, phase);
        io.check(phase >= 0.0f && phase < 1.0f, "has a square-wave phase outside [0, 1)");
    }
};

// Builds the soundtrack player for the device's sample rate, or nothing.
using SidPlayerFactory = std::function<std::unique_ptr<SidPlayer>(uint32_t sample_rate_hz)>;

struct PcSpeaker {
    PcSpeaker();
    PcSpeaker(const PcSpeaker&) = delete;
    PcSpeaker& operator=(const PcSpeaker&) = delete;
    ~PcSpeaker();

    // Opens `host`'s default output and, at its sample rate, the soundtrack player; called once,
    // by the machine as it is built (a machine built without a host output has the cells alone).
    // Never fails: every problem is printed and leaves the speaker without a stream, its cells
    // still working.
    void open_output(AudioHost& host, const SidPlayerFactory& make_sid_player);

    // The bus, on port 61h writes and on the second byte of a channel-2 divisor.
    void set_gate(bool enabled, uint32_t frequency_hz);
    // The C64 mode key, whether or not a tune was loaded.
    void set_c64_mode(bool on);
    // F7/F8 and the settings (0-100); the Pause key: silence without calling the render
    // callback, so neither the speaker's phase nor the soundtrack's time moves.
    void set_volume(int percent);
    void set_paused(bool on);
    // The render callback's phase, as a save keeps it, and the phase it continues from.
    float render_phase() const;
    void load_render_phase(float phase);
    // The cells and the phase as one record, and back: the gate, the C64 key and the phase the
    // render callback continues from.
    SpeakerState state() const;
    void restore(const SpeakerState& state);

    std::shared_ptr<SpeakerCells> cells;
    std::unique_ptr<AudioStream> stream;  // absent when the output could not be opened
};

// Scales rendered samples by `percent` (0-100) around each format's silence; 100 leaves them
// untouched.
void apply_volume(std::span<float> buffer, int percent);
void apply_volume(std::span<int16_t> buffer, int percent);
void apply_volume(std::span<uint16_t> buffer, int percent);
