// libFuzzer target for the interpreter: the input sets the registers and the code bytes, then up
// to 10000 steps run. Whatever the bytes, nothing may read or write outside the machine's arrays,
// divide by zero or overflow (built with ASan and UBSan).
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"
#include "recompiler/recompiler.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace {
constexpr size_t REGISTER_BYTES = 2 * 13 + 2;  // 13 registers, FLAGS, then a mode byte
constexpr int MAX_STEPS = 10000;

uint16_t take_u16(const uint8_t* data, size_t index) {
    return static_cast<uint16_t>(data[2 * index] | (data[2 * index + 1] << 8));
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // "[UNHANDLED]" lines would dominate the run time.
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    close(devnull);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < REGISTER_BYTES + 1) {
        return 0;
    }
    static const std::filesystem::path dos_dir = [] {
        const auto dir = std::filesystem::temp_directory_path() / "torvane_fuzz_step";
        std::filesystem::create_directories(dir);
        return dir;
    }();
    // One machine for the whole run: building a bus and a decode cache per input would cost more
    // than the 10000 steps. Memory is cleared; the cache must cope with whatever it remembers.
    static MemoryBus bus;
    static Recompiler recompiler;
    std::fill(bus.memory.begin(), bus.memory.end(), uint8_t{0});
    DosEnvironment dos(dos_dir);
    CpuState cpu;
    uint16_t* const registers[] = {&cpu.ax, &cpu.cx, &cpu.dx, &cpu.bx, &cpu.sp, &cpu.bp, &cpu.si,
                                   &cpu.di, &cpu.es, &cpu.cs, &cpu.ss, &cpu.ds, &cpu.ip};
    for (size_t i = 0; i < 13; ++i) {
        *registers[i] = take_u16(data, i);
    }
    cpu.flags.load_u16(take_u16(data, 13));
    const uint8_t mode = data[REGISTER_BYTES - 1];

    // The code goes at CS:IP, wrapping at the top of memory like the address lines; a copy at
    // DS:0 and ES:0 gives the memory operands and string instructions something to chew on.
    const uint8_t* code = data + REGISTER_BYTES;
    const size_t code_size = size - REGISTER_BYTES;
    const uint32_t starts[] = {linear_address(cpu.cs, cpu.ip), linear_address(cpu.ds, 0),
                               linear_address(cpu.es, 0)};
    for (const uint32_t start : starts) {
        for (size_t i = 0; i < code_size && i < MEMORY_SIZE; ++i) {
            bus.memory[(start + i) & ADDRESS_MASK] = code[i];
        }
    }

    recompiler.code_segment = static_cast<uint16_t>((mode & 1) != 0 ? cpu.cs : cpu.cs ^ 0x1234);
    recompiler.plain_machine = (mode & 2) != 0;
    recompiler.use_decode_cache = (mode & 4) == 0;
    for (int i = 0; i < MAX_STEPS && recompiler.step(cpu, bus, dos); ++i) {
    }
    return 0;
}
