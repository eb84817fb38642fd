// Opening a host file for reading, where only a regular file will do. Every file the program
// reads by a name the player chose (the game, its data, the tune, a save) can be a FIFO or a
// device node instead, and opening one of those the plain way would block the emulator forever.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

// A descriptor this code owns: moving hands it on, dropping closes it.
struct RegularFile {
    int fd = -1;
    uint64_t size_bytes = 0;  // as fstat saw it when the file was kept

    RegularFile() = default;
    RegularFile(int fd, uint64_t size_bytes) : fd(fd), size_bytes(size_bytes) {}
    RegularFile(RegularFile&& other) noexcept
        : fd(std::exchange(other.fd, -1)), size_bytes(other.size_bytes) {}
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    // Gives the descriptor up to a caller that closes it itself.
    int release() { return std::exchange(fd, -1); }
};

// Why a file was not kept. `error` is the host's errno (EISDIR for a folder), or 0 for an entry
// that exists but is neither a folder nor a regular file; `reason` says it in words.
struct FileRefusal {
    int error = 0;
    bool opened = false;  // the open itself succeeded: what was found is not a regular file
    std::string reason;
};

// Takes `fd`, just opened with O_NONBLOCK (or negative, with errno telling why the open failed),
// and keeps it only when it is a regular file; that file then blocks again like any other.
std::variant<RegularFile, FileRefusal> keep_if_regular(int fd);

// Opens `path` read-only through keep_if_regular.
std::variant<RegularFile, FileRefusal> open_regular_file(const std::filesystem::path& path);
