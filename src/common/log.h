// Every line the program prints goes through here, so that two rules hold everywhere:
// - a line to stderr first pushes out what stdout still holds, so that on a shared terminal (or
//   one file for both) the lines come in the order things happened;
// - a line that someone may be waiting for on a pipe (the start-up lines a test reads through a
//   FIFO, a mode switch, a saved state) is marked `Reach::AtOnce` and flushed as it is written.
//   Other lines stay in stdout's buffer, which keeps a chatty run cheap.
#pragma once

#include <cstdio>
#include <string_view>

enum class Stream { Out, Err };

enum class Reach {
    Buffered,  // may wait in the stream's buffer
    AtOnce,    // readable from a pipe before the next line is written
};

// Writes `text` exactly as given (no newline is added) to `stream`, which is stdout, stderr or,
// for lines whose target is chosen by the caller, any open file.
void log_text(std::FILE* stream, std::string_view text, Reach reach = Reach::Buffered);
void log_text(Stream stream, std::string_view text, Reach reach = Reach::Buffered);

// printf's formatting, then `log_text`.
[[gnu::format(printf, 3, 4)]] void log_line(Stream stream, Reach reach, const char* format, ...);
