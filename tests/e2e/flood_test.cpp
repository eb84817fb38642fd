// A program that loops over an unimplemented instruction and an unserved DOS function
// (flood.asm) through torvane-headless: each line appears as designed once, then only as a
// summary at the 10th, 100th, 1000th, ... repeat, so millions of passes make a few lines.
#include "support/scratch_run.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace {
std::vector<std::string> lines_starting(const std::string& out, const std::string& start) {
    std::vector<std::string> found;
    size_t at = 0;
    while ((at = out.find(start, at)) != std::string::npos) {
        const size_t end = out.find('\n', at);
        found.push_back(out.substr(at, end - at));
        at = end;
    }
    return found;
}
}  // namespace

TEST(Flood, RepeatedLinesAreSummarisedAtPowersOfTen) {
    ScratchFolder root("torvane_flood");
    std::filesystem::create_directories(root / "game");
    std::filesystem::copy_file(TORVANE_FLOOD_PROGRAM, root / "game" / "TKEGA.EXE");
    // 20 frames of 350000 steps: 1.75 million passes of the four-instruction loop.
    const ProgramRun result = run_program(root, shell_quoted(TORVANE_HEADLESS_BINARY) + " --dir " +
                                                    shell_quoted(root / "game") + " --frames 20");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_LT(result.out.size(), 8000u) << "the output grows with the logarithm of the repeats";

    struct Expected {
        const char* why;
        std::string start;
        std::string first;  // as designed
    };
    const Expected expected[] = {
        {"an unimplemented instruction", "[UNHANDLED] Hlt at ", "[UNHANDLED] Hlt at 1010:0007"},
        {"an unserved DOS function", "[DOS INT 21h] Unhandled function",
         "[DOS INT 21h] Unhandled function AH=0x2A, AL=0x00"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.why);
        const std::vector<std::string> lines = lines_starting(result.out, e.start);
        ASSERT_EQ(lines.size(), 7u) << result.out.substr(0, 4000);
        EXPECT_EQ(lines[0], e.first);
        std::string count = "1";
        for (size_t k = 1; k < lines.size(); ++k) {
            count += "0";
            EXPECT_EQ(lines[k], e.first + " (" + count + " times)");
        }
    }
}
