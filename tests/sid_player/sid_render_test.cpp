// tools/sid_render as a program: it writes exactly what the player renders as a mono float WAV
// that a strict reader accepts, prints the player's "[SID]" line, and refuses bad arguments with
// exit status 2.
#include "sid_player/sid_player.h"
#include "support/testdata.h"
#include "support/wav_file.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct RenderRun {
    int status = -1;
    std::string out, err;
};

class SidRender : public testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("torvane_sid_render_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    RenderRun run(const std::string& arguments) {
        const fs::path out = root / "stdout.txt";
        const fs::path err = root / "stderr.txt";
        const std::string command = "'" + std::string(TORVANE_SID_RENDER_BINARY) + "' " +
                                    arguments + " >'" + out.string() + "' 2>'" + err.string() +
                                    "' </dev/null";
        const int raw = std::system(command.c_str());
        RenderRun result;
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = read_text_file(out);
        result.err = read_text_file(err);
        return result;
    }

    fs::path root;
};

TEST_F(SidRender, WritesWhatThePlayerRenders) {
    SKIP_WITHOUT_TESTDATA("sid");
    const fs::path tune = testdata_dir() / "sid" / "testtune_irq.sid";
    const fs::path wav = root / "out.wav";
    const RenderRun result = run("'" + tune.string() + "' 1.5 '" + wav.string() + "' --rate 44100");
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
    ASSERT_EQ(file.samples.size(), 66150u);

    testing::internal::CaptureStdout();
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
    const std::string wav = "'" + (root / "x.wav").string() + "'";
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
        const RenderRun result = run(c.arguments);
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
        std::fputs("PSID", f);
        std::fclose(f);
    }
    const std::string wav = " 1 '" + (root / "x.wav").string() + "'";
    EXPECT_EQ(run("'" + (root / "missing.sid").string() + "'" + wav).status, 1);
    const RenderRun short_run = run("'" + short_file.string() + "'" + wav);
    EXPECT_EQ(short_run.status, 1);
    EXPECT_NE(short_run.out.find("(4 bytes)"), std::string::npos) << short_run.out;
    EXPECT_FALSE(fs::exists(root / "x.wav"));
}

}  // namespace
