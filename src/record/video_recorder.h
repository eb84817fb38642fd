// Video recording: the game's picture and its sound as an MP4 file (H.264 and AAC through
// FFmpeg's libraries). The game thread only copies a frame's picture and samples in; scaling,
// encoding and writing happen on the recorder's own thread, behind a short queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

constexpr int RECORDING_WIDTH = 960;
constexpr int RECORDING_HEIGHT = 720;
constexpr int RECORDING_FRAMES_PER_SECOND = 60;
constexpr uint32_t RECORDING_AUDIO_RATE_HZ = 48000;
// Frames the game may run ahead of the encoder before handing one in waits: a few hiccups of the
// encoder are absorbed, a lasting lag slows the game instead of growing memory or dropping frames.
constexpr size_t RECORDING_QUEUE_FRAMES = 8;

// The 320x200 picture sharp-scaled to 960x720 (4:3): every pixel three times wider and three
// times taller, then the 600 rows stretched to 720 linearly, so that only the seam between two
// rows is blended and every edge stays as sharp as a whole-number scale allows.
void scale_for_recording(const uint32_t* picture, uint32_t* scaled);

// The name a recording started at `when` (local time) gets: "torvane-2026-12-16-22-30-05.mp4".
std::string recording_file_name(std::time_t when);

struct RecorderSettings {
    // The rate of the mono samples handed in with each frame.
    uint32_t input_rate_hz = RECORDING_AUDIO_RATE_HZ;
    // x264's speed preset. The fastest keeps up with 60 frames per second on a third of a busy
    // core; the slower ones make smaller files but fall behind the game on a loaded machine.
    std::string preset = "ultrafast";
};

class VideoRecorder {
  public:
    // Opens the file and the encoders; the reason when it cannot (no libx264 or AAC encoder in
    // this FFmpeg, an unwritable file).
    static std::variant<std::unique_ptr<VideoRecorder>, std::string>
    start(const std::filesystem::path& path, const RecorderSettings& settings);
    VideoRecorder(const VideoRecorder&) = delete;
    VideoRecorder& operator=(const VideoRecorder&) = delete;
    ~VideoRecorder();

    // One presented frame: a 320x200 picture and the mono samples heard during it (any count).
    void add_frame(const uint32_t* picture, std::span<const float> samples);
    // Encodes what is queued, closes the file and ends the thread; the reason when any of it
    // failed. Called once; the destructor calls it when nobody did.
    std::optional<std::string> finish();

    uint64_t frames_added() const { return frames_added_; }
    // Frames for which the game had to wait for the encoder to make room: the times the
    // recording held the game back.
    uint64_t frames_waited() const { return frames_waited_; }
    // CPU time the recorder's own thread has used so far, in seconds.
    double encoder_cpu_seconds();

    struct Encoder;

  private:
    struct Frame {
        std::vector<uint32_t> picture;
        std::vector<float> samples;
    };
    VideoRecorder() = default;
    void encode_loop();

    std::unique_ptr<Encoder> encoder_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Frame> queue_;
    std::vector<Frame> spare_;  // frames encoded, kept so the game thread reuses their memory
    bool closing_ = false;
    bool finished_ = false;
    std::thread thread_;
    uint64_t frames_added_ = 0;
    uint64_t frames_waited_ = 0;
    std::optional<std::string> failure_;
};
