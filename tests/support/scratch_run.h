// Running a built program the way a user would: from a folder of its own under the system's
// temporary folder, with no input, its output and status collected for the test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// A folder for one test, named after the test and the process so that parallel runs never meet.
// It starts empty and goes with everything in it when the object does, failed assertions included.
class ScratchFolder {
  public:
    explicit ScratchFolder(std::string_view prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return path_ / relative;
    }

  private:
    std::filesystem::path path_;
};

struct ProgramRun {
    int status = -1;  // the exit status; -1 when the program did not exit normally
    std::string out, err;
};

// A game folder made at `game`: a copy of the demo folder `demo` when `program` is null, otherwise
// a folder holding that DOS program alone, as the game's executable.
std::filesystem::path make_game_folder(const std::filesystem::path& game,
                                       const std::filesystem::path& demo, const char* program);

// The path in single quotes for the shell.
std::string shell_quoted(const std::filesystem::path& path);

// Runs `command` (a shell command line: environment settings, a program and its arguments) from
// the root folder, so that nothing depends on the test's working directory, with no input. Its
// standard output and error pass through files in `scratch`.
ProgramRun run_program(const ScratchFolder& scratch, const std::string& command);

// Writes `script` as session.sh in `folder` (inside `scratch`) and runs it under a virtual X
// display of `screen` (for example "1280x1024x24"), for at most `seconds`.
ProgramRun run_under_xvfb(const ScratchFolder& scratch, const std::filesystem::path& folder,
                          std::string_view script, std::string_view screen, int seconds = 120);

// Whether the shell finds `tool` on the PATH.
bool have_tool(const std::string& tool);

// Skips the test when one of the tools it drives is missing; scripts/ensure_packages.sh installs
// them all, so CI always runs it.
// clang-format off
#define SKIP_WITHOUT_TOOLS(...)                                                                    \
    for (const char* tool_ : {__VA_ARGS__})                                                        \
        if (!have_tool(tool_))                                                                     \
            GTEST_SKIP() << tool_ << " is not installed (scripts/ensure_packages.sh lists it)"
// clang-format on

// Finds `lines` in `out` one after another, each after the end of the one before; a missing or
// out-of-order line fails the test. Returns where the last one ends, or npos.
size_t find_in_order(const std::string& out, const std::vector<std::string>& lines);

// What the program and its services printed during the frame loop (between its entering and
// closing lines), without the runner's own save, load and headless lines. A missing loop fails the
// test and gives "".
std::string loop_lines(const std::string& out);
