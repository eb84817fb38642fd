// End to end: a DOS program of our own (dos_program.asm), loaded by the real loader and run by
// the real CPU, opens, reads, seeks, creates, writes, deletes and lists files in a temporary game
// folder; its whole standard output, DOS log lines included, must come out exactly as expected.
#include "dos/dos_fixture.h"
#include "loader/mz_loader.h"
#include "recompiler/recompiler.h"

namespace {

// Bounds the run, so a guest that never exits fails the halted check below instead of hanging the
// test.
constexpr int STEP_BUDGET = 200000;

class DosProgram : public DosFixture {};

TEST_F(DosProgram, FileServicesSeenFromAGuestProgram) {
    make_file("track1.dat", "ABCDEFGHIJ");
    make_file("old.tmp", "to be truncated, then deleted");
    make_file("longfilename.data", "long name");
    // This folder is not under the fixture's own, so TearDown does not remove it; the last line of
    // the test does.
    const std::filesystem::path outside = make_temp_folder("torvane-outside");
    std::ofstream(outside / "VICTIM.TXT") << "victim";
    std::filesystem::create_symlink(outside / "VICTIM.TXT", folder / "LINKOUT2.TXT");

    std::variant<LoadInfo, LoadError> loaded;
    // The loader's own messages are captured and dropped here, which keeps them out of the output
    // compared later.
    capture([&] { loaded = load_mz_executable(TORVANE_DOS_TEST_PROGRAM, *bus, cpu, PSP_SEGMENT); });
    // The message calls std::get<LoadError>, which would throw after a successful load, but the
    // streamed part is evaluated only when the assertion fails.
    ASSERT_TRUE(std::holds_alternative<LoadInfo>(loaded))
        << describe(std::get<LoadError>(loaded)) << " (" << TORVANE_DOS_TEST_PROGRAM << ")";

    // Built only after loading, because its argument is the code segment the loader has put in
    // cpu.
    Recompiler recompiler{cpu.cs};
    int steps = 0;
    // One capture spans the whole run, so the program's own text and the DOS log lines keep their
    // order relative to each other.
    const ConsoleOutput output = capture([&] {
        while (!cpu.halted && steps < STEP_BUDGET) {
            if (!recompiler.step(cpu, *bus, *dos)) {
                break;
            }
            ++steps;
        }
    });

    // The temporary folder has a new name on each run, so the expected host paths are built here
    // and quoted the way the log quotes them.
    const auto at = [&](const char* name) { return quote_for_log((folder / name).string()); };
    // Handles start at 5, after the five standard ones of DOS. An existing file is logged under
    // its host spelling, old.tmp, but once deleted it is logged as the program wrote it, OLD.TMP.
    // By the search, three files remain, and their sizes 7, 9 and 0Ah are the lengths of
    // "written", "long name" and "ABCDEFGHIJ".
    const std::string expected =
        "[DOS INT 21h] Open file: \"C:\\\\GAME\\\\TRACK1.DAT\" -> " + at("track1.dat") + "\n" +
        "open 0005\n"
        "ABCD\n"
        "seek 00000007\n"
        "HIJ\n"
        "eof 0000\n"
        "DE\n"
        "negative seek refused\n"
        "[DOS INT 21h] Create file: \"NEW.TXT\" -> " +
        at("NEW.TXT") + "\n" +
        "create 0006\n"
        "[DOS INT 21h] Open file: \"NEW.TXT\" -> " +
        at("NEW.TXT") + "\n" +
        "open 0007\n"
        "written!\n"
        "[DOS INT 21h] Create file: \"OLD.TMP\" -> " +
        at("old.tmp") + "\n" +
        "create 0008\n"
        "size 00000000\n"
        "[DOS INT 21h] Delete file: \"OLD.TMP\" -> " +
        at("old.tmp") + "\n" + "[DOS INT 21h] Open file: \"OLD.TMP\" -> " + at("OLD.TMP") + "\n" +
        "gone 0002\n"
        "[DOS INT 21h] Create file: \"LINKOUT2.TXT\" -> " +
        at("LINKOUT2.TXT") + "\n" + "denied 0005\n" +
        "[DOS INT 21h] Delete file: \"LINKOUT2.TXT\" -> " + at("LINKOUT2.TXT") + "\n" +
        "[DOS INT 21h] Delete file: \"NEVER.DAT\" -> " + at("NEVER.DAT") + "\n" +
        "missing 0002\n"
        "[DOS] 8.3 truncation match: LONGFILE.DAT -> longfilename.data\n"
        "[DOS INT 21h] Open file: \"LONGFILE.DAT\" -> " +
        at("longfilename.data") + "\n" +
        "open 0009\n"
        "long name\n"
        "[DOS INT 21h] FindFirst \"*.*\" -> Found \"NEW.TXT\" (3 matches)\n"
        "NEW.TXT 0007\n"
        "[DOS INT 21h] FindNext -> Found \"longfilename.data\"\n"
        "LONGFILENAME. 0009\n"
        "[DOS INT 21h] FindNext -> Found \"track1.dat\"\n"
        "TRACK1.DAT 000A\n"
        "[DOS INT 21h] FindNext -> End of list\n"
        "end 0012\n"
        "attr 0020\n"
        "[DOS] Program exited with code 0\n";
    EXPECT_EQ(output.out, expected);
    EXPECT_EQ(output.err, "[DOS] Failed to open " + at("OLD.TMP") +
                              ": No such file or directory\n" + "[DOS] Failed to create " +
                              at("LINKOUT2.TXT") +
                              ": writes never follow a link out of the game folder\n");
    // False here means that the step budget ran out or that step() returned false; the step count
    // tells which.
    EXPECT_TRUE(cpu.halted) << "stopped after " << steps << " steps";
    EXPECT_EQ(file_text("NEW.TXT"), "written");
    EXPECT_FALSE(exists("old.tmp"));
    EXPECT_EQ(file_text("track1.dat"), "ABCDEFGHIJ");
    // Deleting removes the link itself. exists() does not follow links, so a link left behind
    // would be seen, and the victim's text shows that neither the refused create nor the delete
    // reached the target.
    EXPECT_FALSE(exists("LINKOUT2.TXT"));
    std::ifstream victim(outside / "VICTIM.TXT");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "victim");
    std::filesystem::remove_all(outside);
}

}  // namespace
