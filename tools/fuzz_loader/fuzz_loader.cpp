// libFuzzer target: any bytes as the game executable. The loader must return an image or an
// error, never read or write outside its buffers or the machine's memory.
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "loader/mz_loader.h"

#include <cstdio>
#include <memory>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<MemoryBus> bus = [] {
        // The EXEPACK path prints a line per file; keep the fuzzer's own output readable.
        std::freopen("/dev/null", "w", stdout);
        return std::make_unique<MemoryBus>();
    }();
    CpuState cpu;
    MemorySource source(std::span<const uint8_t>(data, size));
    (void)load_mz_from(source, *bus, cpu, PSP_SEGMENT);

    // Unpack directly as well, with the header fields the input itself gives.
    if (size >= 28) {
        const auto header = static_cast<uint16_t>(data[8] | (data[9] << 8));
        const auto cs = static_cast<uint16_t>(data[0x16] | (data[0x17] << 8));
        (void)unpack_exepack(std::span<const uint8_t>(data, size), header,
                             (static_cast<uint64_t>(cs) + header) * 16);
    }
    return 0;
}
