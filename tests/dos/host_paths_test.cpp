// How a DOS name becomes a host path: the final component only, exact name ignoring case before
// the 8.3 form before the PES/PSN substitutes, the name as given when nothing matches, and never
// a path outside the game folder, whatever bytes the game puts in the name.
#include "dos/dos_fixture.h"

#include <sys/stat.h>

namespace {

// The why text reaches the output only through SCOPED_TRACE when an expectation fails, so it can
// be reworded without changing what is tested.
struct EightThreeCase {
    const char* why;
    std::string name;
    std::string expected;
};

// The name is split at its last dot and the two halves are cut separately, to eight and three
// characters. For archive.tar.gz the stem archive.tar is cut to ARCHIVE. with its own dot, then
// the joining dot and GZ follow, which gives two dots in a row. The cut counts characters, not
// UTF-8 bytes: a count in bytes would keep only four of the two-byte letters in the umlaut row.
TEST(ToDos83, ShortensUpperCasesAndKeepsEveryOtherCharacter) {
    const EightThreeCase cases[] = {
        {"stem and extension both cut", "longfilename.data", "LONGFILE.DAT"},
        {"no extension", "readme", "README"},
        {"trailing dot gives an empty extension", "name.", "NAME"},
        {"a leading dot is not an extension", ".hidden", ".HIDDEN"},
        {"only the last dot splits; the stem keeps its dot", "archive.tar.gz", "ARCHIVE..GZ"},
        {"short stem with inner dot", "a.tar.gz", "A.TAR.GZ"},
        {"non-ASCII counts as one character and keeps its case", "été.txt", "éTé.TXT"},
        {"eight non-ASCII characters are kept whole", "ÄÖÜäöüßéx.txtx", "ÄÖÜäöüßé.TXT"},
        {"empty name", "", ""},
        {"spaces stay", "name with space.text", "NAME WIT.TEX"},
        {"only the final component counts", "dir/sub/file.txt", "FILE.TXT"},
        {"empty and dot components are skipped", "dir//file.txt/./", "FILE.TXT"},
        {"no final component: the whole name is the stem", "x/..", "X/.."},
        {"already 8.3", "TRACK01.DAT", "TRACK01.DAT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(to_dos_8_3(c.name), c.expected);
    }
}

// The result is the last part that is neither empty nor a single dot. If that part is dot-dot
// there is no result at all, rather than a step back to the part before it, so A/.. does not give
// A.
TEST(FinalComponent, DropsEmptyAndDotPartsAndRefusesDotDot) {
    struct Case {
        const char* why;
        std::string name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"plain name", "A.DAT", "A.DAT"},
        {"folders in front", "C:/GAME/A.DAT", "A.DAT"},
        {"trailing slash and dot", "A.DAT/./", "A.DAT"},
        {"dot-dot last means no component", "A/..", std::nullopt},
        {"only separators", "///", std::nullopt},
        {"empty", "", std::nullopt},
        {"dot-dot in the middle does not matter", "../../X", "X"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto got = final_component(c.name);
        // A mismatch here ends the test, so the dereferences below are reached only when both
        // optionals hold a value.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
}

// Both the name lookup and FindFirst take this part of what the game passed.
TEST(DosFinalComponent, SplitsAtEitherSeparator) {
    struct Case {
        const char* why;
        std::string dos_name;
        std::optional<std::string> expected;
    };
    // An empty result is not the end of a lookup: the hostile-name table further down expects a
    // name such as ..\.. to resolve to one entry of exactly those five bytes.
    const Case cases[] = {
        {"a drive and DOS folders", "C:\\GAME\\TRACK.DAT", "TRACK.DAT"},
        {"both separators in one name", "A\\B/C.DAT", "C.DAT"},
        {"a pattern keeps its wildcards", "DATA\\*.*", "*.*"},
        {"a trailing backslash is dropped like a trailing slash", "SAVES\\", "SAVES"},
        {"ending in dot-dot after a backslash names nothing", "GAME\\..", std::nullopt},
        {"nothing but separators", "\\\\", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Optionals compare as a whole, two empty ones being equal and an empty one differing from
        // any string, so no check for a value is needed first.
        EXPECT_EQ(dos_final_component(c.dos_name), c.expected);
    }
}

class ResolvePath : public DosFixture {
  protected:
    void SetUp() override {
        DosFixture::SetUp();
        // The names are chosen to make the lookup steps compete. CAR2 exists as itself and as its
        // substitute, car3.pesky shortens to CAR3.PES while car3.esh is the substitute for the
        // same request, and car1 has only substitutes. Another file here can change which
        // candidate an existing row finds.
        for (const char* name :
             {"Track01.dat", "longfilename.data", "car1.esh", "car1.snd", "CAR2.PES", "car2.esh",
              "car3.pesky", "car3.esh", "e\nc\x1b.data"}) {
            make_file(name, "x");
        }
        // The folder stays empty, so the row asking for SAVES\TRACK01.DAT can only be satisfied by
        // the file at the top level.
        std::filesystem::create_directory(folder / "Saves");
    }

    // Resolves and returns the path with the lines printed on the way.
    std::pair<std::filesystem::path, std::string> resolve(const std::string& name) {
        // The path leaves through a captured variable because capture hands back only the console
        // text. The call gives no PathUse, and the rows below show that the default accepts the
        // 8.3 form and the substitute, as reading does.
        std::filesystem::path path;
        const ConsoleOutput output = capture([&] { path = dos->resolve_path(folder, name); });
        return {path, output.out};
    }
};

// Shared by the ordered-steps table and the hostile-name table. The message is compared with
// everything printed to standard output, so an empty one demands silence.
struct ResolveCase {
    const char* why;
    std::string dos_name;
    std::string host_name;  // empty: the game folder itself
    std::string message;
};

TEST_F(ResolvePath, FollowsTheStepsInOrder) {
    const ResolveCase cases[] = {
        {"exact name ignoring case, no message", "TRACK01.DAT", "Track01.dat", ""},
        {"folder in front is ignored", "SAVES\\TRACK01.DAT", "Track01.dat", ""},
        {"drive and folder in front are ignored", "C:\\X\\GAME1.DAT", "GAME1.DAT", ""},
        {"8.3 form of a long host name", "LONGFILE.DAT", "longfilename.data",
         "[DOS] 8.3 truncation match: LONGFILE.DAT -> longfilename.data\n"},
        {"PES falls back to ESH", "CAR1.PES", "car1.esh",
         "[DOS] Path fallback: CAR1.PES -> car1.esh\n"},
        {"PSN falls back to SND, any case", "car1.psn", "car1.snd",
         "[DOS] Path fallback: car1.psn -> car1.snd\n"},
        {"other extensions have no substitute", "CAR1.PEX", "CAR1.PEX", ""},
        {"exact name wins over the substitute", "CAR2.PES", "CAR2.PES", ""},
        {"8.3 match wins over the substitute", "CAR3.PES", "car3.pesky",
         "[DOS] 8.3 truncation match: CAR3.PES -> car3.pesky\n"},
        {"substitutes go one way only", "CAR1.ESH", "car1.esh", ""},
        {"control characters in either name are escaped, not sent to the terminal", "E\nC\x1B.DAT",
         "e\nc\x1b.data", "[DOS] 8.3 truncation match: E\\nC\\u{1b}.DAT -> e\\nc\\u{1b}.data\n"},
        {"folders are candidates too", "SAVES", "Saves", ""},
        {"a drive without backslash is part of the name", "C:CARS.DAT", "C:CARS.DAT", ""},
        {"missing file keeps the requested case", "NewFile.Dat", "NewFile.Dat", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto [path, printed] = resolve(c.dos_name);
        // An empty name needs its own branch because joining a path with an empty string adds a
        // trailing separator, and that path would not compare equal to the folder.
        EXPECT_EQ(path, c.host_name.empty() ? folder : folder / c.host_name);
        EXPECT_EQ(printed, c.message);
    }
}

// Reading may take a stand-in for the name; a delete never the substitute, which is another
// file; a create, which truncates what it lands on, only the name itself.
TEST_F(ResolvePath, WhatTheNameIsForDecidesWhichStandInsCount) {
    // This file is bait. Its last dot splits it into the stem .. and an empty extension, so its
    // 8.3 form is exactly the .. that some rows request, and a lookup that compared the forms
    // would pick it.
    make_file("...", "x");
    struct Case {
        const char* why;
        PathUse use;
        std::string dos_name;
        std::string host_name;  // empty: the game folder itself
    };
    const Case cases[] = {
        {"reading: exact name", PathUse::Read, "TRACK01.DAT", "Track01.dat"},
        {"reading: 8.3 form", PathUse::Read, "LONGFILE.DAT", "longfilename.data"},
        {"reading: substitute", PathUse::Read, "CAR1.PES", "car1.esh"},
        {"reading: no last part has no 8.3 form", PathUse::Read, "..", ""},
        {"delete: exact name", PathUse::Delete, "TRACK01.DAT", "Track01.dat"},
        {"delete: 8.3 form", PathUse::Delete, "LONGFILE.DAT", "longfilename.data"},
        {"delete: no substitute", PathUse::Delete, "CAR1.PES", "CAR1.PES"},
        {"delete: no last part has no 8.3 form", PathUse::Delete, "..", ""},
        {"create: exact name", PathUse::Create, "TRACK01.DAT", "Track01.dat"},
        {"create: no 8.3 form", PathUse::Create, "LONGFILE.DAT", "LONGFILE.DAT"},
        {"create: no substitute", PathUse::Create, "CAR1.PES", "CAR1.PES"},
        {"create: no last part has no 8.3 form", PathUse::Create, "..", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::path path;
        // The printed lines are swallowed and not compared; only the chosen path matters here.
        capture([&] { path = dos->resolve_path(folder, c.dos_name, c.use); });
        EXPECT_EQ(path, c.host_name.empty() ? folder : folder / c.host_name);
    }
}

TEST_F(ResolvePath, HostileNamesStayInsideTheGameFolder) {
    // The NUL row passes its length, 11 + 1 + 2 = 14 bytes, because a string built from the bare
    // literal would stop at the NUL. The control-byte literal is in two pieces because a hex
    // escape takes in every hex digit after it, and B is one.
    const ResolveCase cases[] = {
        {"parent folder", "..", "", ""},
        {"parent folder with slash", "../", "", ""},
        {"climbing with backslashes keeps the last part", "..\\..\\ETC\\PASSWD", "PASSWD", ""},
        {"drive then climb", "C:\\..\\X", "X", ""},
        {"absolute host path keeps the last part", "/etc/passwd", "passwd", ""},
        {"root alone", "/", "", ""},
        {"a lone backslash is one host name, not the root", "\\", "\\", ""},
        {"dot", ".", "", ""},
        {"empty name", "", "", ""},
        {"climbing without a last part stays one five-byte name", "..\\..", "..\\..", ""},
        {"control bytes are just name bytes",
         "A\x01\x1b"
         "B",
         "A\x01\x1b"
         "B",
         ""},
        {"300-byte name", std::string(300, 'Q'), std::string(300, 'Q'), ""},
        {"embedded NUL would cut the host string short", std::string("TRACK01.DAT\0..", 14), "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto [path, printed] = resolve(c.dos_name);
        EXPECT_EQ(path, c.host_name.empty() ? folder : folder / c.host_name);
        EXPECT_EQ(printed, c.message);
        // The comparison is on the text of the path, so the entry need not exist. The ..\.. row
        // passes because a backslash is an ordinary name byte on the host.
        EXPECT_TRUE(path == folder || path.parent_path() == folder) << path;
    }
}

// The folder has to be read again for each call. With a listing kept from the first call, the
// second would still answer LATER.DAT and miss the lower-case file.
TEST_F(ResolvePath, AFileCreatedAfterwardsIsFoundByTheNextCall) {
    EXPECT_EQ(resolve("LATER.DAT").first, folder / "LATER.DAT");
    make_file("later.dat", "");
    EXPECT_EQ(resolve("LATER.DAT").first, folder / "later.dat");
}

TEST_F(ResolvePath, UnlistableFolderGivesTheNameJoinedAsRequested) {
    const struct {
        const char* why;
        std::filesystem::path game_dir;
    } folders[] = {
        {"missing folder", folder / "missing"},
        {"a file where the folder should be", folder / "Track01.dat"},
    };
    for (const auto& f : folders) {
        SCOPED_TRACE(f.why);
        // One name for each step that could match in the normal folder: exact, 8.3 and substitute.
        // Without a listing none of them has candidates, so all three come back unchanged.
        for (const char* name : {"TRACK01.DAT", "LONGFILE.DAT", "CAR1.PES"}) {
            std::filesystem::path path;
            const ConsoleOutput output =
                capture([&] { path = dos->resolve_path(f.game_dir, name); });
            EXPECT_EQ(path, f.game_dir / name);
            EXPECT_EQ(output.out, "");
        }
    }
}

TEST_F(ResolvePath, UnreadableFolderIsSkippedSilently) {
    // Mode 0300 below keeps write and search permission but removes read, which is what listing
    // needs. Root could list the folder anyway and would find Track01.dat.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permission bits do not stop root from listing a folder";
    }
    ::chmod(folder.c_str(), 0300);
    const auto [path, printed] = resolve("TRACK01.DAT");
    ::chmod(folder.c_str(), 0700);
    // Track01.dat does exist, so getting the requested upper case back shows that the listing
    // failed and the name was simply joined.
    EXPECT_EQ(path, folder / "TRACK01.DAT");
    EXPECT_EQ(printed, "");
}

TEST_F(ResolvePath, NamesThatAreNotUtf8AreSkipped) {
    // The byte FF is never valid in UTF-8. A lossy conversion would turn it into U+FFFD, the bytes
    // EF BF BD, and the request below would then match this file although the names differ.
    make_file("bad\xff.dat", "x");
    const auto [path, printed] = resolve("BAD\xEF\xBF\xBD.DAT");
    EXPECT_EQ(path, folder / "BAD\xEF\xBF\xBD.DAT");
    EXPECT_EQ(printed, "");
}

}  // namespace
