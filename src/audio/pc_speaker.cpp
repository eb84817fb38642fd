/*
 * Turns the speaker and soundtrack settings into samples for a host output. The game side stores
 * its settings in SpeakerCells; for each buffer the host calls SpeakerRender::play, which passes
 * through play_frames, render and render_source, then applies the volume and copies the result to
 * the tap. The square wave's phase belongs to the render side, so saving and loading it goes
 * through separate cells guarded by a pending flag. open_output must install the soundtrack player
 * before it builds the stream, because the audio side reads sid_loaded without a lock.
 */
#include "audio/pc_speaker.h"

#include "common/log.h"
#include "sid_player/sid_player.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>

namespace {
// The speaker is audible from 20 Hz to 15 kHz; outside that the gate is as good as closed.
constexpr uint32_t LOWEST_AUDIBLE_HZ = 20;
constexpr uint32_t HIGHEST_AUDIBLE_HZ = 15000;
// Peak of the square wave as a fraction of full scale: 0.15 becomes 4915 in I16, and 37683 or
// 27852 around the midpoint in U16.
constexpr float TONE_AMPLITUDE = 0.15f;

// A frame value in the device's sample type, truncated toward zero and saturated.
template <typename Sample> Sample convert(float value) {
    if constexpr (std::is_same_v<Sample, float>) {
        return value;
    } else {
        constexpr double offset = std::is_same_v<Sample, uint16_t> ? 32768.0 : 0.0;
        // For U16 the offset is added before truncation, so silence lands exactly on 32768. -0.15
        // gives 27852.95 and so 27852, one step further from the midpoint than the positive half's
        // 37683.
        const double scaled = std::trunc(static_cast<double>(value) * 32767.0 + offset);
        constexpr double low = std::numeric_limits<Sample>::min();
        constexpr double high = std::numeric_limits<Sample>::max();
        // The clamp has to come before the cast, since converting an out-of-range double to an
        // integer is undefined. A value of 1.5 in I16 scales to 49150 and comes out as 32767.
        return static_cast<Sample>(scaled < low ? low : scaled > high ? high : scaled);
    }
}

// Gives every sample in the span the same value, so all channels of a frame carry the same mono
// sound. It also serves to silence a whole buffer, which for U16 means 32768 rather than 0.
template <typename Sample> void fill_frame(std::span<Sample> frame, float value) {
    const Sample sample = convert<Sample>(value);
    for (Sample& s : frame) {
        s = sample;
    }
}
}  // namespace

// Defined here, where SidPlayer is a complete type; the header only declares it, and destroying
// the unique_ptr to it needs the full definition.
SpeakerCells::SpeakerCells() = default;
SpeakerCells::~SpeakerCells() = default;

template <typename Sample> void SpeakerRender::render_frames(std::span<Sample> buffer) {
    // The exchange takes a loaded phase exactly once. Its acquire pairs with the release in
    // load_render_phase, so the relaxed read that follows sees the phase stored before the flag.
    if (cells->phase_load_pending.exchange(false, std::memory_order_acquire)) {
        phase = cells->phase_to_load.load(std::memory_order_relaxed);
    }
    render_source(buffer);
    cells->rendered_phase.store(phase, std::memory_order_relaxed);
}

template <typename Sample> void SpeakerRender::render_source(std::span<Sample> buffer) {
    // One look at the cells per buffer: a change made meanwhile is heard from the next one.
    const bool c64_mode = cells->c64_mode.load(std::memory_order_relaxed);
    const bool enabled = cells->enabled.load(std::memory_order_relaxed);
    const uint32_t frequency = cells->frequency.load(std::memory_order_relaxed);

    // A channel count of 0 is treated as 1, as otherwise the loop below would never advance. With
    // 2 channels and 5 samples the frames are 2, 2 and 1 long.
    const size_t width = channels == 0 ? 1 : channels;
    const auto each_frame = [&](auto&& value_of_frame) {
        for (size_t at = 0; at < buffer.size(); at += width) {
            // The last frame may be cut short; it still gets its own value.
            const size_t length = std::min(width, buffer.size() - at);
            fill_frame(buffer.subspan(at, length), value_of_frame());
        }
    };

    // The two sources are never mixed: with a tune, C64 mode does not hear the speaker at all.
    if (c64_mode && cells->sid_loaded) {
        each_frame([this] { return soundtrack_sample(); });
        return;
    }
    // Both limits still sound: exactly 20 Hz and exactly 15000 Hz pass.
    if (!enabled || frequency < LOWEST_AUDIBLE_HZ || frequency > HIGHEST_AUDIBLE_HZ) {
        fill_frame(buffer, 0.0f);  // the phase waits where it is
        return;
    }
    // The fraction of a cycle each frame advances: 440 Hz at 48000 Hz is about 0.00917, or some
    // 109 frames per cycle, the first half high and the second low.
    const float step = static_cast<float>(frequency) / sample_rate;
    float p = phase;
    each_frame([&p, step] {
        const float value = p < 0.5f ? TONE_AMPLITUDE : -TONE_AMPLITUDE;
        p += step;
        if (p >= 1.0f) {
            p -= 1.0f;
        }
        return value;
    });
    // Carried into the next buffer so that the wave continues without a jump at the boundary.
    phase = p;
}

float SpeakerRender::soundtrack_sample() {
    // The lock is tried afresh for each sample. When it is held elsewhere this sample is silent
    // and the player does not advance, so the tune resumes where it stopped.
    const std::unique_lock lock(cells->sid_lock, std::try_to_lock);
    if (!lock.owns_lock() || !cells->sid_player) {
        return 0.0f;
    }
    return cells->sid_player->render_sample();
}

template <typename Sample> void SpeakerRender::play_frames(std::span<Sample> buffer) {
    // A pause skips render altogether, so a phase waiting to be loaded stays pending until sound
    // resumes.
    if (cells->paused.load(std::memory_order_relaxed)) {
        fill_frame(buffer, 0.0f);
    } else {
        render(buffer);
        apply_volume(buffer, cells->volume_percent.load(std::memory_order_relaxed));
    }
    // Taken after the volume, so a recording holds what is heard, including the silence of a
    // pause.
    cells->tap.write(std::span<const Sample>(buffer), channels);
}

// The public overloads instantiate the private templates here, which lets the template bodies stay
// out of the header.
void SpeakerRender::play(std::span<float> buffer) {
    play_frames(buffer);
}
void SpeakerRender::play(std::span<int16_t> buffer) {
    play_frames(buffer);
}
void SpeakerRender::play(std::span<uint16_t> buffer) {
    play_frames(buffer);
}

void SpeakerRender::render(std::span<float> buffer) {
    render_frames(buffer);
}
void SpeakerRender::render(std::span<int16_t> buffer) {
    render_frames(buffer);
}
void SpeakerRender::render(std::span<uint16_t> buffer) {
    render_frames(buffer);
}

PcSpeaker::PcSpeaker() : cells(std::make_shared<SpeakerCells>()) {}

void PcSpeaker::open_output(AudioHost& host, const SidPlayerFactory& make_sid_player) {
    const auto fail = [](const std::string& line) { log_text(Stream::Err, line + "\n"); };
    if (!host.has_default_output_device()) {
        const std::string reason = host.no_device_reason();
        if (reason.empty()) {
            fail("[AUDIO] No default audio output device found.");
        } else {
            fail("[AUDIO] No default audio output device found: " + reason);
        }
        return;
    }
    auto config_or_error = host.default_output_config();
    if (const auto* error = std::get_if<std::string>(&config_or_error)) {
        fail("[AUDIO] Failed to get default output config: " + *error);
        return;
    }
    const AudioOutputConfig config = std::get<AudioOutputConfig>(config_or_error);
    log_line(Stream::Out, Reach::AtOnce,
             "[AUDIO] Initialized device, format %s, sample_rate %u Hz, channels %u\n",
             sample_format_name(config.format), config.sample_rate_hz, config.channels);

    // Both an empty factory and a null player leave sid_loaded false, and C64 mode then still
    // plays the speaker.
    if (make_sid_player) {
        if (auto player = make_sid_player(config.sample_rate_hz)) {
            const std::lock_guard lock(cells->sid_lock);
            cells->sid_player = std::move(player);
            cells->sid_loaded = true;
            log_text(Stream::Out, "[AUDIO] Commodore 64 SID 6581 (Mervane) engine initialized.\n",
                     Reach::AtOnce);
        }
    }

    if (config.format != SampleFormat::F32 && config.format != SampleFormat::I16 &&
        config.format != SampleFormat::U16) {
        fail(std::string("[AUDIO] Unsupported sample format: ") +
             sample_format_name(config.format));
        return;
    }
    // The render state shares ownership of the cells and is handed over to the host with the
    // stream.
    auto render = std::make_unique<SpeakerRender>();
    render->cells = cells;
    render->channels = config.channels;
    render->sample_rate = static_cast<float>(config.sample_rate_hz);
    cells->output_rate_hz.store(config.sample_rate_hz, std::memory_order_relaxed);

    // Captures nothing, so the host may call it from any thread without reaching into this object.
    auto built = host.build_output_stream(config, std::move(render), [](const std::string& error) {
        log_text(Stream::Err, "[AUDIO ERROR] Stream error: " + error + "\n");
    });
    if (const auto* error = std::get_if<std::string>(&built)) {
        fail("[AUDIO] Failed to build output stream: " + *error);
        return;
    }
    stream = std::move(std::get<std::unique_ptr<AudioStream>>(built));
    if (const auto error = stream->play()) {
        fail("[AUDIO] Failed to start stream play: " + *error);
    }
}

// The stream goes first: it stops the audio thread before the cells it reads can go.
PcSpeaker::~PcSpeaker() {
    stream.reset();
}

void PcSpeaker::set_gate(bool enabled, uint32_t frequency_hz) {
    cells->enabled.store(enabled, std::memory_order_relaxed);
    cells->frequency.store(frequency_hz, std::memory_order_relaxed);
}

void PcSpeaker::set_c64_mode(bool on) {
    cells->c64_mode.store(on, std::memory_order_relaxed);
}

void PcSpeaker::set_volume(int percent) {
    cells->volume_percent.store(std::clamp(percent, 0, 100), std::memory_order_relaxed);
}

void PcSpeaker::set_paused(bool on) {
    cells->paused.store(on, std::memory_order_relaxed);
}

float PcSpeaker::render_phase() const {
    // A phase not yet taken up by the audio side wins over the last rendered one, so saving
    // straight after a load, or while paused, returns the loaded phase.
    if (cells->phase_load_pending.load(std::memory_order_acquire)) {
        return cells->phase_to_load.load(std::memory_order_relaxed);
    }
    return cells->rendered_phase.load(std::memory_order_relaxed);
}

void PcSpeaker::load_render_phase(float phase) {
    cells->phase_to_load.store(phase, std::memory_order_relaxed);
    // The flag must be stored last, with release; set earlier, it could let the audio side take up
    // a stale phase.
    cells->phase_load_pending.store(true, std::memory_order_release);
}

SpeakerState PcSpeaker::state() const {
    return SpeakerState{.enabled = cells->enabled.load(std::memory_order_relaxed),
                        .frequency = cells->frequency.load(std::memory_order_relaxed),
                        .c64_mode = cells->c64_mode.load(std::memory_order_relaxed),
                        .phase = render_phase()};
}

void PcSpeaker::restore(const SpeakerState& state) {
    set_gate(state.enabled, state.frequency);
    set_c64_mode(state.c64_mode);
    load_render_phase(state.phase);
}

void apply_volume(std::span<float> buffer, int percent) {
    if (percent >= 100) {
        return;
    }
    const float gain = static_cast<float>(std::max(percent, 0)) / 100.0f;
    for (float& v : buffer) {
        v *= gain;
    }
}

void apply_volume(std::span<int16_t> buffer, int percent) {
    if (percent >= 100) {
        return;
    }
    const int gain = std::max(percent, 0);
    for (int16_t& v : buffer) {
        // The product is computed as int, so it cannot overflow 16 bits before the division: 4915
        // at 50 percent gives 2457.
        v = static_cast<int16_t>(v * gain / 100);
    }
}

void apply_volume(std::span<uint16_t> buffer, int percent) {
    if (percent >= 100) {
        return;
    }
    const int gain = std::max(percent, 0);
    for (uint16_t& v : buffer) {
        // Scales the distance from the midpoint, not the raw value: 37683 is 4915 above it, so 50
        // percent gives 35225, and 0 percent gives 32768.
        v = static_cast<uint16_t>((static_cast<int>(v) - 32768) * gain / 100 + 32768);
    }
}

const char* sample_format_name(SampleFormat format) {
    switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}
