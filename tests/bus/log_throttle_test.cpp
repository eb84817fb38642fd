// Repeated log lines: a line from a new place (its text and CS:IP) is printed as it is; repeats
// only at their 10th, 100th, ... occurrence with the count; the table of places is capped, and
// lines from places past the cap share one count, printed the same way.
#include "bus/log_throttle.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {
// What the throttle writes, collected from an in-memory stream.
struct Captured {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    ~Captured() {
        std::fclose(stream);
        std::free(buffer);
    }
    std::vector<std::string> lines() {
        std::fflush(stream);
        std::vector<std::string> found;
        std::string text(buffer, size);
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            found.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return found;
    }
};
}  // namespace

TEST(LogThrottle, RepeatsAreSummarisedAtPowersOfTenPerPlace) {
    LogThrottle log;
    Captured out;
    for (int k = 0; k < 1000; ++k) {
        log.write(out.stream, "[UNHANDLED] Hlt at 1010:0045\n", 0x1010, 0x0045);
        log.write(out.stream, "[UNHANDLED] Hlt at 1010:0045", 0x1010, 0x0045);
    }
    log.write(out.stream, "[UNHANDLED] Hlt at 2000:0045", 0x2000, 0x0045);
    log.write(out.stream, "[UNHANDLED] Wait at 1010:0045", 0x1010, 0x0045);
    const std::vector<std::string> expected = {
        "[UNHANDLED] Hlt at 1010:0045",
        "[UNHANDLED] Hlt at 1010:0045 (10 times)",
        "[UNHANDLED] Hlt at 1010:0045 (100 times)",
        "[UNHANDLED] Hlt at 1010:0045 (1000 times)",
        "[UNHANDLED] Hlt at 2000:0045",   // another place
        "[UNHANDLED] Wait at 1010:0045",  // another text at the same place
    };
    EXPECT_EQ(out.lines(), expected);
}

TEST(LogThrottle, PlacesPastTheCapShareOneCount) {
    LogThrottle log;
    Captured out;
    for (uint32_t place = 0; place < LogThrottle::MAX_PLACES; ++place) {
        log.write(out.stream, "[UNHANDLED] Hlt", static_cast<uint16_t>(place >> 4),
                  static_cast<uint16_t>(place & 0xF));
    }
    EXPECT_EQ(out.lines().size(), LogThrottle::MAX_PLACES) << "each place printed once";
    // A hostile program keeps finding new places: 100000 more, each visited twice.
    for (uint32_t place = 0; place < 100000; ++place) {
        for (int visit = 0; visit < 2; ++visit) {
            log.write(out.stream, "[UNHANDLED] Hlt", 0xF000, static_cast<uint16_t>(place));
        }
    }
    EXPECT_EQ(log.counts.size(), LogThrottle::MAX_PLACES) << "the table never grows past its cap";
    const std::vector<std::string> lines = out.lines();
    const std::vector<std::string> after_cap(lines.begin() + LogThrottle::MAX_PLACES, lines.end());
    const std::vector<std::string> expected = {
        "[UNHANDLED] Hlt",
        "[UNHANDLED] Hlt (10 times from places past the first 4096)",
        "[UNHANDLED] Hlt (100 times from places past the first 4096)",
        "[UNHANDLED] Hlt (1000 times from places past the first 4096)",
        "[UNHANDLED] Hlt (10000 times from places past the first 4096)",
        "[UNHANDLED] Hlt (100000 times from places past the first 4096)",
    };
    EXPECT_EQ(after_cap, expected);
    // A place in the table keeps its own count.
    for (int k = 1; k < 10; ++k) {
        log.write(out.stream, "[UNHANDLED] Hlt", 0, 1);
    }
    EXPECT_EQ(out.lines().back(), "[UNHANDLED] Hlt (10 times)");
}
