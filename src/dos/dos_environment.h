// The DOS and BIOS services the game reaches through INT n, answered from host state. The game's
// files are host files inside one folder, `base_dir`; no DOS name can reach outside it.
#pragma once

#include "bus/log_throttle.h"
#include "bus/memory_map.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct CpuState;
struct MemoryBus;

// Handles 0-4 are the standard devices; files get numbers from here on.
constexpr uint16_t FIRST_FILE_HANDLE = 5;
// Strings in emulated memory are read for at most one full wrap of their segment.
constexpr size_t MAX_DOS_STRING_BYTES = 0x10000;
// The handle table holds at most this many files at once: DOS's FILES= allows at most 255, of
// which the five devices take theirs. A game that never closes its files is told "too many open
// files" here, long before it could use up the host's descriptors.
constexpr size_t MAX_OPEN_FILES = 250;
// A search keeps at most this many matches: a DOS directory's entries are numbered in 16 bits,
// so no DOS listing gives more.
constexpr size_t MAX_FIND_RESULTS = 0x10000;
// A host entry name, far beyond any file system's 255 bytes; a DOS name is at most one segment
// of bytes, each of which may become three in UTF-8.
constexpr size_t MAX_HOST_NAME_BYTES = 4096;
constexpr size_t MAX_DOS_NAME_BYTES = 3 * MAX_DOS_STRING_BYTES;
// DOS positions are 32-bit; anything far beyond is not a position the game reached.
constexpr uint64_t MAX_FILE_POSITION = uint64_t{1} << 40;

// How the game opened a file; a save reopens it the same way (never truncating it again).
enum class FileAccess : uint8_t { ReadOnly = 0, ReadWrite = 1 };

// What a DOS name is looked up for. Reading may take a stand-in (the 8.3 form of a long host
// name, the ESH data for a PES name); a delete only the file the game knows by that name, never a
// stand-in of another kind; a create only the very name, since it truncates what it lands on.
enum class PathUse : uint8_t { Read, Delete, Create };

// One host file the game holds open. Owns its descriptor: moving hands it on, dropping closes it.
// The names say where it came from, so that a save can name it and a load can open it again.
struct HostFile {
    int fd = -1;
    std::string dos_name;   // as the game asked for it
    std::string host_name;  // the entry inside the game folder it resolved to
    FileAccess access = FileAccess::ReadOnly;

    HostFile() = default;
    explicit HostFile(int fd) : fd(fd) {}
    HostFile(HostFile&& other) noexcept
        : fd(std::exchange(other.fd, -1)), dos_name(std::move(other.dos_name)),
          host_name(std::move(other.host_name)), access(other.access) {}
    HostFile& operator=(HostFile&& other) noexcept;
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;
    ~HostFile();

    // The host's position of the descriptor (0 when it has none).
    uint64_t position() const;
};

struct DosEnvironment;
// How a load opens a saved file again, at its position, in its mode; the reason when it cannot.
using FileReopener = std::function<std::variant<HostFile, std::string>(
    const DosEnvironment& dos, const std::string& host_name, FileAccess access, uint64_t position)>;

// host_paths.cpp
// One entry name of the game folder: no separator, not "." or "..", no NUL.
bool is_plain_entry_name(std::string_view name);
// `game_dir` joined with `name` when that is one plain entry name; otherwise `game_dir` itself.
std::filesystem::path join_inside(const std::filesystem::path& game_dir, std::string_view name);

struct DosEnvironment {
    explicit DosEnvironment(std::filesystem::path base_dir);

    std::filesystem::path base_dir;
    std::deque<std::pair<uint8_t, uint8_t>> key_queue;  // (ASCII, scan code)
    std::vector<std::pair<std::string, std::filesystem::path>> find_results;
    size_t find_index = 0;
    std::map<uint16_t, HostFile> open_files;  // closed when the record goes away
    uint32_t tick_count = 0;
    uint16_t next_handle = FIRST_FILE_HANDLE;
    uint16_t dta_segment = PSP_SEGMENT;
    uint16_t dta_offset = 0x0080;
    uint16_t next_segment = 0x4000;
    // The service log: repeats from the same INT instruction are summarised. Mutable because
    // path resolution, which only reads the record, writes lines too.
    mutable LogThrottle log;
    uint16_t log_cs = 0, log_ip = 0;  // the INT being served, behind its lines

    // The save's fields but the log (kept with the machine's log). A load accepts only what this
    // record could have come to hold itself, and opens the saved files again through `reopen`.
    template <typename Io> void serialize(Io& io, const FileReopener& reopen = {}) {
        io(tick_count, next_handle, dta_segment, dta_offset, next_segment, log_cs, log_ip);
        io.check(next_handle >= FIRST_FILE_HANDLE, "gives files a handle of a standard device");
        serialize_key_queue(io);
        serialize_find_results(io);
        serialize_open_files(io, reopen);
    }
    template <typename Io> void serialize_key_queue(Io& io) {
        auto keys = static_cast<uint32_t>(key_queue.size());
        io(keys);
        if constexpr (Io::loading) {
            if (keys > io.remaining() / 2) {
                io.fail("ends early");
                return;
            }
            key_queue.resize(keys);
        }
        for (auto& [ascii, scan] : key_queue) {
            io(ascii, scan);
        }
    }
    // Names only: each result is the game folder's entry of that name.
    template <typename Io> void serialize_find_results(Io& io) {
        auto found = static_cast<uint32_t>(find_results.size());
        io(found);
        if constexpr (Io::loading) {
            if (found > MAX_FIND_RESULTS) {
                io.fail("has " + std::to_string(found) + " search results, more than a search " +
                        "keeps (" + std::to_string(MAX_FIND_RESULTS) + ")");
                return;
            }
            if (found > io.remaining() / 4) {
                io.fail("ends early");
                return;
            }
            find_results.resize(found);
        }
        for (size_t k = 0; k < find_results.size() && io.ok(); ++k) {
            auto& [name, path] = find_results[k];
            io.text(name, MAX_HOST_NAME_BYTES);
            if constexpr (Io::loading) {
                io.check(!io.ok() || is_plain_entry_name(name),
                         "has a search result that is not a name inside the game folder");
                // A listing names each entry once, and a search sorts them by their bytes.
                io.check(k == 0 || find_results[k - 1].first < name,
                         "has search results out of the order a search gives them");
                path = join_inside(base_dir, name);
            }
        }
        uint64_t index = find_index;
        io(index);
        io.check(index <= find_results.size(), "has a search position past its results");
        find_index = static_cast<size_t>(index);
    }
    template <typename Io> void serialize_open_files(Io& io, const FileReopener& reopen) {
        auto files = static_cast<uint32_t>(open_files.size());
        io(files);
        if constexpr (!Io::loading) {
            for (const auto& [handle, file] : open_files) {
                io(handle);
                io.text(file.dos_name, MAX_DOS_NAME_BYTES);
                io.text(file.host_name, MAX_HOST_NAME_BYTES);
                io(static_cast<uint8_t>(file.access), file.position());
            }
        } else {
            if (files > MAX_OPEN_FILES) {
                io.fail("has " + std::to_string(files) + " open files, more than the handle " +
                        "table holds (" + std::to_string(MAX_OPEN_FILES) + ")");
                return;
            }
            if (files > io.remaining() / 19) {
                io.fail("ends early");
                return;
            }
            for (uint32_t k = 0; k < files && io.ok(); ++k) {
                uint16_t handle = 0;
                std::string dos_name, host_name;
                uint8_t access = 0;
                uint64_t position = 0;
                io(handle);
                io.text(dos_name, MAX_DOS_NAME_BYTES);
                io.text(host_name, MAX_HOST_NAME_BYTES);
                io(access, position);
                if (!io.ok()) {
                    return;
                }
                if (handle < FIRST_FILE_HANDLE || open_files.contains(handle)) {
                    io.fail("has open file handle " + std::to_string(handle) +
                            " twice or for a device");
                    return;
                }
                if (access > static_cast<uint8_t>(FileAccess::ReadWrite) ||
                    position > MAX_FILE_POSITION) {
                    io.fail("has an open file with an access mode or position no DOS call gives");
                    return;
                }
                auto reopened = reopen(*this, host_name, static_cast<FileAccess>(access), position);
                if (const auto* reason = std::get_if<std::string>(&reopened)) {
                    io.fail(*reason);
                    return;
                }
                HostFile file = std::get<HostFile>(std::move(reopened));
                file.dos_name = std::move(dos_name);
                open_files.emplace(handle, std::move(file));
            }
        }
    }

    // bios.cpp
    // Software interrupt entry point for every INT n the game executes. Returns whether the
    // service changed anything beyond registers and flags, or printed: false only for a read that
    // answers the same while the machine stays as it is (a key check, a key wait with no key
    // queued, the tick count), so that idle skipping can count it as part of a waiting loop.
    bool handle_interrupt(uint8_t vector, CpuState& cpu, MemoryBus& bus);

    // Writes one line of the service log to standard output, or to standard error.
    void log_line(std::string_view line) const { log.write(stdout, line, log_cs, log_ip); }
    void log_error_line(std::string_view line) const { log.write(stderr, line, log_cs, log_ip); }

    // int21.cpp
    void handle_int21(CpuState& cpu, MemoryBus& bus);
    // The zero-terminated string at segment:offset as UTF-8 (invalid bytes become U+FFFD). Stops
    // after MAX_DOS_STRING_BYTES when no zero byte comes.
    std::string read_asciiz(MemoryBus& bus, uint16_t segment, uint16_t offset) const;
    // Enters `file` under a free handle; nothing (and the file closed) when none is left.
    std::optional<uint16_t> add_open_file(HostFile file);

    // host_paths.cpp
    // The host path for a DOS name: always `game_dir` itself or one entry name inside it.
    std::filesystem::path resolve_path(const std::filesystem::path& game_dir,
                                       std::string_view dos_name,
                                       PathUse use = PathUse::Read) const;

    // find_first.cpp
    void find_first(CpuState& cpu, MemoryBus& bus);
    void find_next(CpuState& cpu, MemoryBus& bus);
    // The 43-byte search record for find_results[index] at the DTA; nothing for a bad index.
    void write_dta_entry(MemoryBus& bus, size_t index);
};

// host_paths.cpp
// The last "/"-separated part of a name that is neither empty nor "."; nothing when that part is
// ".." or no part is left.
std::optional<std::string_view> final_component(std::string_view name);
// final_component of a DOS path, with "\\" and "/" both separating.
std::optional<std::string> dos_final_component(std::string_view dos_name);
struct StemAndExtension {
    std::string_view stem;
    std::optional<std::string_view> extension;  // absent for "name" and ".profile"
};
StemAndExtension split_extension(std::string_view component);
// Upper-cased 8.3 form, counting characters rather than bytes; nothing is removed or replaced.
std::string to_dos_8_3(std::string_view name);

// int21.cpp
// Why a game file could not be opened, with the host's reason in words.
struct GameFileRefusal {
    enum class Kind : uint8_t {
        Missing,        // no such entry
        OutsideFolder,  // a write that would go through a link out of the game folder
        Other,
    };
    Kind kind = Kind::Other;
    std::string reason;
};
// How a write is kept inside the game folder: the kernel resolves the entry beneath the folder
// (links that stay inside are followed), or, where the kernel cannot, no link is followed at all.
enum class BeneathCheck : uint8_t { Kernel, NoLinks };
// Opens `entry`, one entry of `game_dir` ("" names the folder itself), with open(2) `flags`.
// Reading may follow a symbolic link wherever it leads, as a player may link data from another
// disk; creating, truncating or opening for writing never leaves the folder. Only a regular file
// opens: the folder, a FIFO or a device node is refused. The DOS services and the reopening of a
// saved machine's files both come through here, so whatever the game could open, a save can open
// again.
std::variant<HostFile, GameFileRefusal> open_game_file(const std::filesystem::path& game_dir,
                                                       std::string_view entry, int flags);
std::variant<HostFile, GameFileRefusal> open_game_file(const std::filesystem::path& game_dir,
                                                       std::string_view entry, int flags,
                                                       BeneathCheck check);

// find_first.cpp
// "?" is exactly one character, "*" any run of them; both texts already upper-cased.
bool wildcard_match(std::string_view pattern, std::string_view name);
bool find_pattern_matches(std::string_view pattern, std::string_view entry_name);

// dos_environment.cpp
// Characters of UTF-8 text, each as its bytes; a stray byte counts as one character of its own.
std::vector<std::string_view> split_characters(std::string_view text);
std::string utf8_lossy(std::span<const uint8_t> bytes);
bool is_valid_utf8(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// Quoted form for log lines: double quotes around the text, with backslash, quote and control
// characters escaped by a backslash.
std::string quote_for_log(std::string_view text);
// The same escapes without the quotes, for lines whose names stand bare: a plain name prints as it
// is, and no name can move the terminal's cursor or start a line of its own.
std::string escape_for_log(std::string_view text);
// Valid UTF-8 entry names of a folder in the host's listing order; empty when it cannot be listed.
std::vector<std::string> list_folder(const std::filesystem::path& folder);
void write_stdout(std::string_view text);
