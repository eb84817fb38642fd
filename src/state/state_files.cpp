#include "state/state_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::string host_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool write_all(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

// The rename itself must reach the disk too, or a crash could bring the old name back.
void sync_folder(const std::filesystem::path& folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::filesystem::path numbered(const std::filesystem::path& folder, int number) {
    if (number == 0) {
        return folder / QUICK_SAVE_NAME;
    }
    return folder / ("quick." + std::to_string(number) + ".tvs");
}
}  // namespace

std::optional<std::string> write_file_atomically(const std::filesystem::path& path,
                                                 std::span<const uint8_t> bytes) {
    std::string temporary = path.string() + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return host_error("cannot create a file beside " + path.string());
    }
    const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
    const std::string reason = written ? "" : host_error("cannot write " + path.string());
    if (::close(fd) != 0 && written) {
        ::unlink(temporary.c_str());
        return host_error("cannot write " + path.string());
    }
    if (!written) {
        ::unlink(temporary.c_str());
        return reason;
    }
    ::chmod(temporary.c_str(), 0644);  // mkostemp's 0600 is stricter than a save needs
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string failure = host_error("cannot rename the new save to " + path.string());
        ::unlink(temporary.c_str());
        return failure;
    }
    sync_folder(path.parent_path());
    return std::nullopt;
}

std::variant<std::filesystem::path, std::string>
write_quick_save(const std::filesystem::path& folder, std::span<const uint8_t> bytes) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return "cannot create " + folder.string() + ": " + error.message();
    }
    // Written first under its own temporary name, so a failed write rotates nothing away.
    const std::filesystem::path incoming = folder / "quick.new.tvs";
    if (auto failure = write_file_atomically(incoming, bytes)) {
        return *failure;
    }
    for (int number = QUICK_SAVES_KEPT; number > 0; --number) {
        const std::filesystem::path older = numbered(folder, number - 1);
        if (std::filesystem::exists(older, error)) {
            std::filesystem::rename(older, numbered(folder, number), error);
        }
    }
    const std::filesystem::path latest = numbered(folder, 0);
    std::filesystem::rename(incoming, latest, error);
    if (error) {
        return "cannot rename the new save to " + latest.string() + ": " + error.message();
    }
    sync_folder(folder);
    return latest;
}

std::variant<std::vector<uint8_t>, std::string> read_state_file(const std::filesystem::path& path,
                                                                size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return host_error("cannot open " + path.string());
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return path.string() + " is not a file";
    }
    if (static_cast<uint64_t>(info.st_size) > max_bytes) {
        ::close(fd);
        return "the file is too large to be a save (" + std::to_string(info.st_size) + " bytes)";
    }
    // One byte more than allowed tells a file that grew since fstat.
    std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size) + 1);
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const std::string failure = host_error("cannot read " + path.string());
            ::close(fd);
            return failure;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got > max_bytes) {
        return "the file is too large to be a save";
    }
    bytes.resize(got);
    return bytes;
}
