// The DOS and BIOS services the game reaches through INT n, answered from host state. The game's
// files are host files inside one folder, `base_dir`.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct CpuState;
struct MemoryBus;

struct DosEnvironment {
    explicit DosEnvironment(std::filesystem::path base_dir);

    std::filesystem::path base_dir;
    std::deque<std::pair<uint8_t, uint8_t>> key_queue;  // (ASCII, scan code)
    std::vector<std::pair<std::string, std::filesystem::path>> find_results;
    size_t find_index = 0;
    uint32_t tick_count = 0;
    uint16_t next_handle = 5;
    uint16_t dta_segment = 0x1000;
    uint16_t dta_offset = 0x0080;
    uint16_t next_segment = 0x4000;

    // Software interrupt entry point for every INT n the game executes.
    void handle_interrupt(uint8_t vector, CpuState& cpu, MemoryBus& bus);
};
