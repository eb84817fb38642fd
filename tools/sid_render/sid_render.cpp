// sid_render TUNE.sid SECONDS OUT.wav [--rate HZ]
// Builds the soundtrack player from the given tune exactly as the program does after its search,
// renders SECONDS of output sample by sample and writes it as a mono float WAV file. Prints the
// player's "[SID]" lines and how long the rendering alone took.
#include "audio/wav_writer.h"
#include "sid_player/sid_player.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t DEFAULT_RATE_HZ = 48000;
constexpr uint32_t MAX_RATE_HZ = 1'000'000;
constexpr double MAX_SECONDS = 3600.0;
// The clock is read once before and once after each chunk, so a larger chunk means less timing
// overhead per sample. At the default rate one chunk is 4800 / 48000 = 0.1 s of sound.
constexpr size_t CHUNK_SAMPLES = 4800;

struct Options {
    std::string tune;
    double seconds = 0.0;
    std::string out;
    uint32_t rate_hz = DEFAULT_RATE_HZ;
};

// Returns 2 so that main can end with "return usage(...)"; failures after the arguments are
// accepted return 1 instead.
int usage(const char* problem) {
    std::fprintf(stderr, "sid_render: %s\n", problem);
    std::fprintf(stderr, "usage: sid_render TUNE.sid SECONDS OUT.wav [--rate HZ]\n"
                         "  SECONDS  length to render, above 0 and at most 3600\n"
                         "  --rate   output sample rate in Hz, 1 to 1000000 (default 48000)\n");
    return 2;
}

// The number must fill the whole text, so "10s" is rejected. The test is written as !(value > 0.0)
// because from_chars accepts "nan", which would pass a plain value <= 0.0 check.
std::optional<double> parse_seconds(std::string_view text) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !(value > 0.0) ||
        value > MAX_SECONDS) {
        return std::nullopt;
    }
    return value;
}

// Parsing into an unsigned type rejects "-1", and the end check rejects "48k". A number too large
// for 32 bits comes back as an error, not as a wrapped value.
std::optional<uint32_t> parse_rate(std::string_view text) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 ||
        value > MAX_RATE_HZ) {
        return std::nullopt;
    }
    return value;
}

// An empty file gives an empty vector, not nullopt, so judging its content is left to
// SidPlayer::from_tune.
std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::vector<std::string_view> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--rate") {
            if (i + 1 >= argc) {
                return usage("--rate needs a value");
            }
            // The increment consumes the value so that the loop doesn't also take it as a
            // positional argument. If --rate is repeated, the last one wins.
            const auto rate = parse_rate(argv[++i]);
            if (!rate) {
                return usage("--rate must be a whole number from 1 to 1000000");
            }
            options.rate_hz = *rate;
        } else if (arg.starts_with("--")) {
            return usage("unknown option");
        } else {
            positional.push_back(arg);
        }
    }
    // Must come before the indexing below, which has no bounds check of its own.
    if (positional.size() != 3) {
        return usage("expected TUNE.sid SECONDS OUT.wav");
    }
    options.tune = positional[0];
    const auto seconds = parse_seconds(positional[1]);
    if (!seconds) {
        return usage("SECONDS must be a number above 0 and at most 3600");
    }
    options.seconds = *seconds;
    options.out = positional[2];

    const auto file = read_file(options.tune);
    if (!file) {
        std::fprintf(stderr, "sid_render: cannot read %s\n", options.tune.c_str());
        return 1;
    }
    // The player is built before the output is opened, so an unusable tune ends the run without
    // touching OUT.wav.
    auto player = SidPlayer::from_tune(*file, options.tune, options.rate_hz);
    if (player == nullptr) {
        std::fprintf(stderr, "sid_render: %s is not a usable tune\n", options.tune.c_str());
        return 1;
    }

    WavWriter wav;
    if (!wav.open(options.out, options.rate_hz, 1)) {
        std::fprintf(stderr, "sid_render: cannot create %s\n", options.out.c_str());
        return 1;
    }
    // Rounds to the nearest whole sample. The largest request, 3600 s at 1000000 Hz, is 3.6
    // billion samples, so a signed 32-bit count would overflow.
    const auto total = static_cast<uint64_t>(std::llround(options.seconds * options.rate_hz));
    std::vector<float> chunk;
    chunk.reserve(CHUNK_SAMPLES);
    std::chrono::steady_clock::duration render_time{};
    for (uint64_t done = 0; done < total;) {
        // The last chunk may be short: 0.25 s at 48000 Hz is 12000 samples, rendered as 4800, 4800
        // and 2400.
        const uint64_t count = std::min<uint64_t>(CHUNK_SAMPLES, total - done);
        // Clearing keeps the reserved capacity, so the timed loop doesn't allocate for the buffer.
        chunk.clear();
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < count; ++i) {
            chunk.push_back(player->render_sample());
        }
        // Stopped before the append, which keeps file output out of the reported time.
        render_time += std::chrono::steady_clock::now() - start;
        wav.append(chunk);
        done += count;
    }
    // Closing comes before the summary so that success is printed only once close has reported it.
    if (!wav.close()) {
        std::fprintf(stderr, "sid_render: writing %s failed\n", options.out.c_str());
        return 1;
    }
    const double render_s = std::chrono::duration<double>(render_time).count();
    std::printf("[SID_RENDER] %llu samples (%.2f s at %u Hz) rendered in %.3f s, written to %s\n",
                static_cast<unsigned long long>(total),
                static_cast<double>(total) / options.rate_hz, options.rate_hz, render_s,
                options.out.c_str());
    return 0;
}
