// The recorder's own parts: the sharp 4:3 scale to 960x720 (whole-number copies, a linear blend
// only at the seams between rows), the date-and-time file name, the tap that copies what the
// sound output plays, and a recorder that cannot write its file.
#include "audio/sample_tap.h"
#include "bus/picture.h"
#include "record/video_recorder.h"
#include "support/scratch_run.h"

#include <gtest/gtest.h>
#include <variant>

namespace {
// Row r of the source is grey level 10r (up to row 25), its blue channel also carrying x, so a
// pixel shows both the row it came from and its column.
std::vector<uint32_t> row_ramp() {
    std::vector<uint32_t> picture(SCREEN_PIXELS);
    for (int y = 0; y < SCREEN_HEIGHT; ++y) {
        const uint32_t grey = static_cast<uint32_t>(std::min(y, 25) * 10);
        for (int x = 0; x < SCREEN_WIDTH; ++x) {
            picture[static_cast<size_t>(y * SCREEN_WIDTH + x)] =
                0xFF000000 | grey << 16 | grey << 8 | static_cast<uint32_t>(x & 0xFF);
        }
    }
    return picture;
}
}  // namespace

TEST(RecordingScale, RowsAreCopiedWholeAndBlendedOnlyAtSeams) {
    struct Case {
        const char* why;
        int y;          // output row
        uint32_t grey;  // its red and green
    };
    // Output row y samples prescaled row (10y - 1) / 12; prescaled row p is source row p / 3.
    const Case cases[] = {
        {"the top row is the first source row, not blended with a row above", 0, 0},
        {"inside source row 0", 2, 0},
        {"the seam of rows 0 and 1: 5/12 of row 1", 3, 4},
        {"inside source row 1", 5, 10},
        {"the seam of rows 1 and 2: 9/12 of row 2", 7, 18},
        {"inside source row 3", 11, 30},
        {"the bottom row is the last source row, never a row past it", 719, 250},
    };
    const std::vector<uint32_t> picture = row_ramp();
    std::vector<uint32_t> scaled(RECORDING_WIDTH * RECORDING_HEIGHT);
    scale_for_recording(picture.data(), scaled.data());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        for (int x : {0, 1, 2, 3, 150, 959}) {
            const uint32_t pixel = scaled[static_cast<size_t>(c.y * RECORDING_WIDTH + x)];
            EXPECT_EQ(pixel >> 16, c.grey) << "x " << x << ": red, and no alpha byte left";
            EXPECT_EQ((pixel >> 8) & 0xFF, c.grey) << "x " << x;
            EXPECT_EQ(pixel & 0xFF, static_cast<uint32_t>((x / 3) & 0xFF))
                << "x " << x << ": each source column three wide, never blended";
        }
    }
}

TEST(RecordingScale, FileNameCarriesTheLocalDateAndTime) {
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 16;
    when.tm_hour = 22;
    when.tm_min = 30;
    when.tm_sec = 5;
    when.tm_isdst = -1;
    EXPECT_EQ(recording_file_name(std::mktime(&when)), "torvane-2026-12-16-22-30-05.mp4");
}

TEST(SampleTap, KeepsTheFirstChannelOfEveryFormatAsFloats) {
    SampleTap tap;
    tap.set_enabled(true);
    // Interleaved stereo: left carries the signal, right a value that must never show up.
    tap.write(std::span<const float>(std::vector<float>{0.5f, 9.0f, -0.25f, 9.0f}), 2);
    tap.write(std::span<const int16_t>(std::vector<int16_t>{16384, 1, -32768, 1}), 2);
    tap.write(std::span<const uint16_t>(std::vector<uint16_t>{32768, 1, 49152, 1}), 2);
    std::vector<float> taken;
    tap.take(taken);
    EXPECT_EQ(taken, (std::vector<float>{0.5f, -0.25f, 0.5f, -1.0f, 0.0f, 0.5f}));
    taken.clear();
    tap.take(taken);
    EXPECT_TRUE(taken.empty()) << "samples are taken once";
}

TEST(SampleTap, CopiesNothingWhileOffAndNeverOverrunsItsReader) {
    SampleTap tap;
    const std::vector<float> block(1000, 0.125f);
    tap.write(std::span<const float>(block), 1);
    tap.set_enabled(true);
    std::vector<float> taken;
    tap.take(taken);
    EXPECT_TRUE(taken.empty()) << "what played before recording is not in the recording";

    // A reader that falls behind loses the newest samples, never the ones it has not read yet.
    const std::vector<float> ramp = [] {
        std::vector<float> values(SAMPLE_TAP_CAPACITY + 500);
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<float>(i);
        }
        return values;
    }();
    tap.write(std::span<const float>(ramp), 1);
    tap.take(taken);
    ASSERT_EQ(taken.size(), SAMPLE_TAP_CAPACITY);
    EXPECT_EQ(taken.front(), 0.0f);
    EXPECT_EQ(taken.back(), static_cast<float>(SAMPLE_TAP_CAPACITY - 1));
}

TEST(VideoRecorder, AnUnwritableFileIsRefusedWithItsReasonAndLeavesNothing) {
    const ScratchFolder scratch("torvane_recorder");
    const auto path = scratch / "missing" / "clip.mp4";
    auto started = VideoRecorder::start(path, RecorderSettings{});
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
    EXPECT_NE(std::get<std::string>(started).find("cannot write"), std::string::npos)
        << std::get<std::string>(started);
    EXPECT_FALSE(std::filesystem::exists(path));
}
