// A temporary game folder filled by each test, an emulated machine and a DosEnvironment on it,
// with helpers to place DOS strings in memory and to call services with their console output.
#pragma once

#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>

// Where the tests put names and buffers in emulated memory.
constexpr uint16_t DATA_SEGMENT = 0x2000;
constexpr uint16_t NAME_OFFSET = 0x0100;
constexpr uint16_t BUFFER_OFFSET = 0x1000;

inline std::filesystem::path make_temp_folder(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    return pattern;
}

struct ConsoleOutput {
    std::string out;
    std::string err;
};

class DosFixture : public testing::Test {
  protected:
    void SetUp() override {
        folder = make_temp_folder("torvane-dos");
        dos = std::make_unique<DosEnvironment>(folder);
        cpu.ds = DATA_SEGMENT;
    }

    void TearDown() override {
        dos.reset();  // closes the files before the folder goes
        std::error_code ignored;
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(folder, ignored);
    }

    void make_file(const std::string& name, const std::string& content) const {
        std::ofstream(folder / name, std::ios::binary) << content;
    }

    std::string file_text(const std::string& name) const {
        std::ifstream in(folder / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    bool exists(const std::string& name) const {
        return std::filesystem::exists(std::filesystem::symlink_status(folder / name));
    }

    // Raw bytes at segment:offset, the offset wrapping like the game's own string reads.
    void put_bytes(uint16_t segment, uint16_t offset, const std::string& bytes) {
        for (size_t k = 0; k < bytes.size(); ++k) {
            bus->write_u8(segment, static_cast<uint16_t>(offset + k),
                          static_cast<uint8_t>(bytes[k]));
        }
    }

    std::string get_bytes(uint16_t segment, uint16_t offset, size_t count) {
        std::string bytes;
        for (size_t k = 0; k < count; ++k) {
            bytes.push_back(
                static_cast<char>(bus->read_u8(segment, static_cast<uint16_t>(offset + k))));
        }
        return bytes;
    }

    // A zero-terminated name at DS:DX.
    void put_name(const std::string& name) {
        put_bytes(DATA_SEGMENT, NAME_OFFSET, name + std::string(1, '\0'));
        cpu.ds = DATA_SEGMENT;
        cpu.dx = NAME_OFFSET;
    }

    // Each call stands for an INT instruction of its own, so none of its lines is summarised as
    // a repeat of an earlier call's (the tests of repeated lines call the service directly).
    ConsoleOutput int21(uint16_t ax) { return interrupt(0x21, ax); }

    ConsoleOutput interrupt(uint8_t vector, uint16_t ax) {
        cpu.ax = ax;
        dos->log = LogThrottle{};
        return capture([&] { dos->handle_interrupt(vector, cpu, *bus); });
    }

    // Opens or creates through the DOS services and returns the handle; fails the test if DOS
    // refuses.
    uint16_t open_name(const std::string& name, uint16_t ax = 0x3D02) {
        put_name(name);
        int21(ax);
        EXPECT_FALSE(cpu.flags.cf) << "opening " << name;
        return cpu.ax;
    }

    template <typename F> ConsoleOutput capture(F&& call) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        call();
        std::fflush(stdout);
        std::fflush(stderr);
        ConsoleOutput output;
        output.err = testing::internal::GetCapturedStderr();
        output.out = testing::internal::GetCapturedStdout();
        return output;
    }

    std::filesystem::path folder;
    std::unique_ptr<MemoryBus> bus = std::make_unique<MemoryBus>();
    CpuState cpu;
    std::unique_ptr<DosEnvironment> dos;
};
