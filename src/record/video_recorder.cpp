/*
 * Turns the game's pictures and sound samples into a finished MP4 file. start() opens an Encoder
 * and launches encode_loop(), which takes Frames from queue_, runs encode_picture() and
 * encode_samples() on them and returns the used Frames through spare_. lock_ guards the queue, the
 * spares, closing_ and failure_, and changed_ wakes both sides; the Encoder needs no lock, because
 * one thread at a time touches it. The first failure stays in failure_ and comes out of finish(),
 * which lets the queue drain and waits for the thread to close the file.
 */
#include "record/video_recorder.h"

#include "bus/picture.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <pthread.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {
constexpr int SCALE = 3;  // whole-number prescale of both axes
constexpr int PRESCALED_HEIGHT = SCREEN_HEIGHT * SCALE;
static_assert(SCREEN_WIDTH * SCALE == RECORDING_WIDTH, "the width needs no linear stretch");
// Output row y samples the prescaled rows at (y + 0.5) * 600 / 720 - 0.5 = (10y - 1) / 12.
constexpr int ROW_STEP_TWELFTHS = 10;
constexpr int TWELFTHS = 12;
constexpr int64_t VIDEO_BIT_RATE_HINT = 0;  // quality by CRF, not by rate
constexpr const char* VIDEO_CRF = "20";
constexpr int64_t AUDIO_BIT_RATE = 160000;

// av_strerror writes a generic text even for a code it does not know, so its own result can be
// ignored.
std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Mixes channel by channel: b counts weight_b twelfths (0 to 12), a the rest, and the added 6
// rounds to nearest. Channels 0 and 255 at weight 5 give (0 * 7 + 255 * 5 + 6) / 12 = 106. No
// result exceeds 255, so channels cannot spill into each other, and the top byte comes out zero.
uint32_t blend(uint32_t a, uint32_t b, int weight_b) {
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int ca = static_cast<int>((a >> shift) & 0xFF);
        const int cb = static_cast<int>((b >> shift) & 0xFF);
        const int mixed = (ca * (TWELFTHS - weight_b) + cb * weight_b + TWELFTHS / 2) / TWELFTHS;
        out |= static_cast<uint32_t>(mixed) << shift;
    }
    return out;
}
}  // namespace

void scale_for_recording(const uint32_t* picture, uint32_t* scaled) {
    for (int y = 0; y < RECORDING_HEIGHT; ++y) {
        // Row 0 would land at -1/12 and is clamped to 0. Row 3 gives 29: upper 2, weight 5, lower
        // 3, which lie in source rows 0 and 1, so 7/12 of one mixes with 5/12 of the other. Row 4
        // gives 39, between prescaled rows 3 and 4, both from source row 1, and is a plain copy.
        const int position = std::max(ROW_STEP_TWELFTHS * y - 1, 0);
        const int upper = position / TWELFTHS;
        const int weight = position % TWELFTHS;
        // Output row 719 gives 7189, so upper is 599 and lower would be 600, one past the end.
        const int lower = std::min(upper + 1, PRESCALED_HEIGHT - 1);
        // Dividing by SCALE leads straight back to the source row, so the 600-row picture is never
        // built in memory.
        const uint32_t* row_a = picture + (upper / SCALE) * SCREEN_WIDTH;
        const uint32_t* row_b = picture + (lower / SCALE) * SCREEN_WIDTH;
        uint32_t* out = scaled + static_cast<size_t>(y) * RECORDING_WIDTH;
        for (int x = 0; x < SCREEN_WIDTH; ++x) {
            // Within one source row nothing is blended; only the seams between rows are.
            const uint32_t value = row_a == row_b || weight == 0
                                       ? row_a[x] & 0xFFFFFF
                                       : blend(row_a[x], row_b[x], weight);
            out[SCALE * x] = out[SCALE * x + 1] = out[SCALE * x + 2] = value;
        }
    }
}

// The name resolves to one second: two recordings started within the same second get the same
// name.
std::string recording_file_name(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char name[64];
    std::strftime(name, sizeof name, "torvane-%Y-%m-%d-%H-%M-%S.mp4", &local);
    return name;
}

// The FFmpeg side: the file, both encoders and the converters, used by the recorder's thread only
// (and by start() before the thread exists).
struct VideoRecorder::Encoder {
    AVFormatContext* format = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    // Both streams belong to format and are freed with it.
    AVStream* video_stream = nullptr;
    AVStream* audio_stream = nullptr;
    SwsContext* to_yuv = nullptr;
    SwrContext* resampler = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* picture = nullptr;
    AVFrame* sound = nullptr;
    AVPacket* packet = nullptr;
    std::vector<uint32_t> scaled = std::vector<uint32_t>(RECORDING_WIDTH * RECORDING_HEIGHT);
    std::vector<float> resampled;
    // The counters run in their encoder's time base, 1/60 s for pictures and 1/48000 s for
    // samples. No clock is read: picture and sound stay together only while the samples handed in
    // add up to 1/60 s per picture, such as 800 at 48000 Hz.
    int64_t video_pts = 0;
    int64_t audio_pts = 0;
    bool header_written = false;
    // Tells the destructor whether a file needs closing, and start() whether a failed open() left
    // one to delete.
    bool file_open = false;

    // Also cleans up after an open() that stopped halfway, as members it did not reach are still
    // null. The file is closed before format is freed, because the handle lives in it.
    ~Encoder() {
        if (file_open) {
            avio_closep(&format->pb);
        }
        av_packet_free(&packet);
        av_frame_free(&sound);
        av_frame_free(&picture);
        if (fifo != nullptr) {
            av_audio_fifo_free(fifo);
        }
        swr_free(&resampler);
        sws_freeContext(to_yuv);
        avcodec_free_context(&audio);
        avcodec_free_context(&video);
        avformat_free_context(format);
    }

    std::optional<std::string> open(const std::filesystem::path& path,
                                    const RecorderSettings& settings);
    std::optional<std::string> write_packets(AVCodecContext* codec, AVStream* stream);
    std::optional<std::string> encode_picture(const uint32_t* source);
    std::optional<std::string> encode_samples(std::span<const float> samples, bool flush);
    std::optional<std::string> close();
};

// Creates the file last, so a missing encoder or a bad setting leaves nothing on disk. A failure
// returns at once and leaves the release of half-built members to the destructor.
std::optional<std::string> VideoRecorder::Encoder::open(const std::filesystem::path& path,
                                                        const RecorderSettings& settings) {
    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (h264 == nullptr || aac == nullptr) {
        return std::string("this FFmpeg has no ") + (h264 == nullptr ? "libx264" : "AAC") +
               " encoder (Debian's libavcodec has both)";
    }
    if (settings.input_rate_hz == 0) {
        return std::string("the sound has no sample rate");
    }
    if (const int code = avformat_alloc_output_context2(&format, nullptr, "mp4", path.c_str());
        code < 0) {
        return "cannot make an MP4 file: " + av_error_text(code);
    }

    video = avcodec_alloc_context3(h264);
    audio = avcodec_alloc_context3(aac);
    packet = av_packet_alloc();
    picture = av_frame_alloc();
    sound = av_frame_alloc();
    if (video == nullptr || audio == nullptr || packet == nullptr || picture == nullptr ||
        sound == nullptr) {
        return std::string("out of memory");
    }

    video->width = RECORDING_WIDTH;
    video->height = RECORDING_HEIGHT;
    video->pix_fmt = AV_PIX_FMT_YUV420P;
    video->time_base = AVRational{1, RECORDING_FRAMES_PER_SECOND};
    video->framerate = AVRational{RECORDING_FRAMES_PER_SECOND, 1};
    video->sample_aspect_ratio = AVRational{1, 1};
    video->bit_rate = VIDEO_BIT_RATE_HINT;
    // One encoding thread: the game has the other core to itself.
    video->thread_count = 1;
    // These are the encoder's private options; avcodec_open2 reads them, so they must be set
    // before it.
    av_opt_set(video->priv_data, "preset", settings.preset.c_str(), 0);
    av_opt_set(video->priv_data, "crf", VIDEO_CRF, 0);

    audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
    audio->sample_rate = static_cast<int>(RECORDING_AUDIO_RATE_HZ);
    // The speaker and the soundtrack are mono: one channel is exactly what the player hears.
    av_channel_layout_default(&audio->ch_layout, 1);
    audio->bit_rate = AUDIO_BIT_RATE;
    audio->time_base = AVRational{1, static_cast<int>(RECORDING_AUDIO_RATE_HZ)};

    // Such a container keeps the codec headers once, in its own header. The encoders produce them
    // while opening, so the flag has to be set first.
    if (format->oformat->flags & AVFMT_GLOBALHEADER) {
        video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (const int code = avcodec_open2(video, h264, nullptr); code < 0) {
        return "cannot start the H.264 encoder: " + av_error_text(code);
    }
    if (const int code = avcodec_open2(audio, aac, nullptr); code < 0) {
        return "cannot start the AAC encoder: " + av_error_text(code);
    }

    video_stream = avformat_new_stream(format, nullptr);
    audio_stream = avformat_new_stream(format, nullptr);
    if (video_stream == nullptr || audio_stream == nullptr) {
        return std::string("out of memory");
    }
    // Copied only now because the parameters include the codec headers made by avcodec_open2.
    avcodec_parameters_from_context(video_stream->codecpar, video);
    avcodec_parameters_from_context(audio_stream->codecpar, audio);
    // Only a request: avformat_write_header may choose another time base, which is why
    // write_packets() converts.
    video_stream->time_base = video->time_base;
    video_stream->avg_frame_rate = video->framerate;
    video_stream->r_frame_rate = video->framerate;
    audio_stream->time_base = audio->time_base;

    // BGR0 is the byte order of a 0x00RRGGBB value in little-endian memory. Both sizes are equal,
    // so only the pixel format changes here.
    to_yuv = sws_getContext(RECORDING_WIDTH, RECORDING_HEIGHT, AV_PIX_FMT_BGR0, RECORDING_WIDTH,
                            RECORDING_HEIGHT, AV_PIX_FMT_YUV420P, SWS_BILINEAR | SWS_ACCURATE_RND,
                            nullptr, nullptr, nullptr);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (to_yuv == nullptr ||
        swr_alloc_set_opts2(&resampler, &audio->ch_layout, AV_SAMPLE_FMT_FLTP, audio->sample_rate,
                            &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(settings.input_rate_hz), 0,
                            nullptr) < 0 ||
        swr_init(resampler) < 0) {
        return std::string("cannot set up the picture or sound conversion");
    }
    // frame_size is known only once the AAC encoder is open. The FIFO grows by itself when more is
    // written.
    fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 1, audio->frame_size);

    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = RECORDING_WIDTH;
    picture->height = RECORDING_HEIGHT;
    sound->format = AV_SAMPLE_FMT_FLTP;
    sound->sample_rate = audio->sample_rate;
    sound->nb_samples = audio->frame_size;
    av_channel_layout_copy(&sound->ch_layout, &audio->ch_layout);
    if (fifo == nullptr || av_frame_get_buffer(picture, 0) < 0 ||
        av_frame_get_buffer(sound, 0) < 0) {
        return std::string("out of memory");
    }

    // An existing file at this path is truncated here.
    if (const int code = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE); code < 0) {
        return "cannot write " + path.string() + ": " + av_error_text(code);
    }
    file_open = true;
    if (const int code = avformat_write_header(format, nullptr); code < 0) {
        return "cannot write the file's header: " + av_error_text(code);
    }
    header_written = true;
    return std::nullopt;
}

// Moves the packets an encoder has ready into the file. Running it after each frame sent keeps the
// encoder able to accept the next one.
std::optional<std::string> VideoRecorder::Encoder::write_packets(AVCodecContext* codec,
                                                                 AVStream* stream) {
    for (;;) {
        const int code = avcodec_receive_packet(codec, packet);
        // EAGAIN means the encoder wants more input, EOF that it is flushed and empty; neither is
        // a failure.
        if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) {
            return std::nullopt;
        }
        if (code < 0) {
            return "encoding failed: " + av_error_text(code);
        }
        // For example, pts 3 in 1/60 s becomes 768 if the stream counts in 1/15360 s.
        av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        // This call takes over the packet's data and leaves the packet blank for the next round.
        // It may hold data back to order the two streams by time.
        if (const int written = av_interleaved_write_frame(format, packet); written < 0) {
            return "writing failed: " + av_error_text(written);
        }
    }
}

std::optional<std::string> VideoRecorder::Encoder::encode_picture(const uint32_t* source) {
    scale_for_recording(source, scaled.data());
    // The encoder may still refer to the previous picture's buffer; the frame then gets a new one,
    // so a picture not yet encoded is not overwritten.
    if (av_frame_make_writable(picture) < 0) {
        return std::string("out of memory");
    }
    const uint8_t* planes[1] = {reinterpret_cast<const uint8_t*>(scaled.data())};
    const int strides[1] = {RECORDING_WIDTH * 4};
    sws_scale(to_yuv, planes, strides, 0, RECORDING_HEIGHT, picture->data, picture->linesize);
    picture->pts = video_pts++;
    if (const int code = avcodec_send_frame(video, picture); code < 0) {
        return "encoding failed: " + av_error_text(code);
    }
    return write_packets(video, video_stream);
}

// Resamples the input and collects it in the FIFO, because the encoder wants frames of exactly
// frame_size samples. If 800 come out per call and frame_size is 1024, the first call sends
// nothing; the second finds 1600, sends one frame and leaves 576.
std::optional<std::string> VideoRecorder::Encoder::encode_samples(std::span<const float> samples,
                                                                  bool flush) {
    // The resampler keeps a few samples back for its filter; a flush takes them out too.
    const int capacity = swr_get_out_samples(resampler, static_cast<int>(samples.size()));
    // Also keeps a negative error code from turning into a huge size.
    if (capacity > 0) {
        resampled.resize(static_cast<size_t>(capacity));
        uint8_t* out[1] = {reinterpret_cast<uint8_t*>(resampled.data())};
        const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(samples.data())};
        const int made = swr_convert(resampler, out, capacity, samples.empty() ? nullptr : in,
                                     static_cast<int>(samples.size()));
        if (made < 0) {
            return "resampling failed: " + av_error_text(made);
        }
        if (made > 0 && av_audio_fifo_write(fifo, reinterpret_cast<void**>(out), made) < made) {
            return std::string("out of memory");
        }
    }
    // A flush sends the last, shorter frame as it is: the encoder takes one short final frame.
    while (av_audio_fifo_size(fifo) >= audio->frame_size ||
           (flush && av_audio_fifo_size(fifo) > 0)) {
        if (av_frame_make_writable(sound) < 0) {
            return std::string("out of memory");
        }
        const int count = std::min(av_audio_fifo_size(fifo), audio->frame_size);
        sound->nb_samples = count;
        av_audio_fifo_read(fifo, reinterpret_cast<void**>(sound->data), count);
        sound->pts = audio_pts;
        audio_pts += count;
        if (const int code = avcodec_send_frame(audio, sound); code < 0) {
            return "encoding failed: " + av_error_text(code);
        }
        if (auto failure = write_packets(audio, audio_stream)) {
            return failure;
        }
    }
    return std::nullopt;
}

// Carries on after a failure and reports the first one. The order matters: the last samples go in
// before the null frame that ends an encoder's input, and both encoders are drained before the
// trailer, after which no packet may follow.
std::optional<std::string> VideoRecorder::Encoder::close() {
    std::optional<std::string> failure = encode_samples({}, true);
    for (auto [codec, stream] : {std::pair{video, video_stream}, std::pair{audio, audio_stream}}) {
        avcodec_send_frame(codec, nullptr);
        if (auto flushed = write_packets(codec, stream); flushed && !failure) {
            failure = flushed;
        }
    }
    if (header_written) {
        if (const int code = av_write_trailer(format); code < 0 && !failure) {
            failure = "cannot finish the file: " + av_error_text(code);
        }
    }
    if (file_open) {
        // Cleared first, so the destructor does not close the file again even when this close
        // fails.
        file_open = false;
        if (const int code = avio_closep(&format->pb); code < 0 && !failure) {
            failure = "cannot close the file: " + av_error_text(code);
        }
    }
    return failure;
}

std::variant<std::unique_ptr<VideoRecorder>, std::string>
VideoRecorder::start(const std::filesystem::path& path, const RecorderSettings& settings) {
    // The libraries' own progress lines would break the one-line-per-event output; their errors
    // come back to us as codes and are reported in our words.
    av_log_set_level(AV_LOG_QUIET);
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<VideoRecorder> recorder(new VideoRecorder());
    recorder->encoder_ = std::make_unique<Encoder>();
    if (auto failure = recorder->encoder_->open(path, settings)) {
        // Read before the reset destroys it; the reset closes the file before it is removed. A
        // file that could not be opened is left alone.
        const bool made_file = recorder->encoder_->file_open;
        recorder->encoder_.reset();
        if (made_file) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
        return *failure;
    }
    // Started last, so the thread finds an open encoder. The raw pointer stays valid when the
    // unique_ptr moves, and finish() joins the thread before the recorder is destroyed.
    recorder->thread_ = std::thread([raw = recorder.get()] { raw->encode_loop(); });
    return recorder;
}

VideoRecorder::~VideoRecorder() {
    finish();
}

// Copies both inputs, so the caller may reuse its buffers on return. The picture must hold
// SCREEN_PIXELS values.
void VideoRecorder::add_frame(const uint32_t* picture, std::span<const float> samples) {
    std::unique_lock hold(lock_);
    if (queue_.size() >= RECORDING_QUEUE_FRAMES) {
        ++frames_waited_;
    }
    changed_.wait(hold, [this] { return queue_.size() < RECORDING_QUEUE_FRAMES || failure_; });
    if (failure_ || closing_) {
        return;  // the file is lost already; the game goes on
    }
    Frame frame;
    // A spare keeps its vectors' capacity. New Frames are made only when none is spare, which
    // limits them to nine: eight queued and one being encoded.
    if (!spare_.empty()) {
        frame = std::move(spare_.back());
        spare_.pop_back();
    }
    frame.picture.assign(picture, picture + SCREEN_PIXELS);
    frame.samples.assign(samples.begin(), samples.end());
    queue_.push_back(std::move(frame));
    ++frames_added_;
    changed_.notify_all();
}

// Ends only when closing_ is set and the queue is empty, so frames queued before finish() are
// still encoded.
void VideoRecorder::encode_loop() {
    for (;;) {
        Frame frame;
        {
            std::unique_lock hold(lock_);
            changed_.wait(hold, [this] { return !queue_.empty() || closing_; });
            if (queue_.empty()) {
                break;
            }
            frame = std::move(queue_.front());
            queue_.pop_front();
        }
        // Encoding runs without lock_, so the game thread can queue frames meanwhile.
        auto failure = encoder_->encode_picture(frame.picture.data());
        if (!failure) {
            failure = encoder_->encode_samples(frame.samples, false);
        }
        std::unique_lock hold(lock_);
        if (failure && !failure_) {
            failure_ = failure;
            // The remaining frames are dropped, which also gives a waiting add_frame() its way
            // out.
            queue_.clear();
        }
        spare_.push_back(std::move(frame));
        changed_.notify_all();
    }
    auto failure = encoder_->close();
    std::unique_lock hold(lock_);
    if (failure && !failure_) {
        failure_ = failure;
    }
}

std::optional<std::string> VideoRecorder::finish() {
    {
        std::unique_lock hold(lock_);
        if (finished_) {
            return failure_;
        }
        finished_ = true;
        closing_ = true;
        changed_.notify_all();
    }
    // Joined without holding lock_, which the thread still needs to empty the queue; holding it
    // here would deadlock.
    if (thread_.joinable()) {
        thread_.join();
    }
    encoder_.reset();
    return failure_;
}

// Reads the thread's own CPU clock, which is available only until the join: after finish() the
// result is 0, so ask before. For example, 2 s and 500000000 ns give 2.5.
double VideoRecorder::encoder_cpu_seconds() {
    clockid_t clock{};
    timespec used{};
    if (!thread_.joinable() || pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &used) != 0) {
        return 0.0;
    }
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}
