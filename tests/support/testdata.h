// Where the shared conformance data lives, and small readers for it. Tests that need the data
// skip with a message when the folder is absent (a clone without the shared data).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

std::filesystem::path testdata_dir();
// Empty when the folder exists; otherwise the skip message.
std::string testdata_missing(const std::string& subfolder);
std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path);
// Whole file as text; empty when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

#define SKIP_WITHOUT_TESTDATA(subfolder)                                                           \
    do {                                                                                           \
        const std::string missing_ = testdata_missing(subfolder);                                  \
        if (!missing_.empty()) {                                                                   \
            GTEST_SKIP() << missing_;                                                              \
        }                                                                                          \
    } while (false)
