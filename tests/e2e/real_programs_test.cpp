// Three real Microsoft DOS tools, built long ago with Microsoft's C runtime, run as the game
// through torvane-headless: loader (plain and EXEPACK), CPU, C start-up code and the DOS console
// and termination services all have to agree for their usage text to appear.
#include "support/scratch_run.h"
#include "support/testdata.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace {
namespace fs = std::filesystem;

struct RealProgram {
    const char* file;
    // Everything the tool itself writes to the console, banner included, exactly: EXEFIX has no
    // banner and prints its usage line alone.
    const char* console;
    int exit_code;
};

const RealProgram real_programs[] = {
    {"EXEPACK.EXE",
     "Microsoft (R) EXE File Compression Utility  Version 4.06\r\n"
     "Copyright (C) Microsoft Corp 1985,1986.  All rights reserved.\r\n"
     "\r\n"
     "\r\n"
     "EXEPACK : fatal error U1104: usage : exepack <infile> <outfile>\r\n",
     2},
    {"EXEMOD.EXE",
     "\r\n"
     "Microsoft (R) EXE File Header Utility  Version 4.02\r\n"
     "Copyright (C) Microsoft Corp 1985-1987.  All rights reserved.\r\n"
     "\r\n"
     "EXEMOD : error U1050: usage : exemod file [-/h] [-/stack n] [-/max n] [-/min n]\r\n",
     1},
    {"EXEFIX.EXE", "usage: exefix <file> <max-alloc> <min-alloc>\r\n", 16},
};

// The tool's own console text: what comes between the start of the run and its exit, without
// the runner's bracketed log lines.
std::string console_text(const std::string& output) {
    const std::string start = "[EXEC] Executing game initialization...\n";
    const size_t from = output.find(start);
    const size_t to = output.find("[DOS] Program exited");
    if (from == std::string::npos || to == std::string::npos || to < from) {
        return "(no run between the start and the exit)";
    }
    std::stringstream lines(output.substr(from + start.size(), to - from - start.size()));
    std::string text;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("[DOS INT 21h]")) {
            text += line + "\n";
        }
    }
    return text;
}
}  // namespace

TEST(RealPrograms, MicrosoftToolsPrintTheirUsageAndExit) {
    SKIP_WITHOUT_TESTDATA("realworld");
    const ScratchFolder scratch("torvane_real");
    for (const RealProgram& program : real_programs) {
        SCOPED_TRACE(program.file);
        const fs::path folder = scratch / fs::path(program.file).stem();
        fs::create_directories(folder);
        fs::copy_file(testdata_dir() / "realworld" / program.file, folder / "TKEGA.EXE");
        const ProgramRun run =
            run_program(scratch, shell_quoted(TORVANE_HEADLESS_BINARY) + " --dir " +
                                     shell_quoted(folder) + " --frames 5 --exit-on-halt");
        EXPECT_EQ(run.status, 0);
        const std::string output = run.out + run.err;
        EXPECT_EQ(console_text(output), program.console) << output;
        EXPECT_NE(output.find("[DOS] Program exited with code " +
                              std::to_string(program.exit_code) + "\n"),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find("[CPU ERROR]"), std::string::npos);
        EXPECT_EQ(output.find("[UNHANDLED]"), std::string::npos) << output;
    }
}
