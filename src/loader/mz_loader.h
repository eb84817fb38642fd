// Loading the game's DOS executable: plain MZ files and Microsoft EXEPACK-compressed ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

struct CpuState;
struct MemoryBus;

enum class LoadErrorKind {
    Io,             // the host could not open, seek or read the file
    UnexpectedEof,  // the file ends before a part the header promises
    InvalidData,    // not an MZ file, corrupt EXEPACK data, or an image that does not fit
};

struct LoadError {
    LoadErrorKind kind;
    std::string message;
};

// The form printed after "Error: " when loading fails.
std::string describe(const LoadError& error);

struct LoadInfo {
    uint16_t psp_segment = 0;
    uint16_t load_segment = 0;
    uint16_t cs = 0;  // relocated
    uint16_t ip = 0;
    uint16_t ss = 0;  // relocated
    uint16_t sp = 0;
};

// The file behind the loader: the host file, or bytes in memory for the fuzzer.
struct ByteSource {
    virtual ~ByteSource() = default;
    // Length of the file, or an error.
    virtual std::variant<uint64_t, LoadError> length() = 0;
    // Fills `out` from file position `position`; fails with "failed to fill whole buffer" when
    // the file ends first.
    virtual std::variant<std::monostate, LoadError> read_exact(uint64_t position,
                                                               std::span<uint8_t> out) = 0;
};

struct MemorySource final : ByteSource {
    std::span<const uint8_t> bytes;
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes(bytes) {}
    std::variant<uint64_t, LoadError> length() override;
    std::variant<std::monostate, LoadError> read_exact(uint64_t position,
                                                       std::span<uint8_t> out) override;
};

std::variant<LoadInfo, LoadError> load_mz_executable(const std::filesystem::path& path,
                                                     MemoryBus& bus, CpuState& cpu,
                                                     uint16_t psp_segment);
std::variant<LoadInfo, LoadError> load_mz_from(ByteSource& source, MemoryBus& bus, CpuState& cpu,
                                               uint16_t psp_segment);

// exepack.cpp
struct ExepackRelocation {
    uint16_t segment = 0;  // relative to the image segment
    uint16_t offset = 0;
    bool operator==(const ExepackRelocation&) const = default;
};

struct ExepackImage {
    std::vector<uint8_t> data;  // the unpacked image in memory order
    std::vector<ExepackRelocation> relocations;
    uint16_t cs = 0, ip = 0, ss = 0, sp = 0;  // cs and ss relative to the image segment
};

// Does the unpacker stub's work on the host. The output can never exceed 1 MiB: nothing larger
// fits the machine, and a hostile file could otherwise ask for gigabytes of fill bytes.
std::variant<ExepackImage, LoadError> unpack_exepack(std::span<const uint8_t> file,
                                                     uint16_t header_size_paragraphs,
                                                     uint64_t exepack_offset);
