// libFuzzer target: any bytes as a program to pack. The packer must refuse or produce a file that
// the loader takes through its EXEPACK path to the same memory and entry registers as the input
// itself (read as a plain MZ file, or, after a first byte of 0, as a bare image with no
// relocations). It aborts on any difference.
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "exepack_pack/exepack_pack.h"
#include "loader/mz_loader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {
struct Load {
    std::unique_ptr<MemoryBus> bus = std::make_unique<MemoryBus>();
    CpuState cpu;
    bool ok = false;
};

void load(Load& into, std::span<const uint8_t> file) {
    std::fill(into.bus->memory.begin(), into.bus->memory.end(), uint8_t{0});
    into.cpu = CpuState{};
    MemorySource source(file);
    into.ok =
        std::holds_alternative<LoadInfo>(load_mz_from(source, *into.bus, into.cpu, PSP_SEGMENT));
}

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "packed program differs: %s\n", what);
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Load plain, packed;
    static const bool quiet = [] {
        // The loader prints a line per packed file; keep the fuzzer's own output readable.
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)quiet;
    const std::span<const uint8_t> input(data, size);

    std::vector<uint8_t> plain_file;
    std::variant<std::vector<uint8_t>, PackError> result;
    if (size > 0 && data[0] == 0) {
        PlainProgram program;
        program.image.assign(input.begin() + 1, input.end());
        program.ss = static_cast<uint16_t>((size + 15) / 16);
        program.sp = 0x100;
        result = pack_exepack(program);
        // The same program as a plain file: a 2-paragraph header, no relocations.
        plain_file.assign(32, 0);
        plain_file[0] = 'M';
        plain_file[1] = 'Z';
        plain_file[8] = 2;
        plain_file[0x0E] = static_cast<uint8_t>(program.ss & 0xFF);
        plain_file[0x0F] = static_cast<uint8_t>(program.ss >> 8);
        plain_file[0x11] = 0x01;
        plain_file.insert(plain_file.end(), program.image.begin(), program.image.end());
        plain_file[0x18] = 0x1C;
    } else {
        result = pack_mz_file(input);
        plain_file.assign(input.begin(), input.end());
    }
    if (std::holds_alternative<PackError>(result)) {
        return 0;
    }
    const std::vector<uint8_t>& packed_file = std::get<std::vector<uint8_t>>(result);
    load(plain, plain_file);
    load(packed, packed_file);
    check(plain.ok == packed.ok, "one of the two loads failed");
    if (!plain.ok) {
        return 0;
    }
    check(plain.bus->memory == packed.bus->memory, "memory");
    check(plain.cpu.cs == packed.cpu.cs && plain.cpu.ip == packed.cpu.ip, "entry");
    check(plain.cpu.ss == packed.cpu.ss && plain.cpu.sp == packed.cpu.sp, "stack");
    return 0;
}
