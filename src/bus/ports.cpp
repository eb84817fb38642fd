// The port map: which chip answers each port the game uses.
#include "bus/memory_bus.h"
#include "common/log.h"

#include <cstdio>

namespace {
// The bus does not know the instruction behind a port write, so the line counts as coming from
// one place whatever code programs the timer.
void report_channel0(LogThrottle& log, uint16_t divisor) {
    const uint32_t shown = divisor == 0 ? 65536u : divisor;
    char line[96];
    std::snprintf(line, sizeof line, "[PIT] Channel 0 divisor set to %u (frequency: %.2f Hz)",
                  shown, pit_frequency_hz(divisor));
    log.write(stdout, line, 0, 0, Reach::AtOnce);
}
}  // namespace

void MemoryBus::port_out_u8(uint16_t port, uint8_t value) {
    switch (port) {
    case 0x40:  // PIT channel 0 data
        if (pit.write_channel0(value)) {
            report_channel0(log, pit.pit_ch0_divisor);
        }
        break;
    case 0x42:  // PIT channel 2 data: the speaker pitch
        if (pit.write_channel2(value)) {
            update_speaker();
        }
        break;
    case 0x43: pit.write_control(value); break;  // PIT control word
    case 0x61:                                   // speaker gate
        pit.port61 = value;
        update_speaker();
        break;
    case 0x3C4: ega.seq_index = value; break;
    case 0x3C5: ega.write_sequencer_data(value); break;
    case 0x3CE: ega.gc_index = value; break;
    case 0x3CF: ega.write_graphics_data(value); break;
    default: break;  // PIC, keyboard status, attribute and CRT controllers: no effect here
    }
}

PortRead MemoryBus::port_read_u8(uint16_t port) {
    switch (port) {
    case 0x40:
    case 0x42: return {pit.read_counter(), true};
    case 0x60: return {keyboard.key_latch, false};  // the latch is not consumed
    case 0x61: return {pit.read_port61(), true};
    case 0x3DA: return {ega.read_input_status(), true};
    default: return {0xFF, false};
    }
}

void MemoryBus::port_out_u16(uint16_t port, uint16_t value) {
    port_out_u8(port, static_cast<uint8_t>(value & 0xFF));
    port_out_u8(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8));
}

PortRead MemoryBus::port_read_u16(uint16_t port) {
    const PortRead low = port_read_u8(port);
    const PortRead high = port_read_u8(static_cast<uint16_t>(port + 1));
    return {static_cast<uint16_t>(low.value | (high.value << 8)),
            low.changed_state || high.changed_state};
}

void MemoryBus::update_speaker() {
    const uint32_t frequency_hz = pit.pit_ch2_divisor == 0 ? 0 : PIT_INPUT_HZ / pit.pit_ch2_divisor;
    speaker.set_gate((pit.port61 & PORT61_SPEAKER_ON) == PORT61_SPEAKER_ON, frequency_hz);
}
