/*
 * Records the presented frames and their sound through a VideoRecorder, which exists exactly while
 * a recording is active. start fixes the audio rate and whether the file is silent, add_frame
 * passes on a picture with its samples, and stop finishes the file. The speaker's tap is on only
 * during a recording with sound. The failed flag is set by start or stop and not cleared here, so
 * one bad recording marks the whole run.
 */
#include "main/recording.h"

#include "audio/pc_speaker.h"
#include "common/log.h"
#include "record/video_recorder.h"

#include <ctime>
#include <system_error>
#include <variant>

namespace {
// Zero means there is no sound output, which start turns into a silent recording.
uint32_t input_rate(const PcSpeaker& speaker) {
    return speaker.stream ? speaker.cells->output_rate_hz.load(std::memory_order_relaxed) : 0;
}
}  // namespace

// Defined here because destroying the unique_ptr needs the complete VideoRecorder, which the
// header only declares.
Recording::Recording() = default;
Recording::~Recording() = default;

std::optional<std::string> Recording::start(const std::filesystem::path& file, PcSpeaker& speaker) {
    const uint32_t rate = input_rate(speaker);
    silent = rate == 0;
    RecorderSettings settings;
    settings.input_rate_hz = silent ? RECORDING_AUDIO_RATE_HZ : rate;
    settings.preset = preset;
    auto started = VideoRecorder::start(file, settings);
    if (const auto* reason = std::get_if<std::string>(&started)) {
        log_line(Stream::Err, Reach::AtOnce, "[RECORD ERROR] Could not record to %s: %s\n",
                 file.c_str(), reason->c_str());
        failed = true;
        return *reason;
    }
    recorder = std::move(std::get<std::unique_ptr<VideoRecorder>>(started));
    path = file;
    // Switched on only once the recorder exists, so a failed start leaves the tap alone.
    speaker.cells->tap.set_enabled(!silent);
    log_line(Stream::Out, Reach::AtOnce, "[RECORD] Recording to %s\n", path.c_str());
    return std::nullopt;
}

std::optional<std::string> Recording::stop(PcSpeaker& speaker) {
    if (!recorder) {
        return std::nullopt;
    }
    speaker.cells->tap.set_enabled(false);
    // Both counts are read now because the recorder is gone by the time they are printed.
    const uint64_t frames = recorder->frames_added();
    const uint64_t waited = recorder->frames_waited();
    const auto failure = recorder->finish();
    // Dropped even when finishing failed, so the next toggle starts a new file.
    recorder.reset();
    if (failure) {
        log_line(Stream::Err, Reach::AtOnce, "[RECORD ERROR] The recording %s is not whole: %s\n",
                 path.c_str(), failure->c_str());
        failed = true;
        return failure;
    }
    log_line(Stream::Out, Reach::AtOnce,
             "[RECORD] Saved the recording (%llu frames, %.1f s, the game held back %llu times) "
             "to %s\n",
             static_cast<unsigned long long>(frames),
             static_cast<double>(frames) / RECORDING_FRAMES_PER_SECOND,
             static_cast<unsigned long long>(waited), path.c_str());
    return std::nullopt;
}

bool Recording::toggle(const std::filesystem::path& folder, PcSpeaker& speaker) {
    if (active()) {
        // stop returns a reason on failure, so a file that is not whole gives false here too.
        return !stop(speaker);
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        log_line(Stream::Err, Reach::AtOnce, "[RECORD ERROR] Could not make the folder %s: %s\n",
                 folder.c_str(), error.message().c_str());
        return false;
    }
    return !start(folder / recording_file_name(std::time(nullptr)), speaker);
}

void Recording::add_frame(const uint32_t* picture, PcSpeaker& speaker) {
    if (!recorder) {
        return;
    }
    // Emptied first so that no sound from the previous frame is added twice; the buffer is a
    // member so its memory can be reused.
    samples.clear();
    if (silent) {
        samples.resize(RECORDING_AUDIO_RATE_HZ / RECORDING_FRAMES_PER_SECOND, 0.0f);
    } else {
        speaker.cells->tap.take(samples);
    }
    recorder->add_frame(picture, samples);
}

double Recording::encoder_cpu_seconds() const {
    return recorder ? recorder->encoder_cpu_seconds() : 0.0;
}
