// The save file's container: a fixed magic, the format version, the program version that wrote
// it, then sections (a four-character tag, a byte length, the bytes), and a CRC-32 of everything
// before it as the last four bytes. Every number is little-endian. The reader checks the whole
// container (size, magic, version, CRC, section bounds) before any section is looked at, and
// each section's reader stops at its end: a field past it fails the section instead of reading
// on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

constexpr std::array<uint8_t, 8> STATE_MAGIC = {'T', 'V', 'S', 'T', 'A', 'T', 'E', 0x1A};
// 2: the EGA input status toggle joined the machine.
constexpr uint32_t STATE_FORMAT_VERSION = 2;
// A whole machine is about 2 MiB; anything far above is not one of ours.
constexpr size_t MAX_STATE_FILE_BYTES = 8u << 20;
constexpr size_t MAX_PROGRAM_VERSION_BYTES = 200;

// A record saves and loads itself through one `template <typename Io> void serialize(Io& io)`
// beside its fields, run with a StateWriter to save and with a StateReader to load: `io(a, b)`
// stores or fills each field in turn, `io.text(s, max)` a text, and `io.check(ok, why)` fails a
// load whose value no running machine holds (saving has nothing to check). `Io::loading` tells
// the two apart where a field is not stored as it is held.

// Builds one section's bytes, then the file.
class StateWriter {
  public:
    static constexpr bool loading = false;

    template <typename... Fields> void operator()(const Fields&... fields) { (field(fields), ...); }
    void text(std::string_view value, size_t /*max_bytes*/) { text(value); }
    void check(bool /*ok*/, std::string_view /*why*/) {}
    bool ok() const { return true; }

    void field(uint8_t value) { u8(value); }
    void field(bool value) { boolean(value); }
    void field(uint16_t value) { u16(value); }
    void field(uint32_t value) { u32(value); }
    void field(uint64_t value) { u64(value); }
    void field(int16_t value) { i16(value); }
    void field(int64_t value) { i64(value); }
    void field(float value) { f32(value); }
    void field(double value) { f64(value); }
    template <size_t N> void field(const std::array<uint8_t, N>& values) { bytes(values); }
    template <typename T, size_t N> void field(const std::array<T, N>& values) {
        for (const T& value : values) {
            field(value);
        }
    }
    void field(const std::vector<uint8_t>& values) { bytes(values); }
    // Pictures are vectors of pixels: written in one go, as a rewind snapshot takes one every
    // few frames.
    void field(const std::vector<uint32_t>& values);
    template <typename T> void field(const std::vector<T>& values) {
        for (const T& value : values) {
            field(value);
        }
    }

    void u8(uint8_t value) { bytes_.push_back(value); }
    void boolean(bool value) { u8(value ? 1 : 0); }
    void u16(uint16_t value) { little_endian(value, 2); }
    void u32(uint32_t value) { little_endian(value, 4); }
    void u64(uint64_t value) { little_endian(value, 8); }
    void i16(int16_t value) { u16(static_cast<uint16_t>(value)); }
    void i64(int64_t value) { u64(static_cast<uint64_t>(value)); }
    void f32(float value);
    void f64(double value);
    void bytes(std::span<const uint8_t> data) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
    }
    // A u32 length, then the bytes.
    void text(std::string_view value);

    std::vector<uint8_t>& data() { return bytes_; }

  private:
    void little_endian(uint64_t value, int count);
    std::vector<uint8_t> bytes_;
};

// Reads one section. A read past its end gives zeros and marks the reader failed; the section's
// loader checks `ok()` (and `at_end()`) once, at the end.
class StateReader {
  public:
    explicit StateReader(std::span<const uint8_t> data) : data_(data) {}

    static constexpr bool loading = true;

    template <typename... Fields> void operator()(Fields&... fields) { (field(fields), ...); }
    void text(std::string& value, size_t max_bytes) { value = text(max_bytes); }
    void check(bool ok, std::string_view why) {
        if (!ok) {
            fail(std::string(why));
        }
    }

    // A vector or an array is filled to the size it already has.
    void field(uint8_t& value) { value = u8(); }
    void field(bool& value) { value = boolean(); }
    void field(uint16_t& value) { value = u16(); }
    void field(uint32_t& value) { value = u32(); }
    void field(uint64_t& value) { value = u64(); }
    void field(int16_t& value) { value = i16(); }
    void field(int64_t& value) { value = i64(); }
    void field(float& value) { value = f32(); }
    void field(double& value) { value = f64(); }
    template <size_t N> void field(std::array<uint8_t, N>& values) { bytes(values); }
    template <typename T, size_t N> void field(std::array<T, N>& values) {
        for (T& value : values) {
            field(value);
        }
    }
    void field(std::vector<uint8_t>& values) { bytes(values); }
    template <typename T> void field(std::vector<T>& values) {
        for (T& value : values) {
            field(value);
        }
    }

    uint8_t u8();
    // 0 or 1; anything else fails the reader.
    bool boolean();
    uint16_t u16() { return static_cast<uint16_t>(little_endian(2)); }
    uint32_t u32() { return static_cast<uint32_t>(little_endian(4)); }
    uint64_t u64() { return little_endian(8); }
    int16_t i16() { return static_cast<int16_t>(u16()); }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    float f32();
    double f64();
    // Fills `out` completely, or fails.
    void bytes(std::span<uint8_t> out);
    // A u32 length (at most `max_bytes`), then the bytes.
    std::string text(size_t max_bytes);
    // Marks the reader failed with `why` unless it has already failed.
    void fail(std::string why);

    bool ok() const { return error_.empty(); }
    bool at_end() const { return at_ == data_.size(); }
    size_t remaining() const { return data_.size() - at_; }
    const std::string& error() const { return error_; }

  private:
    uint64_t little_endian(int count);
    std::span<const uint8_t> data_;
    size_t at_ = 0;
    std::string error_;
};

struct StateSection {
    std::array<char, 4> tag;
    std::vector<uint8_t> bytes;
};

// The whole file for these sections.
std::vector<uint8_t> build_state_file(std::string_view program_version,
                                      const std::vector<StateSection>& sections);

// A checked container: the sections by tag, as views into the caller's bytes.
struct StateContainer {
    uint32_t format_version = 0;
    std::string program_version;
    std::map<std::string, std::span<const uint8_t>> sections;
};

// The container, or the reason the bytes are not one (every tag at most once).
std::variant<StateContainer, std::string> open_state_container(std::span<const uint8_t> file);
