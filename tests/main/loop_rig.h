// A small machine for the loop and key tests: an endless `jmp $` at 1010:0000 and timer or
// keyboard handlers that count their runs in the program's data and return with IRET.
#pragma once

#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "display/display.h"
#include "dos/dos_environment.h"
#include "main/frame_loop.h"
#include "recompiler/recompiler.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The game image's own segment: a timer handler below it would not count as the game's.
constexpr uint16_t RIG_SEGMENT = GAME_IMAGE_SEGMENT;
constexpr uint16_t RIG_INT8_HANDLER = 0x0100;   // counts into RIG_SEGMENT:0200
constexpr uint16_t RIG_INT1C_HANDLER = 0x0180;  // counts into RIG_SEGMENT:0202
constexpr uint16_t RIG_INT9_HANDLER = 0x01C0;   // counts into RIG_SEGMENT:0204
constexpr uint16_t RIG_STACK_TOP = 0x1000;

struct LoopRig {
    std::unique_ptr<MemoryBus> bus = std::make_unique<MemoryBus>();
    CpuState cpu;
    DosEnvironment dos{"."};
    Recompiler recompiler{RIG_SEGMENT};
    Emulation emu{recompiler, cpu, *bus, dos};

    LoopRig() {
        cpu.cs = RIG_SEGMENT;
        cpu.ip = 0;
        cpu.ds = cpu.es = RIG_SEGMENT;
        cpu.ss = 0x2000;
        cpu.sp = RIG_STACK_TOP;
        put(0x0000, {0xEB, 0xFE});                             // jmp $
        put(RIG_INT8_HANDLER, {0x2E, 0xFF, 0x06, 0x00, 0x02,   // inc word [cs:0200h]
                               0xCF});                         // iret
        put(RIG_INT1C_HANDLER, {0x2E, 0xFF, 0x06, 0x02, 0x02,  // inc word [cs:0202h]
                                0xCF});                        // iret
        put(RIG_INT9_HANDLER, {0xE4, 0x60,                     // in al, 60h
                               0x2E, 0xA2, 0x06, 0x02,         // mov [cs:0206h], al
                               0x2E, 0xFF, 0x06, 0x04, 0x02,   // inc word [cs:0204h]
                               0xCF});                         // iret
    }

    void put(uint16_t offset, std::vector<uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(),
                  bus->memory.begin() + linear_address(RIG_SEGMENT, offset));
    }
    void set_vector(uint8_t vector, uint16_t segment, uint16_t offset) {
        bus->write_u16(0, static_cast<uint16_t>(vector * 4), offset);
        bus->write_u16(0, static_cast<uint16_t>(vector * 4 + 2), segment);
    }
    uint16_t int8_runs() { return bus->read_u16(RIG_SEGMENT, 0x200); }
    uint16_t int1c_runs() { return bus->read_u16(RIG_SEGMENT, 0x202); }
    uint16_t int9_runs() { return bus->read_u16(RIG_SEGMENT, 0x204); }
    uint8_t int9_last_code() { return bus->read_u8(RIG_SEGMENT, 0x206); }
    uint32_t bios_tick_count() {
        return bus->read_u16(0, 0x46C) | (static_cast<uint32_t>(bus->read_u16(0, 0x46E)) << 16);
    }
};

// Presents a fixed number of frames, hands out scripted keys by frame and keeps the last picture.
struct FakeDisplay final : Display {
    uint64_t frames_to_show = 0;
    uint64_t presented = 0;
    std::map<uint64_t, KeyEvents> keys;       // by the frame whose key step reports them
    std::optional<uint64_t> fail_at_present;  // 0-based present that fails
    std::vector<uint32_t> picture = std::vector<uint32_t>(SCREEN_PIXELS, 0);

    explicit FakeDisplay(uint64_t frames) : frames_to_show(frames) {}

    bool is_open() override { return presented < frames_to_show; }
    std::optional<std::string> present(const uint32_t* pixels) override {
        if (fail_at_present && presented == *fail_at_present) {
            return std::string("device lost");
        }
        std::copy(pixels, pixels + SCREEN_PIXELS, picture.begin());
        ++presented;
        return std::nullopt;
    }
    KeyEvents take_key_events() override {
        const auto found = keys.find(presented);
        return found == keys.end() ? KeyEvents{} : found->second;
    }
    std::map<uint64_t, std::vector<PadEvent>> pads;  // by frame, as keys
    std::map<uint64_t, bool> focus;                  // focus changes by frame
    std::vector<PadEvent> take_pad_events() override {
        const auto found = pads.find(presented);
        return found == pads.end() ? std::vector<PadEvent>{} : found->second;
    }
    std::optional<bool> take_focus_change() override {
        const auto found = focus.find(presented);
        return found == focus.end() ? std::nullopt : std::optional<bool>(found->second);
    }
    std::vector<PictureShape> shapes;  // every shape the loop asked for, in order
    void set_picture_shape(PictureShape shape) override { shapes.push_back(shape); }
};
