/*
 * Lays out an MZ file in one growing byte buffer: bytes() writes the signature, header words and
 * relocation entries through put_word, then fixes the header's length and appends the image. With
 * compute_size off the page fields are stored as given, so a test can describe a header that
 * disagrees with its image.
 */
#include "support/mz_builder.h"

#include <algorithm>

namespace {
void put_word(std::vector<uint8_t>& out, size_t at, uint16_t value) {
    if (out.size() < at + 2) {
        out.resize(at + 2, 0);
    }
    out[at] = static_cast<uint8_t>(value & 0xFF);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}
}  // namespace

std::vector<uint8_t> MzFile::bytes() const {
    const size_t header_length = static_cast<size_t>(header_paragraphs) * 16;
    std::vector<uint8_t> out(std::max<size_t>(header_length, 28), 0);
    out[0] = 'M';
    out[1] = 'Z';
    const size_t total = header_length + image.size();
    uint16_t last = bytes_in_last_page;
    uint16_t page_count = pages;
    if (compute_size) {
        // Zero means a full last page: 1024 bytes give 0 with 2 pages, 1025 give 1 with 3.
        last = static_cast<uint16_t>(total % 512);
        page_count = static_cast<uint16_t>((total + 511) / 512);
    }
    put_word(out, 0x02, last);
    put_word(out, 0x04, page_count);
    put_word(out, 0x06, static_cast<uint16_t>(relocations.size()));
    put_word(out, 0x08, header_paragraphs);
    put_word(out, 0x0E, ss);
    put_word(out, 0x10, sp);
    put_word(out, 0x14, ip);
    put_word(out, 0x16, cs);
    put_word(out, 0x18, relocation_table_offset);
    size_t at = relocation_table_offset;
    for (const auto& [offset, segment] : relocations) {
        put_word(out, at, offset);
        put_word(out, at + 2, segment);
        at += 4;
    }
    if (out.size() < header_length) {
        out.resize(header_length, 0);
    }
    // Cuts off entries past the header: the default 32 bytes hold one relocation at 0x1C.
    out.resize(header_length);
    out.insert(out.end(), image.begin(), image.end());
    return out;
}
