// The speaker's render callback and the opening of the host output. The callback reads the
// shared cells once per buffer, gives every frame one value copied to all its channels (a cut
// last frame included), plays a 0.15 square wave that starts high and keeps its phase across
// buffers and silences, is silent outside 20-15000 Hz, and converts per sample type with
// saturation. In C64 mode with a tune, every frame is the soundtrack player's next sample and the
// speaker is not heard; a player busy elsewhere gives silence, never a wait. Opening never fails:
// each failure prints its own line and leaves working cells.
#include "audio/pc_speaker.h"
#include "audio/virtual_output.h"
#include "sid_player/sid_player.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {
constexpr float HIGH = 0.15f;

// A PSID tune whose init starts a sawtooth on voice 1 at full volume and whose play routine only
// returns: the chip sounds from the first sample on.
std::vector<uint8_t> sawtooth_tune() {
    const uint8_t code[] = {
        0xA9, 0x0F, 0x8D, 0x18, 0xD4,  // LDA #$0F; STA $D418   volume 15
        0xA9, 0x00, 0x8D, 0x05, 0xD4,  // LDA #$00; STA $D405   attack and decay 0
        0xA9, 0xF0, 0x8D, 0x06, 0xD4,  // LDA #$F0; STA $D406   sustain 15
        0xA9, 0x10, 0x8D, 0x01, 0xD4,  // LDA #$10; STA $D401   pitch
        0xA9, 0x21, 0x8D, 0x04, 0xD4,  // LDA #$21; STA $D404   sawtooth, gate on
        0x60,                          // RTS
        0x60,                          // play: RTS
    };
    // Sized once and filled in place: growing it by the code made GCC 12 see a copy past the end.
    std::vector<uint8_t> file(0x7C + sizeof code, 0);
    const char magic[] = "PSID";
    std::copy(magic, magic + 4, file.begin());
    file[5] = 2;      // version
    file[7] = 0x7C;   // data offset
    file[8] = 0x10;   // load $1000
    file[10] = 0x10;  // init $1000
    file[12] = 0x10;  // play $101A
    file[13] = 0x1A;
    std::copy(std::begin(code), std::end(code), file.begin() + 0x7C);
    return file;
}

std::unique_ptr<SidPlayer> sawtooth_player(uint32_t rate) {
    testing::internal::CaptureStdout();
    auto player = SidPlayer::from_tune(sawtooth_tune(), "saw.sid", rate);
    testing::internal::GetCapturedStdout();
    return player;
}

// The render state of a speaker whose cells hold a loaded player.
SpeakerRender render_with_player(uint16_t channels, uint32_t rate) {
    SpeakerRender render;
    render.cells = std::make_shared<SpeakerCells>();
    render.cells->sid_player = sawtooth_player(rate);
    render.cells->sid_loaded = render.cells->sid_player != nullptr;
    render.channels = channels;
    render.sample_rate = static_cast<float>(rate);
    return render;
}

SpeakerRender make_render(uint16_t channels, float rate, bool enabled, uint32_t frequency) {
    SpeakerRender render;
    render.cells = std::make_shared<SpeakerCells>();
    render.cells->enabled = enabled;
    render.cells->frequency = frequency;
    render.channels = channels;
    render.sample_rate = rate;
    return render;
}

TEST(SpeakerRender, AudibleRangeAndGate) {
    struct Case {
        const char* why;
        bool enabled;
        uint32_t frequency;
        bool audible;
    };
    const Case cases[] = {
        {"divisor 0 gives frequency 0", true, 0, false},
        {"19 Hz is below hearing", true, 19, false},
        {"20 Hz is the lowest tone", true, 20, true},
        {"15000 Hz is the highest tone", true, 15000, true},
        {"15001 Hz is above it", true, 15001, false},
        {"a closed gate is silent whatever the pitch", false, 440, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto render = make_render(1, 48000.0f, c.enabled, c.frequency);
        std::vector<float> buffer(50, 7.0f);
        render.render(std::span(buffer));
        if (c.audible) {
            EXPECT_EQ(buffer[0], HIGH) << "the wave starts with its high half";
            for (float v : buffer) {
                EXPECT_TRUE(v == HIGH || v == -HIGH) << v;
            }
            EXPECT_GT(render.phase, 0.0f);
        } else {
            EXPECT_EQ(buffer, std::vector<float>(50, 0.0f));
            EXPECT_EQ(render.phase, 0.0f) << "silence does not move the phase";
        }
    }
}

// 440 Hz at 48000 Hz: a step of 440/48000, so about 54.5 frames high, then about 54.5 low, the
// edge moving frame by frame with the accumulated phase (computed here in the same float steps).
TEST(SpeakerRender, SquareWaveFollowsThePhaseAcrossBuffers) {
    auto render = make_render(1, 48000.0f, true, 440);
    std::vector<float> wave;
    for (int buffer = 0; buffer < 10; ++buffer) {
        std::vector<float> block(481);  // an odd size, so edges fall inside and across buffers
        render.render(std::span(block));
        wave.insert(wave.end(), block.begin(), block.end());
    }
    float phase = 0.0f;
    const float step = 440.0f / 48000.0f;
    std::vector<float> expected;
    for (size_t i = 0; i < wave.size(); ++i) {
        expected.push_back(phase < 0.5f ? HIGH : -HIGH);
        phase += step;
        if (phase >= 1.0f) {
            phase -= 1.0f;
        }
    }
    EXPECT_EQ(wave, expected);
    EXPECT_EQ(render.phase, phase);

    // Run lengths: 54 or 55 frames each, never anything else.
    size_t run = 1;
    for (size_t i = 1; i < wave.size(); ++i) {
        if (wave[i] == wave[i - 1]) {
            ++run;
            continue;
        }
        if (i > run) {  // the first run starts at the edge of the buffer, not of the wave
            EXPECT_TRUE(run == 54 || run == 55) << "run of " << run << " at frame " << i;
        }
        run = 1;
    }
}

TEST(SpeakerRender, SilenceKeepsThePhaseAndToneResumesFromIt) {
    auto render = make_render(1, 48000.0f, true, 1000);
    std::vector<float> block(30);
    render.render(std::span(block));  // 30 steps of 1/48: phase 0.625, the low half
    const float held = render.phase;
    EXPECT_EQ(block.back(), -HIGH);

    render.cells->enabled = false;
    render.render(std::span(block));
    EXPECT_EQ(render.phase, held);

    render.cells->frequency = 15001;
    render.cells->enabled = true;
    render.render(std::span(block));
    EXPECT_EQ(render.phase, held) << "an inaudible pitch is a silence too";

    render.cells->frequency = 1000;
    render.render(std::span(block));
    EXPECT_EQ(block.front(), -HIGH) << "the tone goes on in the half where it stopped";
}

TEST(SpeakerRender, EveryChannelOfAFrameIsTheSame) {
    for (const uint16_t channels : {1, 2, 3, 6}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        auto render = make_render(channels, 8000.0f, true, 1000);  // 4 frames high, 4 low
        std::vector<float> buffer(channels * 8);
        render.render(std::span(buffer));
        for (size_t frame = 0; frame < 8; ++frame) {
            const float expected = frame < 4 ? HIGH : -HIGH;
            for (size_t c = 0; c < channels; ++c) {
                EXPECT_EQ(buffer[frame * channels + c], expected) << "frame " << frame;
            }
        }
    }
}

TEST(SpeakerRender, CutLastFrameGetsItsOwnValueAndOneStep) {
    auto render = make_render(2, 8000.0f, true, 1000);
    std::vector<float> buffer(9);  // four whole stereo frames and one cut short
    render.render(std::span(buffer));
    EXPECT_EQ(buffer[8], -HIGH) << "the fifth frame is in the low half";
    EXPECT_FLOAT_EQ(render.phase, 5.0f / 8.0f);
}

TEST(SpeakerRender, SampleTypesConvertAndSaturate) {
    struct Case {
        const char* why;
        bool enabled;
        int16_t i16_first, i16_low;
        uint16_t u16_first, u16_low;
    };
    const Case cases[] = {
        {"silence", false, 0, 0, 32768, 32768},
        {"tone: 0.15 * 32767 truncated", true, 4915, -4915, 37683, 27852},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto render = make_render(1, 8000.0f, c.enabled, 1000);
        std::vector<int16_t> i16(8);
        render.render(std::span(i16));
        EXPECT_EQ(i16[0], c.i16_first);
        EXPECT_EQ(i16[4], c.i16_low);
        render.phase = 0.0f;
        std::vector<uint16_t> u16(8);
        render.render(std::span(u16));
        EXPECT_EQ(u16[0], c.u16_first);
        EXPECT_EQ(u16[4], c.u16_low);
    }
}

TEST(SpeakerRender, C64ModeWithATunePlaysOnlyTheSoundtrack) {
    auto render = render_with_player(2, 48000);
    ASSERT_TRUE(render.cells->sid_loaded);
    auto reference = sawtooth_player(48000);
    render.cells->enabled = true;  // a speaker tone the game keeps playing is not heard
    render.cells->frequency = 1000;

    std::vector<float> dos(2 * 100);
    render.render(std::span(dos));
    EXPECT_EQ(dos[0], HIGH) << "DOS mode: the speaker, and the tune's time stands still";
    const float speaker_phase = render.phase;

    render.cells->c64_mode = true;
    std::vector<float> c64(2 * 2000 + 1);  // a cut last frame gets a sample of its own
    render.render(std::span(c64));
    bool sounding = false;
    for (size_t frame = 0; frame < 2001; ++frame) {
        const float expected = reference->render_sample();
        ASSERT_EQ(c64[2 * frame], expected) << "frame " << frame;
        if (2 * frame + 1 < c64.size()) {
            ASSERT_EQ(c64[2 * frame + 1], expected) << "frame " << frame;
        }
        sounding |= expected != 0.0f;
    }
    EXPECT_TRUE(sounding) << "the tune is heard";
    EXPECT_EQ(render.phase, speaker_phase) << "the speaker's phase is left alone";
}

TEST(SpeakerRender, C64ModeWithoutATunePlaysTheSpeaker) {
    auto render = make_render(1, 8000.0f, true, 1000);
    render.cells->c64_mode = true;
    std::vector<float> buffer(8);
    render.render(std::span(buffer));
    EXPECT_EQ(buffer, (std::vector<float>{HIGH, HIGH, HIGH, HIGH, -HIGH, -HIGH, -HIGH, -HIGH}));
}

TEST(SpeakerRender, ABusyPlayerGivesSilenceNotAWait) {
    auto render = render_with_player(1, 48000);
    render.cells->c64_mode = true;
    const std::lock_guard held(render.cells->sid_lock);  // as if the main thread held it
    std::vector<uint16_t> u16(64, 1);
    render.render(std::span(u16));
    EXPECT_EQ(u16, std::vector<uint16_t>(64, 32768));
    std::vector<int16_t> i16(64, 1);
    render.render(std::span(i16));
    EXPECT_EQ(i16, std::vector<int16_t>(64, 0));
}

// The audio thread renders while the main thread toggles C64 mode and stores gate and pitch, as
// the bus and the F10 key do. Run under ThreadSanitizer, this is where a data race would show;
// without it, every sample must still be one of the values the two sources can give.
TEST(SpeakerRender, AudioThreadAgainstTheMainThread) {
    auto render = render_with_player(2, 48000);
    PcSpeaker speaker;
    speaker.cells = render.cells;
    std::atomic<bool> stop{false};
    std::atomic<size_t> buffers{0};
    bool only_known_values = true;
    std::thread audio([&] {
        std::vector<float> buffer(2 * 512);
        while (!stop.load()) {
            render.render(std::span(buffer));
            for (size_t i = 0; i + 1 < buffer.size(); i += 2) {
                only_known_values &= buffer[i] == buffer[i + 1];
                only_known_values &= buffer[i] >= -1.0f && buffer[i] <= 1.0f;
            }
            ++buffers;
        }
    });
    for (uint32_t i = 0; buffers.load() < 200 || i < 20000; ++i) {
        speaker.set_gate(i % 3 != 0, 100 + i % 2000);
        speaker.set_c64_mode(i % 7 < 3);
        if (i % 50 == 0) {
            std::this_thread::yield();
        }
    }
    stop = true;
    audio.join();
    EXPECT_TRUE(only_known_values);
}

// A host output whose every step can be made to fail, and which records the stream it built.
class FakeHost : public AudioHost {
  public:
    bool device = true;
    std::variant<AudioOutputConfig, std::string> config =
        AudioOutputConfig{2, 44100, SampleFormat::F32};
    std::string build_error;
    std::string play_error;
    SpeakerRender* render = nullptr;
    StreamErrorCallback on_error;
    bool played = false;

    std::string reason;  // why there is no device, when `device` is false
    bool has_default_output_device() override { return device; }
    std::string no_device_reason() override { return reason; }
    std::variant<AudioOutputConfig, std::string> default_output_config() override { return config; }
    std::variant<std::unique_ptr<AudioStream>, std::string>
    build_output_stream(const AudioOutputConfig&, std::unique_ptr<SpeakerRender> state,
                        StreamErrorCallback error_callback) override {
        if (!build_error.empty()) {
            return build_error;
        }
        render = state.get();
        on_error = std::move(error_callback);
        return std::unique_ptr<AudioStream>(std::make_unique<Stream>(*this, std::move(state)));
    }

  private:
    struct Stream : AudioStream {
        Stream(FakeHost& host, std::unique_ptr<SpeakerRender> state)
            : host(host), state(std::move(state)) {}
        std::optional<std::string> play() override {
            host.played = true;
            if (host.play_error.empty()) {
                return std::nullopt;
            }
            return host.play_error;
        }
        FakeHost& host;
        std::unique_ptr<SpeakerRender> state;
    };
};

TEST(PcSpeakerOpen, EachFailurePrintsItsLineAndLeavesWorkingCells) {
    struct Case {
        const char* why;
        void (*setup)(FakeHost&);
        const char* out;
        const char* err;
        bool has_stream;
        bool tune_looked_for;
    };
    const Case cases[] = {
        {"no default device", [](FakeHost& h) { h.device = false; }, "",
         "[AUDIO] No default audio output device found.\n", false, false},
        {"no default device, and the host says why",
         [](FakeHost& h) {
             h.device = false;
             h.reason = "Audio target 'x' not available";
         },
         "", "[AUDIO] No default audio output device found: Audio target 'x' not available\n",
         false, false},
        {"no default configuration", [](FakeHost& h) { h.config = std::string("busy"); }, "",
         "[AUDIO] Failed to get default output config: busy\n", false, false},
        {"a format the callback cannot write",
         [](FakeHost& h) {
             h.config = AudioOutputConfig{2, 48000, SampleFormat::I32};
         },
         "[AUDIO] Initialized device, format I32, sample_rate 48000 Hz, channels 2\n"
         "[SID] Loaded Commodore 64 soundtrack from 'saw.sid' (151 bytes)\n"
         "[AUDIO] Commodore 64 SID 6581 (Mervane) engine initialized.\n",
         "[AUDIO] Unsupported sample format: I32\n", false, true},
        {"stream cannot be built", [](FakeHost& h) { h.build_error = "no memory"; },
         "[AUDIO] Initialized device, format F32, sample_rate 44100 Hz, channels 2\n"
         "[SID] Loaded Commodore 64 soundtrack from 'saw.sid' (151 bytes)\n"
         "[AUDIO] Commodore 64 SID 6581 (Mervane) engine initialized.\n",
         "[AUDIO] Failed to build output stream: no memory\n", false, true},
        {"stream does not start: it is kept all the same",
         [](FakeHost& h) { h.play_error = "device busy"; },
         "[AUDIO] Initialized device, format F32, sample_rate 44100 Hz, channels 2\n"
         "[SID] Loaded Commodore 64 soundtrack from 'saw.sid' (151 bytes)\n"
         "[AUDIO] Commodore 64 SID 6581 (Mervane) engine initialized.\n",
         "[AUDIO] Failed to start stream play: device busy\n", true, true},
        {"everything works", [](FakeHost&) {},
         "[AUDIO] Initialized device, format F32, sample_rate 44100 Hz, channels 2\n"
         "[SID] Loaded Commodore 64 soundtrack from 'saw.sid' (151 bytes)\n"
         "[AUDIO] Commodore 64 SID 6581 (Mervane) engine initialized.\n",
         "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FakeHost host;
        c.setup(host);
        PcSpeaker speaker;
        uint32_t asked_rate = 0;
        const auto make_player = [&asked_rate](uint32_t rate) {
            asked_rate = rate;
            return SidPlayer::from_tune(sawtooth_tune(), "saw.sid", rate);
        };
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        speaker.open_output(host, make_player);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(speaker.stream != nullptr, c.has_stream);
        EXPECT_EQ(speaker.cells->sid_loaded, c.tune_looked_for);
        EXPECT_EQ(asked_rate,
                  c.tune_looked_for ? std::get<AudioOutputConfig>(host.config).sample_rate_hz : 0u)
            << "the player runs at the device's rate";

        speaker.set_gate(true, 1000);
        speaker.set_c64_mode(true);
        EXPECT_TRUE(speaker.cells->enabled.load());
        EXPECT_EQ(speaker.cells->frequency.load(), 1000u);
        EXPECT_TRUE(speaker.cells->c64_mode.load());
    }
}

TEST(PcSpeakerOpen, TheStreamRendersTheCellsWithTheDeviceSettings) {
    FakeHost host;
    host.config = AudioOutputConfig{3, 8000, SampleFormat::U16};
    PcSpeaker speaker;
    EXPECT_EQ(speaker.cells->frequency.load(), 440u) << "the pitch before any divisor";
    testing::internal::CaptureStdout();
    speaker.open_output(host, [](uint32_t) { return std::unique_ptr<SidPlayer>(); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[AUDIO] Initialized device, format U16, sample_rate 8000 Hz, channels 3\n")
        << "no tune: the player prints its own lines, the speaker none";
    ASSERT_NE(host.render, nullptr);
    EXPECT_TRUE(host.played);
    EXPECT_EQ(host.render->channels, 3);
    EXPECT_EQ(host.render->sample_rate, 8000.0f);
    EXPECT_EQ(host.render->phase, 0.0f);

    speaker.set_gate(true, 1000);
    std::vector<uint16_t> buffer(3 * 8);
    host.render->render(std::span(buffer));
    EXPECT_EQ(buffer[0], 37683);
    EXPECT_EQ(buffer[3 * 4], 27852);

    testing::internal::CaptureStderr();
    host.on_error("device unplugged");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[AUDIO ERROR] Stream error: device unplugged\n");
}
}  // namespace

namespace {
// Pause and volume belong to what an output plays, not to the render callback, and every output
// plays through the same call: the device-less one of the headless runner as much as SDL's.
TEST(SpeakerPlay, PauseAndVolumeReachEveryOutput) {
    VirtualAudioOutput output(AudioOutputConfig{1, 8000, SampleFormat::F32});
    PcSpeaker speaker;
    testing::internal::CaptureStdout();
    speaker.open_output(output, {});
    testing::internal::GetCapturedStdout();
    speaker.set_gate(true, 1000);  // 4 frames high, 4 low

    std::vector<float> block(2);
    output.pull(block);
    EXPECT_EQ(block, (std::vector<float>{HIGH, HIGH}));

    speaker.set_paused(true);
    output.pull(block);
    EXPECT_EQ(block, (std::vector<float>{0.0f, 0.0f})) << "paused: silence";
    speaker.set_paused(false);
    speaker.set_volume(50);
    output.pull(block);
    EXPECT_EQ(block, (std::vector<float>{HIGH * 0.5f, HIGH * 0.5f}))
        << "the wave goes on where the pause found it, at half volume";
    output.pull(block);
    EXPECT_EQ(block, (std::vector<float>{-HIGH * 0.5f, -HIGH * 0.5f}));

    auto render = make_render(1, 8000.0f, true, 1000);
    render.cells->paused = true;
    std::vector<uint16_t> u16(4, 1);
    render.play(std::span(u16));
    EXPECT_EQ(u16, std::vector<uint16_t>(4, 32768)) << "u16 silence is the midpoint";
    EXPECT_EQ(render.phase, 0.0f);
}
}  // namespace
