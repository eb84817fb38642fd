// Packing a plain MZ executable with Microsoft's EXEPACK scheme: the image compressed into fill
// and copy commands that are decoded from the top down, then the EXEPACK header, our own unpacker
// stub ending in "Packed file is corrupt", and the relocation table of 16 groups. The result
// loads through the loader's EXEPACK path and, on a real PC, unpacks itself.
#pragma once

#include "loader/mz_loader.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

struct PackError {
    std::string message;
};

// What a plain MZ file holds once its header has been read.
struct PlainProgram {
    std::vector<uint8_t> image;                  // the load image, as the plain loader copies it
    std::vector<ExepackRelocation> relocations;  // segment relative to the image, as in the file
    uint16_t cs = 0, ip = 0, ss = 0, sp = 0;     // cs and ss relative to the image
    uint16_t min_extra_paragraphs = 0, max_extra_paragraphs = 0xFFFF;
};

constexpr size_t EXEPACK_HEADER_LENGTH = 18;  // "RB" at offset 16, skip_len 1 before it
constexpr size_t EXEPACK_STUB_LENGTH = 283;   // code and message, as EXEPACK's later stubs
constexpr uint16_t PACKED_HEADER_PARAGRAPHS = 32;
constexpr uint16_t STUB_STACK_BYTES = 0x80;
// Microsoft's stubs move one command's bytes with one REP, so no count exceeds this.
constexpr uint16_t MAX_COMMAND_COUNT = 0xFFF0;

// The header, code and message as assembled, with the header's fields still zero (skip_len 1
// and "RB" excepted).
std::span<const uint8_t> exepack_stub();

// Reads a plain MZ file. Refuses what cannot be packed faithfully: no MZ header, a file that
// ends before its image or relocation table, data after the image (overlays), and files that
// are already EXEPACK-packed.
std::variant<PlainProgram, PackError> read_plain_mz(std::span<const uint8_t> file);

// The packed region for an image whose length is a multiple of 16: the commands, padded with
// 0xFF to a paragraph boundary. No command writes over bytes that are still to be read when it
// is unpacked in place from the top down.
std::vector<uint8_t> compress_image(std::span<const uint8_t> image);

// The whole packed file. Refuses images that do not fit the 16-group relocation table or the
// 16-bit paragraph counts, and relocations that EXEPACK cannot express.
std::variant<std::vector<uint8_t>, PackError> pack_exepack(const PlainProgram& program);

// read_plain_mz then pack_exepack.
std::variant<std::vector<uint8_t>, PackError> pack_mz_file(std::span<const uint8_t> file);
