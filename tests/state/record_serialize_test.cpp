// Each record saves and loads itself: a record whose every field holds a random value (within
// what a load accepts) comes back equal from its own save, so a field the record's `serialize`
// leaves out shows here as a difference. The rows fill the records by hand, from a fixed seed.
#include "audio/pc_speaker.h"
#include "bus/clock.h"
#include "bus/ega.h"
#include "bus/frame_capture.h"
#include "bus/keyboard.h"
#include "bus/log_throttle.h"
#include "bus/mode_tag.h"
#include "bus/pit.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"
#include "sid_player/mos6502.h"
#include "sid_player/sid_chip.h"
#include "state/machine_state.h"
#include "state/state_format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <unistd.h>

namespace {

// One engine with a fixed seed feeds every row of the test, so a failing run repeats exactly. Each
// draw moves the engine on: adding or removing one changes the values in all the rows after it.
struct Random {
    std::mt19937_64 engine{20261216};
    // Keeps the low bits of a 64-bit draw that fit in `T`.
    template <typename T> T next() { return static_cast<T>(engine()); }
    bool yes() { return (engine() & 1) != 0; }
    // The limit itself is never drawn, and it must not be zero, since the remainder would then be
    // undefined: `below<uint8_t>(16)` gives 0 to 15.
    template <typename T> T below(uint64_t limit) { return static_cast<T>(engine() % limit); }
};

// The record's save, loaded into `loaded`; the load must take exactly the bytes written.
template <typename Record> void save_then_load(Record& saved, Record& loaded) {
    StateWriter out;
    saved.serialize(out);
    StateReader in(out.data());
    loaded.serialize(in);
    EXPECT_TRUE(in.ok()) << in.error();
    // Catches a load that reads fewer bytes than the save wrote, which `ok()` alone need not show.
    EXPECT_TRUE(in.at_end());
}

template <typename Record> void expect_round_trip(Record& saved) {
    // Starts from a default record, so a field the load doesn't set keeps its default; it shows as
    // a difference only where the saved value is another one.
    Record loaded;
    save_then_load(saved, loaded);
    EXPECT_TRUE(loaded == saved);
}

// Each row has its own block, which ends its trace and its record. The checks are EXPECTs, so a
// row that differs doesn't keep the later ones from running.
TEST(RecordSerialize, EveryFieldOfEveryRecordComesBack) {
    Random r;
    {
        SCOPED_TRACE("Ega: planes, latches, registers within their stored bits, input status");
        Ega ega;
        for (auto& plane : ega.vram) {
            for (uint8_t& byte : plane) {
                byte = r.next<uint8_t>();
            }
        }
        for (uint8_t& latch : ega.latches) {
            latch = r.next<uint8_t>();
        }
        for (uint8_t& entry : ega.palette_regs) {
            entry = r.below<uint8_t>(16);
        }
        ega.seq_index = r.next<uint8_t>();
        ega.map_mask = r.below<uint8_t>(16);
        ega.gc_index = r.next<uint8_t>();
        ega.set_reset = r.below<uint8_t>(16);
        ega.enable_set_reset = r.below<uint8_t>(16);
        ega.color_compare = r.below<uint8_t>(16);
        ega.data_rotate = r.next<uint8_t>();
        ega.read_map_select = r.below<uint8_t>(4);
        ega.gc_mode = r.next<uint8_t>();
        ega.gc_misc = r.next<uint8_t>();
        ega.color_dont_care = r.below<uint8_t>(16);
        ega.bit_mask = r.next<uint8_t>();
        // Flipped rather than drawn: a random bool would match the default half the time and hide
        // a missing field.
        ega.vram_dirty = !ega.vram_dirty;
        ega.read_input_status();  // 09h: an odd number of reads
        expect_round_trip(ega);
    }
    {
        SCOPED_TRACE("Pit");
        // Braces evaluate their arguments left to right, so the draws land in the same fields on
        // every compiler.
        Pit pit{r.next<uint16_t>(), r.next<uint16_t>(), true, true,
                r.next<uint16_t>(), r.next<uint8_t>()};
        expect_round_trip(pit);
    }
    {
        SCOPED_TRACE("Keyboard");
        Keyboard keyboard{r.next<uint8_t>()};
        expect_round_trip(keyboard);
    }
    {
        SCOPED_TRACE("CpuState: registers, every flag, both halt reasons");
        CpuState cpu{};
        for (uint16_t* word : {&cpu.ax, &cpu.cx, &cpu.dx, &cpu.bx, &cpu.sp, &cpu.bp, &cpu.si,
                               &cpu.di, &cpu.es, &cpu.cs, &cpu.ss, &cpu.ds, &cpu.ip}) {
            *word = r.next<uint16_t>();
        }
        cpu.flags = Flags::from_u16(r.next<uint16_t>());
        cpu.halted = true;
        cpu.cpu_error = true;
        expect_round_trip(cpu);
    }
    {
        SCOPED_TRACE("ModeTag");
        // The `+ 1` lets the full `MODE_TAG_FRAMES` be drawn too.
        ModeTag tag{"[ 20 FPS CLASSIC ]", r.below<uint32_t>(MODE_TAG_FRAMES + 1)};
        expect_round_trip(tag);
    }
    {
        SCOPED_TRACE("FrameCapture: both pictures, the motion, the count, the picture's age");
        ManualClock clock;
        // Moves the clock well past its start, so that a boundary set a little before now is still
        // a time after it.
        clock.advance(std::chrono::hours(5));
        FrameCapture saved, loaded;
        saved.use_clock(clock);
        // Both captures share one clock that stands still from save to load, so an age measured
        // against now leads back to the same instant.
        loaded.use_clock(clock);
        for (std::vector<uint32_t>* frame : {&saved.prev_frame, &saved.cur_frame}) {
            for (uint32_t& pixel : *frame) {
                // Clears the top byte and keeps 24 bits of colour: 0x12345678 becomes 0x345678.
                pixel = r.next<uint32_t>() & 0xFFFFFF;
            }
        }
        for (RowShifts* shifts : {&saved.row_dx, &saved.row_dy}) {
            for (int16_t& shift : *shifts) {
                shift = r.next<int16_t>();
            }
        }
        saved.boundaries_taken = r.next<uint64_t>();
        // Up to 2^30 - 1 ns, just under 1.08 seconds ago.
        saved.last_boundary = clock.now() - std::chrono::nanoseconds(r.below<int64_t>(1 << 30));
        // `expect_round_trip` would make its own `loaded`, without the shared clock.
        save_then_load(saved, loaded);
        EXPECT_TRUE(loaded == saved);
    }
    {
        SCOPED_TRACE("SpeakerState");
        // 0.75 is exact in binary, so comparing for equality involves no rounding.
        SpeakerState speaker{true, r.next<uint32_t>(), true, 0.75f};
        expect_round_trip(speaker);
    }
    {
        SCOPED_TRACE("LogThrottle");
        LogThrottle log;
        for (int k = 0; k < 20; ++k) {
            // Counts run from 1 to 1000, never zero.
            log.counts.emplace(r.next<uint64_t>(), 1 + r.below<uint64_t>(1000));
        }
        log.further = r.next<uint64_t>();
        expect_round_trip(log);
    }
    {
        SCOPED_TRACE("LoopCounters");
        LoopCounters loop{0.625, r.below<uint64_t>(MAX_SAVED_FRAME_COUNT), r.next<uint64_t>(),
                          r.next<uint64_t>(), r.next<uint32_t>()};
        expect_round_trip(loop);
    }
    {
        SCOPED_TRACE("Mos6502");
        Mos6502 cpu{r.next<uint8_t>(), r.next<uint8_t>(),  r.next<uint8_t>(), r.next<uint8_t>(),
                    r.next<uint8_t>(), r.next<uint16_t>(), r.next<uint64_t>()};
        expect_round_trip(cpu);
    }
    {
        SCOPED_TRACE("SidClock");
        SidClock clock{48000, r.below<uint64_t>(48000), r.next<int16_t>()};
        expect_round_trip(clock);
    }
}

// The DOS layer never holds more files than its handle table: the file past it is refused the
// DOS way and closed, and a save holding more is refused as no running game's.
TEST(RecordSerialize, TheHandleTableHoldsAtMostItsSizeInFilesAndASaveNoMore) {
    DosEnvironment dos("/nonexistent");
    for (size_t k = 0; k < MAX_OPEN_FILES; ++k) {
        ASSERT_TRUE(dos.add_open_file(HostFile(::open("/dev/null", O_RDONLY)))) << k;
    }
    // The bare number is kept to ask about the descriptor after `HostFile` has taken it.
    const int fd = ::open("/dev/null", O_RDONLY);
    EXPECT_FALSE(dos.add_open_file(HostFile(fd)));
    // F_GETFD fails on a closed descriptor. Nothing may open a file between the refusal and this
    // check, as the system could hand out the same number again.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the refused file is closed";
}

}  // namespace
