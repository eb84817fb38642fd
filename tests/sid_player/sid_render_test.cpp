// tools/sid_render as a program: it writes exactly what the player renders as a mono float WAV
// that a strict reader accepts, prints the player's "[SID]" line, and refuses bad arguments with
// exit status 2.
#include "sid_player/sid_player.h"
#include "support/scratch_run.h"
#include "support/testdata.h"
#include "support/wav_file.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each test gets a scratch folder of its own through the fixture, so an x.wav left by one test
// cannot hide or fake a result in another.
class SidRender : public testing::Test {
  protected:
    ProgramRun run(const std::string& arguments) {
        // The program path is quoted here but the arguments are appended as they stand, so callers
        // must pass each path through shell_quoted themselves.
        return run_program(root, shell_quoted(TORVANE_SID_RENDER_BINARY) + " " + arguments);
    }

    ScratchFolder root{"sid_render"};
};

TEST_F(SidRender, WritesWhatThePlayerRenders) {
    SKIP_WITHOUT_TESTDATA("sid");
    const fs::path tune = testdata_dir() / "sid" / "testtune_irq.sid";
    const fs::path wav = root / "out.wav";
    const ProgramRun result =
        run(shell_quoted(tune) + " 1.5 " + shell_quoted(wav) + " --rate 44100");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("[SID] Loaded Commodore 64 soundtrack from '" + tune.string() +
                              "' (905 bytes)\n"),
              std::string::npos)
        << result.out;

    const WavFile file = read_wav_f32(wav);
    ASSERT_EQ(file.error, "");
    EXPECT_EQ(file.format, 3);
    EXPECT_EQ(file.channels, 1);
    EXPECT_EQ(file.sample_rate_hz, 44100u);
    // 1.5 s at 44100 Hz is 66150 samples. The comparison below loops over the file's own length,
    // so without this check a short or empty file would pass it.
    ASSERT_EQ(file.samples.size(), 66150u);

    testing::internal::CaptureStdout();
    // The reference player needs the same bytes and the same rate as the program was given, since
    // the samples are compared for exact equality, in order and without a tolerance.
    auto player = SidPlayer::from_tune(read_file_bytes(tune), tune.string(), 44100);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(player, nullptr);
    for (size_t i = 0; i < file.samples.size(); ++i) {
        ASSERT_EQ(file.samples[i], player->render_sample()) << "sample " << i;
    }
}

TEST_F(SidRender, BadArgumentsExitWith2) {
    struct Case {
        const char* why;
        std::string arguments;
    };
    const std::string wav = shell_quoted(root / "x.wav");
    // The tune t.sid does not exist in any row. An unreadable tune exits with 1, as the next test
    // shows, so status 2 means the arguments were refused before the tune mattered.
    const Case cases[] = {
        {"no arguments", ""},
        {"a missing output", "t.sid 10"},
        {"one argument too many", "t.sid 10 " + wav + " extra"},
        {"seconds not a number", "t.sid ten " + wav},
        {"seconds 0", "t.sid 0 " + wav},
        {"negative seconds", "t.sid -1 " + wav},
        {"seconds with trailing text", "t.sid 10s " + wav},
        {"rate 0", "t.sid 10 " + wav + " --rate 0"},
        {"rate without a value", "t.sid 10 " + wav + " --rate"},
        {"rate not a number", "t.sid 10 " + wav + " --rate fast"},
        {"an unknown option", "t.sid 10 " + wav + " --loud"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const ProgramRun result = run(c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find("usage: sid_render"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(root / "x.wav"));
    }
}

TEST_F(SidRender, UnusableTunesFailWithStatus1) {
    const fs::path short_file = root / "short.sid";
    {
        std::FILE* f = std::fopen(short_file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // fputs writes no closing zero, so the file holds exactly the 4 bytes that the printed
        // size must report: a magic with no header behind it.
        std::fputs("PSID", f);
        std::fclose(f);
    }
    const std::string wav = " 1 " + shell_quoted(root / "x.wav");
    EXPECT_EQ(run(shell_quoted(root / "missing.sid") + wav).status, 1);
    const ProgramRun short_run = run(shell_quoted(short_file) + wav);
    EXPECT_EQ(short_run.status, 1);
    EXPECT_NE(short_run.out.find("(4 bytes)"), std::string::npos) << short_run.out;
    EXPECT_FALSE(fs::exists(root / "x.wav"));
}

}  // namespace
