#include "bus/memory_bus.h"

// Placeholder port map until the machine's I/O work lands: writes are dropped, reads float high,
// no interrupt is delivered.
void MemoryBus::port_out_u8(uint16_t, uint8_t) {}

uint8_t MemoryBus::port_in_u8(uint16_t) {
    return 0xFF;
}

bool MemoryBus::trigger_interrupt(CpuState&, uint8_t) {
    return false;
}
