#include "bus/memory_bus.h"
#include "common/log.h"
#include "common/regular_file.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <variant>

namespace {
constexpr uint16_t FILE_NOT_FOUND = 2;
constexpr uint16_t PATH_NOT_FOUND = 3;
constexpr uint16_t TOO_MANY_OPEN_FILES = 4;
constexpr uint16_t ACCESS_DENIED = 5;
constexpr uint16_t INVALID_HANDLE = 6;
constexpr uint16_t SEEK_ERROR = 0x19;
constexpr uint16_t WRITE_FAULT = 0x1D;
constexpr uint16_t ARCHIVE_ATTRIBUTES = 0x0020;
constexpr uint16_t DIRECTORY_ATTRIBUTES = 0x0010;

std::string hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
    return text;
}

// Byte by byte through read_u8, so a buffer in the video window loads the EGA latches as the
// game's own reads would; the offset wraps inside the segment.
std::vector<uint8_t> read_bytes(MemoryBus& bus, uint16_t segment, uint16_t offset, size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t k = 0; k < count; ++k) {
        bytes[k] = bus.read_u8(segment, static_cast<uint16_t>(offset + k));
    }
    return bytes;
}

// Bytes up to (not including) `terminator`, or one full wrap of the segment when none comes.
std::vector<uint8_t> read_terminated(MemoryBus& bus, uint16_t segment, uint16_t offset,
                                     uint8_t terminator) {
    std::vector<uint8_t> bytes;
    for (size_t k = 0; k < MAX_DOS_STRING_BYTES; ++k) {
        const uint8_t byte = bus.read_u8(segment, static_cast<uint16_t>(offset + k));
        if (byte == terminator) {
            break;
        }
        bytes.push_back(byte);
    }
    return bytes;
}

void report_host_failure(const DosEnvironment& dos, const char* action,
                         const std::filesystem::path& path, const std::string& reason) {
    dos.log_error_line("[DOS] Failed to " + std::string(action) + " " +
                       quote_for_log(path.string()) + ": " + reason);
}

}  // namespace

namespace {
// Takes a descriptor that the kernel just opened: only a regular file is kept, since the folder
// itself is what an unrepresentable name resolves to and a FIFO would block the emulator forever.
std::variant<HostFile, GameFileRefusal> keep_regular_file(int fd) {
    using Kind = GameFileRefusal::Kind;
    auto kept = keep_if_regular(fd);
    if (const auto* refusal = std::get_if<FileRefusal>(&kept)) {
        const bool missing = !refusal->opened && refusal->error == ENOENT;
        return GameFileRefusal{missing ? Kind::Missing : Kind::Other, refusal->reason};
    }
    return HostFile(std::get<RegularFile>(kept).release());
}

constexpr int OPENAT2_TRIES = 8;

int open_beneath(int folder_fd, const char* entry, int flags, BeneathCheck check) {
    const mode_t mode = (flags & O_CREAT) != 0 ? 0666 : 0;
    if (check == BeneathCheck::Kernel) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags);
        how.mode = mode;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        // EAGAIN: a rename somewhere raced the resolution; a few more tries, then it fails.
        long fd = -1;
        for (int tries = 0; tries < OPENAT2_TRIES; ++tries) {
            fd = ::syscall(SYS_openat2, folder_fd, entry, &how, sizeof how);
            if (fd >= 0 || errno != EAGAIN) {
                break;
            }
        }
        // An older kernel lacks the call, and a container's filter may refuse it: the entry then
        // must not be a link at all, which refuses more but never leaves the folder.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
            return static_cast<int>(fd);
        }
    }
    return ::openat(folder_fd, entry, flags | O_NOFOLLOW, mode);
}

bool changes_the_file(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}
}  // namespace

std::variant<HostFile, GameFileRefusal> open_game_file(const std::filesystem::path& game_dir,
                                                       std::string_view entry, int flags) {
    return open_game_file(game_dir, entry, flags, BeneathCheck::Kernel);
}

std::variant<HostFile, GameFileRefusal> open_game_file(const std::filesystem::path& game_dir,
                                                       std::string_view entry, int flags,
                                                       BeneathCheck check) {
    using Kind = GameFileRefusal::Kind;
    // "" and "." name the folder itself, which opens only to be refused as a folder.
    const bool the_folder = entry.empty() || entry == ".";
    if (!the_folder && !is_plain_entry_name(entry)) {
        return GameFileRefusal{Kind::Other, "not an entry of the game folder"};
    }
    const std::string name = the_folder ? std::string(".") : std::string(entry);
    const int folder_fd = ::open(game_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) {
        return GameFileRefusal{Kind::Other, std::string("the game folder cannot be opened: ") +
                                                std::strerror(errno)};
    }
    const HostFile folder(folder_fd);
    flags |= O_CLOEXEC | O_NONBLOCK;
    if (!changes_the_file(flags)) {
        return keep_regular_file(::openat(folder_fd, name.c_str(), flags));
    }
    const int fd = open_beneath(folder_fd, name.c_str(), flags, check);
    // EXDEV: the kernel found the way leading out; ELOOP: the entry is a link, refused as such.
    if (fd < 0 && (errno == EXDEV || errno == ELOOP)) {
        return GameFileRefusal{Kind::OutsideFolder,
                               "writes never follow a link out of the game folder"};
    }
    return keep_regular_file(fd);
}

namespace {
bool host_metadata_readable(const std::filesystem::path& path, struct stat& info) {
    return ::stat(path.c_str(), &info) == 0;
}

void console_char_input(CpuState& cpu, std::deque<std::pair<uint8_t, uint8_t>>& keys) {
    if (keys.empty()) {
        cpu.ip = static_cast<uint16_t>(cpu.ip - 2);  // run the INT again until a key arrives
        return;
    }
    set_low_byte(cpu.ax, keys.front().first);
    keys.pop_front();
}

void direct_console_io(CpuState& cpu, std::deque<std::pair<uint8_t, uint8_t>>& keys) {
    const uint8_t dl = low_byte(cpu.dx);
    if (dl == 0xFF) {
        cpu.flags.zf = keys.empty();
        set_low_byte(cpu.ax, keys.empty() ? 0 : keys.front().first);
        if (!keys.empty()) {
            keys.pop_front();
        }
        return;
    }
    // DL is a Latin-1 code point: 80h-FFh come out as two UTF-8 bytes.
    std::string text;
    if (dl < 0x80) {
        text.push_back(static_cast<char>(dl));
    } else {
        text.push_back(static_cast<char>(0xC0 | (dl >> 6)));
        text.push_back(static_cast<char>(0x80 | (dl & 0x3F)));
    }
    write_stdout(text);
}

void set_vector(const DosEnvironment& dos, CpuState& cpu, MemoryBus& bus) {
    const uint8_t vector = low_byte(cpu.ax);
    dos.log_line("[DOS INT 21h] Set Interrupt Vector 0x" + hex2(vector) + " -> " + hex4(cpu.ds) +
                 ":" + hex4(cpu.dx) + "\n");
    const size_t at = static_cast<size_t>(vector) * 4;
    bus.memory[at] = low_byte(cpu.dx);
    bus.memory[at + 1] = high_byte(cpu.dx);
    bus.memory[at + 2] = low_byte(cpu.ds);
    bus.memory[at + 3] = high_byte(cpu.ds);
}

void get_vector(CpuState& cpu, MemoryBus& bus) {
    const size_t at = static_cast<size_t>(low_byte(cpu.ax)) * 4;
    cpu.bx = static_cast<uint16_t>(bus.memory[at] | bus.memory[at + 1] << 8);
    cpu.es = static_cast<uint16_t>(bus.memory[at + 2] | bus.memory[at + 3] << 8);
}

void fail(CpuState& cpu, uint16_t code) {
    cpu.ax = code;
    cpu.flags.cf = true;
}

void succeed(CpuState& cpu, uint16_t value) {
    cpu.ax = value;
    cpu.flags.cf = false;
}
}  // namespace

std::string DosEnvironment::read_asciiz(MemoryBus& bus, uint16_t segment, uint16_t offset) const {
    return utf8_lossy(read_terminated(bus, segment, offset, 0x00));
}

std::optional<uint16_t> DosEnvironment::add_open_file(HostFile file) {
    if (open_files.size() >= MAX_OPEN_FILES) {
        return std::nullopt;
    }
    // Handles 0-4 stay the devices even after the counter wraps, and a handle the game still
    // holds is never taken over: either would send its reads and writes to the wrong file.
    for (uint32_t tries = 0; tries <= 0xFFFF; ++tries) {
        const uint16_t handle = next_handle;
        next_handle = next_handle == 0xFFFF ? FIRST_FILE_HANDLE : static_cast<uint16_t>(handle + 1);
        if (handle >= FIRST_FILE_HANDLE && !open_files.contains(handle)) {
            open_files.emplace(handle, std::move(file));
            return handle;
        }
    }
    return std::nullopt;
}

namespace {
// The entry of the game folder that `path` (a result of resolve_path) names; "" for the folder.
std::string entry_of(const DosEnvironment& dos, const std::filesystem::path& path) {
    return path == dos.base_dir ? std::string() : path.filename().string();
}

void open_or_create(DosEnvironment& dos, CpuState& cpu, MemoryBus& bus, bool create) {
    const std::string name = dos.read_asciiz(bus, cpu.ds, cpu.dx);
    const std::filesystem::path path =
        dos.resolve_path(dos.base_dir, name, create ? PathUse::Create : PathUse::Read);
    dos.log_line(std::string("[DOS INT 21h] ") + (create ? "Create" : "Open") +
                 " file: " + quote_for_log(name) + " -> " + quote_for_log(path.string()) + "\n");
    int flags = O_RDWR | O_CREAT | O_TRUNC;
    if (!create) {
        // Sharing and inheritance bits (AL bits 4-7) mean nothing to a single-program host.
        flags = (low_byte(cpu.ax) & 3) == 0 ? O_RDONLY : O_RDWR;
    }
    auto opened = open_game_file(dos.base_dir, entry_of(dos, path), flags);
    if (const auto* refusal = std::get_if<GameFileRefusal>(&opened)) {
        report_host_failure(dos, create ? "create" : "open", path, refusal->reason);
        const bool outside = refusal->kind == GameFileRefusal::Kind::OutsideFolder;
        fail(cpu, outside ? ACCESS_DENIED : create ? PATH_NOT_FOUND : FILE_NOT_FOUND);
        return;
    }
    HostFile file = std::get<HostFile>(std::move(opened));
    file.dos_name = name;
    file.host_name = path.filename().string();
    file.access = (flags & O_RDWR) != 0 ? FileAccess::ReadWrite : FileAccess::ReadOnly;
    const auto handle = dos.add_open_file(std::move(file));
    if (!handle) {
        fail(cpu, TOO_MANY_OPEN_FILES);
        return;
    }
    succeed(cpu, *handle);
}

void close_file(DosEnvironment& dos, CpuState& cpu) {
    dos.open_files.erase(cpu.bx);
    cpu.flags.cf = false;
}

void read_file(DosEnvironment& dos, CpuState& cpu, MemoryBus& bus) {
    const auto it = dos.open_files.find(cpu.bx);
    if (it == dos.open_files.end()) {
        fail(cpu, INVALID_HANDLE);
        return;
    }
    std::vector<uint8_t> buffer(cpu.cx);
    ssize_t got = 0;
    do {
        got = ::read(it->second.fd, buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        fail(cpu, 0);
        return;
    }
    for (size_t k = 0; k < static_cast<size_t>(got); ++k) {
        bus.write_u8(cpu.ds, static_cast<uint16_t>(cpu.dx + k), buffer[k]);
    }
    succeed(cpu, static_cast<uint16_t>(got));
}

void write_file(DosEnvironment& dos, CpuState& cpu, MemoryBus& bus) {
    const std::vector<uint8_t> bytes = read_bytes(bus, cpu.ds, cpu.dx, cpu.cx);
    if (cpu.bx == 1 || cpu.bx == 2) {
        // Both standard output and standard error of the game go to the host's standard output.
        write_stdout(utf8_lossy(bytes));
        succeed(cpu, cpu.cx);
        return;
    }
    // A failure with CF alone would leave the game reading its own AX back as the error code.
    const auto it = dos.open_files.find(cpu.bx);
    if (it == dos.open_files.end()) {
        fail(cpu, INVALID_HANDLE);
        return;
    }
    if (bytes.empty()) {
        succeed(cpu, 0);
        return;
    }
    ssize_t written = 0;
    do {
        written = ::write(it->second.fd, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    // The game only gets a code it may well ignore; the player learns here why a best lap or a
    // saved race is missing.
    const std::string file = quote_for_log(it->second.dos_name);
    if (written < 0) {
        // A file the game opened read-only refuses writes the way DOS does; anything else the
        // host reports is a failed write.
        const bool read_only = errno == EBADF;
        const std::string reason =
            read_only ? std::string("the file is open for reading only") : std::strerror(errno);
        dos.log_error_line("[DOS] Write failed: " + file + ": " + reason + "\n");
        fail(cpu, read_only ? ACCESS_DENIED : WRITE_FAULT);
        return;
    }
    if (static_cast<size_t>(written) < bytes.size()) {
        dos.log_error_line("[DOS] Write failed: " + file + ": only " + std::to_string(written) +
                           " of " + std::to_string(bytes.size()) + " bytes written\n");
    }
    succeed(cpu, static_cast<uint16_t>(written));
}

void delete_file(DosEnvironment& dos, CpuState& cpu, MemoryBus& bus) {
    const std::string name = dos.read_asciiz(bus, cpu.ds, cpu.dx);
    const std::filesystem::path path = dos.resolve_path(dos.base_dir, name, PathUse::Delete);
    dos.log_line("[DOS INT 21h] Delete file: " + quote_for_log(name) + " -> " +
                 quote_for_log(path.string()) + "\n");
    // The entry itself, not what a link points to: removing a link removes only the link.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        fail(cpu, FILE_NOT_FOUND);
        return;
    }
    // unlink, never a recursive or folder removal: a name like ".." resolves to the game folder,
    // and DOS refuses a folder here as it does.
    if (S_ISDIR(info.st_mode) || ::unlink(path.c_str()) != 0) {
        fail(cpu, ACCESS_DENIED);
        return;
    }
    succeed(cpu, 0);
}

void file_attributes(DosEnvironment& dos, CpuState& cpu, MemoryBus& bus) {
    const std::string name = dos.read_asciiz(bus, cpu.ds, cpu.dx);
    const std::filesystem::path path = dos.resolve_path(dos.base_dir, name);
    if (low_byte(cpu.ax) != 0) {
        cpu.flags.cf = false;  // attributes are not kept, so setting them succeeds at nothing
        return;
    }
    struct stat info {};
    if (!host_metadata_readable(path, info)) {
        fail(cpu, FILE_NOT_FOUND);
        return;
    }
    // A game that walks folders tells them from files by this bit.
    const uint16_t attributes = S_ISDIR(info.st_mode) ? DIRECTORY_ATTRIBUTES : ARCHIVE_ATTRIBUTES;
    cpu.cx = attributes;
    succeed(cpu, attributes);
}

void move_file_pointer(DosEnvironment& dos, CpuState& cpu) {
    const auto it = dos.open_files.find(cpu.bx);
    if (it == dos.open_files.end()) {
        fail(cpu, INVALID_HANDLE);
        return;
    }
    const auto distance = static_cast<int32_t>(static_cast<uint32_t>(cpu.cx) << 16 | cpu.dx);
    off_t offset = distance;
    int whence = SEEK_SET;
    switch (low_byte(cpu.ax)) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: offset = 0; break;  // an unknown origin rewinds
    }
    const off_t position = ::lseek(it->second.fd, offset, whence);
    if (position < 0) {
        fail(cpu, SEEK_ERROR);  // DX stays: only a successful move reports a position
        return;
    }
    const auto low_32 = static_cast<uint32_t>(static_cast<uint64_t>(position) & 0xFFFFFFFFu);
    cpu.dx = static_cast<uint16_t>(low_32 >> 16);
    succeed(cpu, static_cast<uint16_t>(low_32 & 0xFFFF));
}

void device_information(DosEnvironment& dos, CpuState& cpu) {
    if (low_byte(cpu.ax) != 0) {
        cpu.flags.cf = false;
        return;
    }
    uint16_t info = 0;
    if (cpu.bx == 0) {
        info = 0x80D3;  // console input
    } else if (cpu.bx == 1 || cpu.bx == 2) {
        info = 0x80D2;  // console output
    } else if (dos.open_files.contains(cpu.bx)) {
        info = 0x0002;  // disk file on drive C
    } else {
        fail(cpu, INVALID_HANDLE);
        return;
    }
    cpu.dx = info;
    succeed(cpu, info);
}

void allocate_memory(DosEnvironment& dos, CpuState& cpu) {
    // A bump allocator: the game allocates at start-up and never gives memory back.
    const uint16_t segment = dos.next_segment;
    dos.next_segment = static_cast<uint16_t>(dos.next_segment + cpu.bx + 1);
    succeed(cpu, segment);
}

void unhandled(const DosEnvironment& dos, CpuState& cpu) {
    dos.log_line("[DOS INT 21h] Unhandled function AH=0x" + hex2(high_byte(cpu.ax)) + ", AL=0x" +
                 hex2(low_byte(cpu.ax)) + "\n");
    cpu.flags.cf = false;
}
}  // namespace

void DosEnvironment::handle_int21(CpuState& cpu, MemoryBus& bus) {
    switch (high_byte(cpu.ax)) {
    case 0x01:
    case 0x07:
    case 0x08: console_char_input(cpu, key_queue); break;
    case 0x06: direct_console_io(cpu, key_queue); break;
    case 0x09: write_stdout(utf8_lossy(read_terminated(bus, cpu.ds, cpu.dx, '$'))); break;
    case 0x0B: set_low_byte(cpu.ax, key_queue.empty() ? 0x00 : 0xFF); break;
    case 0x0C:
        key_queue.clear();
        // AL = 0Ch would name this function again and loop for ever: it only flushes.
        if (low_byte(cpu.ax) != 0x0C) {
            cpu.ax = static_cast<uint16_t>(low_byte(cpu.ax) << 8 | low_byte(cpu.ax));
            handle_int21(cpu, bus);
        }
        break;
    case 0x1A:
        dta_segment = cpu.ds;
        dta_offset = cpu.dx;
        break;
    case 0x25: set_vector(*this, cpu, bus); break;
    case 0x30:
        cpu.ax = 0x0005;  // DOS 5.0
        cpu.bx = 0xFF00;
        cpu.cx = 0x0000;
        break;
    case 0x35: get_vector(cpu, bus); break;
    case 0x3C: open_or_create(*this, cpu, bus, true); break;
    case 0x3D: open_or_create(*this, cpu, bus, false); break;
    case 0x3E: close_file(*this, cpu); break;
    case 0x3F: read_file(*this, cpu, bus); break;
    case 0x40: write_file(*this, cpu, bus); break;
    case 0x41: delete_file(*this, cpu, bus); break;
    case 0x42: move_file_pointer(*this, cpu); break;
    case 0x43: file_attributes(*this, cpu, bus); break;
    case 0x44: device_information(*this, cpu); break;
    case 0x48: allocate_memory(*this, cpu); break;
    case 0x49:
    case 0x4A: cpu.flags.cf = false; break;
    case 0x4C:
        ::log_line(Stream::Out, Reach::Buffered, "[DOS] Program exited with code %u\n",
                   low_byte(cpu.ax));
        cpu.halted = true;
        break;
    case 0x4E: find_first(cpu, bus); break;
    case 0x4F: find_next(cpu, bus); break;
    default: unhandled(*this, cpu); break;
    }
}
