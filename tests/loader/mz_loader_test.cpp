// Loading DOS executables: where the image lands, how relocations and the PSP are written, the
// entry registers, the EXEPACK path against files made by independent packers and by Microsoft's
// own tools, and the exact errors for damaged files. No input may write outside the machine.
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "loader/mz_loader.h"
#include "support/mz_builder.h"
#include "support/sha256.h"
#include "support/testdata.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {
using nlohmann::json;

// One load with everything it may have changed, so a test can check memory, registers, result and
// printed text together. The bus sits behind a pointer, so returning a Loaded from a helper moves
// the pointer and not the machine's memory. A fresh result holds a default LoadInfo until a load
// overwrites it.
struct Loaded {
    std::unique_ptr<MemoryBus> bus = std::make_unique<MemoryBus>();
    CpuState cpu;
    std::variant<LoadInfo, LoadError> result;
    std::string stdout_text;
};

// Loads a file held in memory into a fresh machine. The capture brackets just the load, so
// stdout_text holds what the loader printed and nothing from the test. With the default PSP
// segment 0x1000 the PSP lies at linear 0x10000 and the image 0x100 bytes above it, at 0x10100
// (segment 0x1010).
Loaded load_bytes(const std::vector<uint8_t>& file, uint16_t psp = 0x1000) {
    Loaded loaded;
    MemorySource source(file);
    testing::internal::CaptureStdout();
    loaded.result = load_mz_from(source, *loaded.bus, loaded.cpu, psp);
    loaded.stdout_text = testing::internal::GetCapturedStdout();
    return loaded;
}

// The same as load_bytes but through a host path, so opening the file and the errors of the file
// system are covered too. The PSP segment is fixed at 0x1000, which the fixtures' loader
// expectations rely on.
Loaded load_path(const std::filesystem::path& path) {
    Loaded loaded;
    testing::internal::CaptureStdout();
    loaded.result = load_mz_executable(path, *loaded.bus, loaded.cpu, 0x1000);
    loaded.stdout_text = testing::internal::GetCapturedStdout();
    return loaded;
}

// Valid just for a failed load: std::get throws if the result is a LoadInfo. The tests may still
// stream it behind an ASSERT_TRUE for success, because GoogleTest evaluates the streamed message
// when the assertion fails and not otherwise. The reference points into the argument, which must
// outlive it.
const LoadError& error_of(const Loaded& loaded) {
    return std::get<LoadError>(loaded.result);
}

// The range must lie inside memory, since subspan does not check its bounds. Hashing the loaded
// bytes lets a fixture store one short string instead of the whole image.
std::string memory_hash(const MemoryBus& bus, uint32_t linear, size_t length) {
    return sha256_hex(std::span(bus.memory).subspan(linear, length));
}

json read_json(const std::filesystem::path& path) {
    std::ifstream in(path);
    return json::parse(in);
}

// Collects the fixture descriptions whose names end in the given text. The ending ".packed.json"
// also takes in the "hello-" files, which describe packed programs without carrying that ending;
// ".json" matches all descriptions, the damaged ones included. The iterator throws if the folder
// is missing, so callers skip first.
std::vector<std::filesystem::path> fixture_jsons(const std::string& pattern_end) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(testdata_dir() / "exepack")) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(pattern_end) ||
            (pattern_end == ".packed.json" && name.starts_with("hello-") &&
             name.ends_with(".json"))) {
            found.push_back(entry.path());
        }
    }
    // Directory order is unspecified; sorting makes the tests walk the fixtures in the same order
    // on each machine.
    std::sort(found.begin(), found.end());
    return found;
}

// Turns a kind into the spelling the fixture files use in their "kind" fields, so the strings must
// stay in step with that data. The final return covers a value outside the three enumerators.
std::string kind_name(LoadErrorKind kind) {
    switch (kind) {
    case LoadErrorKind::Io: return "io";
    case LoadErrorKind::UnexpectedEof: return "unexpected end of file";
    case LoadErrorKind::InvalidData: return "invalid data";
    }
    return "?";
}
}  // namespace

// Calls the unpacker alone, before any loader work: the image must come out unrelocated, and the
// entry segments must be those stored in the file, with no load segment added.
TEST(ExepackFixtures, UnpackGivesTheExpectedImageRelocationsAndEntry) {
    SKIP_WITHOUT_TESTDATA("exepack");
    const auto fixtures = fixture_jsons(".packed.json");
    // A lower bound on the number of fixtures, because a loop over an empty list would pass
    // without checking anything.
    ASSERT_GE(fixtures.size(), 7u);
    for (const auto& json_path : fixtures) {
        SCOPED_TRACE(json_path.filename().string());
        const json fixture = read_json(json_path);
        const auto file =
            read_file_bytes(testdata_dir() / "exepack" / fixture["file"].get<std::string>());
        const json& args = fixture["unpack_exepack_arguments"];
        auto result = unpack_exepack(file, args["header_size_paragraphs"].get<uint16_t>(),
                                     args["exepack_offset"].get<uint64_t>());
        ASSERT_TRUE(std::holds_alternative<ExepackImage>(result))
            << std::get<LoadError>(result).message;
        const ExepackImage& image = std::get<ExepackImage>(result);
        const json& expected = fixture["expected"];
        EXPECT_EQ(image.data.size(), expected["image_length"].get<size_t>());
        EXPECT_EQ(sha256_hex(image.data), expected["image_sha256"].get<std::string>());
        // Built as a vector so that the comparison covers the order of the entries as well as
        // their values. Each pair in the fixture is segment first, then offset.
        std::vector<ExepackRelocation> relocations;
        for (const auto& pair : expected["relocations"]) {
            relocations.push_back({pair[0].get<uint16_t>(), pair[1].get<uint16_t>()});
        }
        EXPECT_EQ(image.relocations, relocations);
        EXPECT_EQ(image.cs, expected["entry"]["cs"].get<uint16_t>());
        EXPECT_EQ(image.ip, expected["entry"]["ip"].get<uint16_t>());
        EXPECT_EQ(image.ss, expected["entry"]["ss"].get<uint16_t>());
        EXPECT_EQ(image.sp, expected["entry"]["sp"].get<uint16_t>());
    }
}

// The same packed files through the whole loader. Here the expected registers are absolute values
// for PSP segment 0x1000, so they are compared without adding the load segment, and the hash is
// that of the image after its relocations were applied.
TEST(ExepackFixtures, LoaderPlacesAndRelocatesPackedFiles) {
    SKIP_WITHOUT_TESTDATA("exepack");
    for (const auto& json_path : fixture_jsons(".packed.json")) {
        SCOPED_TRACE(json_path.filename().string());
        const json fixture = read_json(json_path);
        const json& expected = fixture["expected"];
        const json& at_1000 = expected["loader_with_psp_0x1000"];
        const Loaded loaded =
            load_path(testdata_dir() / "exepack" / fixture["file"].get<std::string>());
        ASSERT_TRUE(std::holds_alternative<LoadInfo>(loaded.result)) << error_of(loaded).message;

        // The loader's messages are part of the contract: each expected line gets its newline, and
        // the joined text must equal the output exactly, so an additional or missing line fails.
        std::string expected_stdout;
        for (const auto& line : at_1000["stdout_lines"]) {
            expected_stdout += line.get<std::string>() + "\n";
        }
        EXPECT_EQ(loaded.stdout_text, expected_stdout);
        EXPECT_EQ(loaded.cpu.cs, at_1000["cs"].get<uint16_t>());
        EXPECT_EQ(loaded.cpu.ip, at_1000["ip"].get<uint16_t>());
        EXPECT_EQ(loaded.cpu.ss, at_1000["ss"].get<uint16_t>());
        EXPECT_EQ(loaded.cpu.sp, at_1000["sp"].get<uint16_t>());
        EXPECT_EQ(memory_hash(*loaded.bus, 0x10100, expected["image_length"].get<size_t>()),
                  expected["relocated_image_sha256_at_image_segment_0x1010"].get<std::string>());
    }
}

// Loads the unpacked counterparts of three fixtures through the plain path, to show that the
// expectations hold for ordinary MZ files as well as for packed ones.
TEST(ExepackFixtures, PlainFormsLoadToTheSameProgram) {
    SKIP_WITHOUT_TESTDATA("exepack");
    for (const char* name : {"tiny.packed.json", "relocs.packed.json", "runs.packed.json"}) {
        SCOPED_TRACE(name);
        const json fixture = read_json(testdata_dir() / "exepack" / name);
        const json& plain = fixture["plain_mz"];
        const Loaded loaded =
            load_path(testdata_dir() / "exepack" / plain["file"].get<std::string>());
        ASSERT_TRUE(std::holds_alternative<LoadInfo>(loaded.result)) << error_of(loaded).message;
        EXPECT_EQ(loaded.stdout_text, "") << "the plain path prints nothing";
        EXPECT_EQ(memory_hash(*loaded.bus, 0x10100, plain["image_length"].get<size_t>()),
                  plain["relocated_image_sha256_at_image_segment_0x1010"].get<std::string>());
        // The entry values of the plain form are relative to the image, as in the MZ header, so
        // the load segment 0x1010 is added to CS and SS. IP and SP are offsets and stay as stored.
        EXPECT_EQ(loaded.cpu.cs, plain["entry"]["cs"].get<uint16_t>() + 0x1010);
        EXPECT_EQ(loaded.cpu.ip, plain["entry"]["ip"].get<uint16_t>());
        EXPECT_EQ(loaded.cpu.ss, plain["entry"]["ss"].get<uint16_t>() + 0x1010);
        EXPECT_EQ(loaded.cpu.sp, plain["entry"]["sp"].get<uint16_t>());
    }
}

// Runs each damaged file twice, once through unpack_exepack and once through the loader. The
// loader's expected error has its own section in the fixture, so the two may differ in kind and
// message, and the text printed before the failure is compared too.
TEST(ExepackFixtures, DamagedFilesFailWithTheirExactMessages) {
    SKIP_WITHOUT_TESTDATA("exepack");
    const auto fixtures = fixture_jsons(".json");
    // Counts the "bad_" files that passed through all checks. The test demands exactly four at the
    // end, so a renamed or missing file is noticed, and adding another damaged fixture means
    // raising that number.
    size_t checked = 0;
    for (const auto& json_path : fixtures) {
        if (!json_path.filename().string().starts_with("bad_")) {
            continue;
        }
        SCOPED_TRACE(json_path.filename().string());
        const json fixture = read_json(json_path);
        const auto path = testdata_dir() / "exepack" / fixture["file"].get<std::string>();
        const auto file = read_file_bytes(path);
        const json& args = fixture["unpack_exepack_arguments"];
        auto unpacked = unpack_exepack(file, args["header_size_paragraphs"].get<uint16_t>(),
                                       args["exepack_offset"].get<uint64_t>());
        ASSERT_TRUE(std::holds_alternative<LoadError>(unpacked));
        EXPECT_EQ(kind_name(std::get<LoadError>(unpacked).kind),
                  fixture["expected_error"]["kind"].get<std::string>());
        EXPECT_EQ(std::get<LoadError>(unpacked).message,
                  fixture["expected_error"]["message"].get<std::string>());

        const json& through_loader = fixture["loader_with_psp_0x1000"];
        const Loaded loaded = load_path(path);
        ASSERT_TRUE(std::holds_alternative<LoadError>(loaded.result));
        EXPECT_EQ(kind_name(error_of(loaded).kind),
                  through_loader["error"]["kind"].get<std::string>());
        EXPECT_EQ(error_of(loaded).message, through_loader["error"]["message"].get<std::string>());
        std::string expected_stdout;
        for (const auto& line : through_loader["stdout_lines"]) {
            expected_stdout += line.get<std::string>() + "\n";
        }
        EXPECT_EQ(loaded.stdout_text, expected_stdout);
        EXPECT_EQ(loaded.cpu.cs, 0) << "the CPU record changes only on success";
        ++checked;
    }
    EXPECT_EQ(checked, 4u);
}

// These files come without stored hashes, so the checks are broad: the load succeeds, the EXEPACK
// message appears for the packed file and for neither of the others, the PSP begins with the INT
// opcode 0xCD, and CS lies at or above the load segment 0x1010.
TEST(ExepackFixtures, RealMicrosoftToolsLoad) {
    SKIP_WITHOUT_TESTDATA("realworld");
    struct RealCase {
        const char* file;
        bool packed;
    };
    for (const RealCase c : {RealCase{"EXEPACK.EXE", true}, RealCase{"EXEMOD.EXE", false},
                             RealCase{"EXEFIX.EXE", false}}) {
        SCOPED_TRACE(c.file);
        const Loaded loaded = load_path(testdata_dir() / "realworld" / c.file);
        ASSERT_TRUE(std::holds_alternative<LoadInfo>(loaded.result)) << error_of(loaded).message;
        EXPECT_EQ(loaded.stdout_text.find("EXEPACK compression") != std::string::npos, c.packed);
        EXPECT_EQ(loaded.bus->memory[0x10000], 0xCD);
        EXPECT_GE(loaded.cpu.cs, 0x1010);
    }
}

// Hand-made EXEPACK streams for the rules the fixtures do not isolate.
namespace {
// An EXEPACK file: header of 2 paragraphs, packed region, 18-byte header, stub text, table.
std::vector<uint8_t> packed_file(const std::vector<uint8_t>& region,
                                 const std::vector<uint8_t>& table, uint16_t dest_paragraphs = 0) {
    // The region must be a multiple of 16 bytes, because CS counts paragraphs and has to point
    // exactly at the EXEPACK header behind it. A 16-byte region gives CS 1, so that header starts
    // at file offset (2 + 1) * 16 = 48.
    MzFile mz;
    mz.header_paragraphs = 2;
    mz.cs = static_cast<uint16_t>(region.size() / 16);
    std::vector<uint8_t> file = mz.bytes();
    file.insert(file.end(), region.begin(), region.end());
    // Little-endian words. The relocation group test reads them back as IP 0x1234, CS 2, SP 0x0100
    // and SS 5. The destination length gets one byte here, so dest_paragraphs must stay below 256.
    // The signature "RB" ends the header at offset 16.
    const std::vector<uint8_t> header = {0x34,
                                         0x12,
                                         0x02,
                                         0x00,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0x00,
                                         0x01,
                                         0x05,
                                         0x00,
                                         static_cast<uint8_t>(dest_paragraphs),
                                         0,
                                         1,
                                         0,
                                         'R',
                                         'B'};
    file.insert(file.end(), header.begin(), header.end());
    const std::string marker = "Packed file is corrupt";
    file.insert(file.end(), marker.begin(), marker.end());
    file.insert(file.end(), table.begin(), table.end());
    return file;
}

// Sixteen group counts of two bytes, all zero: a complete table without a single relocation.
std::vector<uint8_t> empty_table() {
    return std::vector<uint8_t>(32, 0);
}

// Finds the EXEPACK header the way a loader would, from the CS word at 0x16 of the MZ header plus
// the two header paragraphs, so it works for any region size packed_file accepts. On an error it
// records a failure and returns an empty image, and the calling test goes on to its own
// comparison.
ExepackImage unpack_ok(const std::vector<uint8_t>& file) {
    const uint16_t cs = static_cast<uint16_t>(file[0x16] | (file[0x17] << 8));
    auto result = unpack_exepack(file, 2, (cs + 2u) * 16u);
    EXPECT_TRUE(std::holds_alternative<ExepackImage>(result))
        << std::get<LoadError>(result).message;
    return std::holds_alternative<ExepackImage>(result) ? std::get<ExepackImage>(result)
                                                        : ExepackImage{};
}
}  // namespace

TEST(Exepack, CommandChainRules) {
    struct StreamCase {
        const char* why;
        std::vector<uint8_t> region;  // file order, 16-byte multiple
        std::vector<uint8_t> expected;
    };
    // Streams are read from the end downwards: skip 0xFF padding, then take opcode, count high
    // byte, count low byte and data. 0xB0 fills, 0xB2 copies, and a set lowest bit marks the last
    // command. In the first row 0xB1 with count 3 writes 0x77 three times, and the eight bytes
    // below stay as they are, giving 11 bytes.
    const StreamCase cases[] = {
        {"final fill of 3 above a kept low part, padded with FF",
         {1, 2, 3, 4, 5, 6, 7, 8, 0x77, 3, 0, 0xB1, 0xFF, 0xFF, 0xFF, 0xFF},
         {1, 2, 3, 4, 5, 6, 7, 8, 0x77, 0x77, 0x77}},
        {"final fill with count 0 keeps the whole low part",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x55, 0, 0, 0xB1},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"copy then final fill; copy data ends right below its count",
         {9, 9, 0x42, 2, 0, 0xB1, 0xA, 0xB, 0xC, 3, 0, 0xB2, 0xFF, 0xFF, 0xFF, 0xFF},
         {9, 9, 0x42, 0x42, 0xA, 0xB, 0xC}},
        {"final copy whose data reaches the bottom of the region",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13, 0, 0xB3},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {"final copy above one unchanged byte",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 12, 0, 0xB3},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {"an incompressible image is a final copy of count 0",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0xB3, 0xFF, 0xFF, 0xFF},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"a region of only padding gives an empty image", std::vector<uint8_t>(16, 0xFF), {}},
        {"a copy running past the bottom takes the rest over unchanged",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0x40, 0, 0xB2},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(unpack_ok(packed_file(c.region, empty_table())).data, c.expected);
    }
}

// Both streams keep twelve bytes and fill two, so 14 bytes come out of each.
TEST(Exepack, PaddingDoesNotChangeTheResult) {
    std::vector<uint8_t> bare = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x77, 2, 0, 0xB1};
    std::vector<uint8_t> padded = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x77, 2, 0, 0xB1};
    // A whole paragraph of padding keeps the region a multiple of 16. CS grows from 1 to 2 and the
    // EXEPACK header moves from offset 48 to 64, which unpack_ok follows through the CS word.
    padded.insert(padded.end(), 16, 0xFF);
    EXPECT_EQ(unpack_ok(packed_file(bare, empty_table())).data,
              unpack_ok(packed_file(padded, empty_table())).data);
}

// The stream alone decides the size: 12 bytes kept plus 2 filled make 14. A stated length of 0
// does not cut that off, and 200 paragraphs (3200 bytes) do not stretch it.
TEST(Exepack, DestinationLengthNeitherLimitsNorPads) {
    const std::vector<uint8_t> region = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x77, 2, 0, 0xB1};
    EXPECT_EQ(unpack_ok(packed_file(region, empty_table(), 0)).data.size(), 14u);
    EXPECT_EQ(unpack_ok(packed_file(region, empty_table(), 200)).data.size(), 14u);
}

// Each of the sixteen groups is a count followed by that many offsets, and group n stands for
// segment n * 0x1000. Thus the offsets listed in group 3 come out with segment 0x3000.
TEST(Exepack, RelocationGroupsMapTo64KStretches) {
    std::vector<uint8_t> table(32, 0);
    table[0] = 1;  // group 0: one entry
    // The insertion shifts the remaining counts up by two bytes: group 1 now sits at offset 4,
    // group 2 at 6 and group 3 at 8. The next index is computed from that layout, so the order of
    // these edits matters.
    table.insert(table.begin() + 2, {0x10, 0x00});
    // group 3: two entries (groups 1 and 2 are empty)
    table[2 + 2 + 2 + 2] = 2;
    table.insert(table.begin() + 2 + 2 + 2 + 2 + 2, {0xFE, 0xFF, 0x04, 0x00});
    // Padding alone unpacks to an empty image, which keeps the data out of the way: relocations
    // and entry registers are still read from the table and the header.
    const std::vector<uint8_t> region(16, 0xFF);
    const ExepackImage image = unpack_ok(packed_file(region, table));
    const std::vector<ExepackRelocation> expected = {
        {0x0000, 0x0010}, {0x3000, 0xFFFE}, {0x3000, 0x0004}};
    EXPECT_EQ(image.relocations, expected);
    EXPECT_EQ(image.ip, 0x1234);
    EXPECT_EQ(image.cs, 0x0002);
    EXPECT_EQ(image.sp, 0x0100);
    EXPECT_EQ(image.ss, 0x0005);

    std::vector<uint8_t> cut = {3, 0, 0x20, 0x00, 0x30};  // three promised, one and a half present
    // A table that ends early is not an error. The one complete offset is kept, the half entry is
    // dropped, and the groups that never appear count as empty.
    const ExepackImage short_table = unpack_ok(packed_file(region, cut));
    EXPECT_EQ(short_table.relocations, (std::vector<ExepackRelocation>{{0, 0x0020}}));
}

TEST(Exepack, ErrorsCarryTheirMessages) {
    // The stream ends in 0xB4, which is neither a fill (0xB0, 0xB1) nor a copy (0xB2, 0xB3), so
    // decoding stops at its first command.
    const std::vector<uint8_t> region = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x77, 2, 0, 0xB4};
    auto file = packed_file(region, empty_table());
    auto bad_opcode = unpack_exepack(file, 2, 48);
    ASSERT_TRUE(std::holds_alternative<LoadError>(bad_opcode));
    EXPECT_EQ(std::get<LoadError>(bad_opcode).message, "Unknown EXEPACK opcode: 0xB4");
    EXPECT_EQ(std::get<LoadError>(bad_opcode).kind, LoadErrorKind::InvalidData);

    // Seventeen bytes remain from this offset, one fewer than the 18-byte header needs.
    auto truncated = unpack_exepack(file, 2, file.size() - 17);
    EXPECT_EQ(std::get<LoadError>(truncated).message, "Truncated EXEPACK header");
    // An offset far beyond the file must be compared in 64 bits: cut down to 32 bits, 1 << 40
    // would become 0 and seem to lie inside the file.
    auto past_end = unpack_exepack(file, 2, uint64_t{1} << 40);
    EXPECT_EQ(std::get<LoadError>(past_end).message, "Truncated EXEPACK header");

    // Offset 32 is where the MZ header ends, so the packed region in front of the EXEPACK header
    // would be empty. Enough bytes follow for a full header, which leaves the offsets themselves
    // as the reason for the error.
    auto not_above = unpack_exepack(file, 2, 32);
    EXPECT_EQ(std::get<LoadError>(not_above).message, "Invalid EXEPACK offsets");

    auto no_marker_file =
        packed_file({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x77, 2, 0, 0xB1}, empty_table());
    // Offset 48 is the EXEPACK header and 18 its length, so this is the first letter of the marker
    // text. The search is case-sensitive; the stream in this file is valid, which leaves the
    // marker as the only cause of failure.
    no_marker_file[48 + 18] = 'p';  // "packed file is corrupt"
    auto no_marker = unpack_exepack(no_marker_file, 2, 48);
    EXPECT_EQ(std::get<LoadError>(no_marker).message, "Could not find EXEPACK relocation marker");
}

TEST(Exepack, OutputLargerThanTheMachineIsRefused) {
    // Twenty fills of 0xFFFF bytes each would make 1.3 MB from 80 bytes of stream.
    std::vector<uint8_t> region;
    // The lowest command in the region is read last, so this one carries the final opcode 0xB1 and
    // the nineteen above it use 0xB0. Sixteen fills make 1,048,560 bytes, just under 1 MiB; the
    // seventeenth passes the limit.
    region.push_back(0);
    region.push_back(0xFF);
    region.push_back(0xFF);
    region.push_back(0xB1);
    for (int k = 0; k < 19; ++k) {
        region.insert(region.end(), {0, 0xFF, 0xFF, 0xB0});
    }
    // The twenty commands take 80 bytes, already a multiple of 16, so this adds a full paragraph
    // of padding and the region becomes 96 bytes. The EXEPACK header then starts at 32 + 96 = 128.
    region.insert(region.end(), 16 - region.size() % 16, 0xFF);
    auto file = packed_file(region, empty_table());
    auto result = unpack_exepack(file, 2, 32 + region.size());
    ASSERT_TRUE(std::holds_alternative<LoadError>(result));
    EXPECT_EQ(std::get<LoadError>(result).message, "EXEPACK image larger than 1 MiB");
}

// Plain MZ header rules, one row per rule.
TEST(PlainMz, ImageSizeAndPlacementRules) {
    // The stated file size is (pages - 1) * 512 plus the bytes in the last page, and the image is
    // that minus the header. One page with 100 bytes and a 32-byte header leaves 68; two full
    // pages leave 1024 - 32 = 992.
    struct SizeCase {
        const char* why;
        uint16_t pages, last, header_paragraphs;
        size_t image_bytes_in_file;
        size_t expected_loaded;
    };
    const SizeCase cases[] = {
        {"last page partly used", 1, 100, 2, 68, 68},
        {"last page 0 means a full last page", 2, 0, 2, 992, 992},
        {"pages 0 takes the whole file", 0, 0, 2, 300, 300},
        {"pages 0 ignores the last-page field", 0, 7, 2, 300, 300},
        {"header larger than the image gives an empty image", 1, 20, 4, 0, 0},
        {"bytes past the stated size are not loaded", 1, 64, 2, 200, 32},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.why);
        MzFile mz;
        // Stops the builder from working out the size fields, so that the header can state a size
        // that disagrees with the bytes present.
        mz.compute_size = false;
        mz.pages = c.pages;
        mz.bytes_in_last_page = c.last;
        mz.header_paragraphs = c.header_paragraphs;
        mz.image.assign(c.image_bytes_in_file, 0xAB);
        const Loaded loaded = load_bytes(mz.bytes());
        ASSERT_TRUE(std::holds_alternative<LoadInfo>(loaded.result)) << error_of(loaded).message;
        const auto& memory = loaded.bus->memory;
        // Counts the marker byte in a window of 2000 bytes, more than the largest expected image
        // of 992, so bytes copied beyond the right end are counted too. It relies on fresh memory
        // holding no 0xAB.
        const auto loaded_count = static_cast<size_t>(
            std::count(memory.begin() + 0x10100, memory.begin() + 0x10100 + 2000, 0xAB));
        EXPECT_EQ(loaded_count, c.expected_loaded);
    }
}

// The header claims more paragraphs than the file holds and pages 0 ends the image at the end of
// the file: nothing is copied and loading goes on, from a host file and from bytes in memory
// alike (the fuzzer's source once failed on the empty read past the end).
TEST(PlainMz, HeaderLongerThanTheFileGivesAnEmptyImageFromEitherSource) {
    MzFile mz;
    mz.compute_size = false;
    mz.pages = 0;
    // Five paragraphs claim 80 bytes of header, and the file is cut to 79, so the image would
    // start one byte past the end.
    mz.header_paragraphs = 5;
    std::vector<uint8_t> bytes = mz.bytes();
    bytes.resize(79);
    const auto path = std::filesystem::temp_directory_path() /
                      ("torvane_short_header_" + std::to_string(::getpid()) + ".exe");
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // load_path opens the file. The process id in the name keeps test programs running in parallel
    // apart.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const Loaded from_disk = load_path(path);
    std::filesystem::remove(path);
    const Loaded from_memory = load_bytes(bytes);
    // Both sources must agree. CS is the builder's entry segment 0 plus the load segment 0x1010,
    // which shows that loading went on to set the registers.
    for (const Loaded* loaded : {&from_disk, &from_memory}) {
        ASSERT_TRUE(std::holds_alternative<LoadInfo>(loaded->result)) << error_of(*loaded).message;
        EXPECT_EQ(loaded->cpu.cs, 0x1010);
    }
}

TEST(PlainMz, RelocationsPatchWordsWithinTheirSegment) {
    MzFile mz;
    // The 28 fixed header bytes and two relocations of 4 bytes need 36 bytes, more than two
    // paragraphs hold. The image is longer than 64 KiB so that the byte after the segment's end
    // also belongs to it and can be checked.
    mz.header_paragraphs = 4;
    mz.image.assign(0x10000 + 32, 0);
    mz.image[0x0010] = 0x34;  // word 0x1234 at image 0000:0010
    mz.image[0x0011] = 0x12;
    mz.image[0xFFFF] = 0xF0;  // word at 0000:FFFF: low byte here, high byte at 0000:0000
    mz.image[0x0000] = 0xFF;
    // Offset first, then segment, as in the MZ table; ExepackRelocation has them the other way
    // round.
    mz.relocations = {{0x0010, 0x0000}, {0xFFFF, 0x0000}};
    const Loaded loaded = load_bytes(mz.bytes());
    ASSERT_TRUE(std::holds_alternative<LoadInfo>(loaded.result)) << error_of(loaded).message;
    const auto& memory = loaded.bus->memory;
    EXPECT_EQ(memory[0x10110] | (memory[0x10111] << 8), 0x1234 + 0x1010);
    // The sum 0x11000 loses its carry and becomes 0x1000, so the low byte 0x00 belongs at offset
    // 0xFFFF and the high byte 0x10 at offset 0.
    const uint16_t wrapped = static_cast<uint16_t>(0xFFF0 + 0x1010);
    EXPECT_EQ(memory[0x10100 + 0xFFFF], wrapped & 0xFF);
    EXPECT_EQ(memory[0x10100], wrapped >> 8) << "the high byte wraps to offset 0 of the segment";
    EXPECT_EQ(memory[0x10100 + 0x10000], 0) << "not the next linear byte";
}

TEST(PlainMz, EntryRegistersAndPsp) {
    MzFile mz;
    mz.cs = 0;
    mz.ip = 0x0014;
    mz.ss = 0x0003;
    mz.sp = 0x0100;
    mz.image.assign(64, 0x90);
    // Built by hand and not with load_bytes, because the registers need values before the load:
    // nonzero ones to show which are cleared, IF off to show it is switched on, and CF on to show
    // it is left alone.
    Loaded loaded;
    loaded.cpu.ax = loaded.cpu.cx = loaded.cpu.bx = loaded.cpu.bp = 0x5555;
    loaded.cpu.si = loaded.cpu.di = 0x5555;
    loaded.cpu.flags.if_flag = false;
    loaded.cpu.flags.cf = true;
    const auto bytes = mz.bytes();
    MemorySource file(bytes);
    loaded.result = load_mz_from(file, *loaded.bus, loaded.cpu, 0x1000);
    ASSERT_TRUE(std::holds_alternative<LoadInfo>(loaded.result));
    const LoadInfo& info = std::get<LoadInfo>(loaded.result);
    EXPECT_EQ(info.psp_segment, 0x1000);
    EXPECT_EQ(info.load_segment, 0x1010);
    EXPECT_EQ(info.cs, 0x1010);
    EXPECT_EQ(info.ip, 0x0014);
    EXPECT_EQ(info.ss, 0x1013);
    EXPECT_EQ(info.sp, 0x0100);
    const CpuState& cpu = loaded.cpu;
    EXPECT_EQ(cpu.ds, 0x1000);
    EXPECT_EQ(cpu.es, 0x1000);
    EXPECT_EQ(cpu.dx, 0x1000);
    // The OR is zero only if all six registers are zero.
    EXPECT_EQ(cpu.ax | cpu.cx | cpu.bx | cpu.bp | cpu.si | cpu.di, 0);
    EXPECT_TRUE(cpu.flags.if_flag);
    EXPECT_TRUE(cpu.flags.cf) << "other flags are left as they were";

    const auto& m = loaded.bus->memory;
    EXPECT_EQ(m[0x10000], 0xCD);
    EXPECT_EQ(m[0x10001], 0x20);
    // PSP fields, little-endian: offset 2 holds the segment that ends the program's memory, and
    // offset 0x2C the segment of its environment.
    EXPECT_EQ(m[0x10002] | (m[0x10003] << 8), 0x9FFF);
    EXPECT_EQ(m[0x1002C] | (m[0x1002D] << 8), 0x0FF0);
    // An empty command tail: length 0 at offset 0x80, followed by the carriage return that ends
    // it.
    EXPECT_EQ(m[0x10080], 0x00);
    EXPECT_EQ(m[0x10081], 0x0D);
}

TEST(PlainMz, ExepackProbeLooksAtBothSignaturePlaces) {
    // "RB" at offset 14 or 16 of the would-be header sends the file down the EXEPACK path.
    for (size_t signature_at : {size_t{14}, size_t{16}}) {
        SCOPED_TRACE(signature_at);
        MzFile mz;
        mz.cs = 1;
        mz.image.assign(64, 0);
        // CS 1 puts the would-be EXEPACK header 16 bytes into the image, and the signature
        // position counts from there.
        mz.image[16 + signature_at] = 'R';
        mz.image[16 + signature_at + 1] = 'B';
        const Loaded loaded = load_bytes(mz.bytes());
        // rfind with start 0 matches at the very beginning or not at all, so the message must be
        // the first thing printed. The result is not checked: the rest of the image is zeros, and
        // what matters is which path was taken.
        EXPECT_EQ(loaded.stdout_text.rfind("[LOADER] Detected Microsoft EXEPACK", 0), 0u);
    }
    MzFile short_file;  // fewer than 18 bytes at the code segment: no probe, plain load
    short_file.cs = 1;
    // Seventeen bytes follow the code segment's start. The 'R' is the last of them, at signature
    // offset 16, and the matching 'B' would lie past the end of the file.
    short_file.image.assign(16 + 17, 0);
    short_file.image[16 + 16] = 'R';
    const Loaded loaded = load_bytes(short_file.bytes());
    EXPECT_TRUE(std::holds_alternative<LoadInfo>(loaded.result));
}

TEST(PlainMz, BadFilesFailWithTheirKindAndMessage) {
    struct BadCase {
        const char* why;
        std::vector<uint8_t> file;
        LoadErrorKind kind;
        std::string message;
    };
    MzFile valid;
    valid.image.assign(100, 1);
    const auto good = valid.bytes();

    auto zm = good;
    std::swap(zm[0], zm[1]);
    auto short_image = good;
    short_image.resize(good.size() - 10);
    MzFile huge_pages;
    huge_pages.compute_size = false;
    // 0xFFFF pages of 512 bytes state about 33.5 million bytes, too many for the file and for the
    // machine alike. The expected kind shows which check wins: the end of the file is reported
    // before the lack of memory.
    huge_pages.pages = 0xFFFF;
    huge_pages.image.assign(10, 0);
    MzFile table_past_end;
    table_past_end.image.assign(10, 0);
    // One relocation gives the loader an entry to fetch; the table's offset is then overwritten in
    // the finished bytes so that the fetch runs past the end.
    table_past_end.relocations = {{0, 0}};
    auto table_bytes = table_past_end.bytes();
    table_bytes[0x18] = 0xF0;  // relocation table offset 0xFFF0
    table_bytes[0x19] = 0xFF;

    const BadCase cases[] = {
        {"empty file", {}, LoadErrorKind::UnexpectedEof, "failed to fill whole buffer"},
        {"27 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 27),
         LoadErrorKind::UnexpectedEof, "failed to fill whole buffer"},
        {"ZM is not MZ", zm, LoadErrorKind::InvalidData, "Not an MZ executable"},
        {"image shorter than the header says", short_image, LoadErrorKind::UnexpectedEof,
         "failed to fill whole buffer"},
        {"page count 0xFFFF", huge_pages.bytes(), LoadErrorKind::UnexpectedEof,
         "failed to fill whole buffer"},
        {"relocation table past the end", table_bytes, LoadErrorKind::UnexpectedEof,
         "failed to fill whole buffer"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.why);
        const Loaded loaded = load_bytes(c.file);
        ASSERT_TRUE(std::holds_alternative<LoadError>(loaded.result));
        EXPECT_EQ(error_of(loaded).kind, c.kind);
        EXPECT_EQ(error_of(loaded).message, c.message);
    }
}

TEST(PlainMz, ImagesPastTheEndOfMemoryAreRefusedUntouched) {
    MzFile mz;
    mz.compute_size = false;
    mz.pages = 0;                    // whole file
    mz.image.assign(0xF0000, 0xEE);  // from 0x10100 this would pass 0x100000 by 0x100
    const Loaded loaded = load_bytes(mz.bytes());
    ASSERT_TRUE(std::holds_alternative<LoadError>(loaded.result));
    EXPECT_EQ(error_of(loaded).kind, LoadErrorKind::InvalidData);
    EXPECT_NE(error_of(loaded).message.find("does not fit in memory"), std::string::npos);
    // The size must be checked before the first byte is copied, so a refused load leaves memory as
    // it was.
    EXPECT_EQ(loaded.bus->memory[0x10100], 0) << "nothing was copied";

    // 0x10100 + 0xEFF00 is exactly 0x100000, so the largest image that fits ends at linear
    // 0xFFFFF. Together with the refusal above, this guards the comparison against being off by
    // one.
    mz.image.assign(0xEFF00, 0xEE);  // exactly up to the last byte of memory
    const Loaded fits = load_bytes(mz.bytes());
    ASSERT_TRUE(std::holds_alternative<LoadInfo>(fits.result)) << error_of(fits).message;
    EXPECT_EQ(fits.bus->memory[0xFFFFF], 0xEE);
}

TEST(PlainMz, HostErrorsComeBackAsIoErrors) {
    const Loaded missing = load_path("/nonexistent/TKEGA.EXE");
    ASSERT_TRUE(std::holds_alternative<LoadError>(missing.result));
    EXPECT_EQ(error_of(missing).kind, LoadErrorKind::Io);
    EXPECT_EQ(error_of(missing).message, "No such file or directory");

    // On Linux a folder can be opened for reading, so a successful open does not prove that there
    // is a file to load; the error has to come from a later step.
    const Loaded folder = load_path(std::filesystem::temp_directory_path());
    ASSERT_TRUE(std::holds_alternative<LoadError>(folder.result));
    EXPECT_EQ(error_of(folder).kind, LoadErrorKind::Io);
    EXPECT_EQ(error_of(folder).message, "Is a directory");
    EXPECT_EQ(describe(error_of(folder)), "I/O error: Is a directory");
}

// A file as large as its length claims, without holding it: the given bytes at the start, zeros
// after them. It remembers the largest single read the loader asked for, which is also the
// largest buffer it allocated for the file.
struct HugeSource final : ByteSource {
    std::vector<uint8_t> start;
    uint64_t claimed_length = 0;
    size_t largest_read = 0;

    std::variant<uint64_t, LoadError> length() override { return claimed_length; }
    std::variant<std::monostate, LoadError> read_exact(uint64_t position,
                                                       std::span<uint8_t> out) override {
        // Recorded before the range check, so a request that is then refused counts as well.
        largest_read = std::max(largest_read, out.size());
        // Comparing against the remaining length avoids position + size, which could wrap around.
        // The first condition has to come first, as it keeps the subtraction from going below
        // zero.
        if (position > claimed_length || out.size() > claimed_length - position) {
            return LoadError{LoadErrorKind::UnexpectedEof, "failed to fill whole buffer"};
        }
        for (size_t k = 0; k < out.size(); ++k) {
            out[k] = position + k < start.size() ? start[position + k] : 0;
        }
        return std::monostate{};
    }
};

// Each file claims more than can be loaded, and the loader must find that out from the length and
// the header alone. The second row is the exact border: 0xEFF00 bytes fit above 0x10100, and its
// image is one byte longer.
TEST(PlainMz, HugeFilesAreRefusedBeforeTheirBytesAreRead) {
    struct Case {
        const char* why;
        uint16_t pages;
        bool exepack_signature;
        uint64_t length;
        LoadErrorKind kind;
    };
    constexpr uint64_t ONE_TIB = 1ull << 40;
    const Case cases[] = {
        {"page count 0 takes the whole terabyte as the image", 0, false, ONE_TIB,
         LoadErrorKind::InvalidData},
        {"one byte more than the memory above the image", 0, false,
         0x20 + (MEMORY_SIZE - 0x10100) + 1, LoadErrorKind::InvalidData},
        {"an EXEPACK signature would read the whole terabyte", 1, true, ONE_TIB,
         LoadErrorKind::InvalidData},
        {"page count 0xFFFF of a 64-byte file ends at its end", 0xFFFF, false, 64,
         LoadErrorKind::UnexpectedEof},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        MzFile mz;
        mz.compute_size = false;
        mz.pages = c.pages;
        HugeSource source;
        source.start = mz.bytes();
        // The 32 header bytes plus the 18 that the EXEPACK probe reads at the entry code segment,
        // which starts right behind the header here.
        source.start.resize(0x20 + 18, 0);
        if (c.exepack_signature) {
            source.start[0x20 + 16] = 'R';  // the entry code segment's first bytes
            source.start[0x20 + 17] = 'B';
        }
        source.claimed_length = c.length;
        auto bus = std::make_unique<MemoryBus>();
        CpuState cpu;
        const auto result = load_mz_from(source, *bus, cpu, 0x1000);
        ASSERT_TRUE(std::holds_alternative<LoadError>(result));
        EXPECT_EQ(std::get<LoadError>(result).kind, c.kind) << std::get<LoadError>(result).message;
        // 64 bytes leave room for the small reads of header and probe, but not for a buffer sized
        // by the claimed length.
        EXPECT_LE(source.largest_read, 64u) << "read (and allocated) before the size was checked";
    }
}

// The same refusal with a real file: a page count of 0 makes everything behind the header the
// image.
TEST(PlainMz, SparseTerabyteFileFailsWithInvalidData) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("torvane_sparse_" + std::to_string(::getpid()) + ".exe");
    MzFile mz;
    mz.compute_size = false;
    mz.pages = 0;
    {
        std::ofstream out(path, std::ios::binary);
        const auto bytes = mz.bytes();
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    // Extends the file without writing data, so on a file system with sparse files the terabyte
    // takes up almost no disk space. The stream's block has ended by now, so the header is already
    // on disk.
    std::filesystem::resize_file(path, 1ull << 40);
    const Loaded loaded = load_path(path);
    std::filesystem::remove(path);
    ASSERT_TRUE(std::holds_alternative<LoadError>(loaded.result));
    EXPECT_EQ(error_of(loaded).kind, LoadErrorKind::InvalidData);
}

TEST(PlainMz, FifoNamedLikeTheGameIsRefusedWithoutBlocking) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("torvane_fifo_" + std::to_string(::getpid()) + ".exe");
    // mkfifo fails if the name exists, so a leftover from a process with the same id is cleared
    // first.
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, so the load runs on its own thread
    // where the test can time it. The async policy is needed: a deferred call would not start
    // until get() and would then hang the test itself.
    auto loading = std::async(std::launch::async, [&] { return load_path(path); });
    if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Let the blocked open return, so that the failure below is all that happens.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        // Opening the write end is what releases a blocked reader. With O_NONBLOCK this open fails
        // instead of waiting when no reader is there, and the descriptor is then negative.
        if (writer >= 0) {
            ::close(writer);
        }
        ADD_FAILURE() << "the loader blocked in open() on a FIFO";
    }
    // Waits for the loading thread to finish, so the FIFO is removed only after the loader is done
    // with it.
    const Loaded loaded = loading.get();
    std::filesystem::remove(path);
    ASSERT_TRUE(std::holds_alternative<LoadError>(loaded.result));
    EXPECT_EQ(error_of(loaded).kind, LoadErrorKind::Io);
    EXPECT_EQ(error_of(loaded).message, "Not a regular file");
}

TEST(PlainMz, RandomBytesLoadInsideMemoryOrFail) {
    // Whatever the header says, the loader either loads or returns an error. A load puts the
    // entry registers and the PSP where they belong; a failure leaves the CPU untouched and
    // says what went wrong. (Writes outside the memory array are the sanitizer builds' and the
    // fuzzer's part: this build cannot see them.)
    std::mt19937 random(1988);
    int loads = 0;
    int failures = 0;
    // The fixed seed and plain remainders, with no library distributions, give the same 300 files
    // on each run, so a reported round number can be reproduced.
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<uint8_t> file(static_cast<size_t>(random() % 2048));
        for (auto& byte : file) {
            byte = static_cast<uint8_t>(random());
        }
        // Without the signature nearly all files would stop at the first check. Rounds divisible
        // by 4 are also even, so the files that get page count 0 below carry the signature too.
        if (file.size() >= 2 && round % 2 == 0) {
            file[0] = 'M';
            file[1] = 'Z';
        }
        // 0x18 bytes are the least that hold the CS word at 0x16. The header becomes 0 to 3
        // paragraphs, so it can be shorter than the fixed 28 bytes, and the image then includes
        // part of the header itself.
        if (file.size() >= 0x18 && round % 3 == 0) {
            file[0x16] = 0;  // code segment near the start, often inside the file
            file[0x17] = 0;
            file[0x08] = static_cast<uint8_t>(random() % 4);
            file[0x09] = 0;
        }
        if (file.size() >= 0x1C && round % 4 == 0) {
            file[0x04] = 0;  // page count 0: the whole file is the image
            file[0x05] = 0;
            file[0x06] = static_cast<uint8_t>(random() % 3);  // a few relocations
            file[0x07] = 0;
            // The table may start anywhere in the file, even inside the header or so near the end
            // that its entries run past it.
            const auto table = static_cast<uint16_t>(random() % file.size());
            file[0x18] = static_cast<uint8_t>(table & 0xFF);
            file[0x19] = static_cast<uint8_t>(table >> 8);
        }
        const Loaded loaded = load_bytes(file);
        if (const auto* error = std::get_if<LoadError>(&loaded.result)) {
            ++failures;
            EXPECT_FALSE(error->message.empty());
            // Zero is the value of a fresh CpuState, so these three registers show that a failed
            // load did not set up the entry state.
            EXPECT_EQ(loaded.cpu.cs, 0);
            EXPECT_EQ(loaded.cpu.sp, 0);
            EXPECT_EQ(loaded.cpu.ds, 0);
            continue;
        }
        ++loads;
        const LoadInfo& info = std::get<LoadInfo>(loaded.result);
        EXPECT_EQ(info.psp_segment, 0x1000);
        EXPECT_EQ(info.load_segment, 0x1010);
        EXPECT_EQ(loaded.cpu.cs, info.cs);
        EXPECT_EQ(loaded.cpu.ip, info.ip);
        EXPECT_EQ(loaded.cpu.ss, info.ss);
        EXPECT_EQ(loaded.cpu.sp, info.sp);
        EXPECT_EQ(loaded.cpu.ds, 0x1000);
        EXPECT_EQ(loaded.cpu.es, 0x1000);
        EXPECT_EQ(loaded.cpu.dx, 0x1000);
        EXPECT_EQ(loaded.cpu.ax, 0);
        EXPECT_TRUE(loaded.cpu.flags.if_flag);
        EXPECT_EQ(loaded.bus->memory[0x10000], 0xCD);
        EXPECT_EQ(loaded.bus->memory[0x10001], 0x20);
        EXPECT_EQ(loaded.bus->memory[0x10081], 0x0D);
        // The loader prints a message on the EXEPACK path and nothing on the plain one, so the
        // text tells which path was taken. Packed and relocated images are left out below, as
        // their bytes in memory may differ from the file.
        const bool packed = loaded.stdout_text.find("EXEPACK") != std::string::npos;
        const bool relocated = file.size() >= 0x1C && (file[0x06] != 0 || file[0x07] != 0);
        if (!packed && !relocated) {
            // A plain image is the file's bytes from the header's end on, unchanged.
            const size_t header = static_cast<size_t>(file[0x08] | file[0x09] << 8) * 16;
            // Compares at most the first 64 image bytes. If the header claims more than the file
            // holds, the loop does not run, which matches the empty image loaded in that case.
            for (size_t k = header; k < std::min<size_t>(file.size(), header + 64); ++k) {
                EXPECT_EQ(loaded.bus->memory[0x10100 + k - header], file[k]) << "byte " << k;
            }
        }
    }
    // The rounds must exercise both outcomes, or the checks above prove nothing.
    EXPECT_GT(loads, 15);
    EXPECT_GT(failures, 15);
}
