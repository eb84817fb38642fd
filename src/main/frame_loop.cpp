#include "main/frame_loop.h"

#include "bus/game_facts.h"
#include "common/log.h"
#include "cpu/cpu_state.h"
#include "display/display.h"
#include "display/png_writer.h"
#include "dos/dos_environment.h"
#include "main/key_help.h"
#include "main/keys.h"
#include "main/rewinder.h"
#include "main/state_keeper.h"
#include "recompiler/recompiler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
constexpr uint64_t DIAGNOSTIC_FIRST_FRAME = 300;
constexpr uint64_t DIAGNOSTIC_PERIOD = 60;
constexpr uint64_t FRAME_LINE_PERIOD = 300;
constexpr uint32_t SLICE_STEPS = STEPS_PER_SLICE;
}  // namespace

double ticks_per_slice(uint16_t pit_divisor) {
    return (pit_frequency_hz(pit_divisor) / FRAMES_PER_SECOND) / SLICES_PER_FRAME;
}

std::string fast_forward_tag(double factor) {
    char text[32];
    std::snprintf(text, sizeof text, "[ FAST %.1fx ]", factor);
    return text;
}

bool timer_diagnostic_requested() {
    return std::getenv("VORLA_DEBUG") != nullptr;
}

void FrameLoop::deliver_timer_tick(Emulation& emu) {
    MemoryBus& bus = emu.bus;
    timer_accum -= 1.0;
    ++ticks;
    ++emu.dos.tick_count;
    const uint32_t count = emu.dos.tick_count;
    for (uint32_t i = 0; i < 4; ++i) {
        bus.memory[BIOS_TICK_COUNT_ADDRESS + i] = static_cast<uint8_t>(count >> (8 * i));
    }
    // Without a game INT 8 handler the loop stands in for the BIOS one: it has counted the tick
    // and now calls the user hook, if the game installed one.
    emu.recompiler.idle_probe.disturb();
    if (!bus.trigger_interrupt(emu.cpu, 0x08)) {
        bus.trigger_interrupt(emu.cpu, 0x1C);
    }
}

void FrameLoop::run_slices(Emulation& emu) {
    CpuState& cpu = emu.cpu;
    MemoryBus& bus = emu.bus;
    // Read once: a divisor the game changes during the slices applies from the next frame.
    const double slice_ticks = ticks_per_slice(bus.pit.pit_ch0_divisor);
    // Without a clock the countdown never reaches zero within a frame's 350000 steps, so the
    // step loop pays one decrement either way.
    const Clock::TimePoint deadline =
        slice_clock != nullptr ? slice_clock->now() + SLICE_TIME_BUDGET : Clock::TimePoint::max();
    uint32_t until_clock_check = slice_clock != nullptr ? STEPS_PER_CLOCK_CHECK : UINT32_MAX;
    IdleProbe& probe = emu.recompiler.idle_probe;
    probe.forget_loop();
    for (int slice = 0; slice < SLICES_PER_FRAME; ++slice) {
        if (cpu.halted) {
            return;
        }
        timer_accum = std::min(timer_accum + slice_ticks, TIMER_ACCUM_CAP);
        // A waiting loop the last slice ended in goes on when nothing has reached it since.
        uint32_t done = probe.start_slice(timer_accum >= 1.0, SLICE_STEPS);
        instructions += done;
        idle_skipped += done;
        while (done < SLICE_STEPS && !cpu.halted) {
            // A tick can fall due only here: timer_accum grows between slices, and within one
            // the run below stops before the first instruction that finds IF set while one is
            // owed.
            if (timer_accum >= 1.0 && cpu.flags.if_flag) {
                deliver_timer_tick(emu);
            }
            RunRequest request;
            request.max_steps = std::min(SLICE_STEPS - done, until_clock_check);
            request.tick_due = timer_accum >= 1.0;
            request.idle_skipping = idle_skipping;
            request.slice_done = done;
            request.slice_budget = SLICE_STEPS;
            const RunCount count = emu.recompiler.run(cpu, bus, emu.dos, request);
            if (count.executed == 0) {
                break;  // halted, or an invalid instruction
            }
            done += count.executed + count.skipped;
            instructions += count.executed + count.skipped;
            idle_skipped += count.skipped;
            until_clock_check -= count.executed;
            if (until_clock_check == 0) {
                until_clock_check = STEPS_PER_CLOCK_CHECK;
                if (slice_clock->now() > deadline) {
                    // The rest of this frame's slices are dropped, their timer share with them:
                    // the game runs slower than real time, as it does whenever it is too slow.
                    ++frames_cut_short;
                    return;
                }
            }
        }
    }
}

void FrameLoop::print_timer_diagnostic(Emulation& emu) const {
    const CpuState& cpu = emu.cpu;
    MemoryBus& bus = emu.bus;
    const uint16_t divisor = bus.pit.pit_ch0_divisor;
    log_line(Stream::Out, Reach::Buffered,
             "[TIMER DIAG] frame: %llu | CS:IP: %04X:%04X | DS: %04X | IF: %s | IVT8: "
             "%04X:%04X | PIT ch0: %u (%.1fHz) | ticks_209f: %04X:%04X | cd: %u/%u | "
             "timer_accum: %.2f\n",
             static_cast<unsigned long long>(frame_count), cpu.cs, cpu.ip, cpu.ds,
             cpu.flags.if_flag ? "true" : "false", bus.read_u16(0, 0x22), bus.read_u16(0, 0x20),
             divisor, pit_frequency_hz(divisor),
             bus.read_u16(GAME_DATA_SEGMENT, GAME_TICKS_HIGH_OFFSET),
             bus.read_u16(GAME_DATA_SEGMENT, GAME_TICKS_LOW_OFFSET),
             bus.read_u16(GAME_DATA_SEGMENT, GAME_CD_A_OFFSET),
             bus.read_u16(GAME_DATA_SEGMENT, GAME_CD_B_OFFSET), timer_accum);
}

void FrameLoop::capture_picture(MemoryBus& bus) {
    if (!controls.captures_folder) {
        return;
    }
    const auto saved = save_capture(*controls.captures_folder, frame_buffer.data());
    if (const auto* reason = std::get_if<std::string>(&saved)) {
        log_line(Stream::Err, Reach::AtOnce, "[CAPTURE ERROR] Could not save the picture: %s\n",
                 reason->c_str());
        bus.tag.show(CAPTURE_FAILED_TAG);
        return;
    }
    log_line(Stream::Out, Reach::AtOnce, "[CAPTURE] Saved the picture (320x200) to %s\n",
             std::get<std::filesystem::path>(saved).c_str());
}

void FrameLoop::count_frame(const Emulation& emu) {
    ++frame_count;
    if (frame_count % FRAME_LINE_PERIOD == 0) {
        log_line(Stream::Out, Reach::AtOnce,
                 "[FRAME] Rendered frame %llu, current CS:IP = %04X:%04X\n",
                 static_cast<unsigned long long>(frame_count), emu.cpu.cs, emu.cpu.ip);
    }
}

void FrameLoop::finish_machine_frame(Emulation& emu) {
    count_frame(emu);
    if (rewinder != nullptr) {
        rewinder->after_machine_frame(*this);
    }
}

uint32_t FrameLoop::run_unshown_frames(Emulation& emu, Display& display) {
    const uint32_t most = static_cast<uint32_t>(std::max(fast_forward_max, 1)) - 1;
    const Clock::TimePoint start = slice_clock != nullptr ? slice_clock->now() : Clock::TimePoint{};
    // The costliest frame so far stands for the next one: a frame begun must not make the
    // present late.
    std::chrono::steady_clock::duration costliest{};
    uint32_t ran = 0;
    while (ran < most && !emu.cpu.halted) {
        Clock::TimePoint before{};
        if (slice_clock != nullptr) {
            before = slice_clock->now();
            if (before - start + costliest > FAST_FORWARD_TIME_BUDGET) {
                break;
            }
        }
        // What a presented frame does to the machine, in the same order, without its keys.
        run_slices(emu);
        if (timer_diagnostic && frame_count >= DIAGNOSTIC_FIRST_FRAME &&
            frame_count % DIAGNOSTIC_PERIOD == 0) {
            print_timer_diagnostic(emu);
        }
        if (emu.cpu.halted) {
            emu.bus.tag.show(emu.cpu.cpu_error ? "[ CPU ERROR ]" : "[ GAME ENDED ]");
        }
        emu.bus.render_game_picture(frame_buffer.data());
        // A shown frame draws a counted tag, which counts it down.
        if (emu.bus.tag.overlay_frames > 0) {
            --emu.bus.tag.overlay_frames;
        }
        boundaries = emu.bus.frames.boundaries_taken;
        display.pass_unshown_frame();
        finish_machine_frame(emu);
        ++ran;
        ++frames_unshown;
        if (slice_clock != nullptr) {
            costliest = std::max(costliest, slice_clock->now() - before);
        }
    }
    return ran;
}

bool FrameLoop::rewind_frame(Emulation& emu, Display& display) {
    rewinder->step_back(*this);
    // The game hears no key while its past is shown: a key would change that past. The runner's
    // own keys act, F2's release among them.
    controls.take_input(display, emu.cpu, emu.bus);
    emu.bus.show_captured(frame_buffer.data());
    if (controls.capture_requested) {
        controls.capture_requested = false;
        capture_picture(emu.bus);
    }
    std::copy(frame_buffer.begin(), frame_buffer.end(), tagged_buffer.begin());
    if (controls.help_shown) {
        draw_key_help(tagged_buffer.data(), emu.bus.c64_mode);
    }
    // Drawn here, not through the machine's counted tag: the snapshot shown stays as it was
    // taken, so the game goes on from it exactly.
    ModeTag{std::string(REWIND_TAG), MODE_TAG_FRAMES}.draw(tagged_buffer.data(), emu.bus.c64_mode);
    boundaries = emu.bus.frames.boundaries_taken;
    if (const auto error = display.present(tagged_buffer.data())) {
        log_line(Stream::Err, Reach::AtOnce, "[WINDOW ERROR] Buffer update error: %s\n",
                 error->c_str());
        return false;
    }
    // A recording keeps the way back too, as the player saw it, without the tag.
    recording.add_frame(frame_buffer.data(), emu.bus.speaker);
    if (slice_clock != nullptr) {
        last_present = slice_clock->now();
    }
    fast_last_frame = false;
    if (states != nullptr) {
        states->on_frame_end(*this);
    }
    controls.save_requested = controls.load_requested = false;
    controls.slot_step = 0;
    return true;
}

bool FrameLoop::run_frame(Emulation& emu, Display& display) {
    // Decided by the keys of the frame before, as every runner key acts from the next frame.
    const bool running = !controls.paused();
    const bool rewinding = running && controls.rewind_held && rewinder != nullptr;
    const bool fast = running && !rewinding && controls.fast_forward_held;
    controls.silenced = rewinding || fast;
    if (rewinding) {
        return rewind_frame(emu, display);
    }
    const uint32_t unshown = fast ? run_unshown_frames(emu, display) : 0;

    // Paused: no instruction and no timer share, so virtual time resumes where it stopped.
    if (running) {
        run_slices(emu);
    }

    if (timer_diagnostic && frame_count >= DIAGNOSTIC_FIRST_FRAME &&
        frame_count % DIAGNOSTIC_PERIOD == 0) {
        print_timer_diagnostic(emu);
    }

    handle_key_events(controls.take_input(display, emu.cpu, emu.bus), emu.cpu, emu.bus, emu.dos);

    if (!controls.paused()) {
        if (emu.cpu.halted) {
            emu.bus.tag.show(emu.cpu.cpu_error ? "[ CPU ERROR ]" : "[ GAME ENDED ]");
        }
        emu.bus.render_game_picture(frame_buffer.data(), frame_rows);
    }
    // While paused frame_buffer keeps the last picture shown before the pause.
    if (controls.capture_requested) {
        controls.capture_requested = false;
        capture_picture(emu.bus);
    }
    if (controls.record_requested) {
        controls.record_requested = false;
        if (controls.captures_folder &&
            !recording.toggle(*controls.captures_folder, emu.bus.speaker)) {
            emu.bus.tag.show(RECORDING_FAILED_TAG);
        }
    }
    const uint32_t* shown = frame_buffer.data();
    const bool recording_tag = recording.active() && recording.show_tag;
    const std::string runner_tag = controls.paused() ? std::string(PAUSE_TAG)
                                   : fast            ? fast_forward_tag(fast_forward_factor)
                                   : recording_tag   ? std::string(RECORDING_TAG)
                                                     : std::string();
    if (!runner_tag.empty() || emu.bus.tag.overlay_frames > 0 || controls.help_shown) {
        std::copy(frame_buffer.begin(), frame_buffer.end(), tagged_buffer.begin());
        // The help goes under the tag, which stays readable above it.
        if (controls.help_shown) {
            draw_key_help(tagged_buffer.data(), emu.bus.c64_mode);
        }
        // A tag asked for while paused, fast or recording (a save confirmed, a volume step) stands
        // in for the runner's tag until its frames run out; the runner's comes back after.
        if (!emu.bus.draw_counted_tag(tagged_buffer.data()) && !runner_tag.empty()) {
            ModeTag{runner_tag, MODE_TAG_FRAMES}.draw(tagged_buffer.data(), emu.bus.c64_mode);
        }
        shown = tagged_buffer.data();
    }
    // Kept here too, as the summary after the run outlives the machine.
    boundaries = emu.bus.frames.boundaries_taken;

    if (const auto error = display.present(shown)) {
        log_line(Stream::Err, Reach::AtOnce, "[WINDOW ERROR] Buffer update error: %s\n",
                 error->c_str());
        return false;
    }
    note_fast_forward(fast, unshown + 1);

    // The game's picture alone: the recording never holds the runner's tags.
    recording.add_frame(frame_buffer.data(), emu.bus.speaker);
    count_frame(emu);
    if (states != nullptr) {
        const bool load_while_paused = controls.load_requested && controls.paused();
        states->on_frame_end(*this);
        if (load_while_paused) {
            // The paused window shows what was loaded, not the picture from before.
            emu.bus.show_captured(frame_buffer.data(), frame_rows);
        }
    }
    controls.save_requested = controls.load_requested = false;
    controls.slot_step = 0;
    // The snapshot holds the frame's whole result, a load made by F6 included.
    if (running && rewinder != nullptr) {
        rewinder->after_machine_frame(*this);
    }
    return true;
}

void FrameLoop::note_fast_forward(bool fast, uint32_t machine_frames) {
    const Clock::TimePoint now = slice_clock != nullptr ? slice_clock->now() : Clock::TimePoint{};
    if (fast) {
        // Against real time where there is a clock: a host too slow for the cap shows what it
        // reaches, not what it was allowed.
        double sample = machine_frames;
        const std::chrono::duration<double> since = now - last_present;
        if (slice_clock != nullptr && fast_last_frame && since.count() > 0.0) {
            sample = machine_frames / (since.count() * FRAMES_PER_SECOND);
        }
        // Smoothed, so that the tag reads as a figure rather than a flicker.
        fast_forward_factor = fast_last_frame ? 0.8 * fast_forward_factor + 0.2 * sample : sample;
    }
    fast_last_frame = fast;
    last_present = now;
}

void FrameLoop::run(Emulation& emu, Display& display) {
    while (display.is_open() && !controls.close_requested &&
           !(controls.exit_on_halt && emu.cpu.halted)) {
        if (!run_frame(emu, display)) {
            break;
        }
    }
    recording.stop(emu.bus.speaker);
}
