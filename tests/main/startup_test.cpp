// Start-up as a user meets it: the built program copied into a scratch folder, with and without
// game files around it. It always searches from its own folder, whatever the working directory.
#include "support/mz_builder.h"
#include "support/scratch_run.h"
#include "support/testdata.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {
namespace fs = std::filesystem;

class StartupTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_ / "game");
        fs::copy_file(TORVANE_BINARY, root_ / "game" / "torvane");
    }

    // Runs the copied program from another working directory, so that a search relative to the
    // inherited directory would find nothing. No video driver exists under the name given, so a
    // run that gets as far as the window ends there with "[WINDOW ERROR]" and status 0 instead
    // of waiting for a user to close it.
    ProgramRun run(const std::string& environment =
                       "DISPLAY= SDL_VIDEODRIVER=torvane_no_such_driver SDL_AUDIODRIVER=dummy") {
        return run_program(root_, environment + " " + shell_quoted(root_ / "game" / "torvane"));
    }

    void write_file(const fs::path& relative, const std::vector<uint8_t>& bytes) {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream file(root_ / relative, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

    static std::vector<uint8_t> tiny_program(uint8_t marker) {
        MzFile mz;
        mz.image = {0xB4, 0x4C, 0xCD, 0x21, marker};  // mov ah, 4Ch / int 21h
        return mz.bytes();
    }

    ScratchFolder root_{"torvane_startup"};
};

const char* const BANNER_RULE = "====================================================\n";

const std::string FILES_NOT_FOUND =
    "\n========================================================================\n"
    "              Torvane (1988) - Native Recompilation\n"
    "========================================================================\n"
    " [ERROR] Original MS-DOS game files not found!\n"
    "\n"
    " To play, please copy the original game files from your legally owned\n"
    " copy of Torvane into this folder (or inside a 'vorla2/' folder):\n"
    "\n"
    "   Required:\n"
    "     * TKEGA.EXE (or TKEGA_UNP.EXE)\n"
    "     * Track & car files (*.PCS, *.PES, e.g. STATUS.PES, CAR1.PES, etc.)\n"
    "\n"
    "   Optional (for Commodore 64 Mode audio):\n"
    "     * Torvane.sid\n"
    "========================================================================\n"
    "\n";
}  // namespace

TEST_F(StartupTest, EmptyFolderPrintsTheFramedMessageAndEndsCleanly) {
    const ProgramRun result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind(BANNER_RULE, 0), 0u) << result.out;
    EXPECT_NE(result.out.find("  Torvane (MS-DOS) Static Recompilation  \n"), std::string::npos);
    EXPECT_EQ(result.err, FILES_NOT_FOUND);
    EXPECT_EQ(result.out.find("[INIT]"), std::string::npos);
}

TEST_F(StartupTest, PackedNameWinsWhenBothLieSideBySide) {
    write_file("game/TKEGA.EXE", tiny_program(1));
    write_file("game/TKEGA_UNP.EXE", tiny_program(2));
    const ProgramRun result = run();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("[INIT] Loading MZ binary: TKEGA.EXE\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("[INIT] Asset directory: .\n"), std::string::npos);
    EXPECT_NE(result.out.find("[LOADER] Program loaded successfully:\n"
                              "  PSP Segment:   0x1000\n"
                              "  Load Segment:  0x1010\n"
                              "  Entry Point:   1010:0000\n"
                              "  Initial Stack: 1010:0100\n"),
              std::string::npos)
        << result.out;
}

// Start-up past the load: the initialisation run is bounded and reported, then the window is
// asked for; without one the program ends cleanly.
TEST_F(StartupTest, InitialisationRunThenWindowFailureEndsWithStatusZero) {
    struct Case {
        const char* why;
        std::vector<uint8_t> image;
        const char* report;
    };
    const Case cases[] = {
        {"a program that exits after two instructions",
         {0xB4, 0x4C, 0xCD, 0x21},
         "[EXEC] Initialization reached step 2\n"},
        {"a program still busy after 20000 instructions",
         {0xEB, 0xFE},  // jmp $
         "[EXEC] Initialization reached step 20000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        MzFile mz;
        mz.image = c.image;
        write_file("game/TKEGA.EXE", mz.bytes());
        const ProgramRun result = run();
        EXPECT_EQ(result.status, 0);
        const size_t init = result.out.find("\n[EXEC] Executing game initialization...\n");
        // A host that stalls the process for 100 ms ends the initialisation early, as it cuts a
        // frame short; the run must then say so, and the window still comes next.
        const std::string stopped = "[EXEC] Initialization stopped after 100 ms of host time\n";
        const bool stalled = result.out.find(stopped) != std::string::npos;
        const std::string expected = stalled ? stopped : std::string(c.report);
        const size_t report = result.out.find(
            expected + "\n[WINDOW] Opening native EGA display window (320x200 scaled 3x)...\n");
        EXPECT_NE(report, std::string::npos) << result.out;
        EXPECT_LT(init, report) << result.out;
        EXPECT_EQ(result.err.rfind("[WINDOW ERROR] Could not create window: ", 0), 0u)
            << result.err;
        EXPECT_EQ(result.out.find("[EXEC] Entering interactive native loop"), std::string::npos);
        EXPECT_EQ(result.out.find("[OK]"), std::string::npos);
    }
}

TEST_F(StartupTest, ParentFolderExecutableWithoutGameFolder) {
    write_file("TKEGA_UNP.EXE", tiny_program(3));
    const ProgramRun result = run();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("[INIT] Loading MZ binary: ../TKEGA_UNP.EXE\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("[INIT] Asset directory: .\n"), std::string::npos);
}

TEST_F(StartupTest, GameFolderIsChosenApartFromTheExecutable) {
    write_file("TKEGA.EXE", tiny_program(4));
    write_file("game/assets/README", {});
    write_file("vorla2/CAR1.PES", {});  // ../vorla2 comes after assets
    const ProgramRun result = run();
    EXPECT_NE(result.out.find("[INIT] Loading MZ binary: ../TKEGA.EXE\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("[INIT] Asset directory: assets\n"), std::string::npos) << result.out;
}

TEST_F(StartupTest, RepositoryLayoutFindsVorla2BesideTheBuildFolder) {
    write_file("vorla2/TKEGA.EXE", tiny_program(5));
    const ProgramRun result = run();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("[INIT] Loading MZ binary: ../vorla2/TKEGA.EXE\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("[INIT] Asset directory: ../vorla2\n"), std::string::npos);
}

TEST_F(StartupTest, AFolderNamedLikeTheExecutableFailsToLoad) {
    fs::create_directories(root_ / "game" / "TKEGA.EXE");
    const ProgramRun result = run();
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("[INIT] Loading MZ binary: TKEGA.EXE\n"), std::string::npos);
    EXPECT_EQ(result.err, "Error: I/O error: Is a directory\n");
}

TEST_F(StartupTest, NonExecutableFileFailsWithStatusOne) {
    write_file("game/TKEGA.EXE", {'Z', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const ProgramRun result = run();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: invalid data: Not an MZ executable\n");
    EXPECT_EQ(result.out.find("[LOADER] Program loaded"), std::string::npos);
}

// No display and no driver asked for: SDL would fall back to its offscreen driver and the game
// would run where nobody sees it. It is a window failure instead. A run that still opens the
// invisible window is ended by `timeout` (status 124).
TEST_F(StartupTest, NoDisplayIsAWindowFailure) {
    write_file("game/TKEGA.EXE", tiny_program(1));
    const ProgramRun result = run("env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER "
                                  "SDL_AUDIODRIVER=dummy timeout 20");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("[WINDOW ERROR] Could not create window: no display found"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.find("[EXEC] Entering interactive native loop"), std::string::npos)
        << result.out;
}

// A game folder this user may not enter: the files may well be there, so "not found" would send
// the player looking for files they have. Root reads any folder, so the program runs as nobody.
TEST_F(StartupTest, AFolderThatCannotBeReadIsNamedInsteadOfNotFound) {
    SKIP_WITHOUT_TOOLS("setpriv");
    if (std::system("setpriv --reuid=nobody --regid=nogroup --clear-groups true 2>/dev/null") !=
        0) {
        GTEST_SKIP() << "setpriv cannot switch to the user nobody here";
    }
    write_file("game/vorla2/TKEGA.EXE", tiny_program(1));
    fs::permissions(root_ / "game" / "vorla2", fs::perms::none);
    // The user's own settings (root's, which nobody may not read) stay out of it.
    const std::string as_nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups env "
                                  "XDG_CONFIG_HOME=" +
                                  shell_quoted(root_ / "xdg") +
                                  " DISPLAY= SDL_VIDEODRIVER=torvane_no_such_driver "
                                  "SDL_AUDIODRIVER=dummy";
    const std::string folder = (root_ / "game" / "vorla2").string();
    const ProgramRun searched = run(as_nobody);
    EXPECT_EQ(searched.status, 1) << searched.err;
    EXPECT_EQ(searched.err, "[ERROR] Cannot read the folder \"" + folder +
                                "\" (Permission denied): the game files may be there, but this "
                                "program cannot see them.\n");
    // Named by the player, it is refused before anything starts.
    const ProgramRun named =
        run_program(root_, as_nobody + " " + shell_quoted(root_ / "game" / "torvane") +
                               " --game-dir " + shell_quoted(folder));
    EXPECT_EQ(named.status, 2) << named.err;
    EXPECT_EQ(named.err,
              "torvane: --game-dir \"" + folder + "\" cannot be used: Permission denied\n");
    // The scripts' search says the same, while still answering "none found".
    const ProgramRun found =
        run_program(root_, as_nobody + " " + shell_quoted(TORVANE_FIND_GAME_BINARY) + " " +
                               shell_quoted(root_ / "game"));
    EXPECT_EQ(found.status, 1);
    EXPECT_EQ(found.err, searched.err);
    fs::permissions(root_ / "game" / "vorla2", fs::perms::owner_all);
}

// SDL turns SIGTERM into a quit request once its audio is up, and nothing read it before the
// window existed: a game printing without pause into a slow pipe kept the program going through
// its whole initialisation. The reader here stops reading (the pipe fills, the program blocks),
// sends SIGTERM, then drains the rest; the initialisation must end early and the program cleanly.
TEST_F(StartupTest, SigtermDuringTheInitialisationEndsTheProgram) {
    MzFile mz;
    mz.image = {0x0E,              // push cs
                0x1F,              // pop ds
                0xB4, 0x09,        // mov ah, 9
                0xBA, 0x0B, 0x00,  // mov dx, message
                0xCD, 0x21,        // int 21h
                0xEB, 0xF7};       // jmp to mov ah, 9
    // About 1.3 MB over the 20000 steps: far more than a pipe and a stdio buffer hold.
    const std::string message(200, 'x');
    mz.image.insert(mz.image.end(), message.begin(), message.end());
    mz.image.push_back('$');
    write_file("game/TKEGA.EXE", mz.bytes());
    // The flood is squeezed to one x per run, so the lines around it stay readable.
    std::ofstream(root_ / "session.sh")
        << "cd " << shell_quoted(root_.path()) << "\n"
        << "mkfifo out.fifo\n"
        << "DISPLAY= SDL_VIDEODRIVER=torvane_no_such_driver SDL_AUDIODRIVER=dummy "
           "timeout -s KILL 60 game/torvane >out.fifo &\n"
        << "program=$!\n"
        << "exec 3<out.fifo\n"
        << "while IFS= read -r line <&3; do\n"
        << "  printf '%s\\n' \"$line\"\n"
        << "  case \"$line\" in '[EXEC] Executing game initialization...') break ;; esac\n"
        << "done\n"
        << "kill -TERM $program\n"
        << "tr -s x <&3\n"
        << "wait $program\n"
        << "echo \"status $?\"\n";
    const ProgramRun result = run_program(root_, "bash " + shell_quoted(root_ / "session.sh"));
    EXPECT_NE(result.out.find("\nstatus 0\n"), std::string::npos) << result.out << result.err;
    // The request is honoured at the next look; should the budget have run out first while the
    // pipe was full, the window (here: its failure) follows and ends the run all the same.
    const bool quit = result.out.find("[EXEC] Quit requested during initialization; ending.\n") !=
                      std::string::npos;
    const bool budget =
        result.out.find("[EXEC] Initialization stopped after 100 ms of host time\n") !=
        std::string::npos;
    EXPECT_TRUE(quit || budget) << result.out;
    EXPECT_EQ(result.out.find("[EXEC] Initialization reached step 20000\n"), std::string::npos)
        << result.out;
}

// run.sh asks the start-up's own search whether to start the game or the demo.
TEST_F(StartupTest, TheScriptsAskTheSameSearch) {
    const auto find = [this] {
        return run_program(root_, shell_quoted(TORVANE_FIND_GAME_BINARY) + " " +
                                      shell_quoted(root_ / "game"));
    };
    const ProgramRun none = find();
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");

    write_file("vorla2/TKEGA_UNP.EXE", tiny_program(1));
    const ProgramRun beside = find();
    EXPECT_EQ(beside.status, 0);
    EXPECT_EQ(beside.out, "../vorla2/TKEGA_UNP.EXE\n");

    write_file("game/TKEGA.EXE", tiny_program(2));
    EXPECT_EQ(find().out, "TKEGA.EXE\n") << "the packed name in the program's own folder first";
}
