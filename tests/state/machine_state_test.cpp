// Loading a save checks everything before it touches the machine. Each bad save below is refused
// with a message naming what is wrong, and the running machine is exactly as before (its own save
// before and after the attempt is the same, byte for byte, open files and their positions
// included). A good save moves a whole machine, open files reopened at their positions, into a
// fresh one; quick saves rotate without ever losing the latest one.
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"
#include "recompiler/recompiler.h"
#include "sid_player/psid_builder.h"
#include "sid_player/sid_player.h"
#include "state/machine_state.h"
#include "state/state_files.h"
#include "state/state_format.h"
#include "support/scratch_run.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <unistd.h>
#include <zlib.h>

namespace {
namespace fs = std::filesystem;

// Saves are made and loaded with this same value, so a refusal for another executable comes up
// just where a test alters the GAME section.
constexpr uint64_t GAME_HASH = 0x1234'5678'9ABC'DEF0;
constexpr uint16_t NAMES = 0x0200;  // where the rig's DOS names lie in segment 2000h

// One machine on a game folder, on a clock that only moves when told, so that two saves of an
// unchanged machine are the same bytes.
struct Rig {
    explicit Rig(const fs::path& folder) : dos(folder) { bus.use_clock(clock); }

    // Loading through this bundle changes the rig it came from, which the tests rely on when they
    // inspect `target` afterwards. The rig has to outlive it.
    MachineRefs refs() { return MachineRefs{cpu, bus, dos, recompiler, loop}; }
    std::vector<uint8_t> save() { return save_machine_state(refs(), GAME_HASH, "test"); }

    // INT 21h as the game calls it, with the name at 2000:0200; the handle, or nothing.
    std::optional<uint16_t> open(const std::string& name, uint8_t function, uint8_t mode) {
        // The loop runs one step past the name to write its closing zero: "OUT.TXT" fills offsets
        // 0200h to 0206h and the zero lands at 0207h.
        for (size_t k = 0; k <= name.size(); ++k) {
            bus.write_u8(0x2000, static_cast<uint16_t>(NAMES + k), k < name.size() ? name[k] : 0);
        }
        cpu.ds = 0x2000;
        cpu.dx = NAMES;
        // AH carries the function and AL the access mode: function 3Dh with mode 2 gives AX =
        // 3D02h, open for reading and writing.
        cpu.ax = static_cast<uint16_t>(function << 8 | mode);
        testing::internal::CaptureStdout();
        dos.handle_int21(cpu, bus);
        testing::internal::GetCapturedStdout();
        // DOS reports failure in the carry flag, and AX is a handle just when carry is clear. With
        // carry set AX holds an error code, which is dropped here.
        return cpu.flags.cf ? std::nullopt : std::optional<uint16_t>(cpu.ax);
    }

    ManualClock clock;
    MemoryBus bus;
    CpuState cpu;
    DosEnvironment dos;
    Recompiler recompiler{GAME_IMAGE_SEGMENT};
    LoopCounters loop;
};

// A machine in the middle of something (registers, memory, EGA, keys, two files open at
// positions of their own) and a second machine on the same game folder to load into.
struct World {
    // The order matters: the two files must exist before they are opened, and their positions must
    // be moved before `good` is saved, so that the save records position 4 in TRACK.DAT and 2 in
    // OUT.TXT.
    World() {
        std::ofstream(scratch / "TRACK.DAT", std::ios::binary) << "0123456789";
        std::ofstream(scratch / "OUT.TXT", std::ios::binary) << "";
        source.cpu.bp = 0xBEEF;
        source.cpu.cs = GAME_IMAGE_SEGMENT;
        source.cpu.ip = 0x0042;
        source.cpu.flags.cf = true;
        source.bus.memory[0x12345] = 0x77;
        source.bus.ega.vram[2][100] = 0x5A;
        source.bus.ega.map_mask = 0x05;
        source.bus.pit.pit_ch0_divisor = 11932;
        source.bus.video_mode = 0x0D;
        source.bus.tag.show("[ C64 MODE ]");
        source.dos.key_queue.emplace_back('a', 0x1E);
        source.dos.tick_count = 321;
        source.loop.frame_count = 77;
        source.loop.timer_accum = 0.25;
        // A failed open becomes handle 0. A constructor cannot use ASSERT, so the tests check
        // `track` against 0 once the World is built.
        track = source.open("track.dat", 0x3D, 0).value_or(0);
        out = source.open("OUT.TXT", 0x3D, 2).value_or(0);
        if (track != 0 && out != 0) {
            ::lseek(source.dos.open_files.at(track).fd, 4, SEEK_SET);
            (void)!::write(source.dos.open_files.at(out).fd, "xy", 2);
        }
        good = source.save();
        // The machine a load goes into runs something else, with a file of its own open.
        target.cpu.ax = 0x1111;
        // This byte is 0 in the source machine. A load that copied just the nonzero memory would
        // leave 0x99 behind.
        target.bus.memory[0x500] = 0x99;
        target.loop.frame_count = 5;
        // The extra open file gives both outcomes something to show: a refused load must keep it
        // at its position, and an accepted one must replace the handle table.
        target.open("TRACK.DAT", 0x3D, 0);
    }

    // A save of the source machine after `change`.
    template <typename Change> std::vector<uint8_t> source_save_with(Change change) {
        // The save goes through the normal writer, so its lengths and CRC are right and the
        // changed value alone is wrong. The source machine stays changed afterwards, so a World
        // should not be used again for another case.
        Rig& r = source;
        change(r);
        return r.save();
    }

    // Declared before the rigs because both are built from its path. Members are destroyed in
    // reverse, so the folder also outlasts the machines that hold files in it.
    ScratchFolder scratch{"torvane_state"};
    Rig source{scratch.path()};
    Rig target{scratch.path()};
    uint16_t track = 0, out = 0;
    std::vector<uint8_t> good;
};

uint32_t crc_of(std::span<const uint8_t> bytes) {
    return static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Overwrites four bytes in place, lowest byte first: 0x7FFFFFFF becomes FF FF FF 7F. The vector
// does not grow, so `at + 4` must lie within it.
void put_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int k = 0; k < 4; ++k) {
        bytes[at + k] = static_cast<uint8_t>(value >> (8 * k));
    }
}

// The last four bytes of a save are the CRC of everything before them. Without this repair an
// edited file would be refused for its CRC and never reach the check its case is about. The file
// must be at least four bytes long.
std::vector<uint8_t> with_crc_fixed(std::vector<uint8_t> file) {
    put_u32(file, file.size() - 4, crc_of(std::span(file).first(file.size() - 4)));
    return file;
}

// The file rebuilt from its sections after `change` (the CRC right again).
std::vector<uint8_t> with_sections(const std::vector<uint8_t>& file,
                                   const std::function<void(std::vector<StateSection>&)>& change) {
    // The input has to be a save that opens without error: if the container is refused, the
    // std::get on the next line throws.
    const auto opened = open_state_container(file);
    const auto& container = std::get<StateContainer>(opened);
    std::vector<StateSection> sections;
    for (const auto& [name, bytes] : container.sections) {
        // The bytes are copied out of the container, so `change` can resize, add or drop sections
        // while `file` stays as it was.
        sections.push_back({{name[0], name[1], name[2], name[3]}, {bytes.begin(), bytes.end()}});
    }
    change(sections);
    // The lengths are written anew as well, so a section cut by one byte is still framed correctly
    // and the refusal has to come from reading its fields.
    return build_state_file(container.program_version, sections);
}

// The tag must be given with all four characters, such as "CPU " with its space. A tag that
// matches no section changes nothing, and the case then fails because the load accepts the save.
std::vector<uint8_t> with_section(const std::vector<uint8_t>& file, const std::string& tag,
                                  const std::function<void(std::vector<uint8_t>&)>& change) {
    return with_sections(file, [&](std::vector<StateSection>& sections) {
        for (StateSection& section : sections) {
            // The length is passed explicitly because a tag is four characters with no closing
            // zero.
            if (std::string(section.tag.data(), 4) == tag) {
                change(section.bytes);
            }
        }
    });
}

// The CPU section: 13 registers, then FLAGS.
constexpr size_t CPU_FLAGS_AT = 26;
// The SPKR section: gate, frequency, C64 key, then the phase.
constexpr size_t SPEAKER_PHASE_AT = 6;
// The LOOP section: the timer share first.
constexpr size_t LOOP_ACCUM_AT = 0;

// The bit pattern is copied rather than the value converted, so a NaN reaches the file as a NaN.
void put_f32(std::vector<uint8_t>& bytes, size_t at, float value) {
    put_u32(bytes, at, std::bit_cast<uint32_t>(value));
}

// `make` builds the file from a World of its own and may alter that World's source machine and
// game folder. It should leave `target` alone, since that is the machine the load is tried on.
struct BadSave {
    const char* why;
    std::function<std::vector<uint8_t>(World&)> make;
    const char* message;  // part of the reason given
};

// Three kinds of damage appear here: raw edits of the file, edits of one section with the framing
// rebuilt, and odd values saved by the source machine. The kind decides how far the loader gets,
// so the expected message also pins down which check refuses the file.
const BadSave bad_saves[] = {
    {"not a save at all",
     [](World&) { return std::vector<uint8_t>{'M', 'Z', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; },
     "wrong magic"},
    {"empty file", [](World&) { return std::vector<uint8_t>{}; }, "wrong magic"},
    {"cut after the magic, before the version and the CRC",
     [](World& w) { return std::vector<uint8_t>(w.good.begin(), w.good.begin() + 12); },
     "too short (12 bytes"},
    {"a later format version",
     [](World& w) {
         auto file = w.good;
         // The format version is the 32-bit field right after the magic. With the current version
         // 2 this writes 3, so raising STATE_FORMAT_VERSION means changing the messages expected
         // here and in the next case.
         put_u32(file, STATE_MAGIC.size(), STATE_FORMAT_VERSION + 1);
         return with_crc_fixed(file);
     },
     "format version 3"},
    {"a save from before the input status toggle was kept",
     [](World& w) {
         auto file = w.good;
         put_u32(file, STATE_MAGIC.size(), STATE_FORMAT_VERSION - 1);
         return with_crc_fixed(file);
     },
     "save format version 1, this program reads version 2"},
    {"one bit flipped in memory: the CRC no longer matches",
     [](World& w) {
         auto file = w.good;
         // The CRC is left as it was on purpose. A CRC-32 catches every single-bit error, wherever
         // the middle of the file happens to fall.
         file[file.size() / 2] ^= 0x10;
         return file;
     },
     "CRC mismatch"},
    {"cut short in the middle",
     [](World& w) {
         // The last four bytes of the remaining half are now taken as the CRC, and they do not
         // match the bytes before them.
         return std::vector<uint8_t>(w.good.begin(), w.good.begin() + w.good.size() / 2);
     },
     "CRC mismatch"},
    {"a section's length reaching past the file",
     [](World& w) {
         auto file = w.good;
         // The first section's length field follows the header's version text ("test").
         const size_t at = STATE_MAGIC.size() + 4 + 4 + 4 + 4;
         // One of the fours in the offset is the length of the text "test", so a different version
         // text in Rig::save would move this field. The length written is about 2 GB, far more
         // than the file holds.
         put_u32(file, at, 0x7FFFFFFF);
         return with_crc_fixed(file);
     },
     "than the rest of the save"},
    {"a section one byte short",
     [](World& w) { return with_section(w.good, "CPU ", [](auto& b) { b.pop_back(); }); },
     "section \"CPU \" ends early"},
    {"a section one byte long",
     [](World& w) { return with_section(w.good, "PIT ", [](auto& b) { b.push_back(0); }); },
     "section \"PIT \" is longer than its fields"},
    {"a section missing",
     [](World& w) { return with_sections(w.good, [](auto& sections) { sections.pop_back(); }); },
     "has no section"},
    {"a section twice",
     [](World& w) {
         return with_sections(w.good, [](auto& sections) { sections.push_back(sections[0]); });
     },
     "appears twice"},
    {"a section nobody knows",
     [](World& w) {
         return with_sections(w.good, [](auto& sections) {
             // The added section is empty, so its tag alone is the reason for the refusal.
             sections.push_back({{'X', 'T', 'R', 'A'}, {}});
         });
     },
     "unknown section \"XTRA\""},
    {"far larger than any machine",
     [](World&) {
         // One byte over the limit, with the right magic but no valid CRC: the size has to be
         // refused before the CRC is looked at, or the message would be a different one.
         std::vector<uint8_t> file(MAX_STATE_FILE_BYTES + 1, 0);
         std::copy(STATE_MAGIC.begin(), STATE_MAGIC.end(), file.begin());
         return file;
     },
     "too large"},
    {"another game executable",
     [](World& w) { return with_section(w.good, "GAME", [](auto& b) { b[0] ^= 1; }); },
     "another game executable"},
    {"a FLAGS word with bits no 8086 keeps",
     [](World& w) {
         // FLAGS is stored low byte first, so this is its high byte, and 0xF0 sets bits 12 to 15.
         return with_section(w.good, "CPU ", [](auto& b) { b[CPU_FLAGS_AT + 1] = 0xF0; });
     },
     "FLAGS word"},
    {"a yes/no field of 2",
     [](World& w) {
         return with_section(w.good, "CPU ", [](auto& b) { b[CPU_FLAGS_AT + 2] = 2; });
     },
     "yes/no field of 2"},
    {"an EGA map mask beyond four planes",
     [](World& w) { return w.source_save_with([](Rig& r) { r.bus.ega.map_mask = 0xFF; }); },
     "EGA register"},
    {"a palette register beyond 15",
     [](World& w) { return w.source_save_with([](Rig& r) { r.bus.ega.palette_regs[3] = 0x40; }); },
     "palette register"},
    {"an input status no read of port 3DAh gives",
     [](World& w) { return w.source_save_with([](Rig& r) { r.bus.ega.input_status = 0x08; }); },
     "input status"},
    {"a square-wave phase of NaN",
     [](World& w) {
         return with_section(w.good, "SPKR", [](auto& b) {
             // NaN compares false with every number, so a range check written as "below the
             // minimum or above the maximum" would let it through.
             put_f32(b, SPEAKER_PHASE_AT, std::numeric_limits<float>::quiet_NaN());
         });
     },
     "phase"},
    {"a timer share of minus infinity",
     [](World& w) {
         return with_section(w.good, "LOOP", [](auto& b) {
             // The double is stored as two 32-bit halves, low half first. Minus infinity is
             // FFF00000 00000000 in hex, so the first write is 0 and the second 0xFFF00000.
             const double value = -std::numeric_limits<double>::infinity();
             const auto bits = std::bit_cast<uint64_t>(value);
             put_u32(b, LOOP_ACCUM_AT, static_cast<uint32_t>(bits));
             put_u32(b, LOOP_ACCUM_AT + 4, static_cast<uint32_t>(bits >> 32));
         });
     },
     "timer share"},
    {"a frame count from no real run",
     [](World& w) {
         return w.source_save_with([](Rig& r) { r.loop.frame_count = MAX_SAVED_FRAME_COUNT + 1; });
     },
     "frame count"},
    {"a tag shown for longer than any",
     [](World& w) { return w.source_save_with([](Rig& r) { r.bus.tag.overlay_frames = 91; }); },
     "tag"},
    {"files numbered like the standard devices",
     [](World& w) { return w.source_save_with([](Rig& r) { r.dos.next_handle = 2; }); },
     "standard device"},
    {"a search position past its results",
     [](World& w) { return w.source_save_with([](Rig& r) { r.dos.find_index = 3; }); },
     "search position"},
    {"more search results than a search keeps",
     [](World& w) {
         return w.source_save_with([](Rig& r) {
             // The bound is inclusive, which gives 65537 names. The zero-padded numbers make them
             // distinct and ascending (F0000000.DAT, F0000001.DAT), so the count is what is wrong
             // and not the order. Each takes 12 characters plus the closing zero, within the 16 of
             // `name`.
             for (size_t k = 0; k <= MAX_FIND_RESULTS; ++k) {
                 char name[16];
                 std::snprintf(name, sizeof name, "F%07zu.DAT", k);
                 r.dos.find_results.emplace_back(name, r.dos.base_dir / name);
             }
         });
     },
     "65537 search results, more than a search keeps (65536)"},
    {"search results no search gives: one name twice",
     [](World& w) {
         return w.source_save_with([](Rig& r) {
             // The name belongs to a real file in the game folder, so the repetition is the fault:
             // equal neighbours count as out of order.
             for (int k = 0; k < 2; ++k) {
                 r.dos.find_results.emplace_back("TRACK.DAT", r.dos.base_dir / "TRACK.DAT");
             }
         });
     },
     "out of the order a search gives them"},
    {"more open files than the handle table holds",
     [](World& w) {
         return w.source_save_with([&](Rig& r) {
             // The World already has two files open, so the loop adds 249 more and stops at 251,
             // one over the limit. Numbering from 100 keeps clear of the handles already in use,
             // where emplace would add nothing.
             for (uint16_t handle = 100; r.dos.open_files.size() <= MAX_OPEN_FILES; ++handle) {
                 HostFile file(::open((w.scratch / "TRACK.DAT").c_str(), O_RDONLY));
                 file.host_name = "TRACK.DAT";
                 r.dos.open_files.emplace(handle, std::move(file));
             }
         });
     },
     "251 open files, more than the handle table holds (250)"},
    {"a search result naming a path",
     [](World& w) {
         return w.source_save_with(
             [](Rig& r) { r.dos.find_results.emplace_back("../x", r.dos.base_dir); });
     },
     "search result"},
    {"an open file that no longer exists in the game folder",
     [](World& w) {
         std::ofstream(w.scratch / "GONE.DAT") << "soon gone";
         const auto handle = w.source.open("GONE.DAT", 0x3D, 0);
         // The save must be taken while the file is open and still there. After that the handle is
         // dropped and the file deleted, so the save names something the load cannot find.
         auto file = w.source.save();
         w.source.dos.open_files.erase(handle.value_or(0));
         fs::remove(w.scratch / "GONE.DAT");
         return file;
     },
     "no longer exists in the game folder"},
    {"an open file named ../../etc/passwd",
     [](World& w) {
         return w.source_save_with(
             [&](Rig& r) { r.dos.open_files.at(w.track).host_name = "../../etc/passwd"; });
     },
     "is not a name inside the game folder"},
    {"an open file named by an absolute path",
     [](World& w) {
         return w.source_save_with(
             [&](Rig& r) { r.dos.open_files.at(w.track).host_name = "/etc/passwd"; });
     },
     "is not a name inside the game folder"},
    {"a file open for writing behind a symbolic link leading out of the game folder",
     [](World& w) {
         // The name is put on `out`, which is open for writing. On the read-only `track` the same
         // link would be allowed, as the test on reopening files shows.
         fs::create_symlink("/etc/passwd", w.scratch / "LINK.DAT");
         return w.source_save_with(
             [&](Rig& r) { r.dos.open_files.at(w.out).host_name = "LINK.DAT"; });
     },
     "leads outside the game folder"},
    {"an open file whose access mode is no DOS mode",
     [](World& w) {
         return w.source_save_with(
             [&](Rig& r) { r.dos.open_files.at(w.track).access = static_cast<FileAccess>(7); });
     },
     "access mode"},
};

TEST(MachineState, EveryBadSaveIsRefusedAndTheMachineStaysAsItWas) {
    for (const BadSave& bad : bad_saves) {
        SCOPED_TRACE(bad.why);
        // A new World for each row, because `make` can leave the source machine changed and files
        // or links in the game folder.
        World world;
        ASSERT_NE(world.track, 0);
        const std::vector<uint8_t> file = bad.make(world);
        // Taken after `make` and right before the load, so a difference found afterwards can come
        // from the load alone.
        const std::vector<uint8_t> before = world.target.save();
        MachineRefs refs = world.target.refs();
        const auto failure = load_machine_state(file, refs, GAME_HASH);
        // ASSERT and not EXPECT, because the next line reads the reason out of the optional.
        ASSERT_TRUE(failure.has_value());
        EXPECT_NE(failure->find(bad.message), std::string::npos) << *failure;
        EXPECT_TRUE(world.target.save() == before) << "the running machine changed";
    }
}

TEST(MachineState, AGoodSaveMovesTheWholeMachineIntoAnother) {
    World world;
    ASSERT_NE(world.track, 0);
    MachineRefs refs = world.target.refs();
    ASSERT_EQ(load_machine_state(world.good, refs, GAME_HASH), std::nullopt);
    // This must come before the reads and writes below: they move the file positions, which are
    // part of a save, and the two would no longer match.
    EXPECT_TRUE(world.target.save() == world.good);
    EXPECT_EQ(world.target.cpu.bp, 0xBEEF);
    EXPECT_EQ(world.target.bus.memory[0x500], 0);
    EXPECT_EQ(world.target.loop.frame_count, 77u);

    // The files are open again, each where the game left it, in its own mode.
    std::vector<uint16_t> handles;
    for (const auto& [handle, file] : world.target.dos.open_files) {
        handles.push_back(handle);
    }
    // Exactly the source's two handles, in this order, so nothing extra is left over from the
    // target's own table.
    EXPECT_EQ(handles, (std::vector<uint16_t>{world.track, world.out}));
    // The array is zeroed and one byte longer than the read, so the two characters end in a zero
    // for the string comparison. Position 4 in "0123456789" gives "45".
    char next[3] = {};
    ASSERT_EQ(::read(world.target.dos.open_files.at(world.track).fd, next, 2), 2);
    EXPECT_STREQ(next, "45");
    EXPECT_EQ(::write(world.target.dos.open_files.at(world.track).fd, "!", 1), -1)
        << "a file the game opened read-only stays read-only";
    ASSERT_EQ(::write(world.target.dos.open_files.at(world.out).fd, "z", 1), 1);
    world.target.dos.open_files.clear();
    std::ifstream written(world.scratch / "OUT.TXT");
    // The source wrote "xy" and the reopened file goes on at position 2. A load that truncated the
    // file would lose those two letters, and one that started at position 0 would give "zy".
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "xyz");
}

// A save reopens files by the rule the game's own open followed: reading may follow a link out
// of the game folder, writing never leaves it. So whatever the game holds open, a save of it
// loads, and nothing a load opens for writing lies outside.
TEST(MachineState, EveryFileTheGameCouldOpenASaveOpensAgain) {
    ScratchFolder elsewhere("torvane_elsewhere");
    std::ofstream(elsewhere / "SHARED.TRK") << "track from another disk";
    struct Case {
        const char* why;
        const char* link;  // made in the game folder, to `target`
        fs::path target;
        uint8_t mode;
        bool game_opens;
    };
    // A relative link target is resolved from the link's own folder, so "TRACK.DAT" in the last
    // row means the file inside the game folder.
    const Case cases[] = {
        {"reading through a link out", "SHARED.TRK", elsewhere / "SHARED.TRK", 0, true},
        {"writing through a link out", "SHARED.TRK", elsewhere / "SHARED.TRK", 2, false},
        {"reading through a link that stays inside", "ALIAS.DAT", "TRACK.DAT", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        World world;
        fs::create_symlink(c.target, world.scratch / c.link);
        testing::internal::CaptureStderr();
        const auto handle = world.source.open(c.link, 0x3D, c.mode);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(handle.has_value(), c.game_opens);
        MachineRefs refs = world.target.refs();
        // In the row where the game's open is refused, the save holds just the World's two files
        // and must load all the same.
        EXPECT_EQ(load_machine_state(world.source.save(), refs, GAME_HASH), std::nullopt);
    }
}

TEST(MachineState, TheSoundtrackPlayerComesBackWithItsRegisters) {
    // LDA #$0F; STA $D418 (volume); LDA #$21; STA $D404 (voice 1 sawtooth, gate); RTS
    const std::vector<uint8_t> code = {0xA9, 0x0F, 0x8D, 0x18, 0xD4, 0xA9,
                                       0x21, 0x8D, 0x04, 0xD4, 0x60};
    // Called once for each rig, so the two machines have players with separate memory and chips.
    const auto make_player = [&] {
        return SidPlayer::from_tune(make_psid({.play_address = 0x1000}, code), "test.sid", 48000);
    };
    World world;
    for (Rig* rig : {&world.source, &world.target}) {
        testing::internal::CaptureStdout();
        rig->bus.speaker.cells->sid_player = make_player();
        testing::internal::GetCapturedStdout();
        ASSERT_NE(rig->bus.speaker.cells->sid_player, nullptr);
        rig->bus.speaker.cells->sid_loaded = true;
    }
    SidPlayer& played = *world.source.bus.speaker.cells->sid_player;
    // Both players start out alike, so without these samples the comparisons below would agree
    // even if the load restored nothing.
    for (int k = 0; k < 1234; ++k) {
        played.render_sample();
    }
    // The tune's code writes to $D418 and $D404 and not here, so finding this byte again shows
    // that RAM is carried over and not rebuilt by running the tune.
    played.memory.ram[0x2000] = 0x42;
    const std::vector<uint8_t> file = world.source.save();
    MachineRefs refs = world.target.refs();
    ASSERT_EQ(load_machine_state(file, refs, GAME_HASH), std::nullopt);
    // Looked up after the load, so the checks hold whether the load fills the existing player or
    // puts a new one in its place.
    const SidPlayer& loaded = *world.target.bus.speaker.cells->sid_player;
    EXPECT_EQ(loaded.memory.ram, played.memory.ram);
    EXPECT_EQ(loaded.frame_countdown, played.frame_countdown);
    EXPECT_EQ(loaded.cpu.pc, played.cpu.pc);
    EXPECT_EQ(loaded.memory.sid_written, played.memory.sid_written);
    EXPECT_EQ(loaded.memory.sid->clock_remainder(), played.memory.sid->clock_remainder());
    EXPECT_TRUE(world.target.save() == file);
}

TEST(StateFiles, QuickSavesKeepTheTwoBeforeAndLeaveNothingHalfWritten) {
    ScratchFolder scratch("torvane_quick");
    const fs::path folder = scratch / "saves";
    // Each save is filled with its own number. After four saves the newest holds 4, the two kept
    // behind it 3 and 2, and save 1 has been dropped. The folder does not exist yet, so the first
    // save also has to create it.
    for (uint8_t k = 1; k <= 4; ++k) {
        const std::vector<uint8_t> bytes(100, k);
        const auto written = write_quick_save(folder, bytes);
        // The streamed text is evaluated just when the check fails, and then the variant holds the
        // reason. On success this std::get would throw.
        ASSERT_TRUE(std::holds_alternative<fs::path>(written)) << std::get<std::string>(written);
    }
    const auto first_byte = [&](const char* name) {
        const auto read = read_state_file(folder / name, 1000);
        const auto* bytes = std::get_if<std::vector<uint8_t>>(&read);
        // A missing, unreadable or wrongly sized file gives 0, which cannot be mistaken for a save
        // because the fill bytes start at 1.
        return bytes != nullptr && bytes->size() == 100 ? (*bytes)[0] : 0;
    };
    EXPECT_EQ(first_byte("quick.tvs"), 4);
    EXPECT_EQ(first_byte("quick.1.tvs"), 3);
    EXPECT_EQ(first_byte("quick.2.tvs"), 2);
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
        ++files;
    }
    EXPECT_EQ(files, 3u) << "no temporary file is left behind";

    // A folder that cannot exist: the save fails and says so.
    std::ofstream(scratch / "plain_file") << "x";
    // A regular file stands where the parent folder should be, so creating the folder fails
    // whatever rights the test runs with.
    const auto failed = write_quick_save(scratch / "plain_file" / "saves", std::vector<uint8_t>(4));
    ASSERT_TRUE(std::holds_alternative<std::string>(failed));

    // The limit is one below the file's 100 bytes: a file over the limit must be refused, not cut
    // to fit.
    const auto too_big = read_state_file(folder / "quick.tvs", 99);
    ASSERT_TRUE(std::holds_alternative<std::string>(too_big));
    EXPECT_NE(std::get<std::string>(too_big).find("too large"), std::string::npos);
}

}  // namespace
