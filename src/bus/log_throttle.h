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
//
// A line that is not printed must cost next to nothing, or a loop over an unhandled instruction
// runs at a tenth of its speed: `write_at` counts such a line by its place first and builds its
// text only for the occurrences that are printed.
#pragma once

#include "common/fnv1a.h"
#include "common/log.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// A line's key in the table: a hash of its text and place. Built from the text's pieces, it is
// the same key without the text ever being written out.
class LineKey {
  public:
    LineKey& text(std::string_view piece);
    LineKey& hex4(uint16_t value);  // as "%04X" writes it
    uint64_t at(uint16_t cs, uint16_t ip);

  private:
    uint64_t hash_ = FNV1A_START;
    void mix(uint8_t byte) { hash_ = fnv1a_byte(hash_, byte); }
};

struct LogThrottle {
    static constexpr size_t MAX_PLACES = 4096;

    // Writes `line` (with or without its newline) to `stream` when this occurrence is one to
    // show, followed by its count when it is a repeat.
    void write(std::FILE* stream, std::string_view line, uint16_t cs, uint16_t ip,
               Reach reach = Reach::Buffered);

    // The same for a line that follows from its place and `tag` alone (an instruction's name at
    // CS:IP). `key()` gives the line's key (LineKey of its text and place) and `format(text)`
    // writes its text, without the newline; each is called only when needed: `key` when the place
    // is not among the recent ones, `format` only for an occurrence that is printed.
    template <class Key, class Format>
    void write_at(std::FILE* stream, uint32_t tag, uint16_t cs, uint16_t ip, const Key& key,
                  const Format& format) {
        Recent& recent = recent_.at(cs, ip, tag);
        if (recent.count == nullptr) {
            recent.count = count_for(key(), recent.past_the_table);
        }
        const uint64_t count = ++*recent.count;
        if (!worth_printing(count)) {
            return;
        }
        std::string text;
        format(text);
        ++texts_built;
        print(stream, text, count, recent.past_the_table, Reach::Buffered);
    }

    std::unordered_map<uint64_t, uint64_t> counts;  // occurrences by text and place
    uint64_t further = 0;                           // occurrences from places past the table
    // Lines whose text existed, printed or not: each `write` brings one, `write_at` builds one
    // per printed occurrence. Says what suppressing cost; not part of the machine.
    uint64_t texts_built = 0;

    // The machine's part: what was counted, not the shortcuts to it nor what suppressing cost.
    bool operator==(const LogThrottle& other) const {
        return counts == other.counts && further == other.further;
    }
    // Saved sorted, so that the same log always gives the same bytes.
    template <typename Io> void serialize(Io& io) {
        if constexpr (Io::loading) {
            recent_ = RecentPlaces{};  // its shortcuts point into the table being replaced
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

  private:
    struct Recent {
        uint64_t place = 0;  // CS, IP and tag
        uint64_t* count = nullptr;
        bool past_the_table = false;
    };
    // The places seen last, each with where its count lives (a node of `counts`, whose address
    // never changes, or `further`). Only a shortcut: a copy or a move starts it afresh, so that
    // it never points into another throttle's table.
    struct RecentPlaces {
        static constexpr size_t SLOTS = 64;
        std::array<Recent, SLOTS> slots{};
        RecentPlaces() = default;
        RecentPlaces(const RecentPlaces&) {}
        RecentPlaces& operator=(const RecentPlaces&) {
            slots = {};
            return *this;
        }
        // The slot of this place, emptied when it held another one.
        Recent& at(uint16_t cs, uint16_t ip, uint32_t tag);
    };

    // The count of `key`, entered in the table while it has room; otherwise the shared one.
    uint64_t* count_for(uint64_t key, bool& past_the_table);
    static bool worth_printing(uint64_t count);
    static void print(std::FILE* stream, std::string& text, uint64_t count, bool past_the_table,
                      Reach reach);

    RecentPlaces recent_;
};
