/*
 * Locates the shared data, whose root is fixed at compile time, and reads whole files. Both
 * readers use binary mode, so bytes arrive unchanged; they differ on failure.
 */
#include "support/testdata.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

std::filesystem::path testdata_dir() {
    return TORVANE_TESTDATA_DIR;
}

std::string testdata_missing(const std::string& subfolder) {
    const auto folder = testdata_dir() / subfolder;
    if (std::filesystem::is_directory(folder)) {
        return {};
    }
    return "shared test data not found at " + folder.string() +
           " (it sits beside the repository on the project's machines); skipping";
}

std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Throws, so that a missing fixture cannot pass for an empty one; read_text_file returns ""
    // instead.
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
