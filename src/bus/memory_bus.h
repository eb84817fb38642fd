// The emulated PC: 1 MiB of real-mode memory, the EGA planes behind the A0000-AFFFF window, the
// I/O port state and the pictures shown in the window. One record, created once, never copied.
#pragma once

#include "audio/pc_speaker.h"
#include "bus/clock.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct CpuState;

constexpr uint32_t MEMORY_SIZE = 0x100000;
constexpr uint32_t ADDRESS_MASK = 0xFFFFF;
constexpr uint32_t VIDEO_WINDOW_START = 0xA0000;
constexpr uint32_t VIDEO_WINDOW_END = 0xB0000;  // exclusive
constexpr uint32_t PLANE_SIZE = 0x10000;
constexpr int SCREEN_WIDTH = 320;
constexpr int SCREEN_HEIGHT = 200;
constexpr int SCREEN_PIXELS = SCREEN_WIDTH * SCREEN_HEIGHT;

// The PIT's input clock; each channel divides it by its divisor, where 0 counts as 65536.
constexpr uint32_t PIT_INPUT_HZ = 1193182;
// 1193182 / 65536: the rate of divisor 0, the BIOS default of about 18.2 Hz.
constexpr double PIT_DIVISOR_0_HZ = 18.206512451171875;

// Rate of a PIT channel loaded with `divisor`, as the timer line and the diagnostics show it.
constexpr double pit_frequency_hz(uint16_t divisor) {
    return divisor == 0 ? PIT_DIVISOR_0_HZ : static_cast<double>(PIT_INPUT_HZ) / divisor;
}

// Linear address of segment:offset, reduced to 20 bits (FFFF:0010 is 00000).
constexpr uint32_t linear_address(uint16_t segment, uint16_t offset) {
    return ((static_cast<uint32_t>(segment) << 4) + offset) & ADDRESS_MASK;
}

struct MemoryBus {
    MemoryBus();
    MemoryBus(const MemoryBus&) = delete;
    MemoryBus& operator=(const MemoryBus&) = delete;
    ~MemoryBus();

    std::vector<uint8_t> memory;                        // 1 MiB; A0000-AFFFF of it is never used
    std::vector<std::array<uint8_t, PLANE_SIZE>> vram;  // 4 EGA bit planes
    std::array<uint8_t, 4> latches{};
    std::array<uint8_t, 16> palette_regs{};  // 0..15 at start; no port changes them

    // EGA sequencer and graphics controller
    uint8_t seq_index = 0;
    uint8_t map_mask = 0x0F;
    uint8_t gc_index = 0;
    uint8_t set_reset = 0;           // GC 0
    uint8_t enable_set_reset = 0;    // GC 1
    uint8_t color_compare = 0;       // GC 2
    uint8_t data_rotate = 0;         // GC 3: bits 0-2 rotate count, bits 3-4 function
    uint8_t read_map_select = 0;     // GC 4
    uint8_t gc_mode = 0;             // GC 5: bits 0-1 write mode, bit 3 read mode
    uint8_t gc_misc = 0;             // GC 6, kept but unused
    uint8_t color_dont_care = 0x0F;  // GC 7
    uint8_t bit_mask = 0xFF;         // GC 8

    std::unique_ptr<PcSpeaker> speaker;  // absent in headless tests

    // Timer, speaker gate and keyboard
    uint16_t pit_ch0_divisor = 0;  // 0 means 65536
    uint16_t pit_ch2_divisor = 0;
    bool pit_ch0_high_next = false;
    bool pit_ch2_high_next = false;
    uint16_t pit_read_counter = 0;
    uint8_t port61 = 0;
    uint8_t key_latch = 0;

    uint8_t video_mode = 3;  // BIOS mode byte for INT 10h
    bool c64_mode = false;
    bool smooth_mode = true;
    bool vram_dirty = true;

    // Pictures and motion of the two latest engine frames
    std::vector<uint32_t> prev_frame;
    std::vector<uint32_t> cur_frame;
    // The capture target of the next boundary, swapped with the two frames above instead of
    // allocating and copying a picture at every boundary. Its contents mean nothing. So the
    // frames' data() pointers change at every boundary: don't keep them across one.
    std::vector<uint32_t> spare_frame;
    const Clock* clock = &HostClock::instance();
    Clock::TimePoint last_boundary;
    uint64_t boundaries_taken = 0;  // pictures captured so far, by either path
    std::array<int16_t, SCREEN_HEIGHT> row_dx{};
    std::array<int16_t, SCREEN_HEIGHT> row_dy{};
    std::string overlay_text;
    uint32_t overlay_frames = 0;

    // memory_bus.cpp
    uint8_t read_u8(uint16_t segment, uint16_t offset);
    uint16_t read_u16(uint16_t segment, uint16_t offset);
    void write_u8(uint16_t segment, uint16_t offset, uint8_t value);
    void write_u16(uint16_t segment, uint16_t offset, uint16_t value);
    void push_u16(CpuState& cpu, uint16_t value);
    // Makes `source` the time base of the boundary and the interpolation phase, and restarts the
    // phase from its current time (tests install a ManualClock this way).
    void use_clock(const Clock& source);
    uint8_t read_video(uint32_t plane_offset);
    void write_video(uint32_t plane_offset, uint8_t value);

    // ports.cpp
    void port_out_u8(uint16_t port, uint8_t value);
    uint8_t port_in_u8(uint16_t port);
    // OUT/IN of AX: the low port first, then port + 1, so both side effects happen.
    void port_out_u16(uint16_t port, uint16_t value);
    uint16_t port_in_u16(uint16_t port);
    // Gate and pitch into the speaker's shared cells, when a speaker is present.
    void update_speaker();
    bool trigger_interrupt(CpuState& cpu, uint8_t vector);

    // ega_render.cpp
    void render_ega_to_rgb(uint32_t* output);  // output: exactly SCREEN_PIXELS pixels
    // Planes 0-3 at offsets 0-7999 as a picture, in the colour set of the current c64_mode.
    void convert_planes(uint32_t* output) const;
    // The mode tag over `output` (does not count down overlay_frames).
    void draw_mode_tag(uint32_t* output) const;

    // interpolation.cpp
    void on_engine_frame_boundary();
    bool toggle_smooth_mode();
    // Fraction of the interpolation period elapsed since last_boundary, 0 to 1.
    float interpolation_phase() const;
    void build_interpolated(uint32_t* output) const;
};
