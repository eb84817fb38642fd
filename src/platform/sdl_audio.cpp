#include "platform/sdl_audio.h"

#include "audio/pc_speaker.h"

#include <SDL.h>
#include <span>

namespace {
// What a fresh device is asked for when the driver cannot say what its default is (plain ALSA,
// SDL's disk and dummy drivers): SDL may change anything but the sample format, which it
// converts for us, so the callback always gets a format it can write.
constexpr int FALLBACK_RATE_HZ = 48000;
constexpr Uint8 FALLBACK_CHANNELS = 2;
constexpr int FALLBACK_CHANGES = SDL_AUDIO_ALLOW_FREQUENCY_CHANGE |
                                 SDL_AUDIO_ALLOW_CHANNELS_CHANGE | SDL_AUDIO_ALLOW_SAMPLES_CHANGE;
constexpr const char* DEVICE_LOST =
    "The requested device is no longer available. For example, it has been unplugged.";

std::string sdl_error(const char* what) {
    return std::string(what) + ": " + SDL_GetError();
}

SampleFormat format_of(SDL_AudioFormat format) {
    const int bits = SDL_AUDIO_BITSIZE(format);
    if (SDL_AUDIO_ISFLOAT(format)) {
        return bits == 64 ? SampleFormat::F64 : SampleFormat::F32;
    }
    const bool is_signed = SDL_AUDIO_ISSIGNED(format) != 0;
    switch (bits) {
    case 8: return is_signed ? SampleFormat::I8 : SampleFormat::U8;
    case 16: return is_signed ? SampleFormat::I16 : SampleFormat::U16;
    default: return is_signed ? SampleFormat::I32 : SampleFormat::U32;
    }
}

// The byte order of this machine, whatever order the device reported: SDL converts.
SDL_AudioFormat native_format_for(SampleFormat format) {
    switch (format) {
    case SampleFormat::I16: return AUDIO_S16SYS;
    case SampleFormat::U16: return AUDIO_U16SYS;
    default: return AUDIO_F32SYS;
    }
}

AudioOutputConfig config_of(const SDL_AudioSpec& spec) {
    return AudioOutputConfig{spec.channels, static_cast<uint32_t>(spec.freq),
                             format_of(spec.format)};
}

// One open device and what its callback renders. The device may be opened before the render
// state exists (to learn its configuration); until then, and while paused, it plays silence.
class SdlStream final : public AudioStream {
  public:
    ~SdlStream() override {
        if (device_ != 0) {
            SDL_CloseAudioDevice(device_);  // waits for the callback to finish
        }
        SDL_DelEventWatch(&SdlStream::watch_events, this);
    }

    // The display text of the failure, if SDL cannot open the default device.
    std::optional<std::string> open(const SDL_AudioSpec& desired, int allowed_changes) {
        SDL_AudioSpec wanted = desired;
        wanted.callback = &SdlStream::fill;
        wanted.userdata = this;
        device_ = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained_, allowed_changes);
        if (device_ == 0) {
            return sdl_error("SDL_OpenAudioDevice");
        }
        return std::nullopt;
    }

    void attach(std::unique_ptr<SpeakerRender> render, StreamErrorCallback on_error) {
        SDL_LockAudioDevice(device_);
        render_ = std::move(render);
        SDL_UnlockAudioDevice(device_);
        on_error_ = std::move(on_error);
        SDL_AddEventWatch(&SdlStream::watch_events, this);
    }

    std::optional<std::string> play() override {
        SDL_PauseAudioDevice(device_, 0);
        if (SDL_GetAudioDeviceStatus(device_) != SDL_AUDIO_PLAYING) {
            return sdl_error("SDL_PauseAudioDevice");
        }
        return std::nullopt;
    }

    const SDL_AudioSpec& obtained() const { return obtained_; }

  private:
    // SDL's audio thread: its one byte buffer becomes the render state's typed view.
    static void fill(void* userdata, Uint8* bytes, int length) {
        auto* self = static_cast<SdlStream*>(userdata);
        const size_t size = length < 0 ? 0 : static_cast<size_t>(length);
        if (!self->render_) {
            SDL_memset(bytes, self->obtained_.silence, size);
            return;
        }
        switch (self->obtained_.format) {
        case AUDIO_S16SYS:
            self->render_->play(std::span(reinterpret_cast<int16_t*>(bytes), size / 2));
            break;
        case AUDIO_U16SYS:
            self->render_->play(std::span(reinterpret_cast<uint16_t*>(bytes), size / 2));
            break;
        default: self->render_->play(std::span(reinterpret_cast<float*>(bytes), size / 4)); break;
        }
    }

    static int watch_events(void* userdata, SDL_Event* event) {
        auto* self = static_cast<SdlStream*>(userdata);
        if (event->type == SDL_AUDIODEVICEREMOVED && event->adevice.iscapture == 0 &&
            event->adevice.which == self->device_ && self->on_error_) {
            self->on_error_(DEVICE_LOST);
        }
        return 0;
    }

    SDL_AudioDeviceID device_ = 0;
    SDL_AudioSpec obtained_{};
    std::unique_ptr<SpeakerRender> render_;
    StreamErrorCallback on_error_;
};

class SdlAudioHost final : public AudioHost {
  public:
    SdlAudioHost() : initialised_(SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
        // Kept now: any later SDL call may replace the error text.
        if (!initialised_) {
            init_error_ = SDL_GetError();
        }
    }
    ~SdlAudioHost() override {
        opened_.reset();
        if (initialised_) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
        }
    }

    bool has_default_output_device() override {
        // -1 means the driver cannot list its devices, which still leaves it a default one.
        return initialised_ && SDL_GetNumAudioDevices(0) != 0;
    }

    std::string no_device_reason() override {
        if (!initialised_) {
            return init_error_;
        }
        const char* driver = SDL_GetCurrentAudioDriver();
        return std::string("the audio driver \"") + (driver != nullptr ? driver : "") +
               "\" lists no output device";
    }

    std::variant<AudioOutputConfig, std::string> default_output_config() override {
        SDL_AudioSpec spec{};
        if (SDL_GetDefaultAudioInfo(nullptr, &spec, 0) == 0) {
            return config_of(spec);
        }
        // Only some drivers report their default; ask the device itself what it settles on.
        SDL_AudioSpec desired{};
        desired.freq = FALLBACK_RATE_HZ;
        desired.format = AUDIO_F32SYS;
        desired.channels = FALLBACK_CHANNELS;
        auto stream = std::make_unique<SdlStream>();
        if (auto error = stream->open(desired, FALLBACK_CHANGES)) {
            return *error;
        }
        opened_ = std::move(stream);
        return config_of(opened_->obtained());
    }

    std::variant<std::unique_ptr<AudioStream>, std::string>
    build_output_stream(const AudioOutputConfig& config, std::unique_ptr<SpeakerRender> render,
                        StreamErrorCallback on_error) override {
        std::unique_ptr<SdlStream> stream = std::move(opened_);
        if (!stream) {
            SDL_AudioSpec desired{};
            desired.freq = static_cast<int>(config.sample_rate_hz);
            desired.format = native_format_for(config.format);
            desired.channels = static_cast<Uint8>(config.channels);
            stream = std::make_unique<SdlStream>();
            if (auto error = stream->open(desired, 0)) {
                return *error;
            }
        }
        stream->attach(std::move(render), std::move(on_error));
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

  private:
    bool initialised_;
    std::string init_error_;
    std::unique_ptr<SdlStream> opened_;  // opened to learn the default, not yet handed out
};
}  // namespace

std::unique_ptr<AudioHost> open_sdl_audio_host() {
    return std::make_unique<SdlAudioHost>();
}

bool sdl_quit_requested() {
    return SDL_WasInit(SDL_INIT_EVENTS) != 0 && SDL_QuitRequested();
}
