#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"
#include "recompiler/instruction.h"
#include "recompiler/operands.h"
#include "recompiler/recompiler.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {
constexpr size_t MAX_INSTRUCTION_LENGTH = 15;

struct ByteMasks {
    uint64_t low;
    uint64_t high;
};

constexpr ByteMasks masks_for(unsigned length) {
    const uint64_t low = length >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * length)) - 1;
    const uint64_t high = length <= 8 ? 0 : (uint64_t{1} << (8 * (length - 8))) - 1;
    return {low, high};
}

constexpr std::array<ByteMasks, 16> BYTE_MASKS = [] {
    std::array<ByteMasks, 16> masks{};
    for (unsigned i = 0; i < masks.size(); ++i) {
        masks[i] = masks_for(i);
    }
    return masks;
}();

struct SixteenBytes {
    uint64_t low;
    uint64_t high;
};

// 16 bytes from `address`; past the top of memory the bytes wrap to address 0, as the 8086's
// 20 address lines do.
inline SixteenBytes load_16(const uint8_t* ram, uint32_t address) {
    SixteenBytes bytes;
    if (address <= MEMORY_SIZE - 16) [[likely]] {
        std::memcpy(&bytes.low, ram + address, 8);
        std::memcpy(&bytes.high, ram + address + 8, 8);
        return bytes;
    }
    uint8_t wrapped[16];
    for (uint32_t i = 0; i < 16; ++i) {
        wrapped[i] = ram[(address + i) & ADDRESS_MASK];
    }
    std::memcpy(&bytes.low, wrapped, 8);
    std::memcpy(&bytes.high, wrapped + 8, 8);
    return bytes;
}

// The fetch window: at most 15 bytes and never past offset FFFF of the code segment.
size_t fetch_window_length(uint16_t ip) {
    const size_t to_segment_end = 0x10000u - ip;
    return to_segment_end < MAX_INSTRUCTION_LENGTH ? to_segment_end : MAX_INSTRUCTION_LENGTH;
}

// Decodes at CS:IP; `bytes` receives the instruction's bytes, zero past its length.
bool decode_at(const uint8_t* ram, uint16_t cs, uint16_t ip, Instruction& out,
               SixteenBytes& bytes) {
    bytes = load_16(ram, linear_address(cs, ip));
    uint8_t window[16];
    std::memcpy(window, &bytes.low, 8);
    std::memcpy(window + 8, &bytes.high, 8);
    if (!decode_instruction(std::span<const uint8_t>(window, fetch_window_length(ip)), ip, out)) {
        return false;
    }
    const ByteMasks& masks = BYTE_MASKS[out.length];
    bytes.low &= masks.low;
    bytes.high &= masks.high;
    return true;
}

void halt_on_invalid(CpuState& cpu, const uint8_t* ram) {
    std::fprintf(stderr, "[CPU ERROR] Invalid instruction at %04X:%04X (byte=0x%02X)\n", cpu.cs,
                 cpu.ip, ram[linear_address(cpu.cs, cpu.ip)]);
    cpu.halted = true;
    cpu.cpu_error = true;
}

}  // namespace

Recompiler::Recompiler(uint16_t code_segment)
    : code_segment(code_segment), decode_cache(DECODE_CACHE_SLOTS) {}

TORVANE_HOT const Instruction* Recompiler::fetch(const CpuState& cpu, const uint8_t* ram,
                                                 Instruction& fresh) {
    SixteenBytes bytes;
    if (!use_decode_cache || decode_cache.empty()) {
        return decode_at(ram, cpu.cs, cpu.ip, fresh, bytes) ? &fresh : nullptr;
    }
    const uint32_t address = linear_address(cpu.cs, cpu.ip);
    CachedInstruction& slot = decode_cache[address & (DECODE_CACHE_SLOTS - 1)];
    bytes = load_16(ram, address);
    const ByteMasks& masks = BYTE_MASKS[slot.insn.length];
    const bool hit = slot.insn.length != 0 && slot.cs == cpu.cs && slot.ip == cpu.ip &&
                     (bytes.low & masks.low) == slot.bytes_low &&
                     (bytes.high & masks.high) == slot.bytes_high;
    if (!hit) [[unlikely]] {
        if (!decode_at(ram, cpu.cs, cpu.ip, slot.insn, bytes)) {
            slot.insn.length = 0;  // no half-filled entry may ever hit
            return nullptr;
        }
        slot.cs = cpu.cs;
        slot.ip = cpu.ip;
        slot.bytes_low = bytes.low;
        slot.bytes_high = bytes.high;
    }
    return &slot.insn;
}

bool Recompiler::step(CpuState& cpu, MemoryBus& bus, DosEnvironment& dos) {
    return run(cpu, bus, dos, RunRequest{}).executed == 1;
}

RunCount Recompiler::run(CpuState& cpu, MemoryBus& bus, DosEnvironment& dos,
                         const RunRequest& request) {
    RunCount count;
    const uint8_t* ram = bus.memory.data();
    Machine machine(cpu, bus, dos, plain_machine, idle_probe.watching ? &idle_probe : nullptr);
    Instruction fresh;
    while (count.executed < request.max_steps && !cpu.halted) {
        if (count.executed > 0 && request.tick_due && cpu.flags.if_flag) {
            break;
        }
        if (cpu.ip == FRAME_ROUTINE_OFFSET && cpu.cs == code_segment && bus.ega.vram_dirty) {
            bus.on_engine_frame_boundary();
            idle_probe.disturb();
        }
        const Instruction* insn = fetch(cpu, ram, fresh);
        if (insn == nullptr) [[unlikely]] {
            halt_on_invalid(cpu, ram);
            break;
        }
        const uint16_t ip = cpu.ip;
        cpu.ip = static_cast<uint16_t>(ip + insn->length);
        execute_instruction(*insn, machine);
        ++count.executed;
        if (cpu.ip <= ip && request.idle_skipping) {
            // Back at the top of a loop: a waiting loop's remaining iterations need not run.
            count.skipped = idle_probe.at_loop_top(cpu, request.slice_done + count.executed,
                                                   request.slice_budget);
            if (count.skipped > 0) {
                break;
            }
            machine.watch(idle_probe.watching ? &idle_probe : nullptr);
        }
    }
    return count;
}
