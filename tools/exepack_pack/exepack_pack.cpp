#include "exepack_pack/exepack_pack.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace {
constexpr uint8_t STUB_BYTES[] = {
#include "exepack_stub.inc"
};
constexpr size_t MZ_HEADER_LENGTH = 28;
// The unpacker finds the relocation table right behind this text at the stub's end.
constexpr std::string_view MARKER = "Packed file is corrupt";
static_assert(sizeof STUB_BYTES == EXEPACK_HEADER_LENGTH + EXEPACK_STUB_LENGTH);
static_assert(std::equal(MARKER.begin(), MARKER.end(), std::end(STUB_BYTES) - MARKER.size()));
static_assert(STUB_BYTES[16] == 'R' && STUB_BYTES[17] == 'B');
// A run this long inside literal bytes pays for its fill command (4 bytes) and for the copy
// command that the literal bytes above it then need (3 bytes).
constexpr size_t MIN_FILL_RUN = 8;
constexpr uint8_t FILL = 0xB0, COPY = 0xB2, FINAL = 0x01;
constexpr uint32_t ONE_MIB = 0x100000;

uint16_t word_at(std::span<const uint8_t> bytes, size_t position) {
    return static_cast<uint16_t>(bytes[position] | (bytes[position + 1] << 8));
}

void put_word(std::vector<uint8_t>& bytes, size_t position, uint32_t value) {
    bytes[position] = static_cast<uint8_t>(value & 0xFF);
    bytes[position + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

void append_word(std::vector<uint8_t>& bytes, uint32_t value) {
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

std::string hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

PackError refuse(std::string message) {
    return {std::move(message)};
}

uint32_t paragraphs(uint64_t bytes) {
    return static_cast<uint32_t>((bytes + 15) / 16);
}

// One stretch of the image, decoded by one command.
struct Piece {
    bool fill = false;
    size_t start = 0;
    size_t count = 0;
    // Bytes saved by this command against leaving the stretch as it is.
    long saving() const { return fill ? static_cast<long>(count) - 4 : -3; }
};

// Cuts the image into runs worth a fill and literal stretches between them, bottom up, each at
// most MAX_COMMAND_COUNT long.
std::vector<Piece> cut_into_pieces(std::span<const uint8_t> image) {
    std::vector<Piece> pieces;
    auto add = [&](bool fill, size_t start, size_t count) {
        while (count > 0) {
            const size_t part = std::min<size_t>(count, MAX_COMMAND_COUNT);
            if (!fill && !pieces.empty() && !pieces.back().fill &&
                pieces.back().count + part <= MAX_COMMAND_COUNT) {
                pieces.back().count += part;
            } else {
                pieces.push_back({fill, start, part});
            }
            start += part;
            count -= part;
        }
    };
    size_t i = 0;
    while (i < image.size()) {
        size_t run = 1;
        while (i + run < image.size() && image[i + run] == image[i]) {
            ++run;
        }
        add(run >= MIN_FILL_RUN, i, run);
        i += run;
    }
    return pieces;
}
}  // namespace

std::span<const uint8_t> exepack_stub() {
    return STUB_BYTES;
}

std::variant<PlainProgram, PackError> read_plain_mz(std::span<const uint8_t> file) {
    if (file.size() < 2 || file[0] != 'M' || file[1] != 'Z') {
        return refuse("Not an MZ executable");
    }
    if (file.size() < MZ_HEADER_LENGTH) {
        return refuse("Truncated MZ header: " + std::to_string(file.size()) + " bytes");
    }
    const uint16_t bytes_in_last_page = word_at(file, 0x02);
    const uint16_t pages = word_at(file, 0x04);
    const uint16_t relocation_count = word_at(file, 0x06);
    const uint64_t header_length = static_cast<uint64_t>(word_at(file, 0x08)) * 16;
    const uint16_t table_offset = word_at(file, 0x18);

    // The loader's reading: no pages means the whole file; a last page of 0 bytes is full.
    int64_t image_end = static_cast<int64_t>(file.size());
    if (pages != 0) {
        image_end = int64_t{pages} * 512;
        if (bytes_in_last_page != 0) {
            image_end -= 512 - int64_t{bytes_in_last_page};
        }
    }
    const auto file_size = static_cast<int64_t>(file.size());
    if (image_end > file_size) {
        return refuse("File ends before its image: " + std::to_string(file.size()) + " of " +
                      std::to_string(image_end) + " bytes");
    }
    // Linkers fill the last page up with zero bytes, which DOS does not load; anything else
    // after the image is data the program reads from its own file, which packing would move.
    const bool page_padding = pages != 0 && file_size <= int64_t{pages} * 512 &&
                              std::all_of(file.begin() + std::min(image_end, file_size), file.end(),
                                          [](uint8_t byte) { return byte == 0; });
    if (image_end < file_size && !page_padding) {
        return refuse("Data after the image (an overlay of " +
                      std::to_string(file_size - image_end) + " bytes) cannot be packed");
    }
    if (static_cast<uint64_t>(table_offset) + uint64_t{relocation_count} * 4 > file.size()) {
        return refuse("Relocation table runs past the end of the file");
    }
    // The same probe as the loader's: "RB" at offset 16 or 14 of the code segment's start.
    const uint64_t code_start = (uint64_t{word_at(file, 0x16)} + word_at(file, 0x08)) * 16;
    if (code_start + EXEPACK_HEADER_LENGTH <= file.size() &&
        ((file[code_start + 16] == 'R' && file[code_start + 17] == 'B') ||
         (file[code_start + 14] == 'R' && file[code_start + 15] == 'B'))) {
        return refuse("Already packed with EXEPACK");
    }

    PlainProgram program;
    if (static_cast<int64_t>(header_length) < image_end) {
        program.image.assign(file.begin() + static_cast<ptrdiff_t>(header_length),
                             file.begin() + static_cast<ptrdiff_t>(image_end));
    }
    for (size_t k = 0; k < relocation_count; ++k) {
        const size_t entry = table_offset + k * 4;
        program.relocations.push_back({word_at(file, entry + 2), word_at(file, entry)});
    }
    program.min_extra_paragraphs = word_at(file, 0x0A);
    program.max_extra_paragraphs = word_at(file, 0x0C);
    program.ss = word_at(file, 0x0E);
    program.sp = word_at(file, 0x10);
    program.ip = word_at(file, 0x14);
    program.cs = word_at(file, 0x16);
    return program;
}

std::vector<uint8_t> compress_image(std::span<const uint8_t> image) {
    const std::vector<Piece> pieces = cut_into_pieces(image);

    // Unpacking runs from the top down in the same memory, so below every command boundary but
    // the topmost the commands must decode to at least as many bytes as they occupy: otherwise a
    // write would land on packed bytes not yet read. Where a command would break that, it and
    // everything below it stay as they are (the unchanged lower part). Only the topmost command
    // may cost more than it saves.
    size_t lower_end = 0;
    std::vector<Piece> commands;
    long saved = 0;
    for (size_t k = 0; k < pieces.size(); ++k) {
        const Piece& piece = pieces[k];
        const bool topmost = k + 1 == pieces.size();
        if (saved + piece.saving() < 0 && !topmost) {
            lower_end = piece.start + piece.count;
            commands.clear();
            saved = 0;
            continue;
        }
        commands.push_back(piece);
        saved += piece.saving();
    }

    std::vector<uint8_t> packed(image.begin(), image.begin() + static_cast<ptrdiff_t>(lower_end));
    if (commands.empty()) {  // a final copy of nothing: the whole image stays as it is
        append_word(packed, 0);
        packed.push_back(COPY | FINAL);
    }
    for (size_t k = 0; k < commands.size(); ++k) {
        const Piece& command = commands[k];
        const auto first = image.begin() + static_cast<ptrdiff_t>(command.start);
        if (command.fill) {
            packed.push_back(*first);
        } else {
            packed.insert(packed.end(), first, first + static_cast<ptrdiff_t>(command.count));
        }
        append_word(packed, static_cast<uint32_t>(command.count));
        const uint8_t opcode = command.fill ? FILL : COPY;
        packed.push_back(k == 0 ? static_cast<uint8_t>(opcode | FINAL) : opcode);
    }
    while (packed.size() % 16 != 0) {  // padding, skipped by the unpacker
        packed.push_back(0xFF);
    }
    return packed;
}

std::variant<std::vector<uint8_t>, PackError> pack_exepack(const PlainProgram& program) {
    std::vector<uint8_t> image = program.image;
    while (image.size() % 16 != 0) {  // the unpacked image is whole paragraphs
        image.push_back(0);
    }
    const uint32_t image_paragraphs = paragraphs(image.size());
    if (image_paragraphs > 0xFFFF) {
        return refuse("Image too large to pack: " + std::to_string(program.image.size()) +
                      " bytes (at most " + std::to_string(0xFFFF * 16) + ")");
    }

    // The table names each word by its 64 KiB stretch and the offset in it, so words are sorted
    // by address. A word at offset 0xFFFF of a segment wraps to its offset 0 on an 8086 (and
    // faults on later processors); the table cannot say the same thing, so such words are
    // refused rather than patched elsewhere.
    std::vector<uint32_t> addresses;
    for (const ExepackRelocation& relocation : program.relocations) {
        const uint32_t address = uint32_t{relocation.segment} * 16 + relocation.offset;
        const std::string where = hex4(relocation.segment) + ":" + hex4(relocation.offset);
        if (address >= ONE_MIB) {
            return refuse("Relocation " + where + " lies beyond the 1 MiB the table covers");
        }
        if (relocation.offset == 0xFFFF || (address & 0xFFFF) == 0xFFFF) {
            return refuse("Relocation " + where +
                          " crosses a 64 KiB boundary, which EXEPACK cannot express");
        }
        addresses.push_back(address);
    }
    // Header, stub and table are one block that the stub moves and reads within one segment,
    // and whose length the header holds in a word.
    constexpr size_t MAX_RELOCATIONS =
        (0xFFFF - EXEPACK_HEADER_LENGTH - EXEPACK_STUB_LENGTH - 16 * 2) / 2;
    if (addresses.size() > MAX_RELOCATIONS) {
        return refuse("Too many relocations: " + std::to_string(addresses.size()) + " (at most " +
                      std::to_string(MAX_RELOCATIONS) + ")");
    }
    // Sorted as EXEPACK sorts them, unless two words overlap: adding to one carries into the
    // other, so such words keep the order the plain loader patches them in (the file's order
    // within each 64 KiB stretch; they cannot overlap across one).
    std::vector<uint32_t> sorted = addresses;
    std::sort(sorted.begin(), sorted.end());
    const bool overlapping =
        std::adjacent_find(sorted.begin(), sorted.end(),
                           [](uint32_t a, uint32_t b) { return b == a + 1; }) != sorted.end();
    if (overlapping) {
        std::stable_sort(addresses.begin(), addresses.end(),
                         [](uint32_t a, uint32_t b) { return (a >> 16) < (b >> 16); });
    } else {
        addresses = std::move(sorted);
    }
    std::vector<uint8_t> table;
    for (uint32_t group = 0; group < 16; ++group) {
        const auto in_group = [group](uint32_t address) { return (address >> 16) == group; };
        const auto first = std::find_if(addresses.begin(), addresses.end(), in_group);
        const auto last = std::find_if_not(first, addresses.end(), in_group);
        append_word(table, static_cast<uint32_t>(last - first));  // at most 0xFFFF entries
        for (auto at = first; at != last; ++at) {
            append_word(table, *at & 0xFFFF);
        }
    }

    const std::vector<uint8_t> packed = compress_image(image);
    const size_t exepack_size = EXEPACK_HEADER_LENGTH + EXEPACK_STUB_LENGTH + table.size();
    const uint32_t packed_paragraphs = paragraphs(packed.size());
    const uint32_t stub_paragraphs = paragraphs(exepack_size);
    const uint32_t load_paragraphs = packed_paragraphs + stub_paragraphs;
    // The stub moves itself above the unpacked image when that reaches past it, and its stack
    // sits above wherever it ends up. The unpacked program needs its own extra memory too.
    const uint32_t stack_segment = std::max(image_paragraphs, packed_paragraphs) + stub_paragraphs;
    const uint32_t stub_needs = stack_segment + STUB_STACK_BYTES / 16;
    const uint32_t program_needs = image_paragraphs + program.min_extra_paragraphs;
    if (stub_needs > 0xFFFF) {
        return refuse("Image too large to pack: " + std::to_string(program.image.size()) +
                      " bytes leave no room for the unpacker below 1 MiB");
    }
    const uint32_t min_extra =
        std::min<uint32_t>(std::max(stub_needs, program_needs) - load_paragraphs, 0xFFFF);
    const uint32_t max_extra = std::max<uint32_t>(min_extra, program.max_extra_paragraphs);

    const size_t header_length = size_t{PACKED_HEADER_PARAGRAPHS} * 16;
    const size_t file_length = header_length + packed.size() + exepack_size;
    std::vector<uint8_t> file(file_length, 0);
    file[0] = 'M';
    file[1] = 'Z';
    put_word(file, 0x02, static_cast<uint32_t>(file_length % 512));
    put_word(file, 0x04, static_cast<uint32_t>((file_length + 511) / 512));
    put_word(file, 0x06, 0);
    put_word(file, 0x08, PACKED_HEADER_PARAGRAPHS);
    put_word(file, 0x0A, min_extra);
    put_word(file, 0x0C, max_extra);
    put_word(file, 0x0E, stack_segment);
    put_word(file, 0x10, STUB_STACK_BYTES);
    put_word(file, 0x14, EXEPACK_HEADER_LENGTH);  // the stub's first instruction
    put_word(file, 0x16, packed_paragraphs);      // the EXEPACK header starts the segment
    put_word(file, 0x18, MZ_HEADER_LENGTH);
    std::copy(packed.begin(), packed.end(), file.begin() + static_cast<ptrdiff_t>(header_length));

    const size_t exepack_offset = header_length + packed.size();
    std::copy(std::begin(STUB_BYTES), std::end(STUB_BYTES),
              file.begin() + static_cast<ptrdiff_t>(exepack_offset));
    put_word(file, exepack_offset + 0x00, program.ip);
    put_word(file, exepack_offset + 0x02, program.cs);
    put_word(file, exepack_offset + 0x04, 0);  // mem_start: the stub's own note at run time
    put_word(file, exepack_offset + 0x06, static_cast<uint32_t>(exepack_size));
    put_word(file, exepack_offset + 0x08, program.sp);
    put_word(file, exepack_offset + 0x0A, program.ss);
    put_word(file, exepack_offset + 0x0C, image_paragraphs);
    std::copy(table.begin(), table.end(),
              file.begin() + static_cast<ptrdiff_t>(exepack_offset + sizeof STUB_BYTES));
    return file;
}

std::variant<std::vector<uint8_t>, PackError> pack_mz_file(std::span<const uint8_t> file) {
    auto program = read_plain_mz(file);
    if (std::holds_alternative<PackError>(program)) {
        return std::get<PackError>(std::move(program));
    }
    return pack_exepack(std::get<PlainProgram>(program));
}
