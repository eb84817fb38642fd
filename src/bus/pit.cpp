#include "bus/pit.h"

namespace {
bool load_divisor_byte(uint16_t& divisor, bool& high_next, uint8_t value) {
    if (!high_next) {
        divisor = static_cast<uint16_t>((divisor & 0xFF00) | value);
        high_next = true;
        return false;
    }
    divisor = static_cast<uint16_t>((value << 8) | (divisor & 0x00FF));
    high_next = false;
    return true;
}
}  // namespace

bool Pit::write_channel0(uint8_t value) {
    return load_divisor_byte(pit_ch0_divisor, pit_ch0_high_next, value);
}

bool Pit::write_channel2(uint8_t value) {
    return load_divisor_byte(pit_ch2_divisor, pit_ch2_high_next, value);
}

// Access and operating modes are ignored: every channel is loaded low byte, then high byte.
void Pit::write_control(uint8_t value) {
    switch (value >> 6) {
    case 0: pit_ch0_high_next = false; break;
    case 2: pit_ch2_high_next = false; break;
    default: break;  // channel 1 and read-back
    }
}

// One counter serves both channels; the divisors are not involved.
uint8_t Pit::read_counter() {
    ++pit_read_counter;
    return static_cast<uint8_t>(pit_read_counter & 0xFF);
}

uint8_t Pit::read_port61() {
    port61 ^= PORT61_REFRESH_TOGGLE;
    return port61;
}
