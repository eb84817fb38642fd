// Where the program keeps its files: beside itself, unless it is installed (its data folder holds
// the marker), when everything it writes goes to the player's XDG data folder and the game is also
// looked for there, with the demo's copy as the last resort.
#include "main/places.h"
#include "support/mz_builder.h"
#include "support/scratch_run.h"
#include "support/testdata.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {
namespace fs = std::filesystem;

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

void write_text(const fs::path& path, const std::string& text) {
    write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A DOS program that ends at once; `marker` tells copies apart.
std::vector<uint8_t> tiny_program(uint8_t marker) {
    MzFile mz;
    mz.image = {0xB4, 0x4C, 0xCD, 0x21, marker};  // mov ah, 4Ch / int 21h
    return mz.bytes();
}

// An installation in a scratch folder: the program folder and, when `installed`, the data folder
// with its marker where the install rules put it.
struct Layout {
    fs::path program_folder;
    fs::path data_folder;
};

Layout make_layout(const fs::path& prefix, bool installed) {
    Layout layout{
        prefix / TORVANE_TEST_INSTALL_BINDIR,
        (prefix / TORVANE_TEST_INSTALL_BINDIR / TORVANE_TEST_DATA_FROM_PROGRAM).lexically_normal()};
    fs::create_directories(layout.program_folder);
    if (installed) {
        write_text(layout.data_folder / INSTALLED_MARKER, "marker\n");
    }
    return layout;
}
}  // namespace

TEST(Places, FollowTheInstallMarkerAndTheDataHome) {
    const ScratchFolder scratch("torvane_places");
    struct Case {
        const char* name;
        bool installed;
        const char* xdg_data_home;
        const char* home;
        bool expect_installed;
        const char* expect_saves;  // relative to the scratch folder; "<program>" for beside it
    };
    const Case cases[] = {
        {"a build folder keeps everything beside the program, whatever the variables", false,
         "/xdg", "/home/p", false, "<program>/saves"},
        {"installed: XDG_DATA_HOME names the player's folder", true, "/xdg", "/home/p", true,
         "/xdg/torvane/saves"},
        {"installed: a relative XDG_DATA_HOME is ignored, as the base directory rules say", true,
         "relative/data", "/home/p", true, "/home/p/.local/share/torvane/saves"},
        {"installed: without XDG_DATA_HOME the folder is under HOME", true, nullptr, "/home/p",
         true, "/home/p/.local/share/torvane/saves"},
        {"installed with neither variable: nowhere better than beside the program", true, nullptr,
         "", true, "<program>/saves"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path prefix = scratch / (c.installed ? "installed" : "build");
        const Layout layout = make_layout(prefix, c.installed);
        const Places places =
            find_places(layout.program_folder, PlaceEnvironment{c.xdg_data_home, c.home});
        EXPECT_EQ(places.installed, c.expect_installed);
        const std::string expected = c.expect_saves;
        const fs::path saves = expected.rfind("<program>", 0) == 0
                                   ? layout.program_folder / expected.substr(10)
                                   : fs::path(expected);
        EXPECT_EQ(places.saves, saves);
        EXPECT_EQ(places.captures, saves.parent_path() / "captures");
        EXPECT_EQ(places.data_folder.has_value(), c.expect_installed);
        if (places.data_folder) {
            EXPECT_EQ(*places.data_folder, layout.data_folder);
        }
        // The help names the folders the program will really use.
        EXPECT_NE(describe_places(places).find(saves.string()), std::string::npos)
            << describe_places(places);
    }
}

TEST(Places, DataFolderWithoutTheMarkerIsNoInstallation) {
    // A share/torvane folder someone made by hand (or a half-removed package) is not enough.
    const ScratchFolder scratch("torvane_places");
    const Layout layout = make_layout(scratch.path(), false);
    fs::create_directories(layout.data_folder / "demo");
    EXPECT_FALSE(find_places(layout.program_folder, PlaceEnvironment{"/xdg", "/home/p"}).installed);
}

TEST(Places, DemoCopyBringsNewFilesAndKeepsTheBestLaps) {
    const ScratchFolder scratch("torvane_places");
    const fs::path installed = scratch / "installed";
    const fs::path copy = scratch / "data" / "torvane" / "demo";
    write_bytes(installed / "TKEGA.EXE", tiny_program(1));
    write_text(installed / "OVAL.TRK", "oval");

    ASSERT_EQ(refresh_demo_copy(installed, copy), std::nullopt);
    EXPECT_EQ(read_text_file(copy / "OVAL.TRK"), "oval");
    ASSERT_TRUE(fs::exists(copy / "TKEGA.EXE"));

    // The demo writes its best laps into the copy; a newer install changes a track.
    write_text(copy / "OVAL.LAP", "lap");
    write_text(installed / "OVAL.TRK", "oval, longer");
    ASSERT_EQ(refresh_demo_copy(installed, copy), std::nullopt);
    EXPECT_EQ(read_text_file(copy / "OVAL.TRK"), "oval, longer");
    EXPECT_EQ(read_text_file(copy / "OVAL.LAP"), "lap");
    EXPECT_FALSE(fs::exists(installed / "OVAL.LAP"));
    EXPECT_FALSE(fs::exists(copy / "OVAL.TRK.part"));

    // A copy that cannot be made is named, not half made.
    write_text(scratch / "file", "x");
    const auto failure = refresh_demo_copy(installed, scratch / "file" / "demo");
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("file"), std::string::npos) << *failure;
}

// The installed search as a player meets it: the headless runner copied into a scratch
// installation, with HOME and XDG_DATA_HOME pointing into the scratch folder.
TEST(Places, InstalledProgramSearchesThePlayersFoldersThenTheDemo) {
    struct Case {
        const char* name;
        bool installed;
        bool game_in_user_folder;
        bool game_beside_program;
        const char* environment;  // before the program; <scratch> is replaced
        const char* expect_loaded;
        bool expect_demo_copy;
        const char* expect_saves;  // the start-up's line; <scratch> and <program> replaced
    };
    const Case cases[] = {
        {"nothing anywhere: the demo's copy is made and played", true, false, false,
         "HOME=<scratch>/home XDG_DATA_HOME=<scratch>/data",
         "[INIT] Loading MZ binary: <scratch>/data/torvane/demo/TKEGA.EXE", true,
         "<scratch>/data/torvane/saves"},
        {"the player's game folder comes before the demo", true, true, false,
         "HOME=<scratch>/home XDG_DATA_HOME=<scratch>/data",
         "[INIT] Loading MZ binary: <scratch>/data/torvane/game/TKEGA.EXE", false,
         "<scratch>/data/torvane/saves"},
        {"the places beside the program still count", true, false, true,
         "HOME=<scratch>/home XDG_DATA_HOME=<scratch>/data",
         "[INIT] Loading MZ binary: vorla2/TKEGA.EXE", false, "<scratch>/data/torvane/saves"},
        {"with neither HOME nor XDG_DATA_HOME there is nowhere to copy the demo to", true, false,
         false, "HOME= XDG_DATA_HOME=", "Original MS-DOS game files not found", false,
         "<program>/saves"},
        {"not installed: nothing of the player's folders is searched", false, true, false,
         "HOME=<scratch>/home XDG_DATA_HOME=<scratch>/data", "Original MS-DOS game files not found",
         false, "<program>/saves"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchFolder scratch("torvane_installed_search");
        const Layout layout = make_layout(scratch / "usr", c.installed);
        fs::copy_file(TORVANE_HEADLESS_BINARY, layout.program_folder / "torvane-headless");
        write_bytes(layout.data_folder / "demo" / "TKEGA.EXE", tiny_program(1));
        if (c.game_in_user_folder) {
            write_bytes(scratch / "data" / "torvane" / "game" / "TKEGA.EXE", tiny_program(2));
        }
        if (c.game_beside_program) {
            write_bytes(layout.program_folder / "vorla2" / "TKEGA.EXE", tiny_program(3));
        }
        const auto fill = [&](std::string text) {
            for (const auto& [name, value] :
                 {std::pair{std::string("<scratch>"), scratch.path().string()},
                  std::pair{std::string("<program>"), layout.program_folder.string()}}) {
                for (size_t at = text.find(name); at != std::string::npos;
                     at = text.find(name, at + value.size())) {
                    text.replace(at, name.size(), value);
                }
            }
            return text;
        };
        const ProgramRun run = run_program(
            scratch,
            fill(std::string("env -u XDG_DATA_HOME -u HOME ") + c.environment + " " +
                 shell_quoted(layout.program_folder / "torvane-headless") + " --frames 2"));
        EXPECT_NE((run.out + run.err).find(fill(c.expect_loaded)), std::string::npos)
            << run.out << run.err;
        EXPECT_EQ(fs::exists(scratch / "data" / "torvane" / "demo" / "TKEGA.EXE"),
                  c.expect_demo_copy);
        if (run.status == 0 && run.out.find("[INIT] Loading") != std::string::npos) {
            EXPECT_NE(run.out.find("[INIT] Saves go to " + fill(c.expect_saves) + "\n"),
                      std::string::npos)
                << run.out;
        }
    }
}
