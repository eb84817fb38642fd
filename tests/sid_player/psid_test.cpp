// Loading a PSID tune: the search through the six folders (first readable file wins, a folder of
// that name is passed over), the "Loaded" line before any content check, the files that yield no
// player, where the data lands in RAM (load address from the header or the data's first two bytes,
// nothing past $FFFF, the KERNAL stubs over the tune), the init run, and the rates.
#include "sid_player/psid_builder.h"
#include "sid_player/sid_player.h"
#include "support/scratch_run.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// player is null when the tune was refused; output holds the printed text in either case.
struct Loaded {
    std::unique_ptr<SidPlayer> player;
    std::string output;
};

// Loads bytes straight from memory, so path is only the name shown in the message and no such file
// has to exist.
Loaded load(const std::vector<uint8_t>& file, const std::string& path = "t.sid",
            uint32_t rate = 48000) {
    testing::internal::CaptureStdout();
    auto player = SidPlayer::from_tune(file, path, rate);
    return {std::move(player), testing::internal::GetCapturedStdout()};
}

// Callers compare this text whole, so an additional message during loading also fails them. bytes
// is the size of the whole file, header included.
std::string loaded_line(const std::string& path, size_t bytes) {
    return "[SID] Loaded Commodore 64 soundtrack from '" + path + "' (" + std::to_string(bytes) +
           " bytes)\n";
}

TEST(PsidLoad, FilesAndWhereTheirDataLands) {
    struct Byte {
        uint16_t address;
        uint8_t value;
    };
    struct Case {
        const char* why;
        std::vector<uint8_t> file;
        bool yields_player;
        std::vector<Byte> ram;
    };
    const uint8_t RTS = 0x60;
    std::vector<uint8_t> short_file(100, 0);
    // 128 bytes in all, 124 of header and 4 of data, so offset 200 lies past the end.
    std::vector<uint8_t> offset_past_end = make_psid({.data_offset = 200}, {RTS, 1, 2, 3});
    std::vector<uint8_t> header_as_data = make_psid({.data_offset = 0}, {});
    // In the first row with load address 0, the data bytes 00 10 give $1000 and are not copied
    // themselves: had they been, $0FFF would read 0x10. In the $FFFE row four bytes are offered
    // and two fit; the third would land on $0000, where 0x2F must stay. The stub rows also load a
    // byte on either side of the stub, which shows that exactly six bytes are replaced at $EA31
    // and one at $EA81.
    const Case cases[] = {
        {"a file shorter than a version 2 header is refused after the Loaded line",
         short_file,
         false,
         {}},
        {"data offset 124 of a 124-byte file: a player with no tune data",
         make_psid({.init_address = 0x1000}, {}),
         true,
         {{0x1000, 0x00}, {0x0000, 0x2F}, {0x0001, 0x37}}},
        {"header load address: the byte at the data offset goes there",
         make_psid({}, {RTS, 0xA9, 0x05}),
         true,
         {{0x1000, RTS}, {0x1001, 0xA9}, {0x1002, 0x05}}},
        {"load address 0: the data's first two bytes give it, little-endian",
         make_psid({.load_address = 0}, {0x00, 0x10, 0xA9, 0x00}),
         true,
         {{0x1000, 0xA9}, {0x1001, 0x00}, {0x0FFE, 0x00}, {0x0FFF, 0x00}}},
        {"load address 0 and a single data byte: refused",
         make_psid({.load_address = 0}, {0x00}),
         false,
         {}},
        {"load address 0 and no data at all: refused",
         make_psid({.load_address = 0}, {}),
         false,
         {}},
        {"data that would run past $FFFF is dropped, not wrapped to $0000",
         make_psid({.load_address = 0xFFFE, .init_address = 0xFFFE}, {RTS, 0x22, 0x33, 0x44}),
         true,
         {{0xFFFE, RTS}, {0xFFFF, 0x22}, {0x0000, 0x2F}, {0x0001, 0x37}}},
        {"the KERNAL interrupt exit replaces tune data at $EA31-$EA36",
         make_psid({.load_address = 0xEA30, .init_address = 0xEA30},
                   {RTS, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}),
         true,
         {{0xEA30, RTS},
          {0xEA31, 0x68},
          {0xEA32, 0xA8},
          {0xEA33, 0x68},
          {0xEA34, 0xAA},
          {0xEA35, 0x68},
          {0xEA36, 0x40},
          {0xEA37, 0xEE}}},
        {"the bare RTI replaces tune data at $EA81",
         make_psid({.load_address = 0xEA80, .init_address = 0xEA80}, {RTS, 0xEE, 0xEE}),
         true,
         {{0xEA80, RTS}, {0xEA81, 0x40}, {0xEA82, 0xEE}}},
        {"a data offset past the end of the file leaves nothing to play: refused",
         offset_past_end,
         false,
         {}},
        {"a data offset inside the header takes the header bytes as data",
         header_as_data,
         true,
         {{0x1000, 'P'}, {0x1001, 'S'}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const Loaded result = load(c.file);
        EXPECT_EQ(result.output, loaded_line("t.sid", c.file.size()));
        // An ASSERT, because it leaves the test before the loop below could use a null player.
        // Refused rows have an empty ram list, so for them the loop does nothing.
        ASSERT_EQ(result.player != nullptr, c.yields_player);
        for (const auto& byte : c.ram) {
            EXPECT_EQ(result.player->memory.ram[byte.address], byte.value)
                << "at $" << std::hex << byte.address;
        }
    }
}

TEST(PsidLoad, DataLoadedAtZeroReplacesTheProcessorPortBytes) {
    // Header load address 0 with 00 00 in the data: the tune's own bytes win over $2F/$37.
    const Loaded result = load(
        make_psid({.load_address = 0, .init_address = 0x0002}, {0x00, 0x00, 0x11, 0x22, 0x60}));
    // The first two data bytes are taken as load address $0000, so 0x11 and 0x22 land on $0000 and
    // $0001 and the RTS on $0002, where init starts. The port defaults must therefore be in place
    // before the tune is copied, whereas the KERNAL stubs are written after it.
    ASSERT_NE(result.player, nullptr);
    EXPECT_EQ(result.player->memory.ram[0x0000], 0x11);
    EXPECT_EQ(result.player->memory.ram[0x0001], 0x22);
}

TEST(PsidLoad, InitRunsOnceWithTheFirstSongSelected) {
    // $1000: ADC #$01 / STA $2000 / STX $2001 / RTS. A = 0 and carry clear on entry leave 1 at
    // $2000.
    const Loaded result =
        load(make_psid({}, {0x69, 0x01, 0x8D, 0x00, 0x20, 0x8E, 0x01, 0x20, 0x60}));
    ASSERT_NE(result.player, nullptr);
    const SidPlayer& player = *result.player;
    // ADC makes the entry state visible: A = 0 with carry clear gives 1, while a set carry or a
    // higher song number in A would give more.
    EXPECT_EQ(player.memory.ram[0x2000], 0x01);
    EXPECT_EQ(player.memory.ram[0x2001], 0x00);
    EXPECT_EQ(player.cpu.sp, 0x00) << "the fresh processor's stack pointer, back after RTS";
    EXPECT_EQ(player.cpu.pc, 0x0001) << "RTS popped the pushed $0000; nothing ran after it";
    // Zero means that the next render_sample makes a play call at once, without waiting a frame
    // first.
    EXPECT_EQ(player.frame_countdown, 0u);
}

// Loading does not depend on how init ends. Running out of budget or meeting an opcode the
// processor lacks leaves pc where the run stopped, and the player is still handed out.
TEST(PsidLoad, AnInitThatNeverReturnsStillYieldsAPlayer) {
    struct Case {
        const char* why;
        std::vector<uint8_t> code;
        uint16_t pc_after;
    };
    const Case cases[] = {
        {"an endless loop is cut after the budget", {0x4C, 0x00, 0x10}, 0x1000},     // JMP $1000
        {"an undocumented opcode stops the run where it is", {0xEA, 0x02}, 0x1001},  // NOP, KIL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const Loaded result = load(make_psid({.play_address = 0x1234}, c.code));
        ASSERT_NE(result.player, nullptr);
        EXPECT_EQ(result.player->cpu.pc, c.pc_after);
        EXPECT_EQ(result.player->play_address, 0x1234);
    }
}

// The frame length is the rate divided by 50 in whole numbers, but at least 1: 44100 / 50 = 882,
// 99 / 50 = 1, and 0 / 50 = 0 is raised to 1. The chip rate has its own minimum of 1, so 0 becomes
// 1 while 99 stays 99.
TEST(PsidLoad, SampleRateGivesFrameLengthAndChipRate) {
    struct Case {
        const char* why;
        uint32_t rate;
        uint32_t samples_per_frame;
        uint32_t chip_rate;
    };
    const Case cases[] = {
        {"48 kHz: 960 samples between play calls", 48000, 960, 48000},
        {"44.1 kHz: 882", 44100, 882, 44100},
        {"rate 0: a chip at rate 1 and a play call every sample", 0, 1, 1},
        {"below 100 Hz the frame is still one sample", 99, 1, 99},
        {"100 Hz: two samples", 100, 2, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const Loaded result = load(make_psid({}, {0x60}), "t.sid", c.rate);
        ASSERT_NE(result.player, nullptr);
        EXPECT_EQ(result.player->samples_per_frame, c.samples_per_frame);
        EXPECT_EQ(result.player->memory.sid->output_rate_hz(), c.chip_rate);
    }
}

// Runs each case in a fresh folder tree and restores the current directory afterwards.
class TuneSearch : public testing::Test {
  protected:
    void SetUp() override { saved_cwd = fs::current_path(); }
    // Runs even after a failed ASSERT in the test body, and before the fixture's members are
    // destroyed, so the process has left the scratch folder by the time root goes away.
    void TearDown() override { fs::current_path(saved_cwd); }

    // A tune whose init is RTS and whose second byte marks which file it was.
    static void write_tune(const fs::path& path, uint8_t marker) {
        fs::create_directories(path.parent_path());
        // The marker is the second data byte, so it ends up at $1001, behind the RTS at $1000 that
        // ends init at once.
        const auto bytes = make_psid({}, {0x60, marker});
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before the search opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

    fs::path saved_cwd;
    ScratchFolder root{"sid_search"};
};

TEST_F(TuneSearch, FirstReadablePathWins) {
    struct Case {
        const char* why;
        std::vector<std::pair<const char*, uint8_t>> tunes;  // relative to the current directory
        std::vector<const char*> folders;
        std::vector<const char*> fifos;  // would block a plain open until a writer comes
        const char* expected_path;       // nullptr: nothing found
        uint8_t expected_marker;
    };
    // Where a row has several tunes, their markers differ, so the one found in RAM names the
    // winner: 5 from c64_assets/ beats 6 from ../assets/, and 6 beats 2 from ../. The row with
    // other spellings relies on a file system that tells upper and lower case apart.
    const Case cases[] = {
        {"assets/ comes before ../",
         {{"assets/Torvane.sid", 1}, {"../Torvane.sid", 2}},
         {},
         {},
         "assets/Torvane.sid",
         1},
        {"a folder named Torvane.sid is passed over",
         {{"vorla2/Torvane.sid", 3}, {"../Torvane.sid", 2}},
         {"Torvane.sid"},
         {},
         "vorla2/Torvane.sid",
         3},
        {"a FIFO named Torvane.sid is passed over without waiting for a writer",
         {{"assets/Torvane.sid", 1}},
         {},
         {"Torvane.sid"},
         "assets/Torvane.sid",
         1},
        {"the current directory comes first",
         {{"Torvane.sid", 4}, {"assets/Torvane.sid", 1}, {"c64_assets/Torvane.sid", 5}},
         {},
         {},
         "Torvane.sid",
         4},
        {"c64_assets/ before ../assets/",
         {{"c64_assets/Torvane.sid", 5}, {"../assets/Torvane.sid", 6}},
         {},
         {},
         "c64_assets/Torvane.sid",
         5},
        {"../assets/ before ../",
         {{"../assets/Torvane.sid", 6}, {"../Torvane.sid", 2}},
         {},
         {},
         "../assets/Torvane.sid",
         6},
        {"../ is the last place", {{"../Torvane.sid", 2}}, {}, {}, "../Torvane.sid", 2},
        {"another name is not looked for",
         {{"torvane.sid", 7}, {"assets/TORVANE.SID", 8}},
         {},
         {},
         nullptr,
         0},
        {"folders alone are no tune", {}, {"Torvane.sid", "assets/Torvane.sid"}, {}, nullptr, 0},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The extra level matters: ../ from run is the numbered folder, which belongs to this case
        // alone. With the run folders directly under root, a ../Torvane.sid written by one case
        // would be found by the next.
        const fs::path cwd = root / std::to_string(run++) / "run";
        fs::create_directories(cwd);
        fs::current_path(cwd);
        for (const auto& [path, marker] : c.tunes) {
            write_tune(cwd / path, marker);
        }
        for (const char* folder : c.folders) {
            fs::create_directories(cwd / folder);
        }
        for (const char* fifo : c.fifos) {
            // If the search opened this for reading in the ordinary way, the test would hang
            // rather than fail, since no writer comes.
            ASSERT_EQ(mkfifo((cwd / fifo).c_str(), 0600), 0);
        }
        testing::internal::CaptureStdout();
        auto player = SidPlayer::create(48000);
        const std::string output = testing::internal::GetCapturedStdout();
        if (c.expected_path == nullptr) {
            EXPECT_EQ(player, nullptr);
            EXPECT_EQ(output,
                      "[SID] 'Torvane.sid' not found. C64 Mode will run with PC Speaker audio.\n");
            continue;
        }
        // The path appears as searched, relative to the current directory. The size is the
        // 124-byte header plus the RTS and the marker: 126.
        EXPECT_EQ(output, loaded_line(c.expected_path, 0x7C + 2));
        ASSERT_NE(player, nullptr);
        EXPECT_EQ(player->memory.ram[0x1001], c.expected_marker);
    }
}

TEST_F(TuneSearch, AFileLongerThanAnyTuneLoadsWhatCanReachMemory) {
    // 200000 bytes: far past what a data offset and 64 KiB of C64 memory can use. The Loaded line
    // gives the whole size; the part that fits is in RAM.
    fs::current_path(root.path());
    // From $0800 to $FFFF there are 65,536 - 2,048 = 63,488 addresses, so only that many of the
    // 199,876 data bytes can land.
    std::vector<uint8_t> bytes =
        make_psid({.load_address = 0x0800, .init_address = 0x0800}, {0x60});
    bytes.resize(200000, 0xEE);
    std::ofstream("Torvane.sid", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    testing::internal::CaptureStdout();
    auto player = SidPlayer::create(48000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), loaded_line("Torvane.sid", 200000));
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->memory.ram[0x0800], 0x60);
    EXPECT_EQ(player->memory.ram[0xFFFF], 0xEE);
    EXPECT_EQ(player->memory.ram[0xEA31], 0x68) << "the stub still wins";
}

}  // namespace

namespace {
// The program started from another folder: the designed search from the current directory comes
// first, and only when it finds nothing are the same places tried from the program's own folder.
TEST_F(TuneSearch, TheProgramsOwnFolderIsTriedLast) {
    struct Case {
        const char* why;
        std::vector<std::pair<std::string, uint8_t>> in_cwd, in_program;
        // A leading program/ stands for the real program folder, whose path is known only at run
        // time.
        std::string expected;  // "" = no player
        uint8_t marker;
    };
    // In the second row the last place of the current directory's search, ../, still beats a tune
    // right beside the program. In the third row the start folder has no tune and the program
    // folder's list puts vorla2/ before ../assets/, so marker 5 wins over 4.
    const Case cases[] = {
        {"beside the program, started elsewhere",
         {},
         {{"Torvane.sid", 1}},
         "program/Torvane.sid",
         1},
        {"the current directory's search wins, even at its last place",
         {{"../Torvane.sid", 2}},
         {{"Torvane.sid", 3}},
         "../Torvane.sid",
         2},
        {"the program folder's own list order",
         {},
         {{"../assets/Torvane.sid", 4}, {"vorla2/Torvane.sid", 5}},
         "program/vorla2/Torvane.sid",
         5},
        {"nowhere", {}, {}, "", 0},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path base = root / ("fallback" + std::to_string(run++));
        // start/here and x/program have different parents, so ../ leads to base/start from one and
        // to base/x from the other. With a shared parent, a tune at ../ could be reached by both
        // searches.
        const fs::path cwd = base / "start" / "here";
        const fs::path program = base / "x" / "program";
        fs::create_directories(cwd);
        fs::create_directories(program);
        for (const auto& [path, marker] : c.in_cwd) {
            write_tune(cwd / path, marker);
        }
        for (const auto& [path, marker] : c.in_program) {
            write_tune(program / path, marker);
        }
        fs::current_path(cwd);
        testing::internal::CaptureStdout();
        auto player = SidPlayer::create(48000, program);
        const std::string output = testing::internal::GetCapturedStdout();
        if (c.expected.empty()) {
            EXPECT_EQ(player, nullptr);
            EXPECT_EQ(output,
                      "[SID] 'Torvane.sid' not found. C64 Mode will run with PC Speaker audio.\n");
            continue;
        }
        // rfind at position 0 tests for the prefix, and 8 is the length of program/. A hit in the
        // program folder is reported with that folder's path in front, while one from the current
        // directory stays relative.
        const std::string shown = c.expected.rfind("program/", 0) == 0
                                      ? (program / c.expected.substr(8)).string()
                                      : c.expected;
        EXPECT_EQ(output, loaded_line(shown, 0x7C + 2));
        ASSERT_NE(player, nullptr);
        EXPECT_EQ(player->memory.ram[0x1001], c.marker);
    }
    // The program's folder being the current one is searched once, not twice.
    fs::current_path(root.path());
    testing::internal::CaptureStdout();
    EXPECT_EQ(SidPlayer::create(48000, root.path()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[SID] 'Torvane.sid' not found. C64 Mode will run with PC Speaker audio.\n");
}
}  // namespace
