#include "bus/memory_bus.h"
#include "common/log.h"
#include "recompiler/code_window.h"
#include "recompiler/recompiler.h"

#include <Zydis/Zydis.h>
#include <cstdio>

namespace {
constexpr size_t LISTING_WINDOW = 512;

bool ends_listing(ZydisMnemonic mnemonic) {
    // RETF decodes as ret with a far branch, so this covers JMP, RET and RETF of any form.
    return mnemonic == ZYDIS_MNEMONIC_JMP || mnemonic == ZYDIS_MNEMONIC_RET;
}
}  // namespace

void Recompiler::dump_instructions(MemoryBus& bus, uint16_t offset, size_t count) {
    log_line(Stream::Out, Reach::Buffered, "=== Disassembly at %04X:%04X ===\n", code_segment,
             offset);
    if (count == 0) {
        return;
    }
    uint8_t window[LISTING_WINDOW];
    const MachineMemory& memory = bus.memory;
    const size_t window_length = fetch_code_window(memory.data(), code_segment, offset, window);

    ZydisFormatter formatter;
    ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
    char text[256];
    size_t position = 0;
    size_t printed = 0;
    while (position < window_length && printed < count) {
        const uint16_t address = static_cast<uint16_t>(offset + position);
        ZydisDecodedInstruction insn;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        if (ZYAN_FAILED(ZydisDecoderDecodeFull(&real_mode_decoder(), window + position,
                                               window_length - position, &insn, operands))) {
            // Zydis formats nothing for bytes it rejects; step over one byte and go on.
            log_line(Stream::Out, Reach::Buffered, "%04X:%04X  (bad)\n", code_segment, address);
            ++position;
            ++printed;
            continue;
        }
        ZydisFormatterFormatInstruction(&formatter, &insn, operands, insn.operand_count_visible,
                                        text, sizeof(text), address, nullptr);
        log_line(Stream::Out, Reach::Buffered, "%04X:%04X  %s\n", code_segment, address, text);
        position += insn.length;
        ++printed;
        if (ends_listing(insn.mnemonic)) {
            break;
        }
    }
}
