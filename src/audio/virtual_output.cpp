/*
 * Hands out streams that the caller drains through pull() instead of a device callback.
 * build_output_stream() wraps the renderer, play() makes that stream the host's current one, and
 * pull() then renders it straight into the caller's buffer.
 */
#include "audio/virtual_output.h"

#include "audio/pc_speaker.h"

#include <algorithm>

class VirtualAudioOutput::Stream final : public AudioStream {
  public:
    Stream(VirtualAudioOutput& host, std::unique_ptr<SpeakerRender> render)
        : host_(host), render_(std::move(render)) {}
    ~Stream() override {
        // If another stream has played since, destroying this one must not silence it.
        if (host_.playing_ == this) {
            host_.playing_ = nullptr;
        }
    }
    std::optional<std::string> play() override {
        host_.playing_ = this;
        return std::nullopt;
    }
    SpeakerRender& render() { return *render_; }

  private:
    // The destructor reads the host, so the host must outlive its streams.
    VirtualAudioOutput& host_;
    std::unique_ptr<SpeakerRender> render_;
};

std::variant<std::unique_ptr<AudioStream>, std::string> VirtualAudioOutput::build_output_stream(
    const AudioOutputConfig& config, std::unique_ptr<SpeakerRender> render, StreamErrorCallback) {
    if (config.format != SampleFormat::F32) {
        return std::string("the virtual output plays F32 samples only");
    }
    return std::unique_ptr<AudioStream>(std::make_unique<Stream>(*this, std::move(render)));
}

void VirtualAudioOutput::pull(std::span<float> buffer) {
    if (playing_ == nullptr) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        return;
    }
    playing_->render().play(buffer);
}
