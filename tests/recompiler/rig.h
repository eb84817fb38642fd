// A machine for interpreter tests: code at 1010:0100, DS 2000, ES 3000, SS:SP 4000:0100, the
// frame-boundary hook out of the way (another entry segment, video memory clean).
#pragma once

#include "bus/game_facts.h"
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"
#include "recompiler/recompiler.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

// Rig code runs where the game's image starts, while the recompiler is given another segment as
// the entry one: no rig program meets the frame routine, whatever offsets it reaches.
constexpr uint16_t RIG_CODE_SEGMENT = GAME_IMAGE_SEGMENT;
constexpr uint16_t RIG_ENTRY_SEGMENT = GAME_IMAGE_SEGMENT - 0x110;
static_assert(RIG_ENTRY_SEGMENT != RIG_CODE_SEGMENT);

struct Rig {
    MemoryBus bus;
    CpuState cpu;
    DosEnvironment dos{std::filesystem::temp_directory_path()};
    Recompiler recompiler{RIG_ENTRY_SEGMENT};

    Rig() {
        cpu.cs = RIG_CODE_SEGMENT;
        cpu.ip = 0x0100;
        cpu.ds = 0x2000;
        cpu.es = 0x3000;
        cpu.ss = 0x4000;
        cpu.sp = 0x0100;
        bus.ega.vram_dirty = false;
    }
    void load(const std::vector<uint8_t>& code) { put(cpu.cs, cpu.ip, code); }
    void put(uint16_t segment, uint16_t offset, const std::vector<uint8_t>& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            mem(segment, static_cast<uint16_t>(offset + i)) = bytes[i];
        }
    }
    uint8_t& mem(uint16_t segment, uint16_t offset) {
        return bus.memory[linear_address(segment, offset)];
    }
    uint16_t word(uint16_t segment, uint16_t offset) {
        return static_cast<uint16_t>(mem(segment, offset) |
                                     mem(segment, static_cast<uint16_t>(offset + 1)) << 8);
    }
    bool step() { return recompiler.step(cpu, bus, dos); }
};

// The set flags by their 8086 names in FLAGS word order ("CF PF ZF IF"), so that comparing the
// whole set in one check names the flag that differs when it fails.
inline std::string flag_names(const Flags& flags) {
    // clang-format off
    static const std::pair<uint16_t, const char*> names[] = {
        {0x0001, "CF"}, {0x0004, "PF"}, {0x0010, "AF"}, {0x0040, "ZF"}, {0x0080, "SF"},
        {0x0100, "TF"}, {0x0200, "IF"}, {0x0400, "DF"}, {0x0800, "OF"},
    };
    // clang-format on
    const uint16_t word = flags.to_u16();
    std::string text;
    for (const auto& [bit, name] : names) {
        if ((word & bit) != 0) {
            text += text.empty() ? name : std::string(" ") + name;
        }
    }
    return text;
}

// One row of an instruction table: the bytes, what to set before the step, what to check after.
struct RigCase {
    const char* why;
    std::vector<uint8_t> code;
    std::function<void(Rig&)> setup;
    std::function<void(Rig&)> check;
};

enum class NextIp { FallsThrough, AnyTarget };

// Runs each row on a fresh machine for one step. With FallsThrough, IP must end right behind
// the row's bytes, which proves the row is one instruction.
inline void run_rig_cases(const std::vector<RigCase>& cases, NextIp next_ip) {
    for (const RigCase& c : cases) {
        SCOPED_TRACE(c.why);
        Rig rig;
        rig.load(c.code);
        c.setup(rig);
        const auto fall_through = static_cast<uint16_t>(rig.cpu.ip + c.code.size());
        ASSERT_TRUE(rig.step());
        if (next_ip == NextIp::FallsThrough) {
            EXPECT_EQ(rig.cpu.ip, fall_through) << "the whole row is one instruction";
        }
        c.check(rig);
    }
}
