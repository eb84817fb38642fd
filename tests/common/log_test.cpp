// The one way the program prints: a line marked to reach a pipe at once can be read from the pipe
// before the next line is written, and a line to stderr first pushes out what stdout still holds.
// A child process writes into pipes and stops after each line; the parent then takes whatever the
// pipes hold at that moment, so nothing here waits on time.
#include "common/log.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
struct Step {
    Stream stream;
    Reach reach;
    std::string text;
    std::string out_now;  // what the stdout pipe holds once the line was written
    std::string err_now;
    const char* reason;
};

struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(ends), 0); }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
    void close_end(int which) {
        if (ends[which] >= 0) {
            ::close(ends[which]);
            ends[which] = -1;
        }
    }
    int read_end() const { return ends[0]; }
    int write_end() const { return ends[1]; }
};

// Everything the pipe holds now, without waiting for more.
std::string take_ready(int fd) {
    std::string got;
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

[[noreturn]] void run_child(const std::vector<Step>& steps, Pipe& out, Pipe& err, Pipe& done,
                            Pipe& go) {
    std::fflush(stdout);
    ::dup2(out.write_end(), STDOUT_FILENO);
    ::dup2(err.write_end(), STDERR_FILENO);
    // As when stdout is a pipe to a reader: fully buffered, so only a flush makes a line readable.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    for (const Step& step : steps) {
        log_line(step.stream, step.reach, "%s", step.text.c_str());
        char byte = 0;
        if (::write(done.write_end(), &byte, 1) != 1 || ::read(go.read_end(), &byte, 1) != 1) {
            ::_exit(2);
        }
    }
    ::_exit(0);  // leaves stdout's buffer unwritten: only what was flushed counts
}

TEST(Log, MarkedLinesReachThePipeBeforeTheNextIsWritten) {
    const std::string long_line = std::string(6000, 'x') + "\n";
    const std::vector<Step> steps = {
        {Stream::Out, Reach::AtOnce, "[EXEC] first\n", "[EXEC] first\n", "",
         "a line marked at once is in the pipe as soon as it is written"},
        {Stream::Out, Reach::Buffered, "[EXEC] second\n", "", "",
         "an unmarked line waits in the buffer (so the row above shows the flush)"},
        {Stream::Err, Reach::AtOnce, "[STATE] third\n", "[EXEC] second\n", "[STATE] third\n",
         "a stderr line first pushes out the stdout line written before it"},
        {Stream::Out, Reach::AtOnce, long_line, long_line, "",
         "a line longer than any fixed buffer arrives whole"},
        {Stream::Out, Reach::Buffered, "[EXEC] fifth\n", "", "",
         "an unmarked line after a marked one still waits"},
        {Stream::Out, Reach::AtOnce, "", "[EXEC] fifth\n", "",
         "marking an empty text pushes out what waits"},
    };
    Pipe out, err, done, go;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        run_child(steps, out, err, done, go);
    }
    out.close_end(1);
    err.close_end(1);
    done.close_end(1);
    go.close_end(0);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.reason);
        char byte = 0;
        ASSERT_EQ(::read(done.read_end(), &byte, 1), 1) << "the child stopped early";
        EXPECT_EQ(take_ready(out.read_end()), step.out_now);
        EXPECT_EQ(take_ready(err.read_end()), step.err_now);
        ASSERT_EQ(::write(go.write_end(), &byte, 1), 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
}  // namespace
