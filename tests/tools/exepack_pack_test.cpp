// Our EXEPACK packer. A packed program must load through the loader's EXEPACK path to exactly the
// memory and registers its plain form gives (image, relocations in any 64 KiB stretch, entry and
// stack); our own stub, run in the interpreter as DOS would start it, must rebuild the same image
// in place; the file must be laid out as the independent fixtures are; and what cannot be packed
// faithfully is refused with a message, by the library and by the command-line tool.
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"
#include "exepack_pack/exepack_pack.h"
#include "loader/mz_loader.h"
#include "recompiler/recompiler.h"
#include "support/mz_builder.h"
#include "support/scratch_run.h"
#include "support/sha256.h"
#include "support/testdata.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <sstream>

namespace {
constexpr uint16_t PSP = PSP_SEGMENT;  // where start-up loads the game

uint32_t image_address(uint16_t psp) {
    // The PSP takes 0x10 paragraphs and the image follows it: PSP 0060 gives 0x70 * 16 = 0x700.
    // The sum is made in 32 bits, so it does not wrap as a segment register would.
    return (psp + 0x10u) * 16;
}

uint16_t word_at(const std::vector<uint8_t>& bytes, size_t position) {
    // Little-endian, with no bounds check: the caller must know that position + 1 lies inside the
    // vector.
    return static_cast<uint16_t>(bytes[position] | (bytes[position + 1] << 8));
}

// A plain MZ file for a program, relocations spelt as given.
std::vector<uint8_t> plain_file(const PlainProgram& program) {
    MzFile mz;
    // Room for the fixed header and the whole table, rounded up to paragraphs, because
    // MzFile::bytes cuts off what does not fit. One relocation gives (28 + 4 + 15) / 16 = 2
    // paragraphs, two give 3.
    mz.header_paragraphs = static_cast<uint16_t>((0x1C + program.relocations.size() * 4 + 15) / 16);
    mz.cs = program.cs;
    mz.ip = program.ip;
    mz.ss = program.ss;
    mz.sp = program.sp;
    for (const ExepackRelocation& relocation : program.relocations) {
        // The order changes here: ExepackRelocation holds the segment first, the MZ table the
        // offset first.
        mz.relocations.emplace_back(relocation.offset, relocation.segment);
    }
    mz.image = program.image;
    return mz.bytes();
}

std::vector<uint8_t> packed_or_fail(const PlainProgram& program) {
    auto packed = pack_exepack(program);
    if (std::holds_alternative<PackError>(packed)) {
        // This failure does not stop the test, so callers that go on to index the result first
        // assert that it is not empty.
        ADD_FAILURE() << "refused: " << std::get<PackError>(packed).message;
        return {};
    }
    return std::get<std::vector<uint8_t>>(std::move(packed));
}

// One load with everything it produced, so that two loads can be compared side by side. The bus is
// held by pointer, which lets the struct be returned and moved without copying the memory.
struct Loaded {
    std::unique_ptr<MemoryBus> bus = std::make_unique<MemoryBus>();
    CpuState cpu;
    std::variant<LoadInfo, LoadError> result;
    std::string stdout_text;
};

Loaded load(const std::vector<uint8_t>& file, uint16_t psp = PSP) {
    Loaded loaded;
    MemorySource source(file);
    // GoogleTest allows one stdout capture at a time, so load() must not be called while a caller
    // is capturing.
    testing::internal::CaptureStdout();
    loaded.result = load_mz_from(source, *loaded.bus, loaded.cpu, psp);
    loaded.stdout_text = testing::internal::GetCapturedStdout();
    return loaded;
}

// The address of the first byte where two memories differ, or -1.
long first_difference(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t from,
                      size_t to) {
    // Only the first span's end bounds the search; `b` must hold at least `to` bytes as well.
    const auto [at, unused] = std::mismatch(a.begin() + static_cast<ptrdiff_t>(from),
                                            a.begin() + static_cast<ptrdiff_t>(to),
                                            b.begin() + static_cast<ptrdiff_t>(from));
    // The result counts from the start of the memory, not from `from`: a search from 0x700 that
    // stops five bytes in returns 0x705.
    return at == a.begin() + static_cast<ptrdiff_t>(to) ? -1 : at - a.begin();
}

// The loader's two paths must agree on everything: all of memory and the entry registers.
void expect_same_load(const std::vector<uint8_t>& plain, const std::vector<uint8_t>& packed) {
    const Loaded from_plain = load(plain);
    const Loaded from_packed = load(packed);
    // An ASSERT in a helper leaves only the helper; the calling test goes on after it.
    ASSERT_TRUE(std::holds_alternative<LoadInfo>(from_plain.result))
        << std::get<LoadError>(from_plain.result).message;
    ASSERT_TRUE(std::holds_alternative<LoadInfo>(from_packed.result))
        << std::get<LoadError>(from_packed.result).message;
    // Shows that the file really took the EXEPACK path. Without this check, a packer that returned
    // its input unchanged would pass.
    EXPECT_NE(from_packed.stdout_text.find("[LOADER] Detected Microsoft EXEPACK compression"),
              std::string::npos);
    // Comparing the whole memory also catches remains of the packed data or the stub that the
    // loader leaves above the image.
    EXPECT_EQ(first_difference(from_plain.bus->memory, from_packed.bus->memory, 0, MEMORY_SIZE),
              -1);
    const CpuState& a = from_plain.cpu;
    const CpuState& b = from_packed.cpu;
    EXPECT_EQ(std::tie(a.cs, a.ip, a.ss, a.sp, a.ds, a.es, a.dx),
              std::tie(b.cs, b.ip, b.ss, b.sp, b.ds, b.es, b.dx));
}

// Unpacks a packed region the way the stub does: in one buffer that starts with the packed
// bytes, from the top down. Reports a write below the lowest byte still to be read, a count the
// stub cannot move in one go, and a lower part that does not end up in place.
std::vector<uint8_t> unpack_in_place(const std::vector<uint8_t>& packed, size_t image_length,
                                     std::string& fault) {
    // Either length can be the larger: packed data normally is shorter, but an image that does not
    // compress grows by a command and its padding.
    std::vector<uint8_t> memory(std::max(packed.size(), image_length), 0);
    std::copy(packed.begin(), packed.end(), memory.begin());
    size_t read = packed.size();  // everything below is still to be read
    // `read` and `write` are both one past the next byte to handle and only move down. Bytes below
    // `read` are still packed, bytes from `write` up are finished.
    size_t write = image_length;
    // The padding sits above the first command. It can be skipped by value because no opcode, 0xB0
    // to 0xB3, equals 0xFF.
    while (read > 0 && memory[read - 1] == 0xFF) {
        --read;
    }
    for (;;) {
        // A command takes at least three bytes, the opcode and its count, so fewer left means that
        // no final command was met.
        if (read < 3) {
            fault = "the chain runs off the bottom";
            return {};
        }
        // Read downwards, a command is opcode, count high, count low, then the fill value or the
        // bytes to copy. The ascending bytes 41 10 00 B1 are therefore a final fill of 0x0010
        // bytes with 0x41.
        const uint8_t opcode = memory[--read];
        const size_t count = memory[read - 1] * 256 + memory[read - 2];
        read -= 2;
        if (count > MAX_COMMAND_COUNT) {
            fault = "count " + std::to_string(count) + " too large for one move";
            return {};
        }
        // Bit 0 marks the last command, so it is masked off before the kind is decided: 0xB0 and
        // 0xB1 fill, 0xB2 and 0xB3 copy.
        const bool fill = (opcode & 0xFE) == 0xB0;
        if (!fill && (opcode & 0xFE) != 0xB2) {
            fault = "bad opcode";
            return {};
        }
        const uint8_t fill_byte = fill ? memory[--read] : 0;
        for (size_t k = 0; k < count; ++k) {
            const uint8_t byte = fill ? fill_byte : memory[--read];
            // The source byte has been taken by now, so a copy may write onto the very place it
            // came from (write - 1 == read). One place lower would destroy a byte that is still
            // needed.
            if (write == 0 || write - 1 < read) {
                fault = "a write at " + std::to_string(write - 1) +
                        " lands on unread bytes below " + std::to_string(read);
                return {};
            }
            memory[--write] = byte;
        }
        if (opcode & 1) {
            break;
        }
    }
    // After the final command the bytes below `read` are not moved. They are the image's lower
    // part as it stands, which holds only if writing stopped exactly where reading did.
    if (write != read) {
        fault = "the lower part ends at " + std::to_string(read) + ", not " + std::to_string(write);
    }
    // Drops what remains above the image when the packed form was the longer one.
    memory.resize(image_length);
    return memory;
}

// Starts a packed file as DOS would without knowing EXEPACK (load image at 1010:0000, the MZ
// header's entry and stack, DS = ES = PSP) and runs the stub in the interpreter until it jumps
// to the program's entry.
struct StubRun {
    std::unique_ptr<MemoryBus> bus = std::make_unique<MemoryBus>();
    CpuState cpu;
    bool reached_entry = false;
    uint32_t allocation_end = 0;  // linear end of the memory the MZ header asks DOS for
};

// Builds the starting state from the MZ header and the file alone, without the loader, so that an
// error in the loader's EXEPACK path cannot hide one in the stub. The caller handles any output
// capture.
StubRun run_stub(const std::vector<uint8_t>& packed, uint16_t psp = PSP) {
    StubRun run;
    const size_t header_length = word_at(packed, 0x08) * size_t{16};
    // Everything after the header is loaded, the packed data as well as the stub's block, and the
    // MZ relocation table is not applied; the packer leaves that table empty.
    std::copy(packed.begin() + static_cast<ptrdiff_t>(header_length), packed.end(),
              run.bus->memory.begin() + image_address(psp));
    const auto image_segment = static_cast<uint16_t>(psp + 0x10);
    run.cpu.cs = static_cast<uint16_t>(image_segment + word_at(packed, 0x16));
    run.cpu.ip = word_at(packed, 0x14);
    run.cpu.ss = static_cast<uint16_t>(image_segment + word_at(packed, 0x0E));
    run.cpu.sp = word_at(packed, 0x10);
    run.cpu.ds = run.cpu.es = psp;
    // Load size rounded up to paragraphs, to which the header's minimum extra allocation at 0x0A
    // is added. For PSP 0060, 1000 loaded bytes are 63 paragraphs; with 16 extra the end is 0x700
    // + 79 * 16 = 0xBF0.
    const uint32_t load_paragraphs =
        static_cast<uint32_t>((packed.size() - header_length + 15) / 16);
    run.allocation_end = image_address(psp) + (load_paragraphs + word_at(packed, 0x0A)) * 16;

    // The EXEPACK header starts at the segment the MZ header gives as CS. Its first two words are
    // the program's own IP and CS, taken here from the file because the stub changes memory as it
    // runs.
    const size_t exepack = header_length + word_at(packed, 0x16) * size_t{16};
    const uint16_t entry_cs = static_cast<uint16_t>(image_segment + word_at(packed, exepack + 2));
    const uint16_t entry_ip = word_at(packed, exepack);
    DosEnvironment dos(std::filesystem::temp_directory_path());
    // An entry segment the program never runs in: the frame routine's offset means nothing here.
    Recompiler recompiler(0x0F00);
    run.bus->ega.vram_dirty = false;
    // The step limit ends a stub that loops for ever; reached_entry then stays false.
    for (uint32_t steps = 0; steps < 5'000'000; ++steps) {
        // Tested before stepping, so the program's first instruction is not executed and the
        // registers are seen just as the stub hands them over.
        if (run.cpu.cs == entry_cs && run.cpu.ip == entry_ip) {
            run.reached_entry = true;
            break;
        }
        // The interpreter stopping by itself also ends the run with reached_entry false, as after
        // the stub's corrupt-file message.
        if (!recompiler.step(run.cpu, *run.bus, dos)) {
            break;
        }
    }
    return run;
}

// The stub's work equals the loader's: the relocated image, DS = ES = PSP, the program's stack;
// nothing written below the image or outside the memory the header asks for.
void expect_stub_unpacks(const std::vector<uint8_t>& plain, const std::vector<uint8_t>& packed,
                         size_t image_length, uint16_t psp = PSP) {
    // The plain form is loaded at the same PSP, since each relocated word depends on the load
    // segment. This must come before the captures below, because load() captures stdout itself.
    const Loaded from_plain = load(plain, psp);
    ASSERT_TRUE(std::holds_alternative<LoadInfo>(from_plain.result));
    StubRun run;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run = run_stub(packed, psp);
    testing::internal::GetCapturedStdout();
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run.reached_entry)
        << "the stub stopped at " << std::hex << run.cpu.cs << ":" << run.cpu.ip << " " << errors;
    const uint32_t image_start = image_address(psp);
    // Only the image is compared. Above it the stub's run may leave its own block and stack, which
    // the loader's memory does not have.
    EXPECT_EQ(first_difference(from_plain.bus->memory, run.bus->memory, image_start,
                               image_start + image_length),
              -1);
    // run_stub writes nothing below the image itself, so a nonzero byte there, or past the
    // allocation, comes from the stub. The lower bound is clamped because the allocation may reach
    // beyond the memory's end.
    const std::vector<uint8_t> untouched(MEMORY_SIZE, 0);
    EXPECT_EQ(first_difference(untouched, run.bus->memory, 0, image_start), -1);
    EXPECT_EQ(first_difference(untouched, run.bus->memory,
                               std::min(run.allocation_end, MEMORY_SIZE), MEMORY_SIZE),
              -1);
    // CS and IP are left out: run_stub stopped on exactly those values.
    const CpuState& a = from_plain.cpu;
    const CpuState& b = run.cpu;
    EXPECT_EQ(std::tie(a.ss, a.sp, a.ds, a.es), std::tie(b.ss, b.sp, b.ds, b.es));
    EXPECT_FALSE(run.cpu.flags.df) << "programs start with the direction flag clear";
}

std::vector<uint8_t> random_bytes(std::mt19937& random, size_t count) {
    std::vector<uint8_t> bytes(count);
    for (auto& byte : bytes) {
        // One draw per byte. The standard fixes mt19937's sequence, and taking remainders instead
        // of using a distribution class keeps the test data the same with every library.
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

// Runs of a few values (among them the opcodes and the padding byte) between random stretches.
std::vector<uint8_t> runs_and_noise(std::mt19937& random, size_t count, size_t longest_run) {
    static const uint8_t values[] = {0x00, 0xFF, 0xB0, 0xB1, 0xB2, 0xB3, 0x90, 0x20};
    std::vector<uint8_t> bytes;
    while (bytes.size() < count) {
        const size_t length = 1 + random() % longest_run;
        // About one stretch in three is noise, cut to 64 bytes so that long runs still dominate
        // the image.
        if (random() % 3 == 0) {
            const auto noise = random_bytes(random, std::min<size_t>(length, 64));
            bytes.insert(bytes.end(), noise.begin(), noise.end());
        } else {
            bytes.insert(bytes.end(), length, values[random() % std::size(values)]);
        }
    }
    // The last stretch usually overshoots, so it is cut to the exact length; a count of 0 gives an
    // empty image.
    bytes.resize(count);
    return bytes;
}

// Relocations of words inside the image, each spelt with some segment that reaches it, never
// on the word that straddles a 64 KiB boundary.
std::vector<ExepackRelocation> random_relocations(std::mt19937& random, size_t image_length,
                                                  size_t count) {
    std::vector<ExepackRelocation> relocations;
    // An image under two bytes has no word to relocate. Leaving at once also keeps the remainder
    // below from dividing by zero for a length of 1.
    while (relocations.size() < count && image_length >= 2) {
        // At most image_length - 2, so both bytes of the word lie inside the image. The same
        // address may be drawn twice, and words may overlap.
        const uint32_t address = static_cast<uint32_t>(random() % (image_length - 1));
        if ((address & 0xFFFF) == 0xFFFF) {
            continue;
        }
        // The lowest segment that still reaches the word with an offset of at most 0xFFFE; at
        // 0xFFFF the word would wrap within its segment. Address 0x12345 allows segments 0x0235
        // (offset 0xFFF5) to 0x1234 (offset 5).
        const uint32_t lowest_segment = address > 0xFFFE ? (address - 0xFFFE + 15) / 16 : 0;
        const uint32_t segment = lowest_segment + random() % (address / 16 - lowest_segment + 1);
        relocations.push_back(
            {static_cast<uint16_t>(segment), static_cast<uint16_t>(address - segment * 16)});
    }
    return relocations;
}

std::vector<ExepackRelocation> relocations_at(std::initializer_list<uint32_t> addresses) {
    std::vector<ExepackRelocation> relocations;
    // The spelling with the highest segment, offset below 16: 0x2F00 becomes 02F0:0000. Addresses
    // must stay below 1 MiB for the segment to fit in 16 bits.
    for (uint32_t address : addresses) {
        relocations.push_back(
            {static_cast<uint16_t>(address >> 4), static_cast<uint16_t>(address & 0xF)});
    }
    return relocations;
}

PlainProgram program_of(std::vector<uint8_t> image, std::vector<ExepackRelocation> relocations) {
    PlainProgram program;
    program.image = std::move(image);
    program.relocations = std::move(relocations);
    // The entry need not point at real code: loading only sets the registers, and run_stub stops
    // before the first instruction there.
    program.cs = 0x0001;
    program.ip = 0x0023;
    // Puts the stack in the first paragraph after the image, 0x101 for 4099 bytes. The size is
    // read from program.image because the parameter has been moved from.
    program.ss = static_cast<uint16_t>((program.image.size() + 15) / 16);
    program.sp = 0x0200;
    return program;
}

// A program is built by a function, so each use makes a fresh one from its own seed and the cases
// do not depend on their order.
struct RoundTripCase {
    const char* why;
    std::function<PlainProgram()> make;
    // False makes no claim about the size; the packed file may then be smaller or larger.
    bool must_shrink;
};

std::vector<RoundTripCase> round_trip_cases() {
    return {
        {"random bytes cannot shrink: one final copy of nothing above the whole image",
         [] {
             std::mt19937 random(1);
             // 4099 is 256 * 16 + 3, so the image also ends inside a paragraph.
             return program_of(random_bytes(random, 4099), relocations_at({0x10, 0x800}));
         },
         false},
        {"an empty image", [] { return program_of({}, {}); }, false},
        {"a 0x20000-byte run needs several fills, each at most 0xFFF0",
         [] { return program_of(std::vector<uint8_t>(0x20000, 0x00), {}); }, true},
        {"runs of opcode and padding values, relocations in four 64 KiB stretches",
         [] {
             std::mt19937 random(2);
             // The length reaches into the fourth 64 KiB stretch and is odd, so it ends neither on
             // a word nor on a paragraph.
             const auto image = runs_and_noise(random, 0x3A001, 300);
             return program_of(image, random_relocations(random, image.size(), 200));
         },
         true},
        {"relocations on both sides of every 64 KiB edge, spelt with other segments",
         [] {
             std::vector<uint8_t> image(0x30010, 0x11);
             // In order these are 0xFFFD, 0x10000, 0x10000 again, 0x1FFEE, 0x30000 and 0x2FFFE.
             // The word named twice must be relocated twice, and 0x2FFFE is the last word that
             // fits whole into its stretch.
             return program_of(image, {{0x0000, 0xFFFD},
                                       {0x0FFF, 0x0010},
                                       {0x1000, 0x0000},
                                       {0x0FFF, 0xFFFE},
                                       {0x2FF0, 0x0100},
                                       {0x2000, 0xFFFE}});
         },
         true},
        {"random bytes below long runs: the random part stays as it is below the final command",
         [] {
             std::mt19937 random(3);
             auto image = random_bytes(random, 3000);
             // The run's value is also the opcode of a final fill, and the 0xFF run further up has
             // the padding's value, so the data looks like parts of the stream that describes it.
             image.insert(image.end(), 0x9000, 0xB1);
             image.insert(image.end(), 5, 0xC3);
             image.insert(image.end(), 700, 0xFF);
             return program_of(image, relocations_at({0x20, 0x2F00, 0xA000}));
         },
         true},
        {"overlapping words carry into each other, so they keep the file's order",
         [] {
             std::vector<uint8_t> image(0x16000, 0x90);
             // The words at 0x21 and 0x20 share a byte. With image segment 0x0070, 0x21 first
             // gives 0x00FF + 0x70 = 0x016F, then 0x20 gives 0x6FF0 + 0x70 = 0x7060, leaving 60 70
             // 01. The other way round the first sum loses its carry and leaves 60 70 00. The
             // entry between them lies in another stretch, so grouping by stretch must keep the
             // order within each.
             image[0x20] = 0xF0;
             image[0x21] = 0xFF;
             image[0x22] = 0x00;
             return program_of(image, {{0x0002, 0x0001}, {0x1400, 0x1000}, {0x0002, 0x0000}});
         },
         true},
        {"short runs between random bytes, too short to pay for a fill",
         [] {
             std::mt19937 random(4);
             std::vector<uint8_t> image;
             for (int k = 0; k < 300; ++k) {
                 const auto noise = random_bytes(random, 9);
                 image.insert(image.end(), noise.begin(), noise.end());
                 // Runs of 1 to 7 bytes. A fill costs 4 bytes and splits the surrounding copy,
                 // which costs 3 more for a second command, so even 7 bytes save nothing.
                 image.insert(image.end(), 1 + k % 7, 0xAA);
             }
             return program_of(image, {});
         },
         false},
    };
}

const std::filesystem::path exepack_dir() {
    return testdata_dir() / "exepack";
}
}  // namespace

TEST(ExepackPack, PackedProgramsLoadAsTheirPlainForms) {
    for (const auto& c : round_trip_cases()) {
        SCOPED_TRACE(c.why);
        const PlainProgram program = c.make();
        const std::vector<uint8_t> plain = plain_file(program);
        const std::vector<uint8_t> packed = packed_or_fail(program);
        // An ASSERT in the test body ends the whole test, so the cases after a refused one are not
        // tried.
        ASSERT_FALSE(packed.empty());
        expect_same_load(plain, packed);
        // Whole files are compared, so the plain form's header and relocation table count as well
        // as the image.
        if (c.must_shrink) {
            EXPECT_LT(packed.size(), plain.size());
        }
    }
}

// At PSP 0060 the image starts at linear 0x700, so the stub's pointers also pass below
// linear 0xFFF0, where it keeps the segment at 0 rather than let it wrap below 0.
TEST(ExepackPack, OurStubUnpacksInTheInterpreterAsDosWouldRunIt) {
    for (const uint16_t psp : {PSP, uint16_t{0x0060}}) {
        for (const auto& c : round_trip_cases()) {
            SCOPED_TRACE(std::string(c.why) + ", PSP " + std::to_string(psp));
            const PlainProgram program = c.make();
            const std::vector<uint8_t> packed = packed_or_fail(program);
            ASSERT_FALSE(packed.empty());
            // The expected image is relocated for this PSP too, so one packed file is checked at
            // two load segments.
            expect_stub_unpacks(plain_file(program), packed, program.image.size(), psp);
        }
    }
}

TEST(ExepackPack, StubReportsACorruptStreamAndEnds) {
    PlainProgram program = program_of(std::vector<uint8_t>(0x400, 0x55), {});
    std::vector<uint8_t> packed = packed_or_fail(program);
    ASSERT_FALSE(packed.empty());
    // File position of the stub's segment, which is also the end of the packed data: the MZ
    // header's length plus the initial CS, both in paragraphs.
    const size_t top = word_at(packed, 0x08) * size_t{16} + word_at(packed, 0x16) * size_t{16};
    size_t opcode = top - 1;
    // Steps down over the padding to the opcode the stub reads first, so the damage is met before
    // anything is unpacked.
    while (packed[opcode] == 0xFF) {
        --opcode;
    }
    // With bit 0 masked off, 0xB4 is neither the fill opcode 0xB0 nor the copy opcode 0xB2.
    packed[opcode] = 0xB4;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const StubRun run = run_stub(packed);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(run.reached_entry);
    // A halt tells a stub that ended by itself from one that merely ran into run_stub's step
    // limit.
    EXPECT_TRUE(run.cpu.halted);
    // Both streams are searched, so the test does not depend on which one carries the DOS
    // program's message.
    EXPECT_NE((out + err).find("Packed file is corrupt"), std::string::npos) << out << err;
}

TEST(ExepackPack, RealProgramsRoundTrip) {
    SKIP_WITHOUT_TESTDATA("exepack");
    SKIP_WITHOUT_TESTDATA("realworld");
    struct RealCase {
        const char* why;
        std::filesystem::path path;
    };
    const RealCase cases[] = {
        {"tiny: no relocations, 34 bytes", exepack_dir() / "tiny.exe"},
        {"relocs: 21 relocations in two stretches, spelt oddly", exepack_dir() / "relocs.exe"},
        {"runs: a 0x10020-byte zero run", exepack_dir() / "runs.exe"},
        {"EXEMOD: a real C program with 4 relocations", testdata_dir() / "realworld/EXEMOD.EXE"},
        {"EXEFIX: its last page filled up with zero bytes",
         testdata_dir() / "realworld/EXEFIX.EXE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<uint8_t> plain = read_file_bytes(c.path);
        auto packed = pack_mz_file(plain);
        ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(packed))
            << std::get<PackError>(packed).message;
        expect_same_load(plain, std::get<std::vector<uint8_t>>(packed));
        // Read again only for the image's length, which bounds the comparison after the stub has
        // run.
        auto program = read_plain_mz(plain);
        ASSERT_TRUE(std::holds_alternative<PlainProgram>(program));
        expect_stub_unpacks(plain, std::get<std::vector<uint8_t>>(packed),
                            std::get<PlainProgram>(program).image.size());
    }

    SCOPED_TRACE("EXEPACK.EXE as Microsoft's stub unpacks it, packed again by us");
    const std::vector<uint8_t> microsoft =
        read_file_bytes(testdata_dir() / "realworld/EXEPACK.EXE");
    const uint16_t header_paragraphs = word_at(microsoft, 0x08);
    // The last argument is the EXEPACK header's place in the file: CS and the MZ header's length
    // are both in paragraphs, so CS 0x100 after a 2-paragraph header gives 0x1020.
    auto unpacked = unpack_exepack(microsoft, header_paragraphs,
                                   (uint64_t{word_at(microsoft, 0x16)} + header_paragraphs) * 16);
    ASSERT_TRUE(std::holds_alternative<ExepackImage>(unpacked));
    const ExepackImage& image = std::get<ExepackImage>(unpacked);
    // The unpacked image, its relocations and its registers are carried over unchanged, so the
    // packer gets the program without passing through a plain MZ file.
    PlainProgram program;
    program.image = image.data;
    program.relocations = image.relocations;
    program.cs = image.cs;
    program.ip = image.ip;
    program.ss = image.ss;
    program.sp = image.sp;
    const std::vector<uint8_t> ours = packed_or_fail(program);
    ASSERT_FALSE(ours.empty());
    // There is no plain file to compare with here, so both packed forms go through the loader's
    // EXEPACK path and must leave the same memory.
    const Loaded from_microsoft = load(microsoft);
    const Loaded from_ours = load(ours);
    EXPECT_EQ(first_difference(from_microsoft.bus->memory, from_ours.bus->memory, 0, MEMORY_SIZE),
              -1);
    EXPECT_EQ(std::tie(from_microsoft.cpu.cs, from_microsoft.cpu.ip, from_microsoft.cpu.ss,
                       from_microsoft.cpu.sp),
              std::tie(from_ours.cpu.cs, from_ours.cpu.ip, from_ours.cpu.ss, from_ours.cpu.sp));
}

// Random images of runs and noise with random relocations: whatever the bytes, the stream
// unpacks in place to the image, the loader gets it back, and repetitive images shrink.
TEST(ExepackPack, RandomImagesUnpackInPlace) {
    std::mt19937 random(20261216);
    for (int round = 0; round < 60; ++round) {
        // 0 to 0x5FFF bytes, so an empty image can come up too.
        const size_t length = random() % 0x6000;
        const size_t longest_run = 1 + random() % 2000;
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(length) +
                     " bytes, runs up to " + std::to_string(longest_run));
        PlainProgram program = program_of(runs_and_noise(random, length, longest_run), {});
        // Drawn in a statement of its own: C++ leaves the order in which arguments are evaluated
        // open, and two draws from one generator in a single call could give other images with
        // another compiler.
        program.relocations = random_relocations(random, length, random() % 40);
        std::vector<uint8_t> padded = program.image;
        // compress_image gets whole paragraphs: 17 bytes become 32, and 0 stays 0.
        padded.resize((padded.size() + 15) / 16 * 16, 0);

        const std::vector<uint8_t> packed = compress_image(padded);
        // The stub's segment begins right after the packed data, so this must end on a paragraph.
        ASSERT_EQ(packed.size() % 16, 0u);
        std::string fault;
        // The result is compared with the padded image, not the original one, as the zero bytes at
        // the top pass through the stream as well.
        EXPECT_EQ(unpack_in_place(packed, padded.size(), fault), padded);
        EXPECT_EQ(fault, "");
        // At worst one 3-byte command stands above the image stored as it is, with up to 15 bytes
        // of padding on top.
        EXPECT_LE(packed.size(), padded.size() + 3 + 15) << "never more than one copy's cost";
        // Short runs or a small image may not repay their commands, so only the clearly repetitive
        // rounds must shrink.
        if (longest_run >= 100 && length >= 0x1000) {
            EXPECT_LT(packed.size(), padded.size());
        }
        expect_same_load(plain_file(program), packed_or_fail(program));
    }
}

// The most relocations the header's exepack_size can count: the loader and our stub (which moves
// and reads the whole block within one segment) still give the plain form's memory.
TEST(ExepackPack, TheLargestRelocationTableFits) {
    std::vector<ExepackRelocation> relocations;
    // 32601 entries of 2 bytes take 65202 of the 65535 bytes a 16-bit size can count, which leaves
    // 333 for the EXEPACK header, the stub and the 16 group counts.
    for (uint32_t k = 0; k < 32601; ++k) {
        const uint32_t address = k * 4;  // words apart, in the first two stretches
        // The segment is the start of the word's 64 KiB stretch: the last address, 0x1FD60, is
        // spelt 1000:FD60.
        relocations.push_back(
            {static_cast<uint16_t>(address >> 16 << 12), static_cast<uint16_t>(address & 0xFFFF)});
    }
    const PlainProgram program = program_of(std::vector<uint8_t>(0x20000, 0x12), relocations);
    const std::vector<uint8_t> packed = packed_or_fail(program);
    ASSERT_FALSE(packed.empty());
    const size_t header = (word_at(packed, 0x16) + word_at(packed, 0x08)) * size_t{16};
    EXPECT_EQ(word_at(packed, header + 0x06), packed.size() - header);
    // The block fills its size field exactly; one more relocation would need 0x10001.
    EXPECT_EQ(packed.size() - header, 0xFFFFu);
    expect_same_load(plain_file(program), packed);
    expect_stub_unpacks(plain_file(program), packed, program.image.size());
}

TEST(ExepackPack, LayoutMatchesTheIndependentFixtures) {
    SKIP_WITHOUT_TESTDATA("exepack");
    using nlohmann::json;
    for (const char* name : {"tiny", "relocs", "runs"}) {
        SCOPED_TRACE(name);
        std::ifstream json_file(exepack_dir() / (std::string(name) + ".packed.json"));
        const json fixture = json::parse(json_file);
        const auto plain = read_file_bytes(exepack_dir() / (std::string(name) + ".exe"));
        auto result = pack_mz_file(plain);
        ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(result));
        const std::vector<uint8_t>& packed = std::get<std::vector<uint8_t>>(result);

        EXPECT_EQ(word_at(packed, 0x08), fixture["mz_header_size_paragraphs"].get<uint16_t>());
        EXPECT_EQ(word_at(packed, 0x14), fixture["mz_initial_ip"].get<uint16_t>());
        EXPECT_EQ(word_at(packed, 0x06), 0) << "the relocations live in the stub's table";
        // All pages but the last are full, and a last-page count of 0 means 512: 3 pages with 100
        // give 1124 bytes, 2 pages with 0 give 1024.
        const size_t file_length = (word_at(packed, 0x04) - 1) * size_t{512} +
                                   (word_at(packed, 0x02) ? word_at(packed, 0x02) : 512);
        EXPECT_EQ(file_length, packed.size());
        const size_t header = (word_at(packed, 0x16) + word_at(packed, 0x08)) * size_t{16};
        // Guards the reads of the 18-byte EXEPACK header below, up to the signature's second
        // letter.
        ASSERT_LT(header + 18, packed.size());
        const json& fields = fixture["exepack_header_fields"];
        const std::pair<const char*, size_t> header_fields[] = {
            {"real_ip", 0x00},
            {"real_cs", 0x02},
            {"mem_start", 0x04},
            {"exepack_size", 0x06},
            {"real_sp", 0x08},
            {"real_ss", 0x0A},
            {"dest_len_paragraphs", 0x0C},
            {"skip_len", 0x0E},
        };
        for (const auto& [field, offset] : header_fields) {
            SCOPED_TRACE(field);
            EXPECT_EQ(word_at(packed, header + offset), fields[field].get<uint16_t>());
        }
        EXPECT_EQ(packed[header + 16], 'R');
        EXPECT_EQ(packed[header + 17], 'B');
        // Measured from the EXEPACK header, because the packed data before it may differ in length
        // between the fixture's packer and ours.
        const size_t marker = fixture["relocation_marker_offset"].get<size_t>() -
                              fixture["exepack_header_offset"].get<size_t>();
        // The message is 22 characters long and has to be the last thing in the stub, directly
        // before the relocation table.
        EXPECT_EQ(marker, EXEPACK_HEADER_LENGTH + EXEPACK_STUB_LENGTH - 22);
        EXPECT_EQ(std::string(packed.begin() + static_cast<ptrdiff_t>(header + marker),
                              packed.begin() + static_cast<ptrdiff_t>(header + marker + 22)),
                  "Packed file is corrupt");
        // The table follows the text and ends the file, one count per 64 KiB stretch.
        size_t at = header + marker + 22;
        for (const auto& expected_count : fixture["relocation_group_counts"]) {
            // Checked before each read, so a table that is too short fails here instead of reading
            // past the file.
            ASSERT_LE(at + 2, packed.size());
            EXPECT_EQ(word_at(packed, at), expected_count.get<uint16_t>());
            // Skips the count word and its entries, 2 bytes each: a count of 3 moves on by 8
            // bytes.
            at += 2 + word_at(packed, at) * size_t{2};
        }
        EXPECT_EQ(at, packed.size());
        EXPECT_EQ(packed.size() - header, fields["exepack_size"].get<size_t>());
    }
}

TEST(ExepackPack, RefusesWhatItCannotPackFaithfully) {
    // Its plain file is a 32-byte header and 64 bytes of image, 96 together; the messages below
    // count from that.
    const PlainProgram small = program_of(std::vector<uint8_t>(64, 0x90), {});
    std::vector<uint8_t> overlay = plain_file(small);
    overlay.push_back(0x4F);
    std::vector<uint8_t> zero_tail_past_page = plain_file(small);
    // The file's single page ends at 512, so 600 bytes go beyond what page filling could explain.
    // The reported overlay is counted from the image's end: 600 - 96 = 504.
    zero_tail_past_page.resize(600, 0);
    std::vector<uint8_t> truncated = plain_file(small);
    truncated.resize(truncated.size() - 1);
    std::vector<uint8_t> table_outside = plain_file(small);
    // The table would need 28 + 64 * 4 = 284 bytes, but the file has 96.
    table_outside[0x06] = 0x40;  // 64 relocations, none of them in the file
    std::vector<uint8_t> reversed_signature = plain_file(small);
    std::swap(reversed_signature[0], reversed_signature[1]);
    std::vector<uint8_t> already_packed = packed_or_fail(small);

    struct FileCase {
        const char* why;
        std::vector<uint8_t> file;
        std::string message;
    };
    const FileCase file_cases[] = {
        {"no MZ signature", {'P', 'K', 3, 4}, "Not an MZ executable"},
        {"the letters the other way round", reversed_signature, "Not an MZ executable"},
        {"too short for the header", {'M', 'Z', 0, 0, 1, 0}, "Truncated MZ header: 6 bytes"},
        {"the file ends before its image", truncated, "File ends before its image: 95 of 96 bytes"},
        {"data after the image is an overlay the program reads from its file", overlay,
         "Data after the image (an overlay of 1 bytes) cannot be packed"},
        {"zero bytes past the last page are no page filling", zero_tail_past_page,
         "Data after the image (an overlay of 504 bytes) cannot be packed"},
        {"a relocation table beyond the file", table_outside,
         "Relocation table runs past the end of the file"},
        {"a file we packed already", already_packed, "Already packed with EXEPACK"},
    };
    for (const auto& c : file_cases) {
        SCOPED_TRACE(c.why);
        auto result = pack_mz_file(c.file);
        ASSERT_TRUE(std::holds_alternative<PackError>(result));
        // Whole messages are compared, so a change of wording in the packer has to be made here
        // too.
        EXPECT_EQ(std::get<PackError>(result).message, c.message);
    }

    struct ProgramCase {
        const char* why;
        PlainProgram program;
        std::string message;
    };
    // dest_len counts paragraphs in 16 bits, hence at most 0xFFFF * 16 = 1048560 bytes. FFFF:0010
    // is linear 0x100000, the first address past 16 stretches of 64 KiB. The second byte of the
    // word at 0001:FFFF wraps to 0001:0000, while 0FFF:000F is linear 0xFFFF, so its word lies
    // half in each of two stretches.
    const ProgramCase program_cases[] = {
        {"an image beyond what dest_len can count",
         program_of(std::vector<uint8_t>(0x100000, 0), {}),
         "Image too large to pack: 1048576 bytes (at most 1048560)"},
        {"an image that leaves no room for the stub below 1 MiB",
         program_of(std::vector<uint8_t>(0xFFF00, 0), {}),
         "Image too large to pack: 1048320 bytes leave no room for the unpacker below 1 MiB"},
        {"more relocations than the stub's block of one segment can hold",
         program_of(std::vector<uint8_t>(0x10000, 0),
                    std::vector<ExepackRelocation>(32602, {0x0000, 0x0100})),
         "Too many relocations: 32602 (at most 32601)"},
        {"a relocation past the 16 stretches of the table",
         program_of(std::vector<uint8_t>(64, 0), {{0xFFFF, 0x0010}}),
         "Relocation FFFF:0010 lies beyond the 1 MiB the table covers"},
        {"a word wrapping within its segment",
         program_of(std::vector<uint8_t>(64, 0), {{0x0001, 0xFFFF}}),
         "Relocation 0001:FFFF crosses a 64 KiB boundary, which EXEPACK cannot express"},
        {"a word straddling two stretches, spelt without a wrap",
         program_of(std::vector<uint8_t>(0x10010, 0), {{0x0FFF, 0x000F}}),
         "Relocation 0FFF:000F crosses a 64 KiB boundary, which EXEPACK cannot express"},
    };
    for (const auto& c : program_cases) {
        SCOPED_TRACE(c.why);
        auto result = pack_exepack(c.program);
        ASSERT_TRUE(std::holds_alternative<PackError>(result));
        EXPECT_EQ(std::get<PackError>(result).message, c.message);
    }
}

TEST(ExepackPack, CommandLine) {
    const ScratchFolder scratch("torvane_exepack_pack");
    std::mt19937 random(5);
    PlainProgram program = program_of(runs_and_noise(random, 0x5000, 400), {});
    program.relocations = random_relocations(random, program.image.size(), 10);
    const std::vector<uint8_t> plain = plain_file(program);
    {
        // Both temporary streams close at their semicolons, so the files are complete before the
        // tool is started.
        std::ofstream(scratch / "GAME.EXE", std::ios::binary)
            .write(reinterpret_cast<const char*>(plain.data()),
                   static_cast<std::streamsize>(plain.size()));
        std::ofstream(scratch / "NOTES.TXT") << "not a program\n";
    }
    const std::string tool = shell_quoted(TORVANE_EXEPACK_PACK_BINARY) + " ";
    // Gives absolute, quoted paths: run_program changes to the root folder, where a relative name
    // would not be found.
    auto in = [&](const char* name) { return shell_quoted(scratch / name); };

    struct CommandCase {
        const char* why;
        std::string arguments;
        int status;
        std::string err;     // the whole of standard error
        const char* output;  // the file that must exist afterwards, or must not
        bool output_exists;
    };
    // The cases run in order in one folder, each with an output name of its own, so a file left by
    // one cannot satisfy or spoil another. The packing case has to stay, since the checks after
    // the loop read its PACKED.EXE.
    const CommandCase cases[] = {
        {"no arguments: the usage", "", 2, "Usage: torvane-exepack-pack INPUT.EXE OUTPUT.EXE\n",
         nullptr, false},
        {"one argument too many", in("GAME.EXE") + " " + in("A.EXE") + " x", 2,
         "Usage: torvane-exepack-pack INPUT.EXE OUTPUT.EXE\n", "A.EXE", false},
        {"not a program: one line, no output file", in("NOTES.TXT") + " " + in("OUT1.EXE"), 1,
         "torvane-exepack-pack: " + (scratch / "NOTES.TXT").string() + ": Not an MZ executable\n",
         "OUT1.EXE", false},
        {"a missing input", in("MISSING.EXE") + " " + in("OUT2.EXE"), 1,
         "torvane-exepack-pack: " + (scratch / "MISSING.EXE").string() + ": cannot be read\n",
         "OUT2.EXE", false},
        {"an output folder that does not exist", in("GAME.EXE") + " " + in("none/OUT.EXE"), 1,
         "torvane-exepack-pack: " + (scratch / "none/OUT.EXE").string() + ": cannot be written\n",
         "none/OUT.EXE", false},
        {"packs", in("GAME.EXE") + " " + in("PACKED.EXE"), 0, "", "PACKED.EXE", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const ProgramRun run = run_program(scratch, tool + c.arguments);
        EXPECT_EQ(run.status, c.status);
        // Comparing the whole stream means that a successful run must print nothing there.
        EXPECT_EQ(run.err, c.err);
        if (c.output != nullptr) {
            EXPECT_EQ(std::filesystem::exists(scratch / c.output), c.output_exists);
        }
    }
    const std::vector<uint8_t> packed = read_file_bytes(scratch / "PACKED.EXE");
    EXPECT_LT(packed.size(), plain.size());
    expect_same_load(plain, packed);
    // A successful run must leave no file under this name beside its output.
    EXPECT_FALSE(std::filesystem::exists(scratch / "PACKED.EXE.partial"));
}

// Arbitrary headers over small files: the packer either refuses or writes a file that loads to
// the same memory as the input does.
TEST(ExepackPack, ArbitraryHeadersAreRefusedOrPackedFaithfully) {
    std::mt19937 random(77);
    int packed_count = 0;
    for (int round = 0; round < 3000; ++round) {
        // At least 28 bytes, so the header fields set below, up to 0x19, lie inside the file; at
        // most 427.
        std::vector<uint8_t> file = random_bytes(random, 28 + random() % 400);
        file[0] = 'M';
        file[1] = 'Z';
        // Small values for the fields that decide the layout, so that many files are usable.
        file[0x02] = static_cast<uint8_t>(random() % 3 == 0 ? 0 : file.size() % 512);
        // A zero high byte keeps the last-page count below 256; a 300-byte file can get 300 % 256
        // = 44.
        file[0x03] = 0;
        // 0 to 3 pages: too few, fitting and too many for files of this size.
        file[0x04] = static_cast<uint8_t>(random() % 4);
        file[0x05] = 0;
        // Up to four entries, which from 0x1C on end at 0x2C, beyond a header of two paragraphs.
        file[0x06] = static_cast<uint8_t>(random() % 5);
        file[0x07] = 0;
        // Headers of 2 to 5 paragraphs, 32 to 80 bytes, so some files end before their image
        // begins.
        file[0x08] = static_cast<uint8_t>(2 + random() % 4);
        file[0x09] = 0;
        file[0x18] = 0x1C;
        file[0x19] = 0;
        SCOPED_TRACE("round " + std::to_string(round));
        auto result = pack_mz_file(file);
        if (std::holds_alternative<PackError>(result)) {
            // A refusal is a good outcome here as long as it says why.
            EXPECT_FALSE(std::get<PackError>(result).message.empty());
            continue;
        }
        ++packed_count;
        // Whatever the packer accepts, the loader must accept in plain form too, or the helper's
        // first assertion fails.
        expect_same_load(file, std::get<std::vector<uint8_t>>(result));
        // Stops at the first bad round, so one fault does not repeat its report through the
        // remaining rounds.
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_GT(packed_count, 100) << "too few usable files to say anything";
}

// The packed form of a DOS program runs under the headless runner exactly as the plain form
// does: the same log (apart from the loader's two EXEPACK lines, the folders and the host
// time), the same instruction count and the same pictures.
TEST(ExepackPack, PackedProgramRunsAsItsPlainFormHeadless) {
    namespace fs = std::filesystem;
    const ScratchFolder scratch("torvane_exepack_headless");
    for (const char* form : {"plain", "packed"}) {
        fs::create_directories(scratch / form);
    }
    fs::copy_file(TORVANE_TIMER_KEYS_PROGRAM, scratch / "plain/TKEGA.EXE");
    // Packs with the command-line tool instead of the library, so the file that runs is the one a
    // user would get.
    const ProgramRun pack =
        run_program(scratch, shell_quoted(TORVANE_EXEPACK_PACK_BINARY) + " " +
                                 shell_quoted(scratch / "plain/TKEGA.EXE") + " " +
                                 shell_quoted(scratch / "packed/TKEGA.EXE"));
    ASSERT_EQ(pack.status, 0) << pack.err;

    // The loader's EXEPACK lines go under a key of their own, such as "packed exepack", which lets
    // them be checked apart from the logs that have to match.
    std::map<std::string, std::string> logs;
    for (const std::string form : {"plain", "packed"}) {
        const ProgramRun run = run_program(
            scratch, shell_quoted(TORVANE_HEADLESS_BINARY) + " --dir " +
                         shell_quoted(scratch / form) +
                         " --frames 300 --keys 60:down:R,66:up:R --shot 100,250 --out " +
                         shell_quoted(scratch / form / "shots"));
        ASSERT_EQ(run.status, 0) << run.err;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("[LOADER] Detected Microsoft EXEPACK") ||
                line.starts_with("[LOADER] EXEPACK decompressed")) {
                logs[form + " exepack"] += line + "\n";
                continue;
            }
            const std::string folder = (scratch / form).string();
            // Replaces each occurrence, searching from the start again. It ends because the
            // replacement has no slash and so cannot form the absolute path anew.
            for (size_t at; (at = line.find(folder)) != std::string::npos;) {
                line.replace(at, folder.size(), "FOLDER");
            }
            // A line without a host time is kept whole: find then returns npos, and substr takes
            // everything.
            logs[form] += line.substr(0, line.find(" | host time")) + "\n";
        }
    }
    EXPECT_EQ(logs["plain exepack"], "");
    // Shows that the second run really used a packed program; otherwise two plain runs would agree
    // just as well.
    EXPECT_NE(logs["packed exepack"], "");
    EXPECT_EQ(logs["plain"], logs["packed"]);
    // Equal logs could both be empty or cut short, so the later picture must be reported in them.
    EXPECT_NE(logs["plain"].find("Saved frame 250"), std::string::npos);
    for (const char* shot : {"frame_000100.png", "frame_000250.png"}) {
        SCOPED_TRACE(shot);
        // A picture that was not written makes read_file_bytes throw, which fails the test. The
        // files are compared byte for byte, not as decoded pixels.
        const auto plain = read_file_bytes(scratch / "plain/shots" / shot);
        EXPECT_FALSE(plain.empty());
        EXPECT_EQ(plain, read_file_bytes(scratch / "packed/shots" / shot));
    }
}
