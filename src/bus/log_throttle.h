// Lines a program can make the machine print at every step: "[UNHANDLED]" for an instruction in
// a loop, the line of a DOS service called again and again from the same code. The first time a
// line comes from a place (its text and the CS:IP of the instruction behind it) it is printed as
// it is; after that only at its 10th, 100th, 1000th, ... occurrence, with the count appended:
// "[UNHANDLED] Hlt at 1010:0045 (1000 times)". The output of a run thus grows with the logarithm
// of the repeats, not with the number of steps.
//
// At most MAX_PLACES places are remembered. Once the table is full, lines from places not in it
// share one count: the first of them is printed as it is, later ones at the 10th, 100th, ... of
// that shared count, as "... (1000 times from places past the first 4096)". Nothing is ever
// forgotten, so no place can print its first line twice.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct LogThrottle {
    static constexpr size_t MAX_PLACES = 4096;

    // Writes `line` (with or without its newline) to `stream` when this occurrence is one to
    // show, followed by its count when it is a repeat.
    void write(std::FILE* stream, std::string_view line, uint16_t cs, uint16_t ip);

    std::unordered_map<uint64_t, uint64_t> counts;  // occurrences by text and place
    uint64_t further = 0;                           // occurrences from places past the table

    bool operator==(const LogThrottle&) const = default;
    // Saved sorted, so that the same log always gives the same bytes.
    template <typename Io> void serialize(Io& io) {
        if constexpr (Io::loading) {
            uint32_t places = 0;
            io(places);
            if (places > MAX_PLACES) {
                io.fail("remembers more log places than the log keeps");
                return;
            }
            for (uint32_t k = 0; k < places && io.ok(); ++k) {
                uint64_t key = 0, count = 0;
                io(key, count);
                io.check(count != 0 && counts.emplace(key, count).second,
                         "has a log place twice or with no line");
            }
        } else {
            std::vector<std::pair<uint64_t, uint64_t>> sorted(counts.begin(), counts.end());
            std::sort(sorted.begin(), sorted.end());
            io(static_cast<uint32_t>(sorted.size()));
            for (const auto& [key, count] : sorted) {
                io(key, count);
            }
        }
        io(further);
    }
};
