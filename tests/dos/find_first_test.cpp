// Directory search over the game folder: which names a pattern accepts ("*", "?", the 8.3 form
// of plain names), the byte order of the results, the FindFirst/FindNext cursor and messages, and
// the 43-byte DTA record byte for byte.
#include "dos/dos_fixture.h"

#include <unistd.h>

namespace {

TEST(WildcardMatch, StarIsAnyRunAndQuestionMarkExactlyOneCharacter) {
    struct Case {
        const char* why;
        const char* pattern;
        const char* name;
        bool matches;
    };
    // In "*AB" against "AAAB" the star first takes nothing, then has to take more when the B does
    // not fit, until it holds "AA". In the non-ASCII row each é is two bytes in UTF-8, so a
    // matcher that counted bytes would fail.
    const Case cases[] = {
        {"star before the extension", "*.DAT", "TRACK1.DAT", true},
        {"star matches nothing at all", "*.DAT", ".DAT", true},
        {"extension must end the name", "*.DAT", "X.DATA", false},
        {"the dot is required", "*.DAT", "DAT", false},
        {"question mark is one character", "CAR?.ESH", "CAR1.ESH", true},
        {"question mark is never two", "CAR?.ESH", "CAR10.ESH", false},
        {"question mark is never zero", "CAR?.ESH", "CAR.ESH", false},
        {"trailing question mark needs a character", "TRACK?", "TRACK", false},
        {"star spans dots", "A*Z", "A.B.C.Z", true},
        {"star backtracks to a later match", "*AB", "AAAB", true},
        {"two stars", "*A*B*", "XXAYYBZZ", true},
        {"trailing stars match the empty rest", "ABC**", "ABC", true},
        {"empty pattern matches only the empty name", "", "A", false},
        {"non-ASCII question mark takes the whole character", "?T?.TXT", "éTé.TXT", true},
        {"star alone", "*", "ANYTHING.AT.ALL", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches);
    }
}

TEST(FindPatternMatches, TheFirstApplicableTestDecides) {
    struct Case {
        const char* why;
        const char* pattern;
        const char* name;
        bool matches;
    };
    // "*.*" is a rule of its own: as an ordinary pattern it would demand a dot and refuse README.
    // For the 8.3 form, longfilename.data is cut to eight and three characters, LONGFILE.DAT.
    // LONGFILE.DA? would fit that form too, but a pattern with wildcards is compared with the full
    // name only.
    const Case cases[] = {
        {"same name ignoring case", "track1.dat", "TRACK1.DAT", true},
        {"star-dot-star takes names without a dot", "*.*", "README", true},
        {"wildcards are case-blind", "*.dat", "TRACK2.DAT", true},
        {"plain name by its 8.3 form", "LONGFILE.DAT", "longfilename.data", true},
        {"plain name, other 8.3 form", "LONGFILX.DAT", "longfilename.data", false},
        {"a wildcard pattern gets no 8.3 help", "LONGFILE.DA?", "longfilename.data", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(find_pattern_matches(c.pattern, c.name), c.matches);
    }
}

class FindFirst : public DosFixture {
  protected:
    ConsoleOutput find_first(const std::string& pattern) {
        put_name(pattern);
        return int21(0x4E00);
    }

    // Reads from the address DosEnvironment currently holds, so it follows a DTA moved by function
    // 1Ah. 43 bytes is the size of one search record.
    std::string dta(size_t count = 43) {
        return get_bytes(dos->dta_segment, dos->dta_offset, count);
    }

    // Also checks that each result carries the host path belonging to its name.
    std::vector<std::string> result_names() const {
        std::vector<std::string> names;
        for (const auto& [name, path] : dos->find_results) {
            EXPECT_EQ(path, folder / name);
            names.push_back(name);
        }
        return names;
    }
};

TEST_F(FindFirst, PatternsSelectAndSortByBytes) {
    for (const char* name : {"a.dat", "B.DAT", "track1.dat", "TRACK2.DAT", "x.data", "dat",
                             "car1.esh", "car10.esh", "car.esh", "longfilename.data"}) {
        make_file(name, "");
    }
    std::filesystem::create_directory(folder / "Saves");
    using Names = std::vector<std::string>;
    struct Case {
        const char* why;
        std::string pattern;
        Names expected;
    };
    // Only the part after the last backslash selects names, so a drive, a folder or ".." changes
    // nothing. Byte order puts car.esh and car1.esh before car10.esh, because the dot (2Eh) is
    // less than the digits (30h and up). "dat" and "x.data" are there to be refused by "*.DAT".
    const Case cases[] = {
        {"everything, folders included, upper case first",
         "*.*",
         {"B.DAT", "Saves", "TRACK2.DAT", "a.dat", "car.esh", "car1.esh", "car10.esh", "dat",
          "longfilename.data", "track1.dat", "x.data"}},
        {"star alone is the same",
         "*",
         {"B.DAT", "Saves", "TRACK2.DAT", "a.dat", "car.esh", "car1.esh", "car10.esh", "dat",
          "longfilename.data", "track1.dat", "x.data"}},
        {"extension wildcard", "*.DAT", {"B.DAT", "TRACK2.DAT", "a.dat", "track1.dat"}},
        {"one-character wildcard", "CAR?.ESH", {"car1.esh"}},
        {"plain name through its 8.3 form", "LONGFILE.DAT", {"longfilename.data"}},
        {"folder and drive play no part",
         "C:\\GAME\\*.DAT",
         {"B.DAT", "TRACK2.DAT", "a.dat", "track1.dat"}},
        {"climbing out plays no part", "..\\..\\*.ESH", {"car.esh", "car1.esh", "car10.esh"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const ConsoleOutput output = find_first(c.pattern);
        EXPECT_FALSE(cpu.flags.cf);
        EXPECT_EQ(cpu.ax, 0);
        EXPECT_EQ(result_names(), c.expected);
        // The cursor stays on the entry already delivered; FindNext moves it before writing the
        // next one.
        EXPECT_EQ(dos->find_index, 0u);
        // The log shows the pattern as the guest gave it, folder included, although that part is
        // ignored for matching.
        EXPECT_EQ(output.out, "[DOS INT 21h] FindFirst " + quote_for_log(c.pattern) + " -> Found " +
                                  quote_for_log(c.expected[0]) + " (" +
                                  std::to_string(c.expected.size()) + " matches)\n");
    }
}

// A pattern comes from game memory and a name from whatever the folder holds: printed bare, an
// escape sequence in either would act on the terminal.
TEST_F(FindFirst, PatternsAndNamesArePrintedQuoted) {
    make_file("evil\x1b[2J\".dat", "");
    make_file("evil\\2.dat", "");
    // The BEL after the star must be matched literally, so nothing is found and the "not found"
    // message is seen with an escaped pattern.
    const ConsoleOutput first = find_first("C:\\GAME\\EVIL*\x07");
    EXPECT_EQ(first.out, "[DOS INT 21h] FindFirst \"C:\\\\GAME\\\\EVIL*\\u{7}\" -> NOT FOUND\n");
    // Both files match. The one with ESC (1Bh) comes first because the backslash of the other is
    // 5Ch.
    const ConsoleOutput found = find_first("C:\\GAME\\EVIL*");
    EXPECT_EQ(found.out, "[DOS INT 21h] FindFirst \"C:\\\\GAME\\\\EVIL*\" -> Found "
                         "\"evil\\u{1b}[2J\\\".dat\" (2 matches)\n");
    EXPECT_EQ(int21(0x4F00).out, "[DOS INT 21h] FindNext -> Found \"evil\\\\2.dat\"\n");
}

// Sorted, the files are one, three, two, which is neither the order of creation nor that of size.
TEST_F(FindFirst, WalksThroughThreeMatchesThenReportsTheEnd) {
    make_file("one.dat", "1");
    make_file("two.dat", "22");
    make_file("three.dat", "333");
    find_first("*.DAT");
    // The name field starts at offset 1Eh of the record and holds the name in upper case with a
    // zero after it.
    EXPECT_EQ(dta().substr(0x1E, 8), std::string("ONE.DAT\0", 8));
    const char* next[] = {"three.dat", "two.dat"};
    for (const char* name : next) {
        const ConsoleOutput output = int21(0x4F00);
        EXPECT_EQ(output.out, std::string("[DOS INT 21h] FindNext -> Found \"") + name + "\"\n");
        EXPECT_FALSE(cpu.flags.cf);
        EXPECT_EQ(cpu.ax, 0);
        // The log keeps the host's spelling while the record gets upper case. The compared length
        // includes the zero, so nothing of a longer earlier name may show through: "TWO.DAT"
        // follows "THREE.DAT".
        EXPECT_EQ(dta().substr(0x1E, strlen(name) + 1), ascii_upper(name) + std::string(1, '\0'));
    }
    EXPECT_EQ(dta()[0x1A], 2) << "size of two.dat";
    // Calls past the end must not move the cursor. It stays on 2, the last of three entries, so
    // each further call gives error 12h again.
    for (int repeat = 0; repeat < 3; ++repeat) {
        const ConsoleOutput output = int21(0x4F00);
        EXPECT_EQ(output.out, "[DOS INT 21h] FindNext -> End of list\n");
        EXPECT_TRUE(cpu.flags.cf);
        EXPECT_EQ(cpu.ax, 0x12);
        EXPECT_EQ(dos->find_index, 2u);
    }
}

TEST_F(FindFirst, NoMatchEmptiesTheListAndLeavesTheDta) {
    make_file("a.dat", "");
    find_first("*.*");
    ASSERT_EQ(dos->find_results.size(), 1u);
    // Overwrites the record left by the first search with a known filler, so that any write by the
    // failed search shows.
    put_bytes(dos->dta_segment, dos->dta_offset, std::string(43, '\x5A'));
    const ConsoleOutput output = find_first("*.XYZ");
    EXPECT_EQ(output.out, "[DOS INT 21h] FindFirst \"*.XYZ\" -> NOT FOUND\n");
    EXPECT_TRUE(cpu.flags.cf);
    EXPECT_EQ(cpu.ax, 0x12);
    EXPECT_TRUE(dos->find_results.empty());
    EXPECT_EQ(dta(), std::string(43, '\x5A'));
    // Had the old list survived, FindNext would be working on results of a search the guest has
    // already replaced.
    EXPECT_EQ(int21(0x4F00).out, "[DOS INT 21h] FindNext -> End of list\n");
}

TEST_F(FindFirst, FindNextBeforeAnySearchIsTheEnd) {
    const ConsoleOutput output = int21(0x4F00);
    EXPECT_EQ(output.out, "[DOS INT 21h] FindNext -> End of list\n");
    EXPECT_TRUE(cpu.flags.cf);
    EXPECT_EQ(cpu.ax, 0x12);
}

// A folder that cannot be read gives the guest the same answer as no match, error 12h with CF set,
// and no exception leaves the service.
TEST_F(FindFirst, UnlistableFolderFindsNothing) {
    dos->base_dir = folder / "missing";
    const ConsoleOutput output = find_first("*.*");
    EXPECT_EQ(output.out, "[DOS INT 21h] FindFirst \"*.*\" -> NOT FOUND\n");
    EXPECT_EQ(cpu.ax, 0x12);
    EXPECT_TRUE(cpu.flags.cf);
}

TEST_F(FindFirst, DtaRecordByteForByte) {
    make_file("a.dat", "0123456789");
    put_bytes(dos->dta_segment, dos->dta_offset, std::string(43, '\x77'));
    find_first("A.DAT");
    // The record is 21 zero bytes, attribute 20h, time, date, a four-byte size (0Ah = 10) and a
    // 13-byte name field: 21 + 1 + 2 + 2 + 4 + 13 = 43. Time and date are constants, not those of
    // the file just made. "A.DAT" and its zero use 6 of the 13 name bytes, which leaves 7 filler
    // bytes.
    const std::string expected = std::string(21, '\0') + "\x20" + std::string("\x00\x60", 2) +
                                 "\x61\x11" + std::string("\x0A\x00\x00\x00", 4) +
                                 std::string("A.DAT\0", 6) + std::string(7, '\x77');
    EXPECT_EQ(dta(), expected) << "bytes after the name's zero keep what they held";
}

TEST_F(FindFirst, LongHostNamesFillTheNameFieldWithoutTerminator) {
    make_file("longfilename.data", "");
    put_bytes(dos->dta_segment, dos->dta_offset, std::string(44, '\x77'));
    find_first("LONGFILE.DAT");
    // "LONGFILENAME." is 13 characters, the whole field, so no room is left for a zero. The 44th
    // byte must keep its filler, as it lies outside the record.
    EXPECT_EQ(dta(44).substr(0x1E), "LONGFILENAME.\x77");
}

TEST_F(FindFirst, SizeIsTheLow32BitsAndZeroOnceTheFileIsGone) {
    const std::filesystem::path big = folder / "big.bin";
    std::ofstream(big).close();
    std::error_code error;
    // 100000005h is 4 GiB + 5, whose low 32 bits are 5. Resizing normally makes a sparse file that
    // takes almost no disk space; where the host refuses, the test is skipped.
    std::filesystem::resize_file(big, 0x100000005ull, error);
    if (error) {
        GTEST_SKIP() << "host cannot make a sparse 4 GiB file: " << error.message();
    }
    make_file("gone.bin", "12345678");
    find_first("*.BIN");
    EXPECT_EQ(dta().substr(0x1A, 4), std::string("\x05\x00\x00\x00", 4));
    // gone.bin is second in the sorted list, so it is removed after being listed but before its
    // record is written. The size is looked up at that later moment and becomes 0, yet the call
    // still succeeds.
    std::filesystem::remove(folder / "gone.bin");
    int21(0x4F00);
    EXPECT_FALSE(cpu.flags.cf) << "the list was made at FindFirst time";
    EXPECT_EQ(dta().substr(0x1A, 4), std::string(4, '\0'));
}

TEST_F(FindFirst, TheDtaMovesWithFunction1AAndWrapsInItsSegment) {
    make_file("a.dat", "");
    make_file("b.dat", "");
    find_first("*.DAT");
    // Function 1Ah takes the new address from DS:DX, so both are set first. It comes after
    // FindFirst to show that a running search goes on at the new place.
    cpu.ds = 0x3000;
    cpu.dx = 0xFFF0;
    int21(0x1A00);
    int21(0x4F00);
    // Offsets wrap at 64 KB: FFF0h + 15h is 0005h for the attribute, and FFF0h + 1Eh is 000Eh for
    // the name.
    EXPECT_EQ(get_bytes(0x3000, static_cast<uint16_t>(0xFFF0 + 0x15), 1), "\x20");
    EXPECT_EQ(get_bytes(0x3000, static_cast<uint16_t>(0xFFF0 + 0x1E), 6), std::string("B.DAT\0", 6))
        << "the name lands at the start of the segment";
    // 4000:000E is where the name would land if the address were computed without wrapping.
    EXPECT_EQ(bus->read_u8(0x4000, 0x000E), 0) << "nothing spills into the next segment";
}

// Covers both edges: index 0 with an empty list, and index 1 with one entry, the first value past
// the end.
TEST_F(FindFirst, WriteDtaEntryIgnoresAnIndexPastTheEnd) {
    put_bytes(dos->dta_segment, dos->dta_offset, std::string(43, '\x33'));
    dos->write_dta_entry(*bus, 0);
    dos->find_results.push_back({"x", folder / "x"});
    dos->write_dta_entry(*bus, 1);
    EXPECT_EQ(dta(), std::string(43, '\x33'));
}

}  // namespace
