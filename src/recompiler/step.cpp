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
#include <span>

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

// Whether a block ends with this instruction: it may go on elsewhere, change IF or halt, or load
// CS (MOV or POP into it), after which the next instruction is fetched from another segment.
bool ends_block(const Instruction& insn) {
    if ((insn.checks & (RunCheck::BRANCH | RunCheck::IF_OR_HALT)) != 0) {
        return true;
    }
    return insn.operand_count >= 1 && insn.operands[0].kind == OperandKind::Register16 &&
           insn.operands[0].reg == reg_offset::CS;
}

// Drops the flag results that the block itself overwrites before anything reads them. A write
// to memory may cut the block short right after it (when it writes over code), so there, as at
// the block's end, every flag counts as read.
void drop_dead_flags(std::span<Instruction> code) {
    uint8_t live = FlagBit::ALL;
    for (size_t i = code.size(); i-- > 0;) {
        Instruction& insn = code[i];
        if (may_write_memory(insn)) {
            live = FlagBit::ALL;
        }
        const FlagUse use = flag_use(insn);
        if (use.writes != 0 && (use.writes & live) == 0) {
            if (const Handler dropping = handler_dropping_flags(insn)) {
                insn.handler = dropping;
            }
        }
        live = static_cast<uint8_t>((live & ~use.writes) | use.reads);
    }
}

// Whether a step that moved IP backward closed a loop. A return goes back to where its caller
// stood, which lies before the routine whenever the routine follows it: no loop's top. Counting
// one would cut a waiting loop that calls a routine, or that a timer handler returns into, into
// pieces that never repeat.
bool closes_loop(Op last, uint16_t at, uint16_t ip) {
    return ip <= at && last != Op::Ret && last != Op::Retf && last != Op::Iret;
}
}  // namespace

Recompiler::Recompiler(uint16_t code_segment) : code_segment(code_segment) {}

void forget_written_code(Machine& m, uint32_t address) {
    if (m.running_block != nullptr) {
        m.cache->stop_running(*m.running_block);
    }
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

CodeBlock* Recompiler::decode_block(uint16_t cs, uint16_t ip, MachineMemory& memory) {
    Instruction code[MAX_BLOCK_INSTRUCTIONS];
    unsigned count = 0;
    unsigned bytes = 0;
    uint16_t at = ip;
    while (count < MAX_BLOCK_INSTRUCTIONS) {
        Instruction& insn = code[count];
        if (!decode_at(memory.unnoted(), cs, at, insn)) {
            break;  // ends before it; run alone, it halts the CPU
        }
        // The frame routine's check runs before its first instruction, so that starts a block.
        if (count > 0 && ((insn.checks & RunCheck::FRAME_ROUTINE) != 0 ||
                          bytes + insn.length > MAX_BLOCK_BYTES)) {
            break;
        }
        memory.mark_decoded(linear_address(cs, at), insn.length);
        ++count;
        bytes += insn.length;
        const auto next = static_cast<uint16_t>(at + insn.length);
        if (ends_block(insn) || next < at) {
            break;  // IP wrapping at the end of the segment is no straight line either
        }
        at = next;
    }
    if (count == 0) {
        return nullptr;
    }
    drop_dead_flags(std::span<Instruction>(code, count));
    return &decode_cache.keep_block(linear_address(cs, ip), decode_cache.key(cs, ip), code, count);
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
    if (!use_decode_cache) {
        return run_instructions<false>(cpu, bus, dos, request);
    }
    return use_blocks ? run_blocks(cpu, bus, dos, request)
                      : run_instructions<true>(cpu, bus, dos, request);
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
        const Op op = insn->op;  // the handler may make the cache forget the instruction
        if ((checks & RunCheck::FRAME_ROUTINE) != 0) [[unlikely]] {
            at_frame_routine(cs, bus);
        }
        ip = insn->handler(*insn, machine, insn->next_ip);
        ++executed;
        if ((checks & RunCheck::IF_OR_HALT) != 0) [[unlikely]] {
            if (cpu.halted) {
                break;
            }
            if (tick_due && cpu.flags.if_flag) {
                look_at_if = executed;
            }
        }
        if (idle_skipping && closes_loop(op, at, ip)) [[unlikely]] {
            // Back at the top of a loop: a waiting loop's remaining iterations need not run.
            cpu.ip = ip;
            count.skipped = idle_probe.at_loop_top(cpu, tick_due, request.slice_done + executed,
                                                   request.slice_budget);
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

// The same run as run_instructions, a block at a time: the checks it makes between instructions
// are due only after the instruction that ends a block (a branch may loop back, IF changes only
// at IF_OR_HALT), so they are made once per block. A block is cut short where the run must stop
// or look at IF, and when an instruction in it writes over kept code.
RunCount Recompiler::run_blocks(CpuState& cpu, MemoryBus& bus, DosEnvironment& dos,
                                const RunRequest& request) {
    const uint32_t max_steps = request.max_steps;
    const bool tick_due = request.tick_due;
    const bool idle_skipping = request.idle_skipping;
    Machine machine(cpu, bus, dos, plain_machine, idle_probe.watching ? &idle_probe : nullptr,
                    &decode_cache);
    uint32_t look_at_if = tick_due ? 1 : max_steps;
    RunCount count;
    uint32_t executed = 0;
    uint16_t ip = cpu.ip;
    // The block run last, whose links guess the next one, and where it falls through.
    CodeBlock start;
    CodeBlock* previous = &start;
    uint16_t fall_through = ip;
    for (;;) {
        uint32_t room = look_at_if - executed;
        if (room == 0) [[unlikely]] {
            if (executed >= max_steps || cpu.flags.if_flag) {
                break;
            }
            look_at_if = max_steps;
            room = look_at_if - executed;
        }
        const uint16_t cs = cpu.cs;
        const uint64_t key = decode_cache.key(cs, ip);
        CodeBlock*& link = previous->successors[ip == fall_through ? 0 : 1];
        CodeBlock* block = link;
        if (block->key != key) [[unlikely]] {
            block = &decode_cache.block_for(linear_address(cs, ip));
            if (block->key != key) {
                block = decode_block(cs, ip, bus.memory);
                if (block == nullptr) {
                    if (ip == FRAME_ROUTINE_OFFSET) {
                        at_frame_routine(cs, bus);
                    }
                    cpu.ip = ip;
                    halt_on_invalid(cpu, bus.memory.unnoted());
                    break;
                }
            }
            // Any slot may hold the link, even one forgotten or decoded again meanwhile: a
            // link is only ever followed after its key is compared.
            link = block;
        }
        previous = block;
        const uint8_t checks = block->checks;
        if ((checks & RunCheck::FRAME_ROUTINE) != 0) [[unlikely]] {
            at_frame_routine(cs, bus);
        }
        const Instruction* insn = decode_cache.code_of(*block);
        // Left set after the block: only a handler looks at it, and the next block sets it first.
        machine.running_block = block;
        if (block->count <= room) [[likely]] {
            Handler handler = insn->handler;
            do {
                ip = handler(*insn, machine, insn->next_ip);
                ++insn;
                handler = insn->handler;
            } while (handler != nullptr);
        } else {
            // Cut short where the run must stop: flags the rest of the block would overwrite are
            // still read after the cut, so each instruction keeps all its results.
            const Instruction* const end = insn + room;
            do {
                ip = handler_for(*insn)(*insn, machine, insn->next_ip);
                ++insn;
            } while (insn != end && insn->handler != nullptr);
        }
        executed += insn[-1].ordinal;
        fall_through = insn[-1].next_ip;
        // The last instruction's IF_OR_HALT, taken from the block: when the block stopped before
        // its end, IF and the halt are as they were before it, so looking at them again changes
        // nothing.
        if ((checks & RunCheck::IF_OR_HALT) != 0) [[unlikely]] {
            if (cpu.halted) {
                break;
            }
            if (tick_due && cpu.flags.if_flag) {
                look_at_if = executed;
            }
        }
        if (idle_skipping) [[unlikely]] {
            // Back at or before the last instruction run: the top of a loop.
            const auto at = static_cast<uint16_t>(insn[-1].next_ip - insn[-1].length);
            if (closes_loop(insn[-1].op, at, ip)) {
                cpu.ip = ip;
                count.skipped = idle_probe.at_loop_top(cpu, tick_due, request.slice_done + executed,
                                                       request.slice_budget);
                if (count.skipped > 0) {
                    break;
                }
                machine.watch(idle_probe.watching ? &idle_probe : nullptr);
            }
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
