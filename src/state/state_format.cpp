/*
 * Turns machine state into the bytes of a save and back. A StateWriter appends fields to one
 * growing buffer, and build_state_file uses one to frame finished sections between a header and a
 * closing CRC. open_state_container takes that framing apart and returns the sections as views, so
 * the file's bytes must outlive the container. A StateReader then decodes fields in the order they
 * were written, since nothing in the bytes marks a field's type or place.
 */
#include "state/state_format.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <zlib.h>

namespace {
constexpr size_t CRC_BYTES = 4;
constexpr size_t SECTION_HEADER_BYTES = 8;

// Carries zlib's running CRC from piece to piece, which gives the same value as one call over the
// whole buffer; no data gives 0.
uint32_t crc32_of(std::span<const uint8_t> data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes a uInt length: feed big buffers in pieces.
    constexpr size_t PIECE = 1u << 30;
    for (size_t at = 0; at < data.size(); at += PIECE) {
        const size_t length = std::min(PIECE, data.size() - at);
        crc = crc32(crc, data.data() + at, static_cast<uInt>(length));
    }
    return static_cast<uint32_t>(crc);
}

// Checks no bounds: the caller makes sure that four bytes lie at `at`. Each byte is widened before
// its shift, as a plain one would become a signed int and `<< 24` could reach its sign bit.
uint32_t u32_at(std::span<const uint8_t> data, size_t at) {
    return static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
           static_cast<uint32_t>(data[at + 2]) << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
}

bool printable_tag(std::span<const uint8_t> tag) {
    return std::all_of(tag.begin(), tag.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
}
}  // namespace

// Lowest byte first, for a `count` of at most 8: 0x1234 with a count of 2 is stored as 34 12.
void StateWriter::little_endian(uint64_t value, int count) {
    for (int k = 0; k < count; ++k) {
        bytes_.push_back(static_cast<uint8_t>(value >> (8 * k)));
    }
}

// Stores no element count, so the loader must size its vector before reading. The pointer is taken
// after the resize, which may move the buffer.
void StateWriter::field(const std::vector<uint32_t>& values) {
    const size_t at = bytes_.size();
    bytes_.resize(at + 4 * values.size());
    uint8_t* out = bytes_.data() + at;
    for (const uint32_t value : values) {
        out[0] = static_cast<uint8_t>(value);
        out[1] = static_cast<uint8_t>(value >> 8);
        out[2] = static_cast<uint8_t>(value >> 16);
        out[3] = static_cast<uint8_t>(value >> 24);
        out += 4;
    }
}

void StateWriter::f32(float value) {
    u32(std::bit_cast<uint32_t>(value));
}

void StateWriter::f64(double value) {
    u64(std::bit_cast<uint64_t>(value));
}

// Accepts a text of whatever length; one above the limit its loader passes is refused only at
// load.
void StateWriter::text(std::string_view value) {
    u32(static_cast<uint32_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
}

// Keeps the first reason, as later ones tend to follow from it. ok() tests this text, so an empty
// `why` would not count as a failure.
void StateReader::fail(std::string why) {
    if (error_.empty()) {
        error_ = std::move(why);
    }
}

uint64_t StateReader::little_endian(int count) {
    // A short read uses up what is left: with 3 bytes remaining, a u32 gives 0 and drops all
    // three. at_end() is then true, so it proves nothing without ok().
    if (remaining() < static_cast<size_t>(count)) {
        fail("ends early");
        at_ = data_.size();
        return 0;
    }
    uint64_t value = 0;
    for (int k = 0; k < count; ++k) {
        value |= static_cast<uint64_t>(data_[at_ + k]) << (8 * k);
    }
    at_ += static_cast<size_t>(count);
    return value;
}

uint8_t StateReader::u8() {
    return static_cast<uint8_t>(little_endian(1));
}

bool StateReader::boolean() {
    const uint8_t value = u8();
    if (value > 1) {
        fail("has a yes/no field of " + std::to_string(value));
    }
    return value == 1;
}

float StateReader::f32() {
    return std::bit_cast<float>(u32());
}

double StateReader::f64() {
    return std::bit_cast<double>(u64());
}

void StateReader::bytes(std::span<uint8_t> out) {
    if (remaining() < out.size()) {
        fail("ends early");
        at_ = data_.size();
        std::fill(out.begin(), out.end(), 0);
        return;
    }
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!out.empty()) {
        std::memcpy(out.data(), data_.data() + at_, out.size());
    }
    at_ += out.size();
}

std::string StateReader::text(size_t max_bytes) {
    const uint32_t length = u32();
    // Checked before anything is allocated, so a damaged length cannot ask for gigabytes.
    if (length > max_bytes) {
        fail("has a text of " + std::to_string(length) + " bytes (at most " +
             std::to_string(max_bytes) + ")");
        return {};
    }
    if (remaining() < length) {
        fail("ends early");
        at_ = data_.size();
        return {};
    }
    std::string value(reinterpret_cast<const char*>(data_.data() + at_), length);
    at_ += length;
    return value;
}

std::vector<uint8_t> build_state_file(std::string_view program_version,
                                      const std::vector<StateSection>& sections) {
    StateWriter out;
    // A 5-byte version and one section of 100 bytes make 8 + 4 + 4 + 5 + 4, then 8 + 100: 133
    // bytes.
    size_t total = STATE_MAGIC.size() + 4 + 4 + program_version.size() + CRC_BYTES;
    for (const StateSection& section : sections) {
        total += 8 + section.bytes.size();
    }
    // One allocation rather than a doubling vector copying the memory image again and again.
    out.data().reserve(total);
    out.bytes(STATE_MAGIC);
    out.u32(STATE_FORMAT_VERSION);
    // Cut to the length open_state_container accepts, or the file could not be opened again.
    out.text(program_version.substr(0, MAX_PROGRAM_VERSION_BYTES));
    for (const StateSection& section : sections) {
        out.bytes(std::span(reinterpret_cast<const uint8_t*>(section.tag.data()), 4));
        out.u32(static_cast<uint32_t>(section.bytes.size()));
        out.bytes(section.bytes);
    }
    // The CRC is computed before u32 appends it, so it covers everything but itself.
    out.u32(crc32_of(out.data()));
    return std::move(out.data());
}

std::variant<StateContainer, std::string> open_state_container(std::span<const uint8_t> file) {
    if (file.size() > MAX_STATE_FILE_BYTES) {
        return "the file is too large to be a save (" + std::to_string(file.size()) + " bytes)";
    }
    if (file.size() < STATE_MAGIC.size() ||
        !std::equal(STATE_MAGIC.begin(), STATE_MAGIC.end(), file.begin())) {
        return std::string("not a Torvane save (wrong magic)");
    }
    // The right magic and too few bytes for the version and the CRC: a save cut short, which
    // deserves its own name rather than the one for a file that was never a save.
    if (file.size() < STATE_MAGIC.size() + 4 + CRC_BYTES) {
        return "the save is too short (" + std::to_string(file.size()) + " bytes, at least " +
               std::to_string(STATE_MAGIC.size() + 4 + CRC_BYTES) + " needed)";
    }
    StateContainer container;
    container.format_version = u32_at(file, STATE_MAGIC.size());
    // Compared before the CRC, so a save of another format is reported by its version.
    if (container.format_version != STATE_FORMAT_VERSION) {
        return "save format version " + std::to_string(container.format_version) +
               ", this program reads version " + std::to_string(STATE_FORMAT_VERSION);
    }
    const size_t body_size = file.size() - CRC_BYTES;
    const uint32_t stored_crc = u32_at(file, body_size);
    if (crc32_of(file.first(body_size)) != stored_crc) {
        return std::string("the save is damaged (CRC mismatch)");
    }
    // Runs from the version text to the CRC, sections included; the text takes only its own bytes.
    StateReader header(file.subspan(STATE_MAGIC.size() + 4, body_size - STATE_MAGIC.size() - 4));
    container.program_version = header.text(MAX_PROGRAM_VERSION_BYTES);
    if (!header.ok()) {
        return "the save's header " + header.error();
    }
    // What the header left unread starts the sections: a 5-byte version puts `at` at 12 + 4 + 5 =
    // 21.
    size_t at = body_size - header.remaining();
    while (at < body_size) {
        if (body_size - at < SECTION_HEADER_BYTES) {
            return std::string("the save ends inside a section header");
        }
        const auto tag_bytes = file.subspan(at, 4);
        if (!printable_tag(tag_bytes)) {
            return std::string("the save has a section without a readable tag");
        }
        std::string tag(reinterpret_cast<const char*>(tag_bytes.data()), 4);
        const uint32_t length = u32_at(file, at + 4);
        at += SECTION_HEADER_BYTES;
        // `at` never passes body_size, so this subtraction cannot wrap. A length of 0 is a valid
        // empty section.
        if (length > body_size - at) {
            return "section \"" + tag + "\" is longer (" + std::to_string(length) +
                   " bytes) than the rest of the save";
        }
        // emplace leaves an existing tag's entry alone and returns false, which reveals the
        // duplicate. Unknown tags are accepted here.
        if (!container.sections.emplace(tag, file.subspan(at, length)).second) {
            return "section \"" + tag + "\" appears twice";
        }
        at += length;
    }
    return container;
}
