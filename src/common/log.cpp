/*
 * Turns messages into bytes on stdout or stderr; the formatted and enum-based entry points both
 * end in the one function that orders and flushes the streams.
 */
#include "common/log.h"

#include <cstdarg>
#include <string>

namespace {
std::FILE* file_of(Stream stream) {
    return stream == Stream::Err ? stderr : stdout;
}
}  // namespace

void log_text(std::FILE* stream, std::string_view text, Reach reach) {
    if (stream == stderr) {
        std::fflush(stdout);
    }
    std::fwrite(text.data(), 1, text.size(), stream);
    if (reach == Reach::AtOnce) {
        std::fflush(stream);
    }
}

void log_text(Stream stream, std::string_view text, Reach reach) {
    log_text(file_of(stream), text, reach);
}

void log_line(Stream stream, Reach reach, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    // The measuring pass uses up `args`, so the writing pass needs its own copy, taken beforehand.
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        // The extra byte holds vsnprintf's terminating NUL and is cut off again below.
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);
    log_text(stream, text, reach);
}
