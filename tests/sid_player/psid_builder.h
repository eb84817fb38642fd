// Made-up PSID files for the soundtrack tests: a version 2 header with the fields the player reads,
// followed by the given bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct PsidFields {
    uint16_t data_offset = 0x7C;
    uint16_t load_address = 0x1000;
    uint16_t init_address = 0x1000;
    uint16_t play_address = 0;
};

inline std::vector<uint8_t> make_psid(const PsidFields& fields, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> file(0x7C + data.size(), 0);
    const auto put_be16 = [&](size_t offset, uint16_t value) {
        file[offset] = static_cast<uint8_t>(value >> 8);
        file[offset + 1] = static_cast<uint8_t>(value);
    };
    file[0] = 'P';
    file[1] = 'S';
    file[2] = 'I';
    file[3] = 'D';
    put_be16(4, 2);
    put_be16(6, fields.data_offset);
    put_be16(8, fields.load_address);
    put_be16(10, fields.init_address);
    put_be16(12, fields.play_address);
    put_be16(14, 1);
    put_be16(16, 1);
    for (size_t i = 0; i < data.size(); ++i) {
        file[0x7C + i] = data[i];
    }
    return file;
}
