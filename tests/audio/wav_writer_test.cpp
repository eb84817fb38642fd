// WAV output: a header any audio tool accepts (IEEE float with its fact chunk), sizes patched
// when the file closes, samples bit for bit, and failures reported instead of swallowed.
#include "audio/wav_writer.h"
#include "support/wav_file.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {
namespace fs = std::filesystem;

// The process id in the name keeps test processes that run at the same time from writing over each
// other's files.
fs::path temp_file(const char* name) {
    return fs::temp_directory_path() /
           (std::string("torvane_wav_") + std::to_string(::getpid()) + "_" + name);
}

TEST(WavWriter, StreamedSamplesReadBackWithTheirFormat) {
    const fs::path path = temp_file("stream.wav");
    WavWriter writer;
    ASSERT_TRUE(writer.open(path, 48000, 2));
    const std::vector<float> first = {0.15f, 0.15f, -0.15f, -0.15f};
    // 0.999969482421875 is 1 - 2^-15, which a float holds exactly, so the comparison further down
    // can ask for equal bits.
    const std::vector<float> second = {0.0f, 0.0f, -1.0f, 0.999969482421875f};
    writer.append(first);
    writer.append(second);
    ASSERT_TRUE(writer.close());

    const WavFile wav = read_wav_f32(path);
    ASSERT_EQ(wav.error, "");
    // Format tag 3 is IEEE float; integer PCM would be 1.
    EXPECT_EQ(wav.format, 3);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.sample_rate_hz, 48000u);
    const std::vector<float> expected = {0.15f, 0.15f, -0.15f, -0.15f,
                                         0.0f,  0.0f,  -1.0f,  0.999969482421875f};
    EXPECT_EQ(wav.samples, expected);
    // 58 header bytes: RIFF 12, an 18-byte fmt chunk with its 8-byte head 26, fact 12, data head
    // 8. Eight samples of 4 bytes follow, 90 in all.
    EXPECT_EQ(fs::file_size(path), 58u + 8 * 4);
    fs::remove(path);
}

TEST(WavWriter, EmptyRunIsAValidFile) {
    const fs::path path = temp_file("empty.wav");
    ASSERT_TRUE(write_wav_f32(path, 44100, 1, {}));
    const WavFile wav = read_wav_f32(path);
    EXPECT_EQ(wav.error, "");
    EXPECT_TRUE(wav.samples.empty());
    fs::remove(path);
}

TEST(WavWriter, UnwritablePathFails) {
    EXPECT_FALSE(write_wav_f32("/nonexistent-folder/out.wav", 48000, 1, std::vector<float>{0.0f}));
    WavWriter writer;
    EXPECT_FALSE(writer.close());  // never opened
}

TEST(WavWriter, FullDiskIsReported) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "/dev/full is not available on this machine";
    }
    WavWriter writer;
    ASSERT_TRUE(writer.open("/dev/full", 48000, 1));  // opening succeeds, writing does not
    // 65536 floats are 256 KiB of samples. The test takes no result from append, so the failed
    // write has to surface in close().
    const std::vector<float> block(1 << 16, 0.5f);
    writer.append(block);
    EXPECT_FALSE(writer.close());
}
}  // namespace
