// The real program's command line and configuration file, end to end: --help and --version end
// with status 0, a bad option with one error line, the usage and status 2 before anything
// starts; --write-config writes the file it was given, a bad line in it is named on standard
// error, and --game-dir naming an empty folder ends with the framed message naming that folder.
#include "support/scratch_run.h"
#include "support/testdata.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

TEST(CommandLineRun, StatusesMessagesAndConfigFile) {
    const ScratchFolder scratch("torvane_cli");
    const std::filesystem::path& root = scratch.path();
    // A copy of its own, so the usual places it searches are inside the scratch folder.
    std::filesystem::copy_file(TORVANE_BINARY, root / "torvane");
    const std::string program = shell_quoted(root / "torvane");
    // A private XDG folder: the user's own settings never leak into the run.
    const std::string env = "XDG_CONFIG_HOME=" + shell_quoted(root / "xdg") + " ";
    struct Case {
        const char* why;
        std::string args;
        int status;
        std::string in_out;
        std::string in_err;
    };
    const Case cases[] = {
        {"--help", "--help", 0, "--game-dir DIR", ""},
        {"--version", "--version", 0, "torvane ", ""},
        {"unknown option", "--warp", 2, "", "torvane: "},
        {"bad volume", "--volume 101", 2, "", "--volume"},
        {"write the file", "--write-config --volume 30", 0, "[CONFIG] Wrote the settings to", ""},
        {"a game folder that does not exist is refused, not passed over for the demo",
         "--game-dir " + shell_quoted(root / "no_such_folder"), 2, "",
         "torvane: --game-dir \"" + (root / "no_such_folder").string() +
             "\" cannot be used: No such file or directory\n"},
        {"a folder given as the configuration file is named", "--config " + shell_quoted(root), 0,
         "", "[CONFIG] " + root.string() + " is a folder, not a configuration file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const ProgramRun run = run_program(scratch, env + program + " " + c.args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE(run.out.find(c.in_out), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.in_err), std::string::npos) << run.err;
    }
    const std::filesystem::path written = root / "xdg" / "torvane" / "torvane.conf";
    ASSERT_TRUE(std::filesystem::exists(written));
    EXPECT_NE(read_text_file(written).find("volume = 30\n"), std::string::npos);

    std::ofstream(written, std::ios::app) << "aspect = 5:4\n";
    std::filesystem::create_directories(root / "empty");
    const ProgramRun run =
        run_program(scratch, env + program + " --game-dir " + shell_quoted(root / "empty"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("torvane.conf:"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\"aspect\": expected 4:3 or 1:1"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[ERROR] Original MS-DOS game files not found!"), std::string::npos);
    EXPECT_NE(run.err.find("(--game-dir): " + (root / "empty").string()), std::string::npos)
        << run.err;

    // From the file, a folder that cannot be used is named and passed over for the usual places.
    std::ofstream(written, std::ios::app) << "game_dir = " << (root / "gone").string() << "\n";
    const ProgramRun from_file = run_program(scratch, env + program);
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_NE(from_file.err.find(": game_dir \"" + (root / "gone").string() +
                                 "\" cannot be used (No such file or directory); the usual "
                                 "places are searched\n"),
              std::string::npos)
        << from_file.err;
    EXPECT_NE(from_file.err.find("[ERROR] Original MS-DOS game files not found!"),
              std::string::npos);
}
