// libFuzzer target: any bytes as a save file, loaded into a running machine. A load must either
// refuse the bytes and leave the machine as it was, or give a machine that runs and renders:
// nothing may read or write outside its buffers whatever a save says. The CRC is made right
// before the load, so that mutations reach the sections instead of stopping at the checksum; the
// game's hash is taken from the input, so saves of any program serve as seeds. An input that does
// not start like a save is a list of byte patches (a 32-bit offset and a value, five bytes each)
// to a save of a machine with an open file: a few changed fields in an otherwise sound file reach
// every section's checks far more often than mutations of a 2 MiB seed do.
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"
#include "recompiler/recompiler.h"
#include "state/machine_state.h"
#include "state/state_format.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>
#include <zlib.h>

namespace {
struct RunningMachine {
    explicit RunningMachine(const std::filesystem::path& folder) : dos(folder) {
        bus.use_clock(clock);
    }
    // Still, so that two saves of an unchanged machine are the same bytes.
    ManualClock clock;
    MemoryBus bus;
    CpuState cpu;
    DosEnvironment dos;
    Recompiler recompiler{GAME_IMAGE_SEGMENT};
    LoopCounters loop;
    MachineRefs refs() { return MachineRefs{cpu, bus, dos, recompiler, loop}; }
};

// A game folder with the files the seeds' programs open.
std::filesystem::path make_game_folder() {
    char pattern[] = "/tmp/torvane-fuzz-state-XXXXXX";
    const char* folder = ::mkdtemp(pattern);
    if (folder == nullptr) {
        std::abort();
    }
    for (const char* name : {"INPUT.DAT", "JOURNAL.TXT", "TRACK.DAT"}) {
        std::ofstream(std::filesystem::path(folder) / name) << "Torvane!";
    }
    return folder;
}

std::vector<uint8_t> patched_base(const uint8_t* data, size_t size,
                                  const std::filesystem::path& folder) {
    static const std::vector<uint8_t> base = [&folder] {
        RunningMachine source(folder);
        source.cpu.cs = GAME_IMAGE_SEGMENT;
        source.bus.tag.show("[ SAVED ]");
        source.dos.key_queue.emplace_back('a', 0x1E);
        source.dos.find_results.emplace_back("INPUT.DAT", folder / "INPUT.DAT");
        auto opened = open_game_file(folder, "INPUT.DAT", O_RDONLY);
        HostFile file = std::get<HostFile>(std::move(opened));
        file.dos_name = "INPUT.DAT";
        file.host_name = "INPUT.DAT";
        source.dos.open_files.emplace(FIRST_FILE_HANDLE, std::move(file));
        return save_machine_state(source.refs(), 0, "fuzz");
    }();
    std::vector<uint8_t> file = base;
    for (size_t at = 0; at + 5 <= size; at += 5) {
        const uint32_t offset = static_cast<uint32_t>(data[at]) | data[at + 1] << 8 |
                                data[at + 2] << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
        file[offset % (file.size() - 4)] = data[at + 4];
    }
    return file;
}

uint64_t hash_in(const std::vector<uint8_t>& file) {
    const auto opened = open_state_container(file);
    if (const auto* container = std::get_if<StateContainer>(&opened)) {
        const auto game = container->sections.find("GAME");
        if (game != container->sections.end() && game->second.size() == 8) {
            uint64_t hash = 0;
            for (int k = 7; k >= 0; --k) {
                hash = hash << 8 | game->second[static_cast<size_t>(k)];
            }
            return hash;
        }
    }
    return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path folder = [] {
        std::freopen("/dev/null", "w", stdout);
        return make_game_folder();
    }();
    static auto machine = std::make_unique<RunningMachine>(folder);

    const bool whole_file =
        size >= STATE_MAGIC.size() && std::equal(STATE_MAGIC.begin(), STATE_MAGIC.end(), data);
    std::vector<uint8_t> file =
        whole_file ? std::vector<uint8_t>(data, data + size) : patched_base(data, size, folder);
    if (file.size() >= 4 && file.size() <= MAX_STATE_FILE_BYTES) {
        const auto crc =
            static_cast<uint32_t>(crc32(0L, file.data(), static_cast<uInt>(file.size() - 4)));
        for (int k = 0; k < 4; ++k) {
            file[file.size() - 4 + static_cast<size_t>(k)] = static_cast<uint8_t>(crc >> (8 * k));
        }
    }
    MachineRefs refs = machine->refs();
    const std::vector<uint8_t> before = save_machine_state(refs, 0, "fuzz");
    if (const auto failure = load_machine_state(file, refs, hash_in(file))) {
        if (save_machine_state(refs, 0, "fuzz") != before) {
            std::abort();  // a refused save changed the machine
        }
        return 0;
    }
    // A machine a save was accepted for runs and renders.
    RunRequest request;
    request.max_steps = 200;
    (void)machine->recompiler.run(machine->cpu, machine->bus, machine->dos, request);
    std::vector<uint32_t> picture(SCREEN_PIXELS);
    machine->bus.render_ega_to_rgb(picture.data());
    (void)save_machine_state(refs, 0, "fuzz");
    return 0;
}
