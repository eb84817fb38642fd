#include "bus/memory_bus.h"
#include "loader/mz_loader.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace {
constexpr size_t HEADER_LENGTH = 18;
constexpr std::string_view RELOCATION_MARKER = "Packed file is corrupt";
constexpr size_t MAX_OUTPUT = MEMORY_SIZE;

uint16_t word_at(std::span<const uint8_t> bytes, size_t position) {
    return static_cast<uint16_t>(bytes[position] | (bytes[position + 1] << 8));
}

LoadError invalid(std::string message) {
    return {LoadErrorKind::InvalidData, std::move(message)};
}

// Decodes the reversed packed region into `out` (still reversed). The chain is read from the top
// of the region down: opcode, then the count word, then the operand bytes below them.
std::variant<std::monostate, LoadError> decode_commands(std::span<const uint8_t> buffer,
                                                        std::vector<uint8_t>& out) {
    const size_t n = buffer.size();
    size_t i = 0;
    while (i < n && buffer[i] == 0xFF) {  // padding to a paragraph boundary
        ++i;
    }
    if (i == n) {
        return std::monostate{};
    }
    auto append_rest = [&](size_t from) {
        if (from < n) {
            out.insert(out.end(), buffer.begin() + static_cast<ptrdiff_t>(from), buffer.end());
        }
    };
    auto too_large = [&](size_t extra) { return out.size() + extra > MAX_OUTPUT; };
    for (;;) {
        const uint8_t opcode = buffer[i];
        if (i + 2 >= n) {  // count word cut off: the rest is taken over as it stands
            append_rest(i + 1);
            break;
        }
        const size_t count = static_cast<size_t>(buffer[i + 1]) * 256 + buffer[i + 2];
        switch (opcode & 0xFE) {
        case 0xB2:  // copy
            if (i + 3 + count > n) {
                append_rest(i + 3);
                return std::monostate{};
            }
            if (too_large(count)) {
                return invalid("EXEPACK image larger than 1 MiB");
            }
            out.insert(out.end(), buffer.begin() + static_cast<ptrdiff_t>(i + 3),
                       buffer.begin() + static_cast<ptrdiff_t>(i + 3 + count));
            i += 3 + count;
            break;
        case 0xB0:  // fill
            if (i + 3 >= n) {
                return std::monostate{};
            }
            if (too_large(count)) {
                return invalid("EXEPACK image larger than 1 MiB");
            }
            out.insert(out.end(), count, buffer[i + 3]);
            i += 4;
            break;
        default: {
            char message[48];
            std::snprintf(message, sizeof message, "Unknown EXEPACK opcode: 0x%02X", opcode);
            return invalid(message);
        }
        }
        if (opcode & 1) {  // final command: everything below it is unpacked data
            append_rest(i);
            break;
        }
        if (i >= n) {
            break;
        }
    }
    if (out.size() > MAX_OUTPUT) {
        return invalid("EXEPACK image larger than 1 MiB");
    }
    return std::monostate{};
}

// The stub ends with its own error text; the relocation table follows it directly. The search
// starts at the EXEPACK header, so a copy of the text earlier in the file is never taken.
std::variant<size_t, LoadError> find_relocation_table(std::span<const uint8_t> file,
                                                      uint64_t exepack_offset) {
    const size_t length = file.size();
    if (length >= RELOCATION_MARKER.size() && exepack_offset <= length - RELOCATION_MARKER.size()) {
        const auto begin = file.begin() + static_cast<ptrdiff_t>(exepack_offset);
        const auto found =
            std::search(begin, file.end(), RELOCATION_MARKER.begin(), RELOCATION_MARKER.end());
        if (found != file.end()) {
            return static_cast<size_t>(found - file.begin()) + RELOCATION_MARKER.size();
        }
    }
    return invalid("Could not find EXEPACK relocation marker");
}

// Sixteen groups, one per 64 KiB of image: a count, then that many offsets. A table cut short by
// the end of the file yields what was read.
std::vector<ExepackRelocation> read_relocation_table(std::span<const uint8_t> file,
                                                     size_t position) {
    std::vector<ExepackRelocation> relocations;
    for (unsigned group = 0; group < 16; ++group) {
        if (position + 2 > file.size()) {
            break;
        }
        const uint16_t count = word_at(file, position);
        position += 2;
        for (unsigned k = 0; k < count; ++k) {
            if (position + 2 > file.size()) {
                return relocations;
            }
            relocations.push_back({static_cast<uint16_t>(group * 0x1000), word_at(file, position)});
            position += 2;
        }
    }
    return relocations;
}
}  // namespace

std::variant<ExepackImage, LoadError> unpack_exepack(std::span<const uint8_t> file,
                                                     uint16_t header_size_paragraphs,
                                                     uint64_t exepack_offset) {
    if (file.size() < HEADER_LENGTH || exepack_offset > file.size() - HEADER_LENGTH) {
        return invalid("Truncated EXEPACK header");
    }
    const uint64_t image_start = static_cast<uint64_t>(header_size_paragraphs) * 16;
    if (exepack_offset <= image_start) {
        return invalid("Invalid EXEPACK offsets");
    }
    const auto header = static_cast<size_t>(exepack_offset);
    ExepackImage image;
    image.ip = word_at(file, header + 0x00);
    image.cs = word_at(file, header + 0x02);
    image.sp = word_at(file, header + 0x08);
    image.ss = word_at(file, header + 0x0A);
    // The destination length only sizes the first allocation; it neither limits nor pads.
    const size_t destination_bytes = static_cast<size_t>(word_at(file, header + 0x0C)) * 16;

    std::vector<uint8_t> work(file.begin() + static_cast<ptrdiff_t>(image_start),
                              file.begin() + static_cast<ptrdiff_t>(header));
    std::reverse(work.begin(), work.end());
    image.data.reserve(std::min(destination_bytes, MAX_OUTPUT));
    if (auto result = decode_commands(work, image.data);
        std::holds_alternative<LoadError>(result)) {
        return std::get<LoadError>(std::move(result));
    }
    std::reverse(image.data.begin(), image.data.end());

    auto table = find_relocation_table(file, exepack_offset);
    if (std::holds_alternative<LoadError>(table)) {
        return std::get<LoadError>(std::move(table));
    }
    image.relocations = read_relocation_table(file, std::get<size_t>(table));
    return image;
}
