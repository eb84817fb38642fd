// The window's picture is kept from one presented frame to the next and only the rows whose
// source changed are written again; the captured frames likewise take only the rows the game
// changed. Through a moving picture, a waiting one, every phase of the interpolation, the
// fallback capture, F9, F10 and a save loaded into the running machine, the kept picture must be
// the one built whole, and the frames those a fresh conversion gives.
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"
#include "main/frame_loop.h"
#include "recompiler/recompiler.h"
#include "state/machine_state.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {
constexpr uint64_t GAME_HASH = 0x5EED;
constexpr auto PRESENTED_FRAME = std::chrono::nanoseconds(1'000'000'000 / 60);

struct Rig {
    Rig() { bus.use_clock(clock); }

    MachineRefs refs() { return MachineRefs{cpu, bus, dos, recompiler, loop}; }

    // Stripes of all 16 colours, `phase` bytes along: each phase moves the picture 8 pixels.
    void draw_stripes(int phase) {
        for (int y = 0; y < SCREEN_HEIGHT; ++y) {
            for (int c = 0; c < BYTES_PER_ROW; ++c) {
                const int colour = (c + phase + y / 8) % 16;
                for (size_t p = 0; p < 4; ++p) {
                    bus.ega.vram[p][static_cast<size_t>(y * BYTES_PER_ROW + c)] =
                        (colour >> p) & 1 ? 0xF0 : 0x0F;
                }
            }
        }
        bus.ega.vram_dirty = true;
    }
    // One byte of row `y` changed through the window, as a game that waits changes its picture
    // (all four planes: the EGA's registers as the BIOS leaves them). Beyond the picture's rows
    // it changes planes the picture never shows.
    void touch_row(int y) {
        const auto at = static_cast<uint32_t>(y * BYTES_PER_ROW + 3);
        bus.ega.write_window(at, static_cast<uint8_t>(bus.ega.vram[0][at] ^ 0x5A));
    }
    // The same, drawn into a plane by hand: only vram_dirty tells of it.
    void touch_row_by_hand(int y) {
        bus.ega.vram[0][static_cast<size_t>(y * BYTES_PER_ROW + 3)] ^= 0x5A;
        bus.ega.vram_dirty = true;
    }
    // A boundary keeps the planes of the frame it pushes back row by row: they must be those a
    // whole copy would keep.
    void capture() {
        FramePlanes whole;
        whole.keep(bus.frames.converted_rows);
        const bool takes = bus.ega.vram_dirty;
        bus.on_engine_frame_boundary();
        if (takes) {
            EXPECT_EQ(bus.frames.prev_planes.known, whole.known);
            if (whole.known) {
                EXPECT_EQ(bus.frames.prev_planes, whole) << "the kept planes of the frame before";
            }
        }
    }
    void capture_stripes(int phase) {
        draw_stripes(phase);
        capture();
    }
    void capture_touched(int y) {
        touch_row(y);
        capture();
    }
    // After anything that may have captured: a new frame must be what a conversion of the planes
    // gives now, and the frame before it the one captured before.
    void check_capture() {
        if (bus.frames.boundaries_taken == boundaries_seen) {
            return;
        }
        boundaries_seen = bus.frames.boundaries_taken;
        std::vector<uint32_t> fresh(SCREEN_PIXELS);
        bus.convert_planes(fresh.data());
        EXPECT_EQ(bus.frames.cur_frame, fresh) << "the latest frame";
        if (!captured.empty() && !bus.c64_mode) {
            EXPECT_EQ(bus.frames.prev_frame, captured.back()) << "the frame before it";
        }
        captured.push_back(bus.frames.cur_frame);
    }
    void next_frame() { clock.current += PRESENTED_FRAME; }

    ManualClock clock;
    MemoryBus bus;
    CpuState cpu;
    DosEnvironment dos{std::filesystem::temp_directory_path()};
    Recompiler recompiler{0x1000};
    LoopCounters loop;
    std::vector<std::vector<uint32_t>> captured;  // every frame captured, oldest first
    uint64_t boundaries_seen = 0;
    std::vector<uint8_t> save;
};

struct Step {
    const char* reason;
    std::function<void(Rig&)> act;
    int frames;  // presented frames that follow the step, each checked
};

TEST(ShownRows, KeptPictureIsTheWholeBuildAndFramesAreFreshConversions) {
    const Step steps[] = {
        {"a first picture", [](Rig& r) { r.capture_stripes(0); }, 1},
        {"the picture moves 8 pixels", [](Rig& r) { r.capture_stripes(1); }, 4},
        {"and again, through every phase", [](Rig& r) { r.capture_stripes(2); }, 4},
        {"back to an older picture: the spare frame holds it", [](Rig& r) { r.capture_stripes(1); },
         0},
        {"a save taken at once, its pictures' age 0",
         [](Rig& r) { r.save = save_machine_state(r.refs(), GAME_HASH, "t"); }, 2},
        {"one byte of the sky changed", [](Rig& r) { r.capture_touched(20); }, 4},
        {"one byte of the dashboard changed", [](Rig& r) { r.capture_touched(150); }, 4},
        {"the first and the last row in one capture",
         [](Rig& r) {
             r.touch_row(0);
             r.touch_row(SCREEN_HEIGHT - 1);
             r.capture();
         },
         4},
        {"a write below the picture alone: captured, no row changes",
         [](Rig& r) { r.capture_touched(SCREEN_HEIGHT + 5); }, 2},
        {"a row drawn by hand after one through the window",
         [](Rig& r) {
             r.touch_row(10);
             r.touch_row_by_hand(100);
             r.capture();
         },
         4},
        {"a row changed, shown in the first half only", [](Rig& r) { r.capture_touched(25); }, 1},
        {"another row changed there: the picture above is the frame before",
         [](Rig& r) { r.capture_touched(26); }, 1},
        {"two captures with no frame between: the picture shown is two captures old",
         [](Rig& r) {
             r.capture_touched(30);
             r.check_capture();
             r.capture_touched(155);
         },
         4},
        {"a still picture right after a moving one",
         [](Rig& r) {
             r.capture_stripes(2);
             r.check_capture();
             r.next_frame();
             r.capture_touched(40);
         },
         4},
        {"nothing written: the boundary takes nothing", [](Rig& r) { r.capture(); }, 2},
        {"a write never followed by a boundary: the fallback captures",
         [](Rig& r) { r.touch_row(60); }, 5},
        {"F9: the latest frame alone", [](Rig& r) { r.bus.toggle_smooth_mode(); }, 2},
        {"a capture while interpolation is off", [](Rig& r) { r.capture_touched(70); }, 2},
        {"F9: interpolation again", [](Rig& r) { r.bus.toggle_smooth_mode(); }, 1},
        {"F9 off again", [](Rig& r) { r.bus.toggle_smooth_mode(); }, 0},
        {"a row changed, shown alone", [](Rig& r) { r.capture_touched(90); }, 1},
        {"F9 on within the period: the frame before comes back above",
         [](Rig& r) { r.bus.toggle_smooth_mode(); }, 2},
        {"F10 just after a capture: both frames recoloured",
         [](Rig& r) {
             r.capture_stripes(3);
             r.bus.set_c64_mode(true);
         },
         4},
        {"a capture in C64 colours", [](Rig& r) { r.capture_stripes(4); }, 2},
        {"F10 back", [](Rig& r) { r.bus.set_c64_mode(false); }, 1},
        {"the save loaded: its own two frames",
         [](Rig& r) {
             MachineRefs refs = r.refs();
             ASSERT_EQ(load_machine_state(r.save, refs, GAME_HASH), std::nullopt);
             r.captured = {r.bus.frames.cur_frame};
             r.boundaries_seen = r.bus.frames.boundaries_taken;
         },
         4},
        {"a row through the window after the load: the loaded planes differ elsewhere too",
         [](Rig& r) { r.capture_touched(120); }, 4},
        {"a capture after the load", [](Rig& r) { r.capture_stripes(5); }, 4},
    };

    Rig rig;
    std::vector<uint32_t> kept(SCREEN_PIXELS, 0);
    ShownRows shown;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.reason);
        step.act(rig);
        rig.check_capture();
        for (int frame = 0; frame < step.frames; ++frame) {
            SCOPED_TRACE("presented frame " + std::to_string(frame));
            rig.bus.render_game_picture(kept.data(), shown);
            rig.check_capture();
            std::vector<uint32_t> whole(SCREEN_PIXELS, 0xDEAD);
            rig.bus.show_captured(whole.data());
            ASSERT_EQ(kept, whole);
            rig.next_frame();
        }
    }
}
}  // namespace
