// Builds small MZ files in memory for loader and start-up tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct MzFile {
    uint16_t bytes_in_last_page = 0;
    uint16_t pages = 0;  // 0: computed from the image
    uint16_t header_paragraphs = 2;
    uint16_t ss = 0, sp = 0x100, ip = 0, cs = 0;
    uint16_t relocation_table_offset = 0x1C;
    std::vector<std::pair<uint16_t, uint16_t>> relocations;  // (offset, segment)
    std::vector<uint8_t> image;
    bool compute_size = true;

    std::vector<uint8_t> bytes() const;
};
