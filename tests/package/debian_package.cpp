// The Debian package that cpack made from the install rules (the debian_package_build test, run
// first): its contents and control fields, lintian's verdict, and, on a machine the test may
// change (root, the package not already installed), installing and removing it with dpkg.
#include "support/scratch_run.h"
#include "support/testdata.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;

// Gives the first match in directory order, which the library leaves unspecified, so the answer is
// definite only while the folder holds one such package. A folder that can't be opened sets the
// error code and yields no entries, so it ends in nullopt rather than an exception.
std::optional<fs::path> find_package() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(TORVANE_PACKAGE_TEST_DIR, error)) {
        // A match at position 0 means the name starts with "torvane_": torvane_1.0_amd64.deb
        // passes, torvane-doc_1.0_all.deb does not.
        if (entry.path().extension() == ".deb" &&
            entry.path().filename().string().rfind("torvane_", 0) == 0) {
            return entry.path();
        }
    }
    return std::nullopt;
}

class DebianPackage : public testing::Test {
  protected:
    // A fatal failure or a skip here keeps googletest from running the test body, so the tests use
    // package_ without checking it.
    void SetUp() override {
        SKIP_WITHOUT_TOOLS("dpkg-deb");
        const auto found = find_package();
        ASSERT_TRUE(found.has_value()) << "no torvane_*.deb in " << TORVANE_PACKAGE_TEST_DIR
                                       << " (the debian_package_build test makes it)";
        package_ = *found;
    }

    // Asked for a single field, dpkg-deb prints the bare value and a newline, hence the "\n" in
    // the comparisons below; an absent field prints nothing. The name goes into the command
    // unquoted, so pass plain field names only.
    std::string field(const std::string& name) {
        const ProgramRun run =
            run_program(scratch_, "dpkg-deb -f " + shell_quoted(package_) + " " + name);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }

    fs::path package_;
    ScratchFolder scratch_{"torvane_package"};
};
}  // namespace

TEST_F(DebianPackage, HoldsTheInstallAndSaysWhatItNeeds) {
    const ProgramRun contents = run_program(scratch_, "dpkg-deb -c " + shell_quoted(package_));
    ASSERT_EQ(contents.status, 0) << contents.err;
    std::cout << "[PACKAGE] " << package_.filename().string() << ", " << fs::file_size(package_)
              << " bytes\n"
              << contents.out;
    // The listing names its entries from "./", so a bin folder of "games" would be looked up as
    // "./usr/games".
    const std::string bin = std::string("./usr/") + TORVANE_PACKAGE_BINDIR;
    for (const std::string& path :
         {bin + "/torvane", bin + "/torvane-headless", std::string("./usr/share/torvane/installed"),
          std::string("./usr/share/torvane/demo/TKEGA.EXE"),
          std::string("./usr/share/applications/io.github.torvane.Torvane.desktop"),
          std::string("./usr/share/metainfo/io.github.torvane.Torvane.metainfo.xml"),
          std::string("./usr/share/man/man6/torvane.6.gz"),
          std::string("./usr/share/doc/torvane/copyright")}) {
        // The space before and the newline after pin the whole name; without them torvane-headless
        // would also satisfy the search for torvane.
        EXPECT_NE(contents.out.find(" " + path + "\n"), std::string::npos) << path;
    }
    // Everything belongs to root, as dpkg unpacks it.
    std::istringstream lines(contents.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
    }

    EXPECT_EQ(field("Package"), "torvane\n");
    EXPECT_EQ(field("Section"), "games\n");
    const std::string depends = field("Depends");
    std::cout << "[PACKAGE] Depends: " << depends;
    // From dpkg-shlibdeps: the libraries the programs link, each by its Debian package.
    for (const char* library : {"libc6", "libstdc++6", "libsdl2-2.0-0", "libresid-builder",
                                "libzydis", "zlib1g", "libinih"}) {
        EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
    }
    // The size changes with the build, so only the field's presence is checked.
    EXPECT_NE(field("Installed-Size"), "");
}

TEST_F(DebianPackage, LintianFindsNoErrors) {
    SKIP_WITHOUT_TOOLS("lintian");
    // Without the first option lintian stops showing a tag after a few repeats.
    const ProgramRun run =
        run_program(scratch_, "lintian --no-tag-display-limit --info " + shell_quoted(package_));
    std::cout << "[LINTIAN]\n" << run.out << run.err;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        // rfind gives 0 only when the line starts with "E: ", so warnings ("W: ") and explanations
        // ("N: ") pass.
        EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
    }
}

TEST_F(DebianPackage, InstallsAndRemovesCleanly) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dpkg -i and dpkg -r run only as root (CI's throwaway machine)";
    }
    const ProgramRun status = run_program(scratch_, "dpkg-query -W -f='${Status}' torvane");
    // "not-installed" contains "installed", so both searches are needed: "install ok installed"
    // skips the test, while "unknown ok not-installed" or "deinstall ok config-files" lets it go
    // on.
    if (status.out.find("installed") != std::string::npos &&
        status.out.find("not-installed") == std::string::npos) {
        GTEST_SKIP() << "a torvane package is already installed here; it is left alone";
    }
    // The bin folder must be relative, since an absolute right-hand path would replace /usr.
    const fs::path program = fs::path("/usr") / TORVANE_PACKAGE_BINDIR / "torvane-headless";
    const ProgramRun install = run_program(scratch_, "dpkg -i " + shell_quoted(package_));
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const ProgramRun help = run_program(scratch_, shell_quoted(program) + " --help");
    // EXPECT, not ASSERT, so that a failing program still reaches the removal below.
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_TRUE(fs::is_regular_file("/usr/share/torvane/installed"));

    const ProgramRun remove = run_program(scratch_, "dpkg -r torvane");
    EXPECT_EQ(remove.status, 0) << remove.out << remove.err;
    EXPECT_FALSE(fs::exists(program));
    // dpkg removes only directories that are empty, so a leftover file would keep this one.
    EXPECT_FALSE(fs::exists("/usr/share/torvane"));
    const ProgramRun after = run_program(scratch_, "dpkg-query -W -f='${Status}' torvane");
    // The leading space keeps "not-installed" from matching; a state of "config-files" passes too.
    EXPECT_EQ(after.out.find(" installed"), std::string::npos) << after.out;
}
