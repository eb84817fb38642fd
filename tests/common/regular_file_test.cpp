// Every file read by a name the player chose goes through keep_if_regular: a regular file is kept
// with its size and blocks again like any file, while a missing entry, a folder and a FIFO are
// refused at once with the reason each caller turns into its own message. A FIFO must never make
// the open wait for a writer.
#include "common/fnv1a.h"
#include "common/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;

class RegularFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("regular_file_test_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder / "folder");
        std::ofstream(folder / "data.bin", std::ios::binary) << "seven!!";
        ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
};

TEST_F(RegularFileTest, KeepsOnlyRegularFilesAndNeverWaitsOnAFifo) {
    struct Case {
        const char* why;
        const char* entry;
        int error;    // expected errno of the refusal; -1 when the file is kept
        bool opened;  // the refusal came after a successful open
    };
    const Case cases[] = {
        {"a regular file is kept", "data.bin", -1, false},
        {"a missing entry says ENOENT, which the DOS services report as not found", "absent",
         ENOENT, false},
        {"a folder says EISDIR, the text the loader has always shown", "folder", EISDIR, true},
        {"a FIFO is refused without waiting for a writer", "pipe", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto opened = open_regular_file(folder / c.entry);
        if (c.error < 0) {
            ASSERT_TRUE(std::holds_alternative<RegularFile>(opened));
            const RegularFile& file = std::get<RegularFile>(opened);
            EXPECT_EQ(file.size_bytes, 7u);
            EXPECT_EQ(::fcntl(file.fd, F_GETFL) & O_NONBLOCK, 0) << "the file blocks again";
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<FileRefusal>(opened));
        const FileRefusal& refusal = std::get<FileRefusal>(opened);
        EXPECT_EQ(refusal.error, c.error);
        EXPECT_EQ(refusal.opened, c.opened);
        EXPECT_FALSE(refusal.reason.empty());
    }
}

TEST_F(RegularFileTest, ReleasedDescriptorOutlivesTheRecord) {
    int fd = -1;
    {
        auto opened = open_regular_file(folder / "data.bin");
        ASSERT_TRUE(std::holds_alternative<RegularFile>(opened));
        fd = std::get<RegularFile>(opened).release();
    }
    char byte = 0;
    EXPECT_EQ(::read(fd, &byte, 1), 1) << "release must hand the descriptor on, not close it";
    EXPECT_EQ(byte, 's');
    ::close(fd);
}

// Published FNV-1a 64-bit vectors: a wrong prime, offset basis or order of xor and multiply
// changes every one of them.
TEST(Fnv1aTest, MatchesTheReferenceVectors) {
    struct Case {
        std::string_view text;
        uint64_t hash;
    };
    const Case cases[] = {
        {"", 0xCBF29CE484222325ull},
        {"a", 0xAF63DC4C8601EC8Cull},
        {"foobar", 0x85944171F73967E8ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::span bytes(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
        EXPECT_EQ(fnv1a(bytes), c.hash);
        // Carrying on from a first piece gives the hash of the whole.
        const size_t half = bytes.size() / 2;
        EXPECT_EQ(fnv1a(bytes.subspan(half), fnv1a(bytes.first(half))), c.hash);
    }
}
}  // namespace
