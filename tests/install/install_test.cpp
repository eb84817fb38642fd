// The install rules run for real: `cmake --install` with DESTDIR into a scratch folder, then the
// installed programs run with HOME and the XDG variables pointing into scratch folders, as a
// player's first start after installing would.
#include "support/scratch_run.h"
#include "support/testdata.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <tuple>

namespace {
namespace fs = std::filesystem;

constexpr const char* APP_ID = "io.github.torvane.Torvane";

class InstallTest : public testing::Test {
  protected:
    void SetUp() override {
        const ProgramRun install =
            run_program(scratch_, "DESTDIR=" + shell_quoted(root()) + " " +
                                      shell_quoted(TORVANE_CMAKE_COMMAND) + " --install " +
                                      shell_quoted(TORVANE_TEST_BINARY_DIR) + " --prefix /usr");
        ASSERT_EQ(install.status, 0) << install.out << install.err;
    }

    fs::path root() const { return scratch_ / "root"; }
    fs::path prefix() const { return root() / "usr"; }
    fs::path program(const char* name) const {
        return prefix() / TORVANE_TEST_INSTALL_BINDIR / name;
    }
    // The player's environment: every folder the program may write to lies in the scratch folder.
    std::string player_environment() const {
        return "env -u XDG_CONFIG_HOME HOME=" + shell_quoted(scratch_ / "home") +
               " XDG_DATA_HOME=" + shell_quoted(scratch_ / "data") + " ";
    }

    ScratchFolder scratch_{"torvane_install"};
};

// Every entry of the tree with what a write would change.
using Listing = std::map<std::string, std::tuple<uintmax_t, fs::file_time_type, fs::perms>>;
Listing list_tree(const fs::path& root) {
    Listing listing;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto status = entry.symlink_status();
        listing[fs::relative(entry.path(), root).string()] = {
            entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time(),
            status.permissions()};
    }
    return listing;
}

// A PNG's width and height from its header chunk.
std::pair<uint32_t, uint32_t> png_size(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[24] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    const auto big_endian = [&header](int at) {
        return (uint32_t{header[at]} << 24) | (uint32_t{header[at + 1]} << 16) |
               (uint32_t{header[at + 2]} << 8) | uint32_t{header[at + 3]};
    };
    return {big_endian(16), big_endian(20)};
}
}  // namespace

TEST_F(InstallTest, PutsEveryFileInItsPlace) {
    const std::string bin = TORVANE_TEST_INSTALL_BINDIR;
    const std::string id = APP_ID;
    struct Case {
        std::string path;  // below the prefix
        const char* why;
    };
    const Case cases[] = {
        {bin + "/torvane", "the program"},
        {bin + "/torvane-headless", "the headless runner"},
        {"share/torvane/installed", "the marker that makes the programs use the XDG folders"},
        {"share/torvane/demo/TKEGA.EXE", "the demo game, packed"},
        {"share/torvane/demo/ALPINE.TRK", "a demo track"},
        {"share/torvane/demo/SPRITES.SPR", "the demo's sprites"},
        {"share/torvane/demo/Torvane.sid", "the demo's C64 tune"},
        {"share/applications/" + id + ".desktop", "the menu entry"},
        {"share/metainfo/" + id + ".metainfo.xml", "the AppStream metadata"},
        {"share/icons/hicolor/scalable/apps/" + id + ".svg", "the icon itself"},
        {"share/man/man6/torvane.6.gz", "the manual page"},
        {"share/man/man6/torvane-headless.6.gz", "the headless runner's manual page"},
        {"share/doc/torvane/copyright", "the licence"},
        {"share/doc/torvane/changelog.gz", "the changelog"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(fs::is_regular_file(prefix() / c.path)) << c.path << ": " << c.why;
    }
    for (const char* name : {"torvane", "torvane-headless"}) {
        EXPECT_NE(fs::status(program(name)).permissions() & fs::perms::others_exec, fs::perms::none)
            << name;
    }
    // The menu entry starts the installed program by its path, PATH or not.
    const std::string entry = read_text_file(prefix() / "share/applications" / (id + ".desktop"));
    EXPECT_NE(entry.find("\nExec=/usr/" + bin + "/torvane\n"), std::string::npos) << entry;
    // The build folder's demo holds a copy of the program; the installed demo must not.
    EXPECT_FALSE(fs::exists(prefix() / "share/torvane/demo/torvane"));
    for (const uint32_t size : {16u, 32u, 48u, 64u, 128u, 256u}) {
        const std::string folder = std::to_string(size) + "x" + std::to_string(size);
        const fs::path icon = prefix() / "share/icons/hicolor" / folder / "apps" / (id + ".png");
        ASSERT_TRUE(fs::is_regular_file(icon)) << icon;
        EXPECT_EQ(png_size(icon), std::pair(size, size)) << icon;
    }
}

TEST_F(InstallTest, InstalledRunnerPlaysTheDemoAndWritesOnlyToTheDataFolder) {
    const Listing before = list_tree(root());
    const fs::path data = scratch_ / "data" / "torvane";
    const ProgramRun first =
        run_program(scratch_, player_environment() + shell_quoted(program("torvane-headless")) +
                                  " --frames 90 --keys 60:down:F5,61:up:F5 --wav " +
                                  shell_quoted(scratch_ / "sound.wav"));
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("[INIT] Loading MZ binary: " + (data / "demo/TKEGA.EXE").string()),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("[INIT] Saves go to " + (data / "saves").string() + "\n"),
              std::string::npos)
        << first.out;
    // The tune comes from the copy, beside the game it belongs to.
    EXPECT_NE(first.out.find((data / "demo/Torvane.sid").string()), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("[HEADLESS] frames: 90"), std::string::npos) << first.out;
    EXPECT_TRUE(fs::is_regular_file(data / "saves" / "quick.tvs"));

    // The second start plays the copy it made and loads the save into it.
    const ProgramRun second = run_program(
        scratch_, player_environment() + shell_quoted(program("torvane-headless")) +
                      " --frames 100 --load-state " + shell_quoted(data / "saves" / "quick.tvs"));
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("[STATE] Loaded"), std::string::npos) << second.out;

    EXPECT_EQ(list_tree(root()), before) << "the install tree changed";
}

TEST_F(InstallTest, HelpNamesThePlayersFolders) {
    const fs::path data = scratch_ / "data" / "torvane";
    for (const char* name : {"torvane", "torvane-headless"}) {
        SCOPED_TRACE(name);
        const ProgramRun help =
            run_program(scratch_, player_environment() + shell_quoted(program(name)) + " --help");
        EXPECT_EQ(help.status, 0) << help.err;
        for (const fs::path& folder :
             {data / "saves", data / "captures", data / "game", data / "demo",
              (prefix() / "share/torvane/demo").lexically_normal()}) {
            EXPECT_NE(help.out.find(folder.string()), std::string::npos) << folder << "\n"
                                                                         << help.out;
        }
    }
}

TEST_F(InstallTest, DesktopEntryMetadataAndManualPagesValidate) {
    SKIP_WITHOUT_TOOLS("desktop-file-validate", "appstreamcli", "man");
    const std::string id = APP_ID;
    struct Case {
        std::string command;  // the file's path follows
        fs::path file;
        const char* expect_out;  // in the output when it passed; "" for none at all
    };
    const Case cases[] = {
        {"desktop-file-validate", prefix() / "share/applications" / (id + ".desktop"), ""},
        // --no-net: the test never depends on the network (the screenshot's address is only
        // checked for its form).
        {"appstreamcli validate --no-net --no-color",
         prefix() / "share/metainfo" / (id + ".metainfo.xml"), "Validation was successful"},
        {"LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l",
         prefix() / "share/man/man6/torvane.6.gz", "EXIT STATUS"},
        {"LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l",
         prefix() / "share/man/man6/torvane-headless.6.gz", "EXIT STATUS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const ProgramRun run = run_program(scratch_, c.command + " " + shell_quoted(c.file));
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        if (c.expect_out[0] == '\0') {
            EXPECT_EQ(run.out, "");
        } else {
            EXPECT_NE(run.out.find(c.expect_out), std::string::npos) << run.out;
        }
    }
}
