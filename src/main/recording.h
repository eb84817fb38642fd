// Shift+F12 and the headless runner's --record: the game's picture (without the runner's tags)
// and the sound the player hears, one video frame per presented frame, into an MP4 file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class VideoRecorder;
struct PcSpeaker;

constexpr const char* RECORDING_TAG = "[ REC ]";
constexpr const char* RECORDING_FAILED_TAG = "[ RECORDING FAILED ]";

struct Recording {
    Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    ~Recording();

    // The window shows "[ REC ]" in its corner while recording; a run without a window has no
    // corner to show it in, and its screenshots are compared with the recording.
    bool show_tag = true;
    // x264's speed preset.
    std::string preset = "ultrafast";

    bool active() const { return recorder != nullptr; }
    // Starts recording into `path`; the reason when it cannot (the line is printed too).
    std::optional<std::string> start(const std::filesystem::path& path, PcSpeaker& speaker);
    // Finishes the file and prints where it went; the reason when the file is not whole.
    std::optional<std::string> stop(PcSpeaker& speaker);
    // Shift+F12: starts a file named by the date and time in `folder`, or stops the one running.
    // False when starting failed.
    bool toggle(const std::filesystem::path& folder, PcSpeaker& speaker);
    // After each presented frame: its picture and the sound played since the last one.
    void add_frame(const uint32_t* picture, PcSpeaker& speaker);
    // CPU time the encoder has used, in seconds (0 when not recording).
    double encoder_cpu_seconds() const;

    std::unique_ptr<VideoRecorder> recorder;
    std::filesystem::path path;
    std::vector<float> samples;
    // Without a sound output nothing is played: the file gets a frame's worth of silence each
    // frame, so its sound still lasts as long as its picture.
    bool silent = false;
    // A recording could not start or its file is not whole: the headless runner's run fails.
    bool failed = false;
};
