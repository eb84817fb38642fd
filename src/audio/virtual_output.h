// An audio output without a device: the caller pulls samples when its own clock says they are
// due, so a run driven by a virtual clock gets the same audio on every run, sample for sample.
#pragma once

#include "audio/audio_output.h"

#include <span>

class VirtualAudioOutput final : public AudioHost {
  public:
    explicit VirtualAudioOutput(AudioOutputConfig config) : config_(config) {}

    bool has_default_output_device() override { return true; }
    std::variant<AudioOutputConfig, std::string> default_output_config() override {
        return config_;
    }
    std::variant<std::unique_ptr<AudioStream>, std::string>
    build_output_stream(const AudioOutputConfig& config, std::unique_ptr<SpeakerRender> render,
                        StreamErrorCallback on_error) override;

    // The next samples of the stream as a device would play them (interleaved f32, with pause and
    // volume as in the window); silence while no stream plays.
    void pull(std::span<float> buffer);

  private:
    class Stream;
    AudioOutputConfig config_;
    Stream* playing_ = nullptr;  // owned by the speaker; it unregisters itself when destroyed
};
