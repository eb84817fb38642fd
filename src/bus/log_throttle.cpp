/*
 * Counts repeated log lines and lets only some through to the stream. `write` hashes text and
 * place into a key, `count_for` turns the key into a pointer to its count, and `worth_printing`
 * judges the count once it is incremented. The header's `write_at` joins at the same count but
 * tries `RecentPlaces::at` first, which can spare it the key.
 */
#include "bus/log_throttle.h"

#include "common/log.h"

LineKey& LineKey::text(std::string_view piece) {
    for (const char c : piece) {
        mix(static_cast<uint8_t>(c));
    }
    return *this;
}

// Mixes the digits as characters, so 0x0045 gives the same key as the text "0045".
LineKey& LineKey::hex4(uint16_t value) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4) {
        mix(static_cast<uint8_t>(DIGITS[(value >> shift) & 0xF]));
    }
    return *this;
}

// Two places that collide share a count, which can only hide a line, never repeat one.
uint64_t LineKey::at(uint16_t cs, uint16_t ip) {
    for (const uint16_t word : {cs, ip}) {
        mix(static_cast<uint8_t>(word & 0xFF));
        mix(static_cast<uint8_t>(word >> 8));
    }
    return hash_;
}

LogThrottle::Recent& LogThrottle::RecentPlaces::at(uint16_t cs, uint16_t ip, uint32_t tag) {
    const uint64_t place =
        (static_cast<uint64_t>(tag) << 32 | static_cast<uint64_t>(cs) << 16 | ip) +
        1;  // never 0, the empty slot's place
    const uint64_t mixed = place * 0x9E3779B97F4A7C15ull;
    Recent& recent = slots[static_cast<size_t>(mixed >> 58) % SLOTS];
    if (recent.place != place) {
        // The null count makes `write_at` look its key up again instead of adding to the evicted
        // place's count.
        recent = Recent{place};
    }
    return recent;
}

uint64_t* LogThrottle::count_for(uint64_t key, bool& past_the_table) {
    past_the_table = false;
    if (const auto found = counts.find(key); found != counts.end()) {
        return &found->second;
    }
    // Known keys were found above, so a full table turns away only new ones.
    if (counts.size() < MAX_PLACES) {
        return &counts.emplace(key, 0).first->second;
    }
    past_the_table = true;
    return &further;
}

bool LogThrottle::worth_printing(uint64_t count) {
    // 1000 shrinks to 1 and is printed; 120 stops at 12 and is not.
    while (count >= 10 && count % 10 == 0) {
        count /= 10;
    }
    return count == 1;
}

void LogThrottle::print(std::FILE* stream, std::string& text, uint64_t count, bool past_the_table,
                        Reach reach) {
    if (count > 1) {
        text += " (" + std::to_string(count) + " times";
        if (past_the_table) {
            text += " from places past the first " + std::to_string(MAX_PLACES);
        }
        text += ")";
    }
    text += '\n';
    log_text(stream, text, reach);
}

void LogThrottle::write(std::FILE* stream, std::string_view line, uint16_t cs, uint16_t ip,
                        Reach reach) {
    // A line gets the same key with or without its newline, and the count can follow the text.
    if (line.ends_with('\n')) {
        line.remove_suffix(1);
    }
    ++texts_built;
    bool past_the_table = false;
    uint64_t* count = count_for(LineKey().text(line).at(cs, ip), past_the_table);
    ++*count;
    if (!worth_printing(*count)) {
        return;
    }
    std::string text(line);
    print(stream, text, *count, past_the_table, reach);
}
