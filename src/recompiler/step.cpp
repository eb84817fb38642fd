#include "bus/memory_bus.h"
#include "common/log.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"
#include "recompiler/code_window.h"
#include "recompiler/instruction.h"
#include "recompiler/operands.h"
#include "recompiler/recompiler.h"

#include <cstdio>
#include <cstring>

namespace {
// Decodes at CS:IP from memory as it stands.
bool decode_at(const uint8_t* ram, uint16_t cs, uint16_t ip, Instruction& out) {
    uint8_t window[MAX_INSTRUCTION_LENGTH];
    const size_t length = fetch_code_window(ram, cs, ip, window);
    if (!decode_instruction(std::span<const uint8_t>(window, length), ip, out)) {
        return false;
    }
    if (ip == FRAME_ROUTINE_OFFSET) {
        out.checks |= RunCheck::FRAME_ROUTINE;
    }
    return true;
}

void halt_on_invalid(CpuState& cpu, const uint8_t* ram) {
    log_line(Stream::Err, Reach::AtOnce,
             "[CPU ERROR] Invalid instruction at %04X:%04X (byte=0x%02X)\n", cpu.cs, cpu.ip,
             ram[linear_address(cpu.cs, cpu.ip)]);
    cpu.halted = true;
    cpu.cpu_error = true;
}

}  // namespace

Recompiler::Recompiler(uint16_t code_segment) : code_segment(code_segment) {}

void forget_written_code(Machine& m, uint32_t address) {
    m.bus.memory.note_write(address);
    m.cache->forget_written(m.bus.memory);
}

const Instruction* Recompiler::decode_into_cache(uint16_t cs, uint16_t ip, MachineMemory& memory) {
    const uint32_t address = linear_address(cs, ip);
    CachedInstruction& slot = decode_cache.slot_for(address);
    if (!decode_at(memory.unnoted(), cs, ip, slot.insn)) {
        slot.key = EMPTY_SLOT;
        return nullptr;
    }
    slot.key = decode_cache.key(cs, ip);
    memory.mark_decoded(address, slot.insn.length);
    return &slot.insn;
}

bool Recompiler::step(CpuState& cpu, MemoryBus& bus, DosEnvironment& dos) {
    return run(cpu, bus, dos, RunRequest{}).executed == 1;
}

RunCount Recompiler::run(CpuState& cpu, MemoryBus& bus, DosEnvironment& dos,
                         const RunRequest& request) {
    if (cpu.halted) {
        return {};
    }
    if (bus.memory.code_written()) {
        decode_cache.forget_written(bus.memory);  // written by the host since the last run
    }
    return use_decode_cache ? run_instructions<true>(cpu, bus, dos, request)
                            : run_instructions<false>(cpu, bus, dos, request);
}

template <bool cached>
RunCount Recompiler::run_instructions(CpuState& cpu, MemoryBus& bus, DosEnvironment& dos,
                                      const RunRequest& request) {
    const uint32_t max_steps = request.max_steps;
    const bool tick_due = request.tick_due;
    const bool idle_skipping = request.idle_skipping;
    Machine machine(cpu, bus, dos, plain_machine, idle_probe.watching ? &idle_probe : nullptr,
                    &decode_cache);
    // A tick owed is taken before the first instruction after the first that finds IF set. IF
    // changes only by the instructions marked for it, so the run looks at it only after the
    // first instruction and after those.
    uint32_t look_at_if = tick_due ? 1 : max_steps;
    RunCount count;
    uint32_t executed = 0;
    uint16_t ip = cpu.ip;
    Instruction fresh;
    for (;;) {
        if (executed >= look_at_if) [[unlikely]] {
            if (executed >= max_steps || cpu.flags.if_flag) {
                break;
            }
            look_at_if = max_steps;  // no tick can be taken before IF is set again
        }
        const uint16_t cs = cpu.cs;
        const Instruction* insn;
        if constexpr (cached) {
            const CachedInstruction& slot = decode_cache.slot_for(uint32_t{cs} * 16 + ip);
            insn = &slot.insn;
            if (slot.key != decode_cache.key(cs, ip)) [[unlikely]] {
                insn = decode_into_cache(cs, ip, bus.memory);
            }
        } else {
            insn = decode_at(bus.memory.unnoted(), cs, ip, fresh) ? &fresh : nullptr;
        }
        if (insn == nullptr) [[unlikely]] {
            if (ip == FRAME_ROUTINE_OFFSET) {
                at_frame_routine(cs, bus);
            }
            cpu.ip = ip;
            halt_on_invalid(cpu, bus.memory.unnoted());
            break;
        }
        const uint16_t at = ip;
        const uint8_t checks = insn->checks;
        if ((checks & RunCheck::FRAME_ROUTINE) != 0) [[unlikely]] {
            at_frame_routine(cs, bus);
        }
        ip = insn->handler(*insn, machine, static_cast<uint16_t>(at + insn->length));
        ++executed;
        if ((checks & RunCheck::IF_OR_HALT) != 0) [[unlikely]] {
            if (cpu.halted) {
                break;
            }
            if (tick_due && cpu.flags.if_flag) {
                look_at_if = executed;
            }
        }
        if (idle_skipping && ip <= at) [[unlikely]] {
            // Back at the top of a loop: a waiting loop's remaining iterations need not run.
            cpu.ip = ip;
            count.skipped =
                idle_probe.at_loop_top(cpu, request.slice_done + executed, request.slice_budget);
            if (count.skipped > 0) {
                break;
            }
            machine.watch(idle_probe.watching ? &idle_probe : nullptr);
        }
    }
    cpu.ip = ip;
    count.executed = executed;
    return count;
}

void Recompiler::at_frame_routine(uint16_t cs, MemoryBus& bus) {
    if (cs == code_segment && bus.ega.vram_dirty) {
        bus.on_engine_frame_boundary();
        idle_probe.disturb();
    }
}
