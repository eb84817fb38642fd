// The 8253 programmable interval timer as the game uses it: channel 0 sets the timer interrupt
// rate, channel 2 the speaker pitch. Port 61h sits here too: its bits 0-1 gate channel 2 onto the
// speaker and its bit 4 is the refresh toggle that channel 1 drives on a real PC.
#pragma once

#include <cstdint>

// The PIT's input clock; each channel divides it by its divisor, where 0 counts as 65536.
constexpr uint32_t PIT_INPUT_HZ = 1193182;
// 1193182 / 65536: the rate of divisor 0, the BIOS default of about 18.2 Hz.
constexpr double PIT_DIVISOR_0_HZ = 18.206512451171875;

// Rate of a PIT channel loaded with `divisor`, as the timer line and the diagnostics show it.
constexpr double pit_frequency_hz(uint16_t divisor) {
    return divisor == 0 ? PIT_DIVISOR_0_HZ : static_cast<double>(PIT_INPUT_HZ) / divisor;
}

// The bits of port 61h the machine acts on. The speaker sounds channel 2's tone only while both
// the gate and the data bit are set; the refresh bit is what delay loops watch flip.
constexpr uint8_t PORT61_TIMER2_GATE = 0x01;   // bit 0: channel 2 counts
constexpr uint8_t PORT61_SPEAKER_DATA = 0x02;  // bit 1: channel 2's output reaches the speaker
constexpr uint8_t PORT61_SPEAKER_ON = PORT61_TIMER2_GATE | PORT61_SPEAKER_DATA;
constexpr uint8_t PORT61_REFRESH_TOGGLE = 0x10;  // bit 4: flips on every read

struct Pit {
    uint16_t pit_ch0_divisor = 0;  // 0 means 65536
    uint16_t pit_ch2_divisor = 0;
    bool pit_ch0_high_next = false;  // true when the next data byte is the high byte
    bool pit_ch2_high_next = false;
    uint16_t pit_read_counter = 0;  // what reads of 40h and 42h return, one step per read
    uint8_t port61 = 0;

    bool operator==(const Pit&) const = default;
    template <typename Io> void serialize(Io& io) {
        io(pit_ch0_divisor, pit_ch2_divisor, pit_ch0_high_next, pit_ch2_high_next, pit_read_counter,
           port61);
    }

    // pit.cpp
    // Ports 40h and 42h take the low byte, then the high byte; true when `value` was the high
    // byte that completed the divisor.
    bool write_channel0(uint8_t value);
    bool write_channel2(uint8_t value);
    // Port 43h: selecting a channel restarts its byte order at the low byte.
    void write_control(uint8_t value);
    // Ports 40h and 42h: games read the counters only to see them move.
    uint8_t read_counter();
    // Port 61h: every read flips the refresh toggle that delay loops poll.
    uint8_t read_port61();
};
