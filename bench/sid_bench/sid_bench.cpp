// What the soundtrack costs the audio thread, median of 5 runs: processor seconds per 60 s of
// output at 48000 Hz for the shared test tune (6502 and chip) and for the chip alone, and the
// cost of a tune whose play routine never returns: its first play call spends the budget a play
// call gets, the soundtrack stops, and the rest is silence.
#include "sid_player/sid_player.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t RATE = 48000;
constexpr int RUNS = 5;

template <typename F> double median_seconds(F&& work) {
    std::vector<double> times;
    for (int i = 0; i < RUNS; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[RUNS / 2];
}

// Runs `work` with the player's "[SID]" lines kept out of the figures.
template <typename F> void quietly(F&& work) {
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    work();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(null);
    ::close(saved);
}

std::unique_ptr<SidPlayer> quiet_player(const std::vector<uint8_t>& tune) {
    std::unique_ptr<SidPlayer> player;
    quietly([&] { player = SidPlayer::from_tune(tune, "bench", RATE); });
    return player;
}

std::vector<uint8_t> psid(uint16_t play_address, const std::vector<uint8_t>& code) {
    // Sized once and filled in place: growing it by the code made GCC 12 see a copy past the end.
    std::vector<uint8_t> file(0x7C + code.size(), 0);
    file[0] = 'P', file[1] = 'S', file[2] = 'I', file[3] = 'D';
    file[7] = 0x7C;   // data offset
    file[8] = 0x10;   // load $1000
    file[10] = 0x10;  // init $1000
    file[12] = static_cast<uint8_t>(play_address >> 8);
    file[13] = static_cast<uint8_t>(play_address);
    std::copy(code.begin(), code.end(), file.begin() + 0x7C);
    return file;
}

}  // namespace

int main() {
    const std::filesystem::path tune_path =
        std::filesystem::path(TORVANE_TESTDATA_DIR) / "sid" / "testtune.sid";
    std::ifstream in(tune_path, std::ios::binary);
    if (in) {
        const std::vector<uint8_t> tune((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        const double seconds = median_seconds([&] {
            auto player = quiet_player(tune);
            for (uint32_t i = 0; i < 60 * RATE; ++i) {
                (void)player->render_sample();
            }
        });
        std::printf("test tune, 60 s at 48000 Hz:    %.3f s of processor time\n", seconds);
    } else {
        std::printf("test tune: not found at %s, skipped\n", tune_path.c_str());
    }

    // Voice 1 sawtooth at full volume, no 6502 at all.
    const double chip_seconds = median_seconds([] {
        auto chip = SidChip::create(SidModel::Mos6581, PAL_SID_CLOCK_HZ, RATE);
        chip->write(0x01, 0x1D);
        chip->write(0x06, 0xF0);
        chip->write(0x18, 0x0F);
        chip->write(0x04, 0x21);
        for (uint32_t i = 0; i < 60 * RATE; ++i) {
            (void)chip->next_sample();
        }
    });
    std::printf("chip alone, 60 s at 48000 Hz:   %.3f s of processor time\n", chip_seconds);

    // Play routine at $1003: JMP $1003.
    const auto runaway_tune = psid(0x1003, {0x60, 0xEA, 0xEA, 0x4C, 0x03, 0x10});
    uint64_t runaway_instructions = 0;
    const double runaway_seconds = median_seconds([&] {
        auto runaway = quiet_player(runaway_tune);
        quietly([&] {
            for (uint32_t i = 0; i < 5 * RATE; ++i) {
                (void)runaway->render_sample();
            }
        });
        runaway_instructions = runaway->play_instructions;
    });
    std::printf("play routine that never returns, 5 s at 48000 Hz: %.3f s of processor time "
                "(%llu instructions run; a play call may run %u)\n",
                runaway_seconds, static_cast<unsigned long long>(runaway_instructions),
                PLAY_INSTRUCTION_BUDGET);
    return 0;
}
