// The emulated PC: 1 MiB of real-mode memory and the chips behind the ports, each a record of its
// own (ega.h, pit.h, keyboard.h), the pictures shown in the window (frame_capture.h, mode_tag.h)
// and the display mode flags. One record, created once, never copied.
#pragma once

#include "audio/pc_speaker.h"
#include "bus/clock.h"
#include "bus/ega.h"
#include "bus/frame_capture.h"
#include "bus/keyboard.h"
#include "bus/log_throttle.h"
#include "bus/machine_memory.h"
#include "bus/memory_map.h"
#include "bus/mode_tag.h"
#include "bus/picture.h"
#include "bus/pit.h"

#include <cstdint>
#include <memory>
#include <vector>

struct CpuState;

// What one IN gave, and whether it changed what a later read returns (a counter stepped, a
// toggle flipped): a read that changes nothing can be repeated without running it again.
struct PortRead {
    uint16_t value = 0;
    bool changed_state = false;
};

struct MemoryBus {
    // With a host audio output, building the machine opens its sound; without one (tests) the
    // speaker's cells are kept and nothing is heard.
    explicit MemoryBus(AudioHost* audio_output = nullptr,
                       const SidPlayerFactory& make_sid_player = {});
    MemoryBus(const MemoryBus&) = delete;
    MemoryBus& operator=(const MemoryBus&) = delete;
    ~MemoryBus();

    MachineMemory memory;  // 1 MiB; A0000-AFFFF of it is never used
    Ega ega;
    PcSpeaker speaker;
    Pit pit;
    Keyboard keyboard;

    uint8_t video_mode = 3;  // BIOS mode byte for INT 10h
    bool c64_mode = false;
    bool smooth_mode = true;

    FrameCapture frames;
    ModeTag tag;
    LogThrottle log;  // the machine's own repeated lines: "[UNHANDLED]", "[PIT]"

    // memory_bus.cpp
    uint8_t read_u8(uint16_t segment, uint16_t offset);
    uint16_t read_u16(uint16_t segment, uint16_t offset);
    void write_u8(uint16_t segment, uint16_t offset, uint8_t value);
    void write_u16(uint16_t segment, uint16_t offset, uint16_t value);
    void push_u16(CpuState& cpu, uint16_t value);
    // Makes `source` the time base of the boundary and the interpolation phase, and restarts the
    // phase from its current time (tests install a ManualClock this way).
    void use_clock(const Clock& source);

    // ports.cpp
    void port_out_u8(uint16_t port, uint8_t value);
    // OUT/IN of AX: the low port first, then port + 1, so both side effects happen.
    void port_out_u16(uint16_t port, uint16_t value);
    // IN with what the read did: the port's own code says whether it changed the machine, so
    // that idle skipping never needs a second list of ports with side effects to keep in step.
    PortRead port_read_u8(uint16_t port);
    PortRead port_read_u16(uint16_t port);
    // IN for callers that want the value alone.
    uint8_t port_in_u8(uint16_t port) { return static_cast<uint8_t>(port_read_u8(port).value); }
    uint16_t port_in_u16(uint16_t port) { return port_read_u16(port).value; }
    // Gate and pitch into the speaker's shared cells.
    void update_speaker();

    // interrupts.cpp
    bool trigger_interrupt(CpuState& cpu, uint8_t vector);

    // ega_render.cpp
    void render_ega_to_rgb(uint32_t* output);  // output: exactly SCREEN_PIXELS pixels
    // The presented picture in two halves: the game's picture (capturing first when the game
    // drew without reaching a boundary for 45 ms), then the tag while its frames last, counting
    // one down; true when it drew the tag.
    void render_game_picture(uint32_t* output);
    // The same into a picture that holds what `shown` says (the window's own, which nothing
    // else writes): a game that waits changes few rows or none, and only those are written.
    void render_game_picture(uint32_t* output, ShownRows& shown);
    bool draw_counted_tag(uint32_t* output);
    // The captured frames as shown now: interpolated, or the latest one. Captures nothing.
    void show_captured(uint32_t* output) const;
    void show_captured(uint32_t* output, ShownRows& shown) const;
    // C64 mode on or off, with the frames already captured shown in the new colours.
    void set_c64_mode(bool on);
    // Planes 0-3 at offsets 0-7999 as a picture, in the colour set of the current c64_mode.
    void convert_planes(uint32_t* output) const;

    // interpolation.cpp
    void on_engine_frame_boundary();
    bool toggle_smooth_mode();
};
