// INT 21h against real host files in a temporary game folder: handle numbering, open modes,
// read, write, seek, create, delete, attributes, IOCTL, allocation, vectors and console I/O, with
// the exact log lines, the DOS error codes, and what a hostile name can and cannot reach.
#include "dos/dos_fixture.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <linux/openat2.h>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The helpers load the registers as a game would and issue the call through int21, whose argument
// is the AX value. Results stay in cpu until the next call, so flags and AX must be checked before
// another helper runs.
class Int21 : public DosFixture {
  protected:
    // Reads up to `count` bytes into the buffer; returns AX.
    uint16_t read(uint16_t handle, uint16_t count) {
        // AX alone does not tell success from failure: 6 can be six bytes read or the
        // invalid-handle error, and only the carry flag separates them. The data lands in the same
        // buffer that write fills, so each read should be checked before the next transfer.
        cpu.bx = handle;
        cpu.cx = count;
        cpu.dx = BUFFER_OFFSET;
        int21(0x3F00);
        return cpu.ax;
    }

    ConsoleOutput write(uint16_t handle, const std::string& bytes) {
        put_bytes(DATA_SEGMENT, BUFFER_OFFSET, bytes);
        cpu.bx = handle;
        // The count register has 16 bits, so a string of 64 KiB or more would be cut by the cast.
        // An empty string gives CX = 0, which one test uses on purpose.
        cpu.cx = static_cast<uint16_t>(bytes.size());
        cpu.dx = BUFFER_OFFSET;
        return int21(0x4000);
    }

    // The 32-bit offset travels as CX:DX, so 0x12345 becomes CX = 1 and DX = 0x2345. Moves
    // backwards are given in two's complement, 0xFFFFFFFE meaning 2 bytes back. The origin goes in
    // AL.
    void seek(uint16_t handle, uint8_t origin, uint32_t offset) {
        cpu.bx = handle;
        cpu.cx = static_cast<uint16_t>(offset >> 16);
        cpu.dx = static_cast<uint16_t>(offset & 0xFFFF);
        int21(static_cast<uint16_t>(0x4200 | origin));
    }

    void close(uint16_t handle) {
        cpu.bx = handle;
        int21(0x3E00);
    }
};

TEST_F(Int21, HandlesCountUpFromFiveAndAreNotReused) {
    // The host file is in lower case, so the create must land on it and log that path instead of
    // making a second file called A.DAT.
    make_file("a.dat", "A");
    put_name("A.DAT");
    const ConsoleOutput created = int21(0x3C00);
    EXPECT_EQ(cpu.ax, 5);
    EXPECT_EQ(created.out, "[DOS INT 21h] Create file: \"A.DAT\" -> " +
                               quote_for_log((folder / "a.dat").string()) + "\n");
    // DS:DX still points at the name stored for the create, so the same string is opened without
    // storing it again.
    const ConsoleOutput opened = int21(0x3D00);
    EXPECT_EQ(cpu.ax, 6);
    EXPECT_EQ(opened.out, "[DOS INT 21h] Open file: \"A.DAT\" -> " +
                              quote_for_log((folder / "a.dat").string()) + "\n");
    close(5);
    EXPECT_FALSE(cpu.flags.cf);
    // Handle 5 is free again by now, but the counter has moved on, so the next open gets 7.
    EXPECT_EQ(open_name("A.DAT"), 7);
    EXPECT_EQ(dos->open_files.size(), 2u);
    EXPECT_TRUE(dos->open_files.contains(6));
    EXPECT_TRUE(dos->open_files.contains(7));

    cpu.ax = 0x3E00;
    cpu.bx = 99;
    // Carry is set beforehand so that the check proves the call clears it, not that it happened to
    // be clear.
    cpu.flags.cf = true;
    int21(0x3E00);
    EXPECT_FALSE(cpu.flags.cf) << "closing a handle that is not open still succeeds";
    EXPECT_EQ(cpu.ax, 0x3E00);
}

// Past 0xFFFF the counter skips the device handles 0-4 and every handle still open: handing out
// 1 would send the file's writes to the console, and reusing an open one would close a file the
// game still reads.
TEST_F(Int21, WrappedHandlesSkipDevicesAndOpenFiles) {
    make_file("a.dat", "A");
    dos->next_handle = 0xFFFF;
    EXPECT_EQ(open_name("A.DAT"), 0xFFFF);
    EXPECT_EQ(open_name("A.DAT"), 5);
    // Setting the counter back makes the next open walk over all the skipped values: 0xFFFF is
    // open, 0 to 4 are devices, 5 is open, so 6 is given and the counter ends at 7.
    dos->next_handle = 0xFFFF;
    EXPECT_EQ(open_name("A.DAT"), 6) << "0xFFFF and 5 are both still open";
    EXPECT_EQ(dos->open_files.size(), 3u);
    EXPECT_EQ(dos->next_handle, 7);
}

TEST_F(Int21, OpenModesAndMissingFiles) {
    make_file("data.bin", "0123456789");
    struct Case {
        const char* why;
        uint8_t access;
        bool writable;
    };
    // The rows with sharing bits show that those high bits must not affect the decision: 0x40 is
    // still read-only and 0x42 still writable.
    const Case cases[] = {
        {"sharing bits with read-only access", 0x40, false},
        {"read-only", 0x00, false},
        {"read-write", 0x01, true},
        {"read-write with sharing bits", 0x42, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const uint16_t handle = open_name("DATA.BIN", static_cast<uint16_t>(0x3D00 | c.access));
        write(handle, "X");
        // The flag belongs to the write, so it has to be read before close, which clears carry
        // itself.
        EXPECT_EQ(cpu.flags.cf, !c.writable);
        close(handle);
    }
    // Both writable opens put the X at position 0. The other nine digits are still there, so
    // opening for writing does not truncate.
    EXPECT_EQ(file_text("data.bin"), "X123456789");

    for (uint8_t access : {0x00, 0x01, 0x42}) {
        SCOPED_TRACE(access);
        put_name("MISSING.DAT");
        cpu.ax = 0;
        const ConsoleOutput output = int21(static_cast<uint16_t>(0x3D00 | access));
        EXPECT_TRUE(cpu.flags.cf);
        EXPECT_EQ(cpu.ax, 2);
        EXPECT_EQ(output.err, "[DOS] Failed to open " +
                                  quote_for_log((folder / "MISSING.DAT").string()) +
                                  ": No such file or directory\n");
        EXPECT_FALSE(exists("MISSING.DAT")) << "open never creates";
    }
}

TEST_F(Int21, CreateTruncatesAndMakesNewFiles) {
    make_file("old.dat", "previous contents");
    const uint16_t handle = open_name("OLD.DAT", 0x3C00);
    // The old contents are gone as soon as the create returns, before anything is written.
    EXPECT_EQ(file_text("old.dat"), "");
    write(handle, "new");
    close(handle);
    EXPECT_EQ(file_text("old.dat"), "new");

    const uint16_t fresh = open_name("Fresh.Sav", 0x3C00);
    EXPECT_TRUE(exists("Fresh.Sav")) << "a new file keeps the case the game asked for";
    // The word struct is required because stat is also the name of the function called below.
    struct stat info {};
    ASSERT_EQ(::stat((folder / "Fresh.Sav").c_str(), &info), 0);
    // The mask 0111 covers the execute bits of owner, group and others together.
    EXPECT_EQ(info.st_mode & 0111, 0u) << "new files are not executable";
    close(fresh);
}

// A create truncates what it lands on, so it takes the very name the game gave (only its case
// may differ), never a stand-in that reading would accept.
TEST_F(Int21, CreateLandsOnlyOnTheNameItWasGiven) {
    struct Case {
        const char* why;
        std::string existing;  // a file that must keep its contents
        std::string name;
        std::string created;  // the entry the create makes; empty: the create fails
    };
    // In each row the existing file is one that a read-style lookup might accept for the requested
    // name. The file ... is included because its 8.3 form is the two dots asked for in that row.
    const Case cases[] = {
        {"the substitute of a PES name", "car1.esh", "CAR1.PES", "CAR1.PES"},
        {"a long name with the same 8.3 form", "longfilename.txt", "LONGFILE.TXT", "LONGFILE.TXT"},
        {"a name without a last part has no 8.3 form", "...", "..", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        make_file(c.existing, "player data");
        put_name(c.name);
        cpu.ax = 0;
        int21(0x3C00);
        EXPECT_EQ(cpu.flags.cf, c.created.empty());
        if (c.created.empty()) {
            EXPECT_EQ(cpu.ax, 3);
        } else {
            EXPECT_TRUE(exists(c.created));
            close(cpu.ax);
        }
        // Checked in failing rows as well, since a create could truncate its target before it
        // reports an error.
        EXPECT_EQ(file_text(c.existing), "player data");
    }
    // CAR1.PES is left over from the first row. Had that create not made it, this open would take
    // the substitute car1.esh and the read would return its 11 bytes.
    const uint16_t handle = open_name("CAR1.PES", 0x3D00);
    EXPECT_EQ(read(handle, 0x10), 0) << "the new file, empty, is what the name opens from now on";
}

TEST_F(Int21, ReadReturnsWhatIsLeftAndZeroAtTheEnd) {
    make_file("ten.dat", "0123456789");
    const uint16_t handle = open_name("TEN.DAT", 0x3D00);
    EXPECT_EQ(read(handle, 4), 4);
    EXPECT_EQ(get_bytes(DATA_SEGMENT, BUFFER_OFFSET, 4), "0123");
    // Only 6 of the 256 requested bytes are left. A short read is a success with the real count in
    // AX.
    EXPECT_EQ(read(handle, 0x100), 6);
    EXPECT_FALSE(cpu.flags.cf);
    EXPECT_EQ(get_bytes(DATA_SEGMENT, BUFFER_OFFSET, 6), "456789");
    // Zero bytes with carry clear is how the end is reported; a game that loops until AX is 0
    // depends on it not being an error.
    EXPECT_EQ(read(handle, 0x100), 0) << "end of file";
    EXPECT_FALSE(cpu.flags.cf);

    EXPECT_EQ(read(0, 1), 6);
    EXPECT_TRUE(cpu.flags.cf) << "handle 0 is not a file here";
    EXPECT_EQ(read(42, 1), 6);
    EXPECT_TRUE(cpu.flags.cf);
}

TEST_F(Int21, ReadIntoABufferAtTheSegmentEndWrapsToItsStart) {
    make_file("abc.dat", "ABC");
    const uint16_t handle = open_name("ABC.DAT", 0x3D00);
    // A segment value 0x1000 higher starts 64 KiB further on, so this marker is the byte directly
    // after the end of the data segment. A copy that ran on linearly would overwrite it with C.
    bus->write_u8(static_cast<uint16_t>(DATA_SEGMENT + 0x1000), 0x0000, 0xEE);
    cpu.bx = handle;
    cpu.cx = 3;
    // A goes to offset 0xFFFE, B to 0xFFFF, and the offset then wraps to 0 for C.
    cpu.dx = 0xFFFE;
    int21(0x3F00);
    EXPECT_EQ(cpu.ax, 3);
    EXPECT_EQ(get_bytes(DATA_SEGMENT, 0xFFFE, 2), "AB");
    EXPECT_EQ(bus->read_u8(DATA_SEGMENT, 0x0000), 'C');
    EXPECT_EQ(bus->read_u8(static_cast<uint16_t>(DATA_SEGMENT + 0x1000), 0x0000), 0xEE);
}

TEST_F(Int21, WritesToTheConsoleHandlesGoToStandardOutput) {
    for (uint16_t handle : {1, 2}) {
        SCOPED_TRACE(handle);
        const ConsoleOutput output = write(handle, "Hello");
        EXPECT_EQ(output.out, "Hello");
        EXPECT_EQ(output.err, "");
        EXPECT_EQ(cpu.ax, 5);
        EXPECT_FALSE(cpu.flags.cf);
    }
    // E9 opens a three-byte UTF-8 sequence, but the exclamation mark cannot continue it. The
    // single byte becomes U+FFFD and the mark after it is kept.
    EXPECT_EQ(write(1, "caf\xE9!").out, "caf\xEF\xBF\xBD!") << "bytes that are not UTF-8";

    // Handles 0, 3 and 4 are reserved and never given to files, yet writing to them fails exactly
    // like writing to 77, which was never opened.
    for (uint16_t handle : {0, 3, 4, 77}) {
        SCOPED_TRACE(handle);
        put_bytes(DATA_SEGMENT, BUFFER_OFFSET, "zz");
        cpu.bx = handle;
        cpu.cx = 2;
        cpu.dx = BUFFER_OFFSET;
        const ConsoleOutput output = int21(0x4000);
        EXPECT_TRUE(cpu.flags.cf);
        EXPECT_EQ(cpu.ax, 6) << "invalid handle, not the function number read back";
        EXPECT_EQ(output.out, "");
    }
}

TEST_F(Int21, WriteToAFileOpenedReadOnlyIsDenied) {
    make_file("ro.dat", "abc");
    const uint16_t handle = open_name("RO.DAT", 0x3D00);
    const ConsoleOutput output = write(handle, "XY");
    EXPECT_TRUE(cpu.flags.cf);
    // The handle itself is valid, so the code is 5 and not the 6 that an unknown handle gets.
    EXPECT_EQ(cpu.ax, 5) << "access denied";
    EXPECT_EQ(file_text("ro.dat"), "abc");
    EXPECT_EQ(output.err, "[DOS] Write failed: \"RO.DAT\": the file is open for reading only\n");
}

// The host refuses to grow a file past the process's file-size limit the way a full disk does:
// nothing written, or only part. The limit holds for the one call; standard error goes to a pipe
// meanwhile, since the limit would stop the test's own capture file as well.
std::string stderr_of_write_limited_to(rlim_t bytes, const std::function<void()>& call) {
    int ends[2];
    if (::pipe(ends) != 0) {
        return "no pipe";
    }
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    // By default this signal ends the process when a write goes past the limit. Ignored, it lets
    // the write fail with an error code that the code under test can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Text still buffered belongs to the old destination, so it must go out before descriptor 2 is
    // switched to the pipe.
    std::fflush(stderr);
    const int saved_stderr = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    // Only the soft limit is lowered. A process without privileges may raise that again up to the
    // hard limit, which is what makes the restore below possible.
    rlimit limited = before;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    // Nobody reads the pipe until the call has returned, so the call must print less than the pipe
    // can hold or it would block.
    call();
    ::setrlimit(RLIMIT_FSIZE, &before);
    // This flush comes while descriptor 2 still leads to the pipe; any later and buffered text
    // would miss the returned string.
    std::fflush(stderr);
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    std::signal(SIGXFSZ, old_handler);
    ::close(ends[1]);
    std::string text;
    char chunk[256];
    // The loop ends only when no write end is open. That is why standard error is put back and
    // ends[1] closed first; with either still open, the last read would wait forever.
    for (ssize_t got; (got = ::read(ends[0], chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<size_t>(got));
    }
    ::close(ends[0]);
    return text;
}

TEST_F(Int21, AFailedWriteIsToldToTheGameAndSaidOnceInTheLog) {
    const uint16_t handle = open_name("ALPINE.LAP", 0x3C00);
    put_bytes(DATA_SEGMENT, BUFFER_OFFSET, "lap");
    // The handler is called directly because the int21 helper captures output in a file, which the
    // size limit would hit too. AX is loaded on each call since the previous one leaves its result
    // there.
    const auto write_lap = [&] {
        cpu.ax = 0x4000;
        cpu.bx = handle;
        cpu.cx = 3;
        cpu.dx = BUFFER_OFFSET;
        dos->handle_int21(cpu, *bus);
    };
    std::string err = stderr_of_write_limited_to(0, [&] {
        write_lap();
        EXPECT_TRUE(cpu.flags.cf);
        EXPECT_EQ(cpu.ax, 0x1D) << "write fault";
        // The same failure at the same position must still set the error for the game, but must
        // not add a second line to the log.
        write_lap();  // the game trying again from the same place
    });
    EXPECT_EQ(err, "[DOS] Write failed: \"ALPINE.LAP\": File too large\n")
        << "said once, the repeat throttled";
    EXPECT_EQ(file_text("ALPINE.LAP"), "");

    // The file is still empty and the position still 0, so a limit of 2 lets through exactly "la"
    // of the 3 bytes. The game sees success with a smaller count, while the log names the
    // shortfall.
    err = stderr_of_write_limited_to(2, write_lap);
    EXPECT_FALSE(cpu.flags.cf) << "a short write is how DOS says the disk is full";
    EXPECT_EQ(cpu.ax, 2);
    EXPECT_EQ(err, "[DOS] Write failed: \"ALPINE.LAP\": only 2 of 3 bytes written\n");
    EXPECT_EQ(file_text("ALPINE.LAP"), "la");
}

TEST_F(Int21, WritesGoToTheFileAtItsPosition) {
    make_file("w.dat", "abcdef");
    const uint16_t handle = open_name("W.DAT");
    // From position 2 the two bytes replace c and d, giving abXYef. The rest of the file is
    // neither moved nor cut.
    seek(handle, 0, 2);
    write(handle, "XY");
    EXPECT_EQ(cpu.ax, 2);
    EXPECT_FALSE(cpu.flags.cf);
    // The position is 4 at this point, so a zero-length write that cut the file there would leave
    // only abXY.
    write(handle, "");
    EXPECT_EQ(cpu.ax, 0);
    EXPECT_FALSE(cpu.flags.cf);
    EXPECT_EQ(file_text("w.dat"), "abXYef") << "CX = 0 leaves the length alone";
    seek(handle, 2, 0);
    write(handle, "gh");
    EXPECT_EQ(file_text("w.dat"), "abXYefgh");
}

TEST_F(Int21, SeekFromEachOrigin) {
    // The size is above 64 KiB so that positions need the high word: 0x12340 must come back as DX
    // = 1 and AX = 0x2340.
    make_file("seek.dat", std::string(0x12350, '.'));
    const uint16_t handle = open_name("SEEK.DAT", 0x3D00);
    struct Case {
        const char* why;
        uint8_t origin;
        uint32_t offset;  // CX:DX
        uint32_t expected;
    };
    // The order of the rows matters because the relative ones build on the position left by the
    // row before: 0x10, then 5 on to 0x15, then 2 back to 0x13.
    const Case cases[] = {
        {"from the start", 0, 0x10, 0x10},
        {"from the current position", 1, 0x05, 0x15},
        {"back 2 from the current position", 1, 0xFFFFFFFE, 0x13},
        {"from the end", 2, 0, 0x12350},
        {"back from the end", 2, 0xFFFFFFF0, 0x12340},
        {"beyond 64 KiB from the start", 0, 0x12345, 0x12345},
        {"past the end is allowed", 2, 0x10, 0x12360},
        {"origin 3 rewinds, the offset ignored", 3, 0x1234, 0},
        {"any larger origin rewinds too", 0x7F, 0x99, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        seek(handle, c.origin, c.offset);
        EXPECT_FALSE(cpu.flags.cf);
        EXPECT_EQ(cpu.dx, c.expected >> 16);
        EXPECT_EQ(cpu.ax, c.expected & 0xFFFF);
    }

    // A known position for the failures below. From 3, the offset 0xFFFFFFF0 means 16 back, which
    // would be -13.
    seek(handle, 0, 3);
    const struct {
        const char* why;
        uint16_t handle;
        uint8_t origin;
        uint32_t offset;
        uint16_t error;
    } failures[] = {
        {"negative position from the start", handle, 0, 0xFFFFFFFF, 0x19},
        {"negative position from the current place", handle, 1, 0xFFFFFFF0, 0x19},
        {"handle not open", 42, 0, 0, 6},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.why);
        seek(f.handle, f.origin, f.offset);
        EXPECT_TRUE(cpu.flags.cf);
        EXPECT_EQ(cpu.ax, f.error) << "a DOS error code, not the function number read back";
        EXPECT_EQ(cpu.dx, f.offset & 0xFFFF) << "DX unchanged";
    }
    EXPECT_EQ(read(handle, 1), 1) << "a failed seek leaves the position where it was";
    // A relative move by 0 changes nothing and reports the position: 3 from before the failures
    // plus the one byte just read.
    seek(handle, 1, 0);
    EXPECT_EQ(cpu.ax, 4);
}

TEST_F(Int21, DeleteRemovesFilesButNeverFolders) {
    make_file("gone.dat", "x");
    put_name("GONE.DAT");
    const ConsoleOutput output = int21(0x4100);
    EXPECT_EQ(output.out, "[DOS INT 21h] Delete file: \"GONE.DAT\" -> " +
                              quote_for_log((folder / "gone.dat").string()) + "\n");
    EXPECT_FALSE(exists("gone.dat"));
    EXPECT_EQ(cpu.ax, 0);
    EXPECT_FALSE(cpu.flags.cf);

    // A delete removes the file the game reads under that name, or says why not as DOS does.
    make_file("longfilename.data", "x");
    make_file("car1.esh", "x");
    make_file("...", "x");
    std::filesystem::create_directory(folder / "sub");
    // The target does not exist, so the delete has to work on the link itself; a check that
    // followed the link would report file not found.
    std::filesystem::create_symlink("../nowhere.dat", folder / "dangle.dat");
    struct Case {
        const char* why;
        std::string name;
        uint16_t error;    // 0: deleted
        std::string kept;  // an entry that must still be there
    };
    // A folder is refused with 5 whichever way it is reached. The climb in the C: row has no last
    // part and counts as one odd host name that does not exist, hence 2. For .. the file ... must
    // survive, because its 8.3 form is the same two dots.
    const Case cases[] = {
        {"a missing file is file not found", "NEVER.DAT", 2, ""},
        {"the 8.3 form of a long name is that file", "LONGFILE.DAT", 0, ""},
        {"the substitute is another file", "CAR1.PES", 2, "car1.esh"},
        {"a link goes, not what it points to", "DANGLE.DAT", 0, ""},
        // An empty folder is what a careless removal would take: the game folder through "..",
        // or a sub-folder by name.
        {"a sub-folder is refused", "SUB", 5, "sub"},
        {"the game folder through ..", "..", 5, "..."},
        {"the game folder through a climb", "C:\\..\\..", 2, "sub"},
        {"the game folder through no name", "", 5, "sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        put_name(c.name);
        cpu.ax = 0x4100;
        int21(0x4100);
        EXPECT_EQ(cpu.flags.cf, c.error != 0);
        // One comparison serves both outcomes, since a successful delete leaves AX at 0, the value
        // that marks success in the table.
        EXPECT_EQ(cpu.ax, c.error);
        if (!c.kept.empty()) {
            EXPECT_TRUE(exists(c.kept));
        }
    }
    EXPECT_FALSE(exists("longfilename.data"));
    EXPECT_FALSE(exists("dangle.dat"));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "sub"));
    std::filesystem::remove(folder / "sub");
    put_name("..");
    int21(0x4100);
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << "the game folder survives";
}

TEST_F(Int21, AttributesTellFoldersFromFiles) {
    make_file("attr.dat", "x");
    std::filesystem::create_directory(folder / "dir");
    const struct {
        const char* name;
        uint16_t attributes;
    } cases[] = {{"ATTR.DAT", 0x20}, {"DIR", 0x10}};
    // The attribute comes back in AX as well as in CX, and both are checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_name(c.name);
        cpu.cx = 0;
        const ConsoleOutput output = int21(0x4300);
        EXPECT_EQ(cpu.ax, c.attributes);
        EXPECT_EQ(cpu.cx, c.attributes);
        EXPECT_FALSE(cpu.flags.cf);
        EXPECT_EQ(output.out, "") << "no line of its own";
    }
    put_name("MISSING.DAT");
    // A recognizable value in CX shows that a failed query leaves the register alone.
    cpu.cx = 0x1234;
    int21(0x4300);
    EXPECT_EQ(cpu.ax, 2);
    EXPECT_TRUE(cpu.flags.cf);
    EXPECT_EQ(cpu.cx, 0x1234);

    // The name does not exist, so the success shows that setting attributes does not even look for
    // the file.
    put_name("MISSING.DAT");
    cpu.flags.cf = true;
    int21(0x4301);
    EXPECT_FALSE(cpu.flags.cf) << "setting attributes succeeds without effect";
    EXPECT_EQ(cpu.ax, 0x4301);
    EXPECT_FALSE(exists("MISSING.DAT"));
}

TEST_F(Int21, IoctlDeviceInformation) {
    make_file("f.dat", "x");
    const uint16_t handle = open_name("F.DAT", 0x3D00);
    struct Case {
        const char* why;
        uint16_t bx;
        bool cf;
        uint16_t ax, dx;
    };
    // Bit 7 of the information word tells a device from a disk file: it is set in 0x80D3 and
    // 0x80D2 and clear in 0x0002. A game can use it to find out whether its output is redirected.
    const Case cases[] = {
        {"console input", 0, false, 0x80D3, 0x80D3},
        {"console output", 1, false, 0x80D2, 0x80D2},
        {"standard error", 2, false, 0x80D2, 0x80D2},
        {"open disk file", handle, false, 0x0002, 0x0002},
        {"auxiliary device is not served", 3, true, 6, 0x5555},
        {"handle not open", 99, true, 6, 0x5555},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        cpu.bx = c.bx;
        // The marker in DX must be replaced on success and survive on failure, where only AX
        // carries the error.
        cpu.dx = 0x5555;
        int21(0x4400);
        EXPECT_EQ(cpu.flags.cf, c.cf);
        EXPECT_EQ(cpu.ax, c.ax);
        EXPECT_EQ(cpu.dx, c.dx);
    }
    cpu.bx = 99;
    cpu.dx = 0x5555;
    cpu.flags.cf = true;
    int21(0x4401);
    EXPECT_FALSE(cpu.flags.cf) << "other IOCTL functions succeed without effect";
    EXPECT_EQ(cpu.ax, 0x4401);
    EXPECT_EQ(cpu.dx, 0x5555);
}

TEST_F(Int21, AllocationIsABumpPointer) {
    cpu.bx = 0x0100;
    // Each block uses the requested paragraphs plus one. From 0x4000, a request for 0x100 moves
    // the pointer to 0x4101, and the same request again to 0x4202. BX is not reloaded in between,
    // so the call must leave it unchanged.
    int21(0x4800);
    EXPECT_EQ(cpu.ax, 0x4000);
    int21(0x4800);
    EXPECT_EQ(cpu.ax, 0x4101);
    cpu.bx = 0xFFFF;
    int21(0x4800);
    EXPECT_EQ(cpu.ax, 0x4202);
    EXPECT_EQ(dos->next_segment, 0x4202) << "BX = FFFFh wraps back to where it was";
    EXPECT_FALSE(cpu.flags.cf);
    // Freeing and resizing do nothing but clear carry, so a game that frees a block does not get
    // its memory back.
    for (uint16_t ax : {0x4900, 0x4A00}) {
        cpu.flags.cf = true;
        int21(ax);
        EXPECT_FALSE(cpu.flags.cf);
        EXPECT_EQ(cpu.ax, ax);
    }
}

TEST_F(Int21, VersionVectorsAndDta) {
    int21(0x3000);
    // The major version is in AL and the minor in AH, so 0x0005 reads as 5.0.
    EXPECT_EQ(cpu.ax, 0x0005);
    EXPECT_EQ(cpu.bx, 0xFF00);
    EXPECT_EQ(cpu.cx, 0x0000);

    cpu.ds = 0x1234;
    cpu.dx = 0x5678;
    const ConsoleOutput output = int21(0x251C);
    EXPECT_EQ(output.out, "[DOS INT 21h] Set Interrupt Vector 0x1C -> 1234:5678\n");
    // A vector takes four bytes at four times its number, so 0x1C is at 0x70. The offset is stored
    // before the segment, each with its low byte first.
    EXPECT_EQ(bus->memory[0x70], 0x78);
    EXPECT_EQ(bus->memory[0x71], 0x56);
    EXPECT_EQ(bus->memory[0x72], 0x34);
    EXPECT_EQ(bus->memory[0x73], 0x12);
    // DS no longer holds the handler's segment, so the value read back into ES must come from the
    // vector table.
    cpu.ds = DATA_SEGMENT;
    int21(0x351C);
    EXPECT_EQ(cpu.es, 0x1234);
    EXPECT_EQ(cpu.bx, 0x5678);

    // DS:DX is only recorded by this call; the test looks at the two stored fields and not at
    // memory.
    cpu.ds = 0x3000;
    cpu.dx = 0x0042;
    int21(0x1A00);
    EXPECT_EQ(dos->dta_segment, 0x3000);
    EXPECT_EQ(dos->dta_offset, 0x0042);
}

TEST_F(Int21, UnservedFunctionsAreLoggedAndSucceed) {
    const uint16_t functions[] = {0x2A00, 0x0000, 0x0A11, 0x4B00, 0x50FF, 0xFF01};
    for (uint16_t ax : functions) {
        SCOPED_TRACE(ax);
        cpu.bx = 0x1111;
        cpu.cx = 0x2222;
        cpu.dx = 0x3333;
        // Carry starts set, so the check below proves that an unserved function reports success
        // and does not just leave the flag as it was.
        cpu.flags.cf = true;
        const ConsoleOutput output = int21(ax);
        char expected[80];
        std::snprintf(expected, sizeof expected,
                      "[DOS INT 21h] Unhandled function AH=0x%02X, AL=0x%02X\n", ax >> 8,
                      ax & 0xFF);
        EXPECT_EQ(output.out, expected);
        EXPECT_FALSE(cpu.flags.cf);
        EXPECT_EQ(cpu.ax, ax);
        EXPECT_EQ(cpu.bx, 0x1111);
        EXPECT_EQ(cpu.cx, 0x2222);
        EXPECT_EQ(cpu.dx, 0x3333);
    }
}

TEST_F(Int21, TerminateHaltsAndKeepsFilesOpen) {
    make_file("f.dat", "x");
    open_name("F.DAT", 0x3D00);
    // AL is the exit code, so 0x4C03 ends with 3.
    const ConsoleOutput output = int21(0x4C03);
    EXPECT_EQ(output.out, "[DOS] Program exited with code 3\n");
    EXPECT_TRUE(cpu.halted);
    // Halting does not close anything; the files go when the environment is destroyed, which the
    // lifetime test at the end covers.
    EXPECT_EQ(dos->open_files.size(), 1u);
}

TEST_F(Int21, ConsoleOutput) {
    // The dollar sign ends the string and is not printed itself.
    put_bytes(DATA_SEGMENT, BUFFER_OFFSET, "OK$ignored");
    cpu.dx = BUFFER_OFFSET;
    EXPECT_EQ(int21(0x0900).out, "OK");
    EXPECT_EQ(cpu.ax, 0x0900);

    // Here a byte above 0x7F is taken as the code point of the same number and encoded, so 0xE9
    // comes out as C3 A9, unlike the write to a console handle, which replaces it. DL = 0xFF is
    // left out because it asks for input instead.
    const struct {
        uint8_t dl;
        std::string expected;
    } chars[] = {{0x41, "A"}, {0x0A, "\n"}, {0xE9, "\xC3\xA9"}, {0x80, "\xC2\x80"}};
    for (const auto& c : chars) {
        cpu.dx = c.dl;
        EXPECT_EQ(int21(0x0600).out, c.expected);
        EXPECT_EQ(cpu.ax, 0x0600);
    }
}

// Without a "$" anywhere the string is read for one full wrap of the segment and then printed.
TEST_F(Int21, WriteStringWithoutTerminatorStopsAfterOneWrap) {
    // The counter is wider than the offset because a 16-bit one would wrap to 0 and never reach
    // the bound.
    for (uint32_t k = 0; k < 0x10000; ++k) {
        bus->write_u8(DATA_SEGMENT, static_cast<uint16_t>(k), 'a');
    }
    // Starting in the middle makes the read run from 0x1234 to 0xFFFF and then from 0 to 0x1233,
    // each byte of the segment once.
    cpu.dx = 0x1234;
    const ConsoleOutput output = int21(0x0900);
    EXPECT_EQ(output.out, std::string(0x10000, 'a'));
}

TEST_F(Int21, ReadAsciizWrapsInTheSegmentAndReplacesBadBytes) {
    // A and B fill the last two bytes of the segment and the rest continues at offset 0. The
    // length of 7 is given so that the closing NUL is copied too. C3 A9 is a valid pair and stays,
    // while the lone FF turns into U+FFFD.
    put_bytes(DATA_SEGMENT, 0xFFFE,
              std::string("AB\xC3\xA9\xFF"
                          "C\0",
                          7));
    EXPECT_EQ(dos->read_asciiz(*bus, DATA_SEGMENT, 0xFFFE), "AB\xC3\xA9\xEF\xBF\xBD"
                                                            "C");
    // With every byte overwritten there is no NUL left in the segment, so only the limit of one
    // full wrap can end the read.
    for (uint32_t k = 0; k < 0x10000; ++k) {
        bus->write_u8(DATA_SEGMENT, static_cast<uint16_t>(k), 'n');
    }
    EXPECT_EQ(dos->read_asciiz(*bus, DATA_SEGMENT, 0x0010), std::string(0x10000, 'n'));
}

TEST_F(Int21, KeyboardInput) {
    // Functions 01h, 07h and 08h wait by running again until a key is queued.
    for (uint16_t ax : {0x0100, 0x0700, 0x0800}) {
        SCOPED_TRACE(ax);
        // The interrupt instruction is two bytes long and IP already points past it. Moving IP
        // back to 0x0100 makes the CPU run it again, which waits for a key without blocking the
        // emulator.
        cpu.ip = 0x0102;
        int21(ax);
        EXPECT_EQ(cpu.ip, 0x0100);
        EXPECT_EQ(cpu.ax, ax);
        // A queued key is a character and a scan code. Only the character, 0x1B here, reaches AL.
        dos->key_queue.push_back({0x1B, 0x01});
        int21(ax);
        EXPECT_EQ(cpu.ax, (ax & 0xFF00) | 0x1B) << "AH unchanged, scan code dropped";
        EXPECT_EQ(cpu.ip, 0x0100);
        EXPECT_TRUE(dos->key_queue.empty());
    }
    cpu.ip = 0x0001;
    int21(0x0100);
    EXPECT_EQ(cpu.ip, 0xFFFF) << "the rewind wraps in 16 bits";

    // DL = 0xFF turns function 06h from output to input. It never waits: the zero flag says
    // whether there was a key, and AL is 0 when there was none, replacing the 0x55 passed in.
    cpu.dx = 0x00FF;
    cpu.flags.zf = false;
    int21(0x0655);
    EXPECT_EQ(cpu.ax, 0x0600);
    EXPECT_TRUE(cpu.flags.zf);
    dos->key_queue.push_back({'k', 0x25});
    int21(0x0655);
    EXPECT_EQ(cpu.ax, 0x066B);
    EXPECT_FALSE(cpu.flags.zf);
    EXPECT_TRUE(dos->key_queue.empty());

    // The status is in AL only, 0x00 for no key and 0xFF for one waiting.
    int21(0x0B00);
    EXPECT_EQ(cpu.ax, 0x0B00);
    dos->key_queue.push_back({'k', 0x25});
    int21(0x0B00);
    EXPECT_EQ(cpu.ax, 0x0BFF);
    EXPECT_EQ(dos->key_queue.size(), 1u) << "status leaves the key queued";
}

TEST_F(Int21, FlushThenRunTheNamedFunction) {
    dos->key_queue.push_back({'a', 0x1E});
    dos->key_queue.push_back({'b', 0x30});
    cpu.ip = 0x0202;
    int21(0x0C01);
    EXPECT_TRUE(dos->key_queue.empty());
    EXPECT_EQ(cpu.ip, 0x0200) << "function 01h now waits for a fresh key";
    // AX now names function 01h itself. If it still held 0x0C01, each repeat would flush the queue
    // again and throw away the very key being waited for.
    EXPECT_EQ(cpu.ax, 0x0101);

    // A key is queued again to show that the flush happens even when AL names no input function to
    // run afterwards.
    dos->key_queue.push_back({'a', 0x1E});
    cpu.ip = 0x0202;
    const ConsoleOutput output = int21(0x0C0C);
    EXPECT_TRUE(dos->key_queue.empty());
    EXPECT_EQ(cpu.ip, 0x0202) << "AL = 0Ch only flushes";
    EXPECT_EQ(cpu.ax, 0x0C0C);
    EXPECT_EQ(output.out, "");
}

// Every name a game could send stays inside the folder: the file operations either act on an
// entry of the game folder or fail the DOS way, and nothing outside is created or read.
TEST_F(Int21, HostileNamesNeverLeaveTheGameFolder) {
    const std::filesystem::path outside = make_temp_folder("torvane-outside");
    const std::filesystem::path game = folder / "game";
    std::filesystem::create_directory(game);
    // The environment is rebuilt on a folder one level further down, so its parent is the
    // fixture's own folder, which can be checked afterwards.
    dos = std::make_unique<DosEnvironment>(game);
    std::ofstream(outside / "SECRET") << "do not touch";
    const std::string escape = "..\\" + outside.filename().string() + "\\SECRET";
    const std::string absolute = (outside / "SECRET").string();

    struct Case {
        const char* why;
        std::string name;
        bool create_fails;
        std::string created;  // entry of the game folder a create makes, if it succeeds
    };
    const Case cases[] = {
        {"parent folder", "..", true, ""},
        {"parent folder, slashes", "../..", true, ""},
        {"climb to etc", "..\\..\\ETC\\PASSWD", false, "PASSWD"},
        {"drive then climb", "C:\\..\\X", false, "X"},
        {"absolute host path", "/etc/passwd", false, "passwd"},
        {"climb into a sibling folder", escape, false, "SECRET"},
        {"absolute path of a sibling", absolute, false, "SECRET"},
        {"control bytes",
         "A\x01\x7F"
         "B",
         false,
         "A\x01\x7F"
         "B"},
        {"300-byte name", std::string(300, 'N'), true, ""},
        {"empty name", "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        put_name(c.name);
        cpu.ax = 0;
        const ConsoleOutput created = int21(0x3C00);
        EXPECT_EQ(cpu.flags.cf, c.create_fails);
        // The 300-byte name fails because the host refuses a file name that long, while the other
        // failing rows name no file at all.
        if (c.create_fails) {
            EXPECT_EQ(cpu.ax, 3);
            // Searching backwards from position 0 can only match at the very start, so this is a
            // test for the prefix.
            EXPECT_EQ(created.err.rfind("[DOS] Failed to create ", 0), 0u) << created.err;
        } else {
            EXPECT_TRUE(std::filesystem::exists(game / c.created));
            close(cpu.ax);
        }
        put_name(c.name);
        // The delete runs for failed creates too, so names such as .. are also tried as something
        // to remove. It also leaves the folder empty for the check after the loop.
        int21(0x4100);
    }
    std::ifstream secret(outside / "SECRET");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "do not touch");
    EXPECT_TRUE(std::filesystem::is_directory(game));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_empty(game)) << "every create above was deleted again";
    std::filesystem::remove_all(outside);

    // The lookup keeps only passwd and searches the game folder, where the file of that name from
    // the loop has been deleted, so the answer is file not found.
    put_name("/etc/passwd");
    int21(0x3D00);
    EXPECT_TRUE(cpu.flags.cf) << "the host's own /etc/passwd is never opened";
    EXPECT_EQ(cpu.ax, 2);
}

// A game folder unpacked from an archive may hold links out of it. Reading through one is the
// player's choice (data linked from another disk); creating, truncating or opening for writing
// through one would let the game overwrite or make files anywhere.
class GameFolderLinks : public Int21 {
  protected:
    void SetUp() override {
        Int21::SetUp();
        game = folder / "game";
        outside = folder / "outside";
        std::filesystem::create_directory(game);
        std::filesystem::create_directory(outside);
        std::ofstream(outside / "VICTIM.TXT") << "victim";
        std::ofstream(game / "real.txt") << "real";
        // A relative target is resolved from the folder that holds the link, so this leads out of
        // game and into its sibling.
        std::filesystem::create_symlink("../outside/VICTIM.TXT", game / "LINKOUT2.TXT");
        // The target is missing on purpose: a create that followed the link would make NEW.TXT
        // outside, which the tests look for.
        std::filesystem::create_symlink("../outside/NEW.TXT", game / "DANGLE.TXT");
        std::filesystem::create_symlink(outside / "VICTIM.TXT", game / "ABSOLUTE.TXT");
        std::filesystem::create_symlink("real.txt", game / "INSIDE.TXT");
        // The environment has to be replaced after the base set-up, so that game is the boundary
        // and outside lies beyond it.
        dos = std::make_unique<DosEnvironment>(game);
    }

    // A file that cannot be opened gives an empty string, so a lost victim file fails the
    // comparison just as a changed one does.
    std::string outside_text(const char* name) const {
        std::ifstream in(outside / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path game, outside;
};

TEST_F(GameFolderLinks, WritesThroughALinkOutAreDeniedAndReadsFollowIt) {
    struct Case {
        const char* why;
        std::string name;
        uint16_t ax;
    };
    // The two ways of changing a file are both covered, creating and opening with write access.
    // The dangling link matters for create alone, since only a create could bring its target into
    // being.
    const Case refused[] = {
        {"create truncating through a link", "LINKOUT2.TXT", 0x3C00},
        {"open for writing through a link", "LINKOUT2.TXT", 0x3D01},
        {"open for reading and writing through a link", "LINKOUT2.TXT", 0x3D02},
        {"create through a dangling link", "DANGLE.TXT", 0x3C00},
        {"create through an absolute link", "ABSOLUTE.TXT", 0x3C00},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.why);
        put_name(c.name);
        const ConsoleOutput output = int21(c.ax);
        EXPECT_TRUE(cpu.flags.cf);
        EXPECT_EQ(cpu.ax, 5) << "access denied";
        EXPECT_EQ(output.err.rfind("[DOS] Failed to ", 0), 0u) << output.err;
        EXPECT_NE(output.err.find("link out of the game folder"), std::string::npos) << output.err;
    }
    // Refusing is not enough: a truncation that happened before the refusal would show here as an
    // empty text.
    EXPECT_EQ(outside_text("VICTIM.TXT"), "victim");
    EXPECT_FALSE(std::filesystem::exists(outside / "NEW.TXT"));
    EXPECT_TRUE(dos->open_files.empty());

    // The same link that was refused for writing opens for reading, and the six bytes come from
    // the file outside.
    const uint16_t handle = open_name("LINKOUT2.TXT", 0x3D00);
    EXPECT_EQ(read(handle, 0x10), 6);
    EXPECT_EQ(get_bytes(DATA_SEGMENT, BUFFER_OFFSET, 6), "victim");
}

// Both ways of keeping a write inside: the kernel's resolution beneath the folder, and, where the
// kernel lacks it, refusing every link. They differ only on a link that stays inside.
TEST_F(GameFolderLinks, OpenGameFileKeepsWritesBeneathTheFolder) {
    using Kind = GameFileRefusal::Kind;
    // The probe asks the running kernel directly whether it serves openat2, because headers that
    // declare the call do not prove that the kernel has it.
    open_how probe{};
    probe.flags = O_RDONLY;
    const long probed = ::syscall(SYS_openat2, AT_FDCWD, game.c_str(), &probe, sizeof probe);
    const bool kernel_resolves = probed >= 0;
    if (probed >= 0) {
        ::close(static_cast<int>(probed));
    }
    // An optional without a value stands for success in the table, so a row that expects the file
    // to open expects no refusal kind.
    const std::optional<Kind> opened;
    struct Case {
        const char* why;
        std::string entry;
        int flags;
        std::optional<Kind> by_kernel, without_links;  // nothing: opened
    };
    const Case cases[] = {
        {"reading follows a link out", "LINKOUT2.TXT", O_RDONLY, opened, opened},
        {"writing through a link out", "LINKOUT2.TXT", O_WRONLY, Kind::OutsideFolder,
         Kind::OutsideFolder},
        {"truncating through a link out", "LINKOUT2.TXT", O_RDWR | O_TRUNC, Kind::OutsideFolder,
         Kind::OutsideFolder},
        {"creating through a dangling link", "DANGLE.TXT", O_RDWR | O_CREAT, Kind::OutsideFolder,
         Kind::OutsideFolder},
        {"writing through an absolute link", "ABSOLUTE.TXT", O_RDWR, Kind::OutsideFolder,
         Kind::OutsideFolder},
        {"a link that stays inside", "INSIDE.TXT", O_RDWR, opened, Kind::OutsideFolder},
        {"a missing file", "NONE.TXT", O_RDWR, Kind::Missing, Kind::Missing},
        {"a new file", "NEW.TXT", O_RDWR | O_CREAT | O_TRUNC, opened, opened},
        {"the folder itself", "", O_RDONLY, Kind::Other, Kind::Other},
        {"the folder itself, for writing", "", O_RDWR, Kind::Other, Kind::Other},
        {"the parent folder", "..", O_RDONLY, Kind::Other, Kind::Other},
        {"a path", "../outside/VICTIM.TXT", O_RDONLY, Kind::Other, Kind::Other},
    };
    for (const BeneathCheck check : {BeneathCheck::Kernel, BeneathCheck::NoLinks}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.why) +
                         (check == BeneathCheck::Kernel ? ", by the kernel" : ", without links"));
            // Where the kernel lacks the call, the first round must behave like the second, so it
            // takes the stricter expectations. Only INSIDE.TXT has a different answer in the two
            // columns.
            const auto expected =
                check == BeneathCheck::Kernel && kernel_resolves ? c.by_kernel : c.without_links;
            const auto result = open_game_file(game, c.entry, c.flags, check);
            const auto* refusal = std::get_if<GameFileRefusal>(&result);
            // Stops at a mismatch, because the expected kind is dereferenced below and has no
            // value in rows that should open.
            ASSERT_EQ(refusal != nullptr, expected.has_value());
            if (refusal != nullptr) {
                EXPECT_EQ(refusal->kind, *expected) << refusal->reason;
                EXPECT_FALSE(refusal->reason.empty());
            }
        }
        // The first round created this file. Without the removal, the second would find it already
        // there and not test making a new one.
        std::filesystem::remove(game / "NEW.TXT");
    }
    EXPECT_EQ(outside_text("VICTIM.TXT"), "victim");
    EXPECT_FALSE(std::filesystem::exists(outside / "NEW.TXT"));
}

TEST_F(Int21, FoldersAndSpecialFilesAreNotOpenedAsFiles) {
    std::filesystem::create_directory(folder / "sub");
    // Opening a FIFO for reading normally waits until some process opens it for writing. None ever
    // does here, so a plain open would hang the test.
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    struct Case {
        const char* why;
        std::string name;
        uint16_t ax;
        uint16_t error;
    };
    // The same obstacle gives 2 for an open and 3 for a create, so the code depends on the
    // function and not only on what was found.
    const Case cases[] = {
        {"sub-folder, read", "SUB", 0x3D00, 2},
        {"sub-folder, create", "SUB", 0x3C00, 3},
        {"game folder through ..", "..", 0x3D00, 2},
        {"a FIFO would block the emulator", "PIPE", 0x3D00, 2},
        {"a FIFO opened for writing", "PIPE", 0x3D02, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        put_name(c.name);
        const ConsoleOutput output = int21(c.ax);
        EXPECT_TRUE(cpu.flags.cf);
        EXPECT_EQ(cpu.ax, c.error);
        EXPECT_FALSE(output.err.empty());
    }
    EXPECT_TRUE(dos->open_files.empty());
}

TEST(DosEnvironmentLifetime, DestroyingTheRecordClosesItsFiles) {
    const std::filesystem::path folder = make_temp_folder("torvane-dos");
    std::ofstream(folder / "f.dat") << "x";
    // Kept outside the inner block so that the number can still be checked after the environment
    // is gone.
    int fd = -1;
    {
        // A local object instead of the fixture's, so that the closing brace decides exactly when
        // it is destroyed.
        DosEnvironment dos(folder);
        MemoryBus bus;
        CpuState cpu;
        const std::string name = "F.DAT";
        // The loop runs one step past the last character to store the NUL that ends the name.
        for (size_t k = 0; k <= name.size(); ++k) {
            bus.write_u8(DATA_SEGMENT, static_cast<uint16_t>(NAME_OFFSET + k),
                         k < name.size() ? static_cast<uint8_t>(name[k]) : 0);
        }
        cpu.ds = DATA_SEGMENT;
        cpu.dx = NAME_OFFSET;
        cpu.ax = 0x3D00;
        testing::internal::CaptureStdout();
        dos.handle_int21(cpu, bus);
        testing::internal::GetCapturedStdout();
        ASSERT_FALSE(cpu.flags.cf);
        fd = dos.open_files.at(cpu.ax).fd;
        // Asking for the descriptor flags succeeds only on an open descriptor. This check gives
        // the one after the block its meaning: the number was valid before.
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    }
    // The descriptor number can be given out again as soon as it is free, so nothing that opens a
    // file may come between the block and this line.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor still open after the record went away";
    std::filesystem::remove_all(folder);
}

}  // namespace
