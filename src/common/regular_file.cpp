/*
 * Decides whether an open descriptor may be kept, and owns it from then on. Opening and checking
 * are split, so the check works on the descriptor itself and not on a path that may change
 * meanwhile.
 */
#include "common/regular_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) {
            ::close(fd);
        }
        // Leaves -1 behind, so the moved-from object closes nothing.
        fd = std::exchange(other.fd, -1);
        size_bytes = other.size_bytes;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd >= 0) {
        ::close(fd);
    }
}

std::variant<RegularFile, FileRefusal> keep_if_regular(int fd) {
    if (fd < 0) {
        // Copied first, because later library calls may overwrite errno.
        const int error = errno;
        return FileRefusal{error, false, std::strerror(error)};
    }
    // Ownership starts before the checks, so each refusal below closes the descriptor on return.
    RegularFile file(fd, 0);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        return FileRefusal{error, true, std::strerror(error)};
    }
    if (S_ISDIR(info.st_mode)) {
        return FileRefusal{EISDIR, true, std::strerror(EISDIR)};
    }
    if (!S_ISREG(info.st_mode)) {
        return FileRefusal{0, true, "Not a regular file"};
    }
    file.size_bytes = static_cast<uint64_t>(info.st_size);
    // O_NONBLOCK only kept the open from waiting; reads and writes of a regular file never
    // would, but the descriptor should say what it is.
    const int status = ::fcntl(fd, F_GETFL);
    // If the flags can't be read, the file is still returned, with O_NONBLOCK left on.
    if (status >= 0) {
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    }
    return file;
}

std::variant<RegularFile, FileRefusal> open_regular_file(const std::filesystem::path& path) {
    return keep_if_regular(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}
