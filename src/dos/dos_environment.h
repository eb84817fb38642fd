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
};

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

    // bios.cpp
    // Software interrupt entry point for every INT n the game executes.
    void handle_interrupt(uint8_t vector, CpuState& cpu, MemoryBus& bus);
    // Whether INT `vector` with these registers only reads: it changes nothing but registers and
    // flags, prints nothing, and answers the same while the machine stays as it is (a key check,
    // a key wait with no key queued, the tick count). Everything else counts as a side effect.
    bool is_read_only_service(uint8_t vector, const CpuState& cpu) const;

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
struct StemAndExtension {
    std::string_view stem;
    std::optional<std::string_view> extension;  // absent for "name" and ".profile"
};
StemAndExtension split_extension(std::string_view component);
// Upper-cased 8.3 form, counting characters rather than bytes; nothing is removed or replaced.
std::string to_dos_8_3(std::string_view name);
// `game_dir` joined with `name` when that is one plain entry name; otherwise `game_dir` itself.
std::filesystem::path join_inside(const std::filesystem::path& game_dir, std::string_view name);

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
// Valid UTF-8 entry names of a folder in the host's listing order; empty when it cannot be listed.
std::vector<std::string> list_folder(const std::filesystem::path& folder);
void write_stdout(std::string_view text);
