// Three real Microsoft DOS tools, built long ago with Microsoft's C runtime, run as the game
// through torvane-headless: loader (plain and EXEPACK), CPU, C start-up code and the DOS console
// and termination services all have to agree for their usage text to appear.
#include "support/testdata.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;

struct RealProgram {
    const char* file;
    const char* banner;  // empty when the tool prints only its usage line
    const char* usage;
    int exit_code;
};

const RealProgram real_programs[] = {
    {"EXEPACK.EXE", "Microsoft (R) EXE File Compression Utility  Version 4.06",
     "EXEPACK : fatal error U1104: usage : exepack <infile> <outfile>", 2},
    {"EXEMOD.EXE", "Microsoft (R) EXE File Header Utility  Version 4.02",
     "EXEMOD : error U1050: usage : exemod file [-/h] [-/stack n] [-/max n] [-/min n]", 1},
    {"EXEFIX.EXE", "", "usage: exefix <file> <max-alloc> <min-alloc>", 16},
};
}  // namespace

TEST(RealPrograms, MicrosoftToolsPrintTheirUsageAndExit) {
    SKIP_WITHOUT_TESTDATA("realworld");
    const fs::path root =
        fs::temp_directory_path() / ("torvane_real_" + std::to_string(::getpid()));
    for (const RealProgram& program : real_programs) {
        SCOPED_TRACE(program.file);
        fs::remove_all(root);
        fs::create_directories(root);
        fs::copy_file(testdata_dir() / "realworld" / program.file, root / "TKEGA.EXE");
        const fs::path out = root / "stdout.txt";
        const std::string command = "'" + std::string(TORVANE_HEADLESS_BINARY) + "' --dir '" +
                                    root.string() + "' --frames 5 --exit-on-halt >'" +
                                    out.string() + "' 2>&1 </dev/null";
        const int raw = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), 0);
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        const std::string output = text.str();
        EXPECT_NE(output.find(program.banner), std::string::npos) << output;
        EXPECT_NE(output.find(program.usage), std::string::npos) << output;
        EXPECT_NE(output.find("[DOS] Program exited with code " +
                              std::to_string(program.exit_code) + "\n"),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find("[CPU ERROR]"), std::string::npos);
        EXPECT_EQ(output.find("[UNHANDLED]"), std::string::npos) << output;
    }
    fs::remove_all(root);
}
