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

// Lines counted by place (an instruction's name at CS:IP): the key and the text are asked for
// only when needed, and the lines and counts are those of the same texts written whole, so that
// both kinds share one table and a save's counts mean the same whichever way a line came.
TEST(LogThrottle, LinesCountedByPlaceBuildTheirTextOnlyWhenPrinted) {
    struct Asked {
        int keys = 0, texts = 0;
    };
    const auto line_at = [](LogThrottle& log, std::FILE* stream, uint32_t tag, uint16_t cs,
                            uint16_t ip, Asked& asked) {
        const std::string name = tag == 1 ? "Hlt" : "Lahf";
        log.write_at(
            stream, tag, cs, ip,
            [&] {
                ++asked.keys;
                return LineKey()
                    .text("[UNHANDLED] " + name + " at ")
                    .hex4(cs)
                    .text(":")
                    .hex4(ip)
                    .at(cs, ip);
            },
            [&](std::string& text) {
                ++asked.texts;
                char line[64];
                std::snprintf(line, sizeof line, "[UNHANDLED] %s at %04X:%04X", name.c_str(), cs,
                              ip);
                text = line;
            });
    };
    LogThrottle by_place, whole;
    Captured by_place_out, whole_out;
    Asked asked;
    // Two places in one loop, a third once, then the first again written whole: it continues the
    // count it has by place.
    for (int k = 0; k < 1000; ++k) {
        line_at(by_place, by_place_out.stream, 1, 0x1010, 0x00AB, asked);
        line_at(by_place, by_place_out.stream, 2, 0x1010, 0x00AC, asked);
        whole.write(whole_out.stream, "[UNHANDLED] Hlt at 1010:00AB", 0x1010, 0x00AB);
        whole.write(whole_out.stream, "[UNHANDLED] Lahf at 1010:00AC", 0x1010, 0x00AC);
    }
    line_at(by_place, by_place_out.stream, 2, 0xF00D, 0xBEEF, asked);
    whole.write(whole_out.stream, "[UNHANDLED] Lahf at F00D:BEEF", 0xF00D, 0xBEEF);
    for (int k = 0; k < 9000; ++k) {
        by_place.write(by_place_out.stream, "[UNHANDLED] Hlt at 1010:00AB", 0x1010, 0x00AB);
        whole.write(whole_out.stream, "[UNHANDLED] Hlt at 1010:00AB", 0x1010, 0x00AB);
    }

    const std::vector<std::string> expected = {
        "[UNHANDLED] Hlt at 1010:00AB",
        "[UNHANDLED] Lahf at 1010:00AC",
        "[UNHANDLED] Hlt at 1010:00AB (10 times)",
        "[UNHANDLED] Lahf at 1010:00AC (10 times)",
        "[UNHANDLED] Hlt at 1010:00AB (100 times)",
        "[UNHANDLED] Lahf at 1010:00AC (100 times)",
        "[UNHANDLED] Hlt at 1010:00AB (1000 times)",
        "[UNHANDLED] Lahf at 1010:00AC (1000 times)",
        "[UNHANDLED] Lahf at F00D:BEEF",
        "[UNHANDLED] Hlt at 1010:00AB (10000 times)",
    };
    EXPECT_EQ(by_place_out.lines(), expected);
    EXPECT_EQ(whole_out.lines(), expected);
    EXPECT_EQ(by_place.counts, whole.counts) << "the same keys and counts";
    EXPECT_EQ(asked.keys, 3) << "one key per place while the places stay among the recent ones";
    EXPECT_EQ(asked.texts, 9) << "one text per printed line";
}

// Past the table, places never seen still cost no text: a program running through memory full
// of one unhandled instruction meets a new place at every step.
TEST(LogThrottle, NewPlacesPastTheTableBuildNoText) {
    LogThrottle log;
    Captured out;
    int texts = 0;
    for (uint32_t place = 0; place < LogThrottle::MAX_PLACES + 100000; ++place) {
        const auto cs = static_cast<uint16_t>(place >> 16);
        const auto ip = static_cast<uint16_t>(place);
        log.write_at(
            out.stream, 1, cs, ip,
            [&] {
                return LineKey().text("[UNHANDLED] Hlt at ").hex4(cs).text(":").hex4(ip).at(cs, ip);
            },
            [&](std::string& text) {
                ++texts;
                text = "[UNHANDLED] Hlt";
            });
    }
    const std::vector<std::string> lines = out.lines();
    ASSERT_EQ(lines.size(), LogThrottle::MAX_PLACES + 6);
    EXPECT_EQ(lines.back(), "[UNHANDLED] Hlt (100000 times from places past the first 4096)");
    EXPECT_EQ(texts, static_cast<int>(lines.size()));
    EXPECT_EQ(log.texts_built, lines.size());
}
