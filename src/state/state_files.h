// Save files on disk. A save is written to a temporary file in the same folder, flushed to the
// disk and renamed over the old one, so that a crash or a full disk leaves the previous save,
// never half of a new one. The quick save and each of the nine numbered slots keep the two saves
// before their latest, and the rotation is ordered so that a crash at any instant leaves every
// name that existed holding a complete save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

constexpr const char* QUICK_SAVE_NAME = "quick.tvs";
// quick.tvs -> quick.1.tvs -> quick.2.tvs; the oldest goes. The slots rotate the same way.
constexpr int QUICK_SAVES_KEPT = 2;
// Slot 0 is the quick save (quick.tvs); slots 1 to 9 are slot1.tvs to slot9.tvs.
constexpr int QUICK_SLOT = 0;
constexpr int SAVE_SLOTS = 9;

// The file-system steps a save takes, one call per step. The host's are the default; tests put
// a failure or a crash at any one step to show what each instant leaves on disk. Each returns 0
// (write_all: true) on success, or -1 (false) with errno set.
struct SaveFileOps {
    virtual ~SaveFileOps() = default;
    // mkostemp: name_template ends in XXXXXX and receives the name made.
    virtual int make_temporary(std::string& name_template);
    virtual bool write_all(int fd, std::span<const uint8_t> bytes);
    virtual int sync(int fd);
    virtual int close(int fd);
    virtual int link(const std::filesystem::path& existing, const std::filesystem::path& name);
    virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
    virtual int unlink(const std::filesystem::path& name);
    // Makes the folder's entries (a rename's result) reach the disk.
    virtual int sync_folder(const std::filesystem::path& folder);

    static SaveFileOps& host();
};

// "quick" for the quick save, "slot3" for slot 3; a number outside 1-9 names the quick save.
std::string save_slot_name(int slot);
// The save of this slot and age: slot 3 age 0 is slot3.tvs, age 1 slot3.1.tvs, ...
std::filesystem::path slot_save_path(const std::filesystem::path& folder, int slot, int age);
// The quick save of this age: 0 is quick.tvs, 1 is quick.1.tvs, ...
std::filesystem::path quick_save_path(const std::filesystem::path& folder, int age);
// Whether a file name is one of the temporary files a save makes and a crash can leave behind.
bool is_save_temporary_name(const std::string& name);

// Writes `bytes` as `path`; the reason on failure (nothing at `path` changed then).
std::optional<std::string> write_file_atomically(const std::filesystem::path& path,
                                                 std::span<const uint8_t> bytes,
                                                 SaveFileOps& ops = SaveFileOps::host());
// Writes `bytes` as `folder`/quick.tvs (creating the folder), after moving the saves before it
// one place down and removing what an interrupted save left. Returns the path written, or the
// reason, naming the step that failed.
std::variant<std::filesystem::path, std::string>
write_quick_save(const std::filesystem::path& folder, std::span<const uint8_t> bytes,
                 SaveFileOps& ops = SaveFileOps::host());
// The same for a slot: `folder`/slot3.tvs moving slot3.1.tvs and slot3.2.tvs on.
std::variant<std::filesystem::path, std::string>
write_slot_save(const std::filesystem::path& folder, int slot, std::span<const uint8_t> bytes,
                SaveFileOps& ops = SaveFileOps::host());
// The bytes of a save file; a file above `max_bytes` is refused without reading it.
std::variant<std::vector<uint8_t>, std::string> read_state_file(const std::filesystem::path& path,
                                                                size_t max_bytes);
