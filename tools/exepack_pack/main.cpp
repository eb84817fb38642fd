// torvane-exepack-pack INPUT.EXE OUTPUT.EXE: packs a plain DOS executable with EXEPACK. Status 0
// when the packed file is written, 1 with one line on standard error when the input cannot be
// packed or a file cannot be read or written, 2 for a wrong command line.
#include "exepack_pack/exepack_pack.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

namespace {
constexpr const char* PROGRAM = "torvane-exepack-pack";

int fail(const std::filesystem::path& path, const std::string& message) {
    std::cerr << PROGRAM << ": " << path.string() << ": " << message << "\n";
    return 1;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "Usage: " << PROGRAM << " INPUT.EXE OUTPUT.EXE\n";
        return 2;
    }
    const std::filesystem::path input = argv[1];
    const std::filesystem::path output = argv[2];

    std::ifstream in(input, std::ios::binary);
    if (!in) {
        return fail(input, "cannot be read");
    }
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return fail(input, "cannot be read");
    }
    auto packed = pack_mz_file(file);
    if (std::holds_alternative<PackError>(packed)) {
        return fail(input, std::get<PackError>(packed).message);
    }
    const std::vector<uint8_t>& bytes = std::get<std::vector<uint8_t>>(packed);

    // Written beside the target and renamed over it, so that a failed write never leaves a
    // half-written program for the build to pick up.
    std::filesystem::path partial = output;
    partial += ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(partial, ignored);
            return fail(output, "cannot be written");
        }
    }
    std::error_code error;
    std::filesystem::rename(partial, output, error);
    if (error) {
        std::filesystem::remove(partial, error);
        return fail(output, "cannot be written");
    }
    std::cout << "Packed " << input.string() << " (" << file.size() << " bytes) into "
              << output.string() << " (" << bytes.size() << " bytes)\n";
    return 0;
}
