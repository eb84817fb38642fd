#include "state/state_files.h"

#include "common/regular_file.h"
#include "state/state_format.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::string host_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

constexpr const char* TEMPORARY_SUFFIX = ".XXXXXX";
// Where a save before is given its next name, by a link, before the rename that puts it there.
constexpr const char* KEEP_SUFFIX = ".keep";
// Earlier versions wrote the new quick save under this name before rotating.
constexpr const char* OLD_INCOMING_NAME = "quick.new.tvs";

// A file system without hard links (FAT, some network shares) gets a copy instead.
bool links_unsupported(int error) {
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == EMLINK ||
           error == EXDEV || error == ENOSYS;
}

// Writes `bytes` to a new temporary file beside `path` and flushes it, naming it in `temporary`;
// the reason on failure (and then no file is left).
std::optional<std::string> write_temporary(const std::filesystem::path& path,
                                           std::span<const uint8_t> bytes, SaveFileOps& ops,
                                           std::string& temporary) {
    temporary = path.string() + TEMPORARY_SUFFIX;
    const int fd = ops.make_temporary(temporary);
    if (fd < 0) {
        return host_error("cannot create a file beside " + path.string());
    }
    ::fchmod(fd, 0644);  // mkostemp's 0600 is stricter than a save needs
    const bool written = ops.write_all(fd, bytes) && ops.sync(fd) == 0;
    std::string reason = written ? "" : host_error("cannot write " + temporary);
    if (ops.close(fd) != 0 && written) {
        reason = host_error("cannot write " + temporary);
    }
    if (!reason.empty()) {
        ops.unlink(temporary);
        return reason;
    }
    return std::nullopt;
}

// Gives the save at `from` the name `to` as well, replacing what `to` held in one rename, so that
// both names hold a complete save at every instant. Nothing to do when `from` does not exist.
std::optional<std::string> keep_as(const std::filesystem::path& from,
                                   const std::filesystem::path& to, SaveFileOps& ops) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(from, error))) {
        return std::nullopt;
    }
    // A crash between a link and its rename leaves both names on one file, and a rename between
    // two names of one file does nothing at all.
    if (std::filesystem::equivalent(from, to, error)) {
        return std::nullopt;
    }
    const std::filesystem::path kept = to.string() + KEEP_SUFFIX;
    if (ops.unlink(kept) != 0 && errno != ENOENT) {
        return host_error("cannot remove " + kept.string());
    }
    if (ops.link(from, kept) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        if (!links_unsupported(errno)) {
            return host_error("cannot link " + from.string() + " as " + kept.string());
        }
        auto read = read_state_file(from, MAX_STATE_FILE_BYTES);
        if (const auto* error = std::get_if<std::string>(&read)) {
            return "cannot keep " + from.string() + ": " + *error;
        }
        std::string copy;
        if (auto failure = write_temporary(kept, std::get<std::vector<uint8_t>>(read), ops, copy)) {
            return failure;
        }
        if (ops.rename(copy, kept) != 0) {
            const std::string failure = host_error("cannot rename the copy to " + kept.string());
            ops.unlink(copy);
            return failure;
        }
    }
    if (ops.rename(kept, to) != 0) {
        const std::string failure =
            host_error("cannot keep " + from.string() + " as " + to.string());
        ops.unlink(kept);
        return failure;
    }
    return std::nullopt;
}

// Some file systems cannot flush a folder; their renames are as durable as they get.
bool folder_synced(const std::filesystem::path& folder, SaveFileOps& ops) {
    return ops.sync_folder(folder) == 0 || errno == EINVAL || errno == EROFS;
}

void remove_stale_temporaries(const std::filesystem::path& folder, SaveFileOps& ops) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (is_save_temporary_name(entry.path().filename().string())) {
            // One that cannot be removed only takes room; the save goes on.
            (void)ops.unlink(entry.path());
        }
    }
}
}  // namespace

int SaveFileOps::make_temporary(std::string& name_template) {
    return ::mkostemp(name_template.data(), O_CLOEXEC);
}

bool SaveFileOps::write_all(int fd, std::span<const uint8_t> bytes) {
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

int SaveFileOps::sync(int fd) {
    return ::fsync(fd);
}

int SaveFileOps::close(int fd) {
    return ::close(fd);
}

int SaveFileOps::link(const std::filesystem::path& existing, const std::filesystem::path& name) {
    return ::link(existing.c_str(), name.c_str());
}

int SaveFileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str());
}

int SaveFileOps::unlink(const std::filesystem::path& name) {
    return ::unlink(name.c_str());
}

int SaveFileOps::sync_folder(const std::filesystem::path& folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const int result = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return result;
}

SaveFileOps& SaveFileOps::host() {
    static SaveFileOps ops;
    return ops;
}

std::string save_slot_name(int slot) {
    if (slot < 1 || slot > SAVE_SLOTS) {
        return "quick";
    }
    return "slot" + std::to_string(slot);
}

std::filesystem::path slot_save_path(const std::filesystem::path& folder, int slot, int age) {
    const std::string name = save_slot_name(slot);
    if (age == 0) {
        return folder / (name + ".tvs");
    }
    return folder / (name + "." + std::to_string(age) + ".tvs");
}

std::filesystem::path quick_save_path(const std::filesystem::path& folder, int age) {
    return slot_save_path(folder, QUICK_SLOT, age);
}

namespace {
// Whether `name` is the name of some slot's save of some age.
bool is_save_name(const std::string& name) {
    for (int slot = QUICK_SLOT; slot <= SAVE_SLOTS; ++slot) {
        for (int age = 0; age <= QUICK_SAVES_KEPT; ++age) {
            if (name == slot_save_path("", slot, age).string()) {
                return true;
            }
        }
    }
    return false;
}

bool ends_with(const std::string& text, std::string_view end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}
}  // namespace

bool is_save_temporary_name(const std::string& name) {
    if (name == OLD_INCOMING_NAME) {
        return true;
    }
    const size_t keep = std::strlen(KEEP_SUFFIX);
    if (ends_with(name, KEEP_SUFFIX) && is_save_name(name.substr(0, name.size() - keep))) {
        return true;
    }
    // The mkostemp names: a save's name (or the old incoming name, or a kept copy's) and six
    // letters or digits.
    const size_t random = std::strlen(TEMPORARY_SUFFIX) - 1;
    if (name.size() <= random + 1 || name[name.size() - random - 1] != '.') {
        return false;
    }
    const std::string stem = name.substr(0, name.size() - random - 1);
    for (size_t i = name.size() - random; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    if (is_save_name(stem)) {
        return true;
    }
    if (ends_with(stem, KEEP_SUFFIX) && is_save_name(stem.substr(0, stem.size() - keep))) {
        return true;
    }
    return stem == OLD_INCOMING_NAME;
}

std::optional<std::string> write_file_atomically(const std::filesystem::path& path,
                                                 std::span<const uint8_t> bytes, SaveFileOps& ops) {
    std::string temporary;
    if (auto failure = write_temporary(path, bytes, ops, temporary)) {
        return failure;
    }
    if (ops.rename(temporary, path) != 0) {
        const std::string failure = host_error("cannot rename the new save to " + path.string());
        ops.unlink(temporary);
        return failure;
    }
    if (!folder_synced(path.parent_path(), ops)) {
        return host_error("the save " + path.string() + " is written but its folder cannot be " +
                          "flushed to the disk");
    }
    return std::nullopt;
}

std::variant<std::filesystem::path, std::string>
write_quick_save(const std::filesystem::path& folder, std::span<const uint8_t> bytes,
                 SaveFileOps& ops) {
    return write_slot_save(folder, QUICK_SLOT, bytes, ops);
}

std::variant<std::filesystem::path, std::string>
write_slot_save(const std::filesystem::path& folder, int slot, std::span<const uint8_t> bytes,
                SaveFileOps& ops) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return "cannot create " + folder.string() + ": " + error.message();
    }
    // Only this program writes these names, and only one save at a time: what is there now was
    // left by a save that a crash or a kill interrupted.
    remove_stale_temporaries(folder, ops);
    // Something else under a save's name (a folder, say) would stop the rotation halfway, with
    // the older saves already moved on: refuse before anything moves.
    for (int age = 0; age <= QUICK_SAVES_KEPT; ++age) {
        const std::filesystem::path path = slot_save_path(folder, slot, age);
        const auto status = std::filesystem::status(path, error);
        if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
            return path.string() + " is not a file, so the " + save_slot_name(slot) +
                   " saves cannot move on";
        }
    }
    const std::filesystem::path latest = slot_save_path(folder, slot, 0);
    // Written first under its own temporary name, so a failed write rotates nothing away.
    std::string temporary;
    if (auto failure = write_temporary(latest, bytes, ops, temporary)) {
        return *failure;
    }
    // Oldest first, each by link and rename: the slot's latest (quick.tvs, slot3.tvs) exists
    // throughout, and every older name holds a complete save whichever instant a crash picks.
    for (int age = QUICK_SAVES_KEPT; age > 0; --age) {
        if (auto failure = keep_as(slot_save_path(folder, slot, age - 1),
                                   slot_save_path(folder, slot, age), ops)) {
            ops.unlink(temporary);
            return *failure;
        }
    }
    if (ops.rename(temporary, latest) != 0) {
        const std::string failure = host_error("cannot rename the new save to " + latest.string());
        ops.unlink(temporary);
        return failure;
    }
    if (!folder_synced(folder, ops)) {
        return host_error("the save " + latest.string() + " is written but " + folder.string() +
                          " cannot be flushed to the disk");
    }
    return latest;
}

std::variant<std::vector<uint8_t>, std::string> read_state_file(const std::filesystem::path& path,
                                                                size_t max_bytes) {
    auto opened = open_regular_file(path);
    if (const auto* refusal = std::get_if<FileRefusal>(&opened)) {
        if (!refusal->opened) {
            return "cannot open " + path.string() + ": " + refusal->reason;
        }
        return path.string() + " is not a file";
    }
    const RegularFile& file = std::get<RegularFile>(opened);
    if (file.size_bytes > max_bytes) {
        return "the file is too large to be a save (" + std::to_string(file.size_bytes) + " bytes)";
    }
    // One byte more than allowed tells a file that grew since fstat.
    std::vector<uint8_t> bytes(static_cast<size_t>(file.size_bytes) + 1);
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return host_error("cannot read " + path.string());
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (got > max_bytes) {
        return "the file is too large to be a save";
    }
    bytes.resize(got);
    return bytes;
}
