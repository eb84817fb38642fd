#include "bus/log_throttle.h"

namespace {
// FNV-1a over the text, then the place. Two places that collide share a count, which can only
// hide a line, never repeat one.
uint64_t place_key(std::string_view line, uint16_t cs, uint16_t ip) {
    uint64_t hash = 0xCBF29CE484222325ull;
    const auto mix = [&hash](uint8_t byte) {
        hash ^= byte;
        hash *= 0x100000001B3ull;
    };
    for (const char c : line) {
        mix(static_cast<uint8_t>(c));
    }
    for (const uint16_t word : {cs, ip}) {
        mix(static_cast<uint8_t>(word & 0xFF));
        mix(static_cast<uint8_t>(word >> 8));
    }
    return hash;
}

bool is_power_of_ten(uint64_t count) {
    while (count >= 10 && count % 10 == 0) {
        count /= 10;
    }
    return count == 1;
}
}  // namespace

void LogThrottle::write(std::FILE* stream, std::string_view line, uint16_t cs, uint16_t ip) {
    if (line.ends_with('\n')) {
        line.remove_suffix(1);
    }
    const uint64_t key = place_key(line, cs, ip);
    uint64_t count = 1;
    bool past_the_table = false;
    if (const auto found = counts.find(key); found != counts.end()) {
        count = ++found->second;
    } else if (counts.size() < MAX_PLACES) {
        counts.emplace(key, 1);
    } else {
        count = ++further;
        past_the_table = true;
    }
    if (!is_power_of_ten(count)) {
        return;
    }
    std::string text(line);
    if (count > 1) {
        text += " (" + std::to_string(count) + " times";
        if (past_the_table) {
            text += " from places past the first " + std::to_string(MAX_PLACES);
        }
        text += ")";
    }
    text += '\n';
    if (stream == stderr) {
        std::fflush(stdout);  // keeps the two streams in event order on a shared terminal
    }
    std::fwrite(text.data(), 1, text.size(), stream);
}
