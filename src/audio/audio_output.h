// What the speaker needs of the host's audio output, so that the machine opens its sound the same
// way whether the host is SDL, a virtual output driven by a test clock, or a fake in the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

struct SpeakerRender;

// The sample formats a host output can offer, by the names the "[AUDIO]" lines use.
enum class SampleFormat {
    I8,
    I16,
    I32,
    U8,
    U16,
    U32,
    F32,
    F64,
};

const char* sample_format_name(SampleFormat format);

struct AudioOutputConfig {
    uint16_t channels = 0;
    uint32_t sample_rate_hz = 0;
    SampleFormat format = SampleFormat::F32;
};

// Called by the host, on whatever thread notices it, with the display text of a run-time error.
using StreamErrorCallback = std::function<void(const std::string& error)>;

// A built output stream. Destroying it stops the audio and releases the render state.
class AudioStream {
  public:
    virtual ~AudioStream() = default;
    // Starts pulling samples; the display text of the failure otherwise.
    virtual std::optional<std::string> play() = 0;
};

class AudioHost {
  public:
    virtual ~AudioHost() = default;
    virtual bool has_default_output_device() = 0;
    // Why there is no default device, when the host can tell; empty otherwise.
    virtual std::string no_device_reason() { return {}; }
    // The default device's own configuration, or the display text of why there is none.
    virtual std::variant<AudioOutputConfig, std::string> default_output_config() = 0;
    // A stream of exactly `config` that pulls samples from `render` (in `config.format`, which
    // is F32, I16 or U16) on the host's audio thread; the display text of the failure otherwise.
    virtual std::variant<std::unique_ptr<AudioStream>, std::string>
    build_output_stream(const AudioOutputConfig& config, std::unique_ptr<SpeakerRender> render,
                        StreamErrorCallback on_error) = 0;
};
