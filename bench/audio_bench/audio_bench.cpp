// What the render callback costs the host's audio thread: processor time for 60 s of 48000 Hz
// stereo f32 in buffers of 512 frames (a common device buffer), median of 5 runs, for the speaker
// tone, silence, and C64 mode's soundtrack through the callback (the shared test tune, when the
// test data is there). The share of one core is that time over the 60 s it plays for.
#include "audio/pc_speaker.h"
#include "sid_player/sid_player.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {
constexpr uint32_t RATE = 48000;
constexpr uint16_t CHANNELS = 2;
constexpr size_t BUFFER_FRAMES = 512;
constexpr double SECONDS = 60.0;
constexpr int RUNS = 5;

double median_seconds_for_60s(SpeakerRender& render) {
    std::vector<float> buffer(BUFFER_FRAMES * CHANNELS);
    const size_t buffers = static_cast<size_t>(SECONDS * RATE / BUFFER_FRAMES);
    std::vector<double> times;
    for (int run = 0; run < RUNS; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < buffers; ++i) {
            render.render(std::span(buffer));
        }
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[RUNS / 2];
}

SpeakerRender make_render() {
    SpeakerRender render;
    render.cells = std::make_shared<SpeakerCells>();
    render.channels = CHANNELS;
    render.sample_rate = static_cast<float>(RATE);
    return render;
}

void report(const char* what, double seconds) {
    std::printf("%-34s %8.4f s per 60 s of audio, %.3f%% of one core\n", what, seconds,
                100.0 * seconds / SECONDS);
}
}  // namespace

int main() {
    SpeakerRender tone = make_render();
    tone.cells->enabled = true;
    tone.cells->frequency = 440;
    report("speaker tone (440 Hz)", median_seconds_for_60s(tone));

    SpeakerRender silence = make_render();
    report("speaker silence", median_seconds_for_60s(silence));

    const std::filesystem::path tune_path =
        std::filesystem::path(TORVANE_TESTDATA_DIR) / "sid" / "testtune.sid";
    std::ifstream in(tune_path, std::ios::binary);
    const std::vector<uint8_t> tune((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (tune.empty()) {
        std::printf("soundtrack: %s not found, skipped\n", tune_path.c_str());
        return 0;
    }
    SpeakerRender soundtrack = make_render();
    soundtrack.cells->sid_player = SidPlayer::from_tune(tune, "testtune.sid", RATE);
    soundtrack.cells->sid_loaded = soundtrack.cells->sid_player != nullptr;
    soundtrack.cells->c64_mode = true;
    report("C64 soundtrack (test tune)", median_seconds_for_60s(soundtrack));
    return 0;
}
