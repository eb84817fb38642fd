#include "common/log.h"
#include "common/regular_file.h"
#include "sid_player/sid_player.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

// PSID header fields, big-endian words.
constexpr size_t HEADER_DATA_OFFSET = 6;
constexpr size_t HEADER_LOAD_ADDRESS = 8;
constexpr size_t HEADER_INIT_ADDRESS = 10;
constexpr size_t HEADER_PLAY_ADDRESS = 12;

// The C64's processor-port values after reset.
constexpr uint8_t CPU_PORT_DIRECTION = 0x2F;
constexpr uint8_t CPU_PORT_DATA = 0x37;

// The KERNAL's interrupt exit and a bare RTI, at the addresses tunes jump to when their handler is
// done: the player has no KERNAL ROM, so these stand in for it. The exit is PLA TAY PLA TAX PLA
// RTI.
constexpr uint16_t KERNAL_IRQ_EXIT = 0xEA31;
constexpr uint8_t KERNAL_IRQ_EXIT_CODE[] = {0x68, 0xA8, 0x68, 0xAA, 0x68, 0x40};
constexpr uint16_t KERNAL_IRQ_RETURN = 0xEA81;
constexpr uint8_t RTI = 0x40;

uint16_t be16(std::span<const uint8_t> file, size_t offset) {
    return static_cast<uint16_t>(file[offset] << 8 | file[offset + 1]);
}

// No byte past this can reach the C64's memory: the largest data offset, the two bytes of an
// embedded load address, then 64 KiB.
constexpr size_t PSID_USEFUL_BYTES = 0xFFFF + 2 + 0x10000;

struct TuneFile {
    std::vector<uint8_t> head;  // the first PSID_USEFUL_BYTES at most
    uint64_t size = 0;
};

// The tune file, or nothing when it cannot be read: missing, no permission, a folder, or anything
// else that is not a regular file (a FIFO of that name would otherwise stall start-up).
std::optional<TuneFile> read_tune_file(const char* path) {
    auto opened = open_regular_file(path);
    if (!std::holds_alternative<RegularFile>(opened)) {
        return std::nullopt;
    }
    const RegularFile& file = std::get<RegularFile>(opened);
    TuneFile tune;
    tune.size = file.size_bytes;
    tune.head.resize(static_cast<size_t>(std::min<uint64_t>(tune.size, PSID_USEFUL_BYTES)));
    size_t got = 0;
    while (got < tune.head.size()) {
        const ssize_t n = ::read(file.fd, tune.head.data() + got, tune.head.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;  // a file that shrank while being read counts as unreadable
        }
        got += static_cast<size_t>(n);
    }
    return tune;
}

void say(const std::string& line) {
    log_text(Stream::Out, line, Reach::AtOnce);
}

// file holds the tune's bytes, only its first part when the file is longer than anything that could
// be loaded; file_size is what the "Loaded" line reports.
std::unique_ptr<SidPlayer> build_player(std::span<const uint8_t> file, uint64_t file_size,
                                        const std::string& display_path, uint32_t sample_rate_hz) {
    say("[SID] Loaded Commodore 64 soundtrack from '" + display_path + "' (" +
        std::to_string(file_size) + " bytes)\n");
    if (file.size() < PSID_MIN_FILE_BYTES) {
        return nullptr;
    }
    // The format requires the data to start inside the file; a tune that points past its end has
    // nothing to play and is refused like the other unusable files.
    const size_t data_offset = be16(file, HEADER_DATA_OFFSET);
    if (data_offset > file.size()) {
        return nullptr;
    }
    std::span<const uint8_t> data = file.subspan(data_offset);
    uint16_t load_address = be16(file, HEADER_LOAD_ADDRESS);
    if (load_address == 0) {
        // The data begins with its own load address, as a C64 program file does.
        if (data.size() < 2) {
            return nullptr;
        }
        load_address = static_cast<uint16_t>(data[0] | data[1] << 8);
        data = data.subspan(2);
    }
    const uint16_t init_address = be16(file, HEADER_INIT_ADDRESS);

    auto sid = SidChip::create(SidModel::Mos6581, PAL_SID_CLOCK_HZ, std::max(sample_rate_hz, 1u));
    if (sid == nullptr) {
        return nullptr;
    }
    auto player = std::make_unique<SidPlayer>();
    player->memory.sid = std::move(sid);
    auto& ram = player->memory.ram;
    ram[0x0000] = CPU_PORT_DIRECTION;
    ram[0x0001] = CPU_PORT_DATA;
    // No wrap-around: bytes that would land above $FFFF are dropped.
    const size_t room = ram.size() - load_address;
    const size_t placed = std::min(data.size(), room);
    std::copy_n(data.begin(), placed, ram.begin() + load_address);
    std::copy(std::begin(KERNAL_IRQ_EXIT_CODE), std::end(KERNAL_IRQ_EXIT_CODE),
              ram.begin() + KERNAL_IRQ_EXIT);
    ram[KERNAL_IRQ_RETURN] = RTI;

    // Init gets A = 0 (the first song), X = Y = 0; a run that never returns or gets stuck still
    // leaves a player, in whatever state the run left.
    (void)call_routine(player->cpu, player->memory, init_address);

    player->samples_per_frame = samples_per_frame_at(sample_rate_hz);
    player->frame_countdown = 0;
    player->play_address = be16(file, HEADER_PLAY_ADDRESS);
    return player;
}

}  // namespace

std::unique_ptr<SidPlayer>
SidPlayer::create(uint32_t sample_rate_hz,
                  const std::optional<std::filesystem::path>& program_folder) {
    for (const char* path : TUNE_SEARCH_PATHS) {
        if (auto file = read_tune_file(path)) {
            return build_player(file->head, file->size, path, sample_rate_hz);
        }
    }
    std::error_code error;
    if (program_folder && !std::filesystem::equivalent(*program_folder, ".", error)) {
        for (const char* path : TUNE_SEARCH_PATHS) {
            const std::string full = (*program_folder / path).string();
            if (auto file = read_tune_file(full.c_str())) {
                return build_player(file->head, file->size, full, sample_rate_hz);
            }
        }
    }
    say("[SID] 'Torvane.sid' not found. C64 Mode will run with PC Speaker audio.\n");
    return nullptr;
}

std::unique_ptr<SidPlayer> SidPlayer::from_tune(std::span<const uint8_t> file,
                                                const std::string& display_path,
                                                uint32_t sample_rate_hz) {
    return build_player(file, file.size(), display_path, sample_rate_hz);
}
