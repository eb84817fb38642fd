// Save files on disk. A save is written to a temporary file in the same folder, flushed to the
// disk and renamed over the old one, so that a crash or a full disk leaves the previous save,
// never half of a new one. The quick save keeps the two before it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

constexpr const char* QUICK_SAVE_NAME = "quick.tvs";
// quick.tvs -> quick.1.tvs -> quick.2.tvs; the oldest goes.
constexpr int QUICK_SAVES_KEPT = 2;

// Writes `bytes` as `path`; the reason on failure (nothing at `path` changed then).
std::optional<std::string> write_file_atomically(const std::filesystem::path& path,
                                                 std::span<const uint8_t> bytes);
// Writes `bytes` as `folder`/quick.tvs (creating the folder), after moving the saves before it
// one place down. Returns the path written, or the reason.
std::variant<std::filesystem::path, std::string>
write_quick_save(const std::filesystem::path& folder, std::span<const uint8_t> bytes);
// The bytes of a save file; a file above `max_bytes` is refused without reading it.
std::variant<std::vector<uint8_t>, std::string> read_state_file(const std::filesystem::path& path,
                                                                size_t max_bytes);
