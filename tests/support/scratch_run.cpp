/*
 * Gives a test its own folder, runs shell command lines for it and searches what they printed.
 * run_under_xvfb wraps its script in a command for run_program, which sends both output streams to
 * files in the scratch folder and reads them back once the command has ended. The two log helpers
 * work on that text and report a mismatch as a test failure without throwing.
 */
#include "support/scratch_run.h"

#include "support/testdata.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(std::string_view prefix) {
    std::string name = std::string(prefix) + "_" + std::to_string(::getpid());
    // Outside a running test this is null, and the name is the prefix and process id alone.
    if (const auto* test = testing::UnitTest::GetInstance()->current_test_info()) {
        name += std::string("_") + test->test_suite_name() + "_" + test->name();
    }
    for (char& c : name) {
        if (c == '/') {
            c = '_';  // parameterised test names
        }
    }
    path_ = fs::temp_directory_path() / name;
    fs::remove_all(path_);
    fs::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    fs::remove_all(path_, error);
}

std::filesystem::path make_game_folder(const std::filesystem::path& game,
                                       const std::filesystem::path& demo, const char* program) {
    namespace fs = std::filesystem;
    if (program == nullptr) {
        fs::copy(demo, game, fs::copy_options::recursive);
        return game;
    }
    fs::create_directories(game);
    fs::copy_file(program, game / "TKEGA.EXE");
    return game;
}

std::string shell_quoted(const fs::path& path) {
    std::string quoted = "'";
    for (const char c : path.string()) {
        // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped one
        // and reopens: it's becomes 'it'\''s'.
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

ProgramRun run_program(const ScratchFolder& scratch, const std::string& command) {
    // A second run in the same scratch folder overwrites these files; the earlier texts survive in
    // their ProgramRun.
    const fs::path out = scratch / "stdout.txt";
    const fs::path err = scratch / "stderr.txt";
    const std::string line =
        "cd / && " + command + " >" + shell_quoted(out) + " 2>" + shell_quoted(err) + " </dev/null";
    const int raw = std::system(line.c_str());
    ProgramRun result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = read_text_file(out);
    result.err = read_text_file(err);
    return result;
}

ProgramRun run_under_xvfb(const ScratchFolder& scratch, const std::filesystem::path& folder,
                          std::string_view script, std::string_view screen, int seconds) {
    const std::filesystem::path session = folder / "session.sh";
    // The temporary stream closes at the semicolon, so the script is complete on disk before it is
    // run.
    std::ofstream(session) << script;
    std::filesystem::permissions(session, std::filesystem::perms::owner_all);
    return run_program(scratch, "timeout " + std::to_string(seconds) +
                                    " xvfb-run -a -s '-screen 0 " + std::string(screen) + "' " +
                                    shell_quoted(session));
}

bool have_tool(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

size_t find_in_order(const std::string& out, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = out.find(line, at);
        if (found == std::string::npos) {
            ADD_FAILURE() << "missing, or out of order: " << line;
            return std::string::npos;
        }
        // Continuing after the match means that a line listed twice must also occur twice.
        at = found + line.size();
    }
    return at;
}

std::string loop_lines(const std::string& out) {
    const std::string begin = "[EXEC] Entering interactive native loop. Close window to exit.\n";
    const std::string end = "\n[OK] Core execution finished smoothly.\n";
    const size_t from = out.find(begin);
    const size_t to = out.find(end);
    if (from == std::string::npos || to == std::string::npos || to < from) {
        ADD_FAILURE() << "no frame loop in:\n" << out;
        return "";
    }
    std::istringstream lines(out.substr(from + begin.size(), to - from - begin.size()));
    std::string kept, line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("[STATE] ") && !line.starts_with("[HEADLESS] ")) {
            // getline drops the newline, so it is put back, also on the last line, whose own
            // newline belongs to `end`.
            kept += line + "\n";
        }
    }
    return kept;
}
