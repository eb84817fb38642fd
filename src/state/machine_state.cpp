#include "state/machine_state.h"

#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"
#include "recompiler/recompiler.h"
#include "sid_player/sid_player.h"
#include "state/state_format.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <unistd.h>

namespace {
constexpr size_t PICTURE_BYTES = SCREEN_PIXELS * 4;
constexpr size_t MAX_TAG_TEXT_BYTES = 64;
constexpr size_t MAX_NAME_BYTES = 4096;
// A DOS name is at most one segment of bytes, each of which may become three in UTF-8.
constexpr size_t MAX_DOS_NAME_BYTES = 3 * MAX_DOS_STRING_BYTES;
// DOS positions are 32-bit; anything far beyond is not a position the game reached.
constexpr uint64_t MAX_FILE_POSITION = uint64_t{1} << 40;
constexpr uint32_t C64_RAM_BYTES = 0x10000;
constexpr uint8_t SID_WRITABLE_REGISTERS = 0x19;  // $D400-$D418; the rest only read

using Tag = std::array<char, 4>;
constexpr Tag GAME_TAG = {'G', 'A', 'M', 'E'};
constexpr Tag LOOP_TAG = {'L', 'O', 'O', 'P'};
constexpr Tag CPU_TAG = {'C', 'P', 'U', ' '};
constexpr Tag MEMORY_TAG = {'M', 'E', 'M', ' '};
constexpr Tag EGA_TAG = {'E', 'G', 'A', ' '};
constexpr Tag PIT_TAG = {'P', 'I', 'T', ' '};
constexpr Tag BOARD_TAG = {'B', 'O', 'R', 'D'};  // keyboard latch, BIOS video mode, mode keys, tag
constexpr Tag FRAMES_TAG = {'F', 'R', 'A', 'M'};
constexpr Tag SPEAKER_TAG = {'S', 'P', 'K', 'R'};
constexpr Tag DOS_TAG = {'D', 'O', 'S', ' '};
constexpr Tag LOG_TAG = {'L', 'O', 'G', 'S'};
constexpr Tag C64_TAG = {'C', '6', '4', ' '};

std::string tag_name(const Tag& tag) {
    return std::string(tag.data(), tag.size());
}

std::span<const uint8_t> as_bytes(const std::vector<uint32_t>& pixels) {
    return {reinterpret_cast<const uint8_t*>(pixels.data()), pixels.size() * 4};
}
}  // namespace

// The C64 player's part of a save: everything the player holds, its chip as registers.
struct SavedPlayer {
    Mos6502 cpu;
    std::vector<uint8_t> ram = std::vector<uint8_t>(C64_RAM_BYTES);
    uint32_t samples_per_frame = 1;
    uint32_t frame_countdown = 0;
    uint16_t play_address = 0;
    std::array<uint8_t, 32> sid_written{};
    uint32_t rate_hz = 1;
    uint64_t clock_remainder = 0;
    int16_t previous_output = 0;
};

struct StagedState {
    LoopCounters loop;
    CpuState cpu;
    std::vector<uint8_t> memory;
    Ega ega;
    Pit pit;
    Keyboard keyboard;
    uint8_t video_mode = 3;
    bool c64_mode = false;
    bool smooth_mode = true;
    ModeTag tag;
    std::vector<uint32_t> prev_frame = std::vector<uint32_t>(SCREEN_PIXELS);
    std::vector<uint32_t> cur_frame = std::vector<uint32_t>(SCREEN_PIXELS);
    std::array<int16_t, SCREEN_HEIGHT> row_dx{};
    std::array<int16_t, SCREEN_HEIGHT> row_dy{};
    uint64_t boundaries_taken = 0;
    int64_t boundary_age_ns = 0;
    bool speaker_enabled = false;
    uint32_t speaker_frequency = 0;
    bool speaker_c64_mode = false;
    float render_phase = 0.0f;
    // DOS
    std::deque<std::pair<uint8_t, uint8_t>> key_queue;
    std::vector<std::string> find_names;
    size_t find_index = 0;
    std::map<uint16_t, HostFile> open_files;
    uint32_t tick_count = 0;
    uint16_t next_handle = FIRST_FILE_HANDLE;
    uint16_t dta_segment = 0, dta_offset = 0, next_segment = 0;
    uint16_t log_cs = 0, log_ip = 0;
    LogThrottle bus_log, dos_log;
    // The soundtrack: applied only when the running machine has a player.
    std::optional<SavedPlayer> player;
    std::unique_ptr<SidChip> sid;
};

void StagedStateDeleter::operator()(StagedState* staged) const {
    delete staged;
}

uint64_t game_executable_hash(std::span<const uint8_t> bytes) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (const uint8_t byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

namespace {
// ---- one save and one load per record ----

void save_loop(StateWriter& out, const LoopCounters& loop) {
    out.f64(loop.timer_accum);
    out.u64(loop.frame_count);
    out.u64(loop.instructions);
    out.u64(loop.ticks);
    out.u32(loop.initialisation_steps);
}

void load_loop(StateReader& in, LoopCounters& loop) {
    loop.timer_accum = in.f64();
    loop.frame_count = in.u64();
    loop.instructions = in.u64();
    loop.ticks = in.u64();
    loop.initialisation_steps = in.u32();
    if (!std::isfinite(loop.timer_accum) || loop.timer_accum < 0.0) {
        in.fail("has a timer share that is not a count of ticks");
    }
    if (loop.frame_count > MAX_SAVED_FRAME_COUNT) {
        in.fail("has a frame count of " + std::to_string(loop.frame_count));
    }
}

// Registers through the record's fields and FLAGS as the word PUSHF stores, never through any
// form the interpreter may keep internally.
void save_cpu(StateWriter& out, const CpuState& cpu) {
    for (const uint16_t word : {cpu.ax, cpu.cx, cpu.dx, cpu.bx, cpu.sp, cpu.bp, cpu.si, cpu.di,
                                cpu.es, cpu.cs, cpu.ss, cpu.ds, cpu.ip}) {
        out.u16(word);
    }
    out.u16(cpu.flags.to_u16());
    out.boolean(cpu.halted);
    out.boolean(cpu.cpu_error);
}

void load_cpu(StateReader& in, CpuState& cpu) {
    for (uint16_t* word : {&cpu.ax, &cpu.cx, &cpu.dx, &cpu.bx, &cpu.sp, &cpu.bp, &cpu.si, &cpu.di,
                           &cpu.es, &cpu.cs, &cpu.ss, &cpu.ds, &cpu.ip}) {
        *word = in.u16();
    }
    const uint16_t flags = in.u16();
    cpu.flags = Flags::from_u16(flags);
    if (cpu.flags.to_u16() != flags) {
        in.fail("has a FLAGS word no 8086 holds");
    }
    cpu.halted = in.boolean();
    cpu.cpu_error = in.boolean();
}

void save_memory(StateWriter& out, const MemoryBus& bus) {
    out.bytes(bus.memory);
}

void load_memory(StateReader& in, std::vector<uint8_t>& memory) {
    memory.assign(MEMORY_SIZE, 0);
    in.bytes(memory);
}

void save_ega(StateWriter& out, const Ega& ega) {
    for (const auto& plane : ega.vram) {
        out.bytes(plane);
    }
    out.bytes(ega.latches);
    out.bytes(ega.palette_regs);
    for (const uint8_t reg :
         {ega.seq_index, ega.map_mask, ega.gc_index, ega.set_reset, ega.enable_set_reset,
          ega.color_compare, ega.data_rotate, ega.read_map_select, ega.gc_mode, ega.gc_misc,
          ega.color_dont_care, ega.bit_mask}) {
        out.u8(reg);
    }
    out.boolean(ega.vram_dirty);
}

void load_ega(StateReader& in, Ega& ega) {
    for (auto& plane : ega.vram) {
        in.bytes(plane);
    }
    in.bytes(ega.latches);
    in.bytes(ega.palette_regs);
    for (uint8_t* reg :
         {&ega.seq_index, &ega.map_mask, &ega.gc_index, &ega.set_reset, &ega.enable_set_reset,
          &ega.color_compare, &ega.data_rotate, &ega.read_map_select, &ega.gc_mode, &ega.gc_misc,
          &ega.color_dont_care, &ega.bit_mask}) {
        *reg = in.u8();
    }
    ega.vram_dirty = in.boolean();
    // The ports store only these bits; a value beyond them comes from no running machine.
    const struct {
        uint8_t value;
        uint8_t mask;
    } masked[] = {{ega.map_mask, 0x0F},         {ega.set_reset, 0x0F},
                  {ega.enable_set_reset, 0x0F}, {ega.color_compare, 0x0F},
                  {ega.read_map_select, 0x03},  {ega.color_dont_care, 0x0F}};
    for (const auto& reg : masked) {
        if ((reg.value & ~reg.mask) != 0) {
            in.fail("has an EGA register value no port write gives");
        }
    }
    for (const uint8_t entry : ega.palette_regs) {
        if (entry > 0x0F) {
            in.fail("has a palette register above 15");
        }
    }
}

void save_pit(StateWriter& out, const Pit& pit) {
    out.u16(pit.pit_ch0_divisor);
    out.u16(pit.pit_ch2_divisor);
    out.boolean(pit.pit_ch0_high_next);
    out.boolean(pit.pit_ch2_high_next);
    out.u16(pit.pit_read_counter);
    out.u8(pit.port61);
}

void load_pit(StateReader& in, Pit& pit) {
    pit.pit_ch0_divisor = in.u16();
    pit.pit_ch2_divisor = in.u16();
    pit.pit_ch0_high_next = in.boolean();
    pit.pit_ch2_high_next = in.boolean();
    pit.pit_read_counter = in.u16();
    pit.port61 = in.u8();
}

void save_board(StateWriter& out, const MemoryBus& bus) {
    out.u8(bus.keyboard.key_latch);
    out.u8(bus.video_mode);
    out.boolean(bus.c64_mode);
    out.boolean(bus.smooth_mode);
    out.text(bus.tag.overlay_text);
    out.u32(bus.tag.overlay_frames);
}

void load_board(StateReader& in, StagedState& staged) {
    staged.keyboard.key_latch = in.u8();
    staged.video_mode = in.u8();
    staged.c64_mode = in.boolean();
    staged.smooth_mode = in.boolean();
    staged.tag.overlay_text = in.text(MAX_TAG_TEXT_BYTES);
    staged.tag.overlay_frames = in.u32();
    if (staged.tag.overlay_frames > MODE_TAG_FRAMES) {
        in.fail("shows a tag for longer than any tag is shown");
    }
}

// The two pictures, their motion, and the age of the latest: the interpolation phase continues
// from the same point on the loading machine's clock.
void save_frames(StateWriter& out, const FrameCapture& frames) {
    out.bytes(as_bytes(frames.prev_frame));
    out.bytes(as_bytes(frames.cur_frame));
    for (const int16_t dx : frames.row_dx) {
        out.i16(dx);
    }
    for (const int16_t dy : frames.row_dy) {
        out.i16(dy);
    }
    out.u64(frames.boundaries_taken);
    const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(frames.clock->now() -
                                                                          frames.last_boundary);
    out.i64(std::clamp<int64_t>(age.count(), 0, MAX_SAVED_BOUNDARY_AGE_NS));
}

void load_picture(StateReader& in, std::vector<uint32_t>& picture) {
    std::vector<uint8_t> bytes(PICTURE_BYTES);
    in.bytes(bytes);
    for (size_t k = 0; k < SCREEN_PIXELS; ++k) {
        picture[k] = static_cast<uint32_t>(bytes[4 * k]) |
                     static_cast<uint32_t>(bytes[4 * k + 1]) << 8 |
                     static_cast<uint32_t>(bytes[4 * k + 2]) << 16 |
                     static_cast<uint32_t>(bytes[4 * k + 3]) << 24;
        if (picture[k] > 0xFFFFFF) {
            in.fail("has a picture with pixels that are not RGB");
            return;
        }
    }
}

void load_frames(StateReader& in, StagedState& staged) {
    load_picture(in, staged.prev_frame);
    load_picture(in, staged.cur_frame);
    for (int16_t& dx : staged.row_dx) {
        dx = in.i16();
    }
    for (int16_t& dy : staged.row_dy) {
        dy = in.i16();
    }
    staged.boundaries_taken = in.u64();
    staged.boundary_age_ns = in.i64();
    if (staged.boundary_age_ns < 0 || staged.boundary_age_ns > MAX_SAVED_BOUNDARY_AGE_NS) {
        in.fail("has a last picture from outside the hour before the save");
    }
}

void save_speaker(StateWriter& out, const PcSpeaker& speaker) {
    out.boolean(speaker.cells->enabled.load(std::memory_order_relaxed));
    out.u32(speaker.cells->frequency.load(std::memory_order_relaxed));
    out.boolean(speaker.cells->c64_mode.load(std::memory_order_relaxed));
    out.f32(speaker.render_phase());
}

void load_speaker(StateReader& in, StagedState& staged) {
    staged.speaker_enabled = in.boolean();
    staged.speaker_frequency = in.u32();
    staged.speaker_c64_mode = in.boolean();
    staged.render_phase = in.f32();
    if (!(staged.render_phase >= 0.0f && staged.render_phase < 1.0f)) {
        in.fail("has a square-wave phase outside [0, 1)");
    }
}

void save_throttle(StateWriter& out, const LogThrottle& log) {
    // Sorted, so that the same machine always gives the same bytes.
    std::vector<std::pair<uint64_t, uint64_t>> counts(log.counts.begin(), log.counts.end());
    std::sort(counts.begin(), counts.end());
    out.u32(static_cast<uint32_t>(counts.size()));
    for (const auto& [key, count] : counts) {
        out.u64(key);
        out.u64(count);
    }
    out.u64(log.further);
}

void load_throttle(StateReader& in, LogThrottle& log) {
    const uint32_t places = in.u32();
    if (places > LogThrottle::MAX_PLACES) {
        in.fail("remembers more log places than the log keeps");
        return;
    }
    for (uint32_t k = 0; k < places && in.ok(); ++k) {
        const uint64_t key = in.u64();
        const uint64_t count = in.u64();
        if (count == 0 || !log.counts.emplace(key, count).second) {
            in.fail("has a log place twice or with no line");
        }
    }
    log.further = in.u64();
}

void save_logs(StateWriter& out, const MemoryBus& bus, const DosEnvironment& dos) {
    save_throttle(out, bus.log);
    save_throttle(out, dos.log);
}

void load_logs(StateReader& in, StagedState& staged) {
    load_throttle(in, staged.bus_log);
    load_throttle(in, staged.dos_log);
}

off_t file_position(const HostFile& file) {
    return ::lseek(file.fd, 0, SEEK_CUR);
}

void save_dos(StateWriter& out, const DosEnvironment& dos) {
    out.u32(dos.tick_count);
    out.u16(dos.next_handle);
    out.u16(dos.dta_segment);
    out.u16(dos.dta_offset);
    out.u16(dos.next_segment);
    out.u16(dos.log_cs);
    out.u16(dos.log_ip);
    out.u32(static_cast<uint32_t>(dos.key_queue.size()));
    for (const auto& [ascii, scan] : dos.key_queue) {
        out.u8(ascii);
        out.u8(scan);
    }
    out.u32(static_cast<uint32_t>(dos.find_results.size()));
    for (const auto& result : dos.find_results) {
        out.text(result.first);  // the entry name; its path is the game folder's entry
    }
    out.u64(dos.find_index);
    out.u32(static_cast<uint32_t>(dos.open_files.size()));
    for (const auto& [handle, file] : dos.open_files) {
        out.u16(handle);
        out.text(file.dos_name);
        out.text(file.host_name);
        out.u8(static_cast<uint8_t>(file.access));
        out.u64(static_cast<uint64_t>(std::max<off_t>(file_position(file), 0)));
    }
}

// One entry name of the game folder: no separator, not "." or "..", no NUL.
bool is_plain_entry_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Opens the game's file again by the rule the game's own open followed (reading may follow a
// link out of the folder, writing never leaves it), so every file a save holds can be reopened;
// never created or truncated.
std::variant<HostFile, std::string> reopen_file(const DosEnvironment& dos,
                                                const std::string& host_name, FileAccess access,
                                                uint64_t position) {
    const std::string quoted = quote_for_log(host_name);
    if (!is_plain_entry_name(host_name)) {
        return "open file " + quoted + " is not a name inside the game folder";
    }
    auto opened = open_game_file(dos.base_dir, host_name,
                                 access == FileAccess::ReadWrite ? O_RDWR : O_RDONLY);
    if (const auto* refusal = std::get_if<GameFileRefusal>(&opened)) {
        switch (refusal->kind) {
        case GameFileRefusal::Kind::Missing:
            return "open file " + quoted + " no longer exists in the game folder";
        case GameFileRefusal::Kind::OutsideFolder:
            return "open file " + quoted + " leads outside the game folder";
        case GameFileRefusal::Kind::Other: break;
        }
        return "open file " + quoted + " cannot be opened: " + refusal->reason;
    }
    HostFile file = std::get<HostFile>(std::move(opened));
    if (::lseek(file.fd, static_cast<off_t>(position), SEEK_SET) < 0) {
        return "open file " + quoted + " cannot be set to its position";
    }
    file.host_name = host_name;
    file.access = access;
    return file;
}

void load_dos(StateReader& in, StagedState& staged, const DosEnvironment& dos) {
    staged.tick_count = in.u32();
    staged.next_handle = in.u16();
    staged.dta_segment = in.u16();
    staged.dta_offset = in.u16();
    staged.next_segment = in.u16();
    staged.log_cs = in.u16();
    staged.log_ip = in.u16();
    if (staged.next_handle < FIRST_FILE_HANDLE) {
        in.fail("gives files a handle of a standard device");
    }
    const uint32_t keys = in.u32();
    if (keys > in.remaining() / 2) {
        in.fail("ends early");
        return;
    }
    for (uint32_t k = 0; k < keys; ++k) {
        const uint8_t ascii = in.u8();
        staged.key_queue.emplace_back(ascii, in.u8());
    }
    const uint32_t found = in.u32();
    if (found > in.remaining() / 4) {
        in.fail("ends early");
        return;
    }
    for (uint32_t k = 0; k < found && in.ok(); ++k) {
        std::string name = in.text(MAX_NAME_BYTES);
        if (in.ok() && !is_plain_entry_name(name)) {
            in.fail("has a search result that is not a name inside the game folder");
        }
        staged.find_names.push_back(std::move(name));
    }
    const uint64_t index = in.u64();
    if (index > staged.find_names.size()) {
        in.fail("has a search position past its results");
    }
    staged.find_index = static_cast<size_t>(index);
    const uint32_t files = in.u32();
    if (files > in.remaining() / 19) {
        in.fail("ends early");
        return;
    }
    for (uint32_t k = 0; k < files && in.ok(); ++k) {
        const uint16_t handle = in.u16();
        std::string dos_name = in.text(MAX_DOS_NAME_BYTES);
        const std::string host_name = in.text(MAX_NAME_BYTES);
        const uint8_t access = in.u8();
        const uint64_t position = in.u64();
        if (!in.ok()) {
            return;
        }
        if (handle < FIRST_FILE_HANDLE || staged.open_files.contains(handle)) {
            in.fail("has open file handle " + std::to_string(handle) + " twice or for a device");
            return;
        }
        if (access > static_cast<uint8_t>(FileAccess::ReadWrite) || position > MAX_FILE_POSITION) {
            in.fail("has an open file with an access mode or position no DOS call gives");
            return;
        }
        auto reopened = reopen_file(dos, host_name, static_cast<FileAccess>(access), position);
        if (const auto* reason = std::get_if<std::string>(&reopened)) {
            in.fail(*reason);
            return;
        }
        HostFile file = std::get<HostFile>(std::move(reopened));
        file.dos_name = std::move(dos_name);
        staged.open_files.emplace(handle, std::move(file));
    }
}

void save_player(StateWriter& out, SpeakerCells& cells) {
    const std::lock_guard lock(cells.sid_lock);
    const SidPlayer* player = cells.sid_player.get();
    out.boolean(player != nullptr && player->memory.sid != nullptr);
    if (player == nullptr || player->memory.sid == nullptr) {
        return;
    }
    for (const uint8_t reg :
         {player->cpu.a, player->cpu.x, player->cpu.y, player->cpu.sp, player->cpu.p}) {
        out.u8(reg);
    }
    out.u16(player->cpu.pc);
    out.u64(player->cpu.cycles);
    out.bytes(player->memory.ram);
    out.u32(player->samples_per_frame);
    out.u32(player->frame_countdown);
    out.u16(player->play_address);
    out.bytes(player->memory.sid_written);
    out.u32(player->memory.sid->output_rate_hz());
    out.u64(player->memory.sid->clock_remainder());
    out.i16(player->memory.sid->previous_output());
}

void load_player(StateReader& in, StagedState& staged, SpeakerCells& cells) {
    if (!in.boolean()) {
        return;
    }
    SavedPlayer saved;
    for (uint8_t* reg : {&saved.cpu.a, &saved.cpu.x, &saved.cpu.y, &saved.cpu.sp, &saved.cpu.p}) {
        *reg = in.u8();
    }
    saved.cpu.pc = in.u16();
    saved.cpu.cycles = in.u64();
    in.bytes(saved.ram);
    saved.samples_per_frame = in.u32();
    saved.frame_countdown = in.u32();
    saved.play_address = in.u16();
    in.bytes(saved.sid_written);
    saved.rate_hz = in.u32();
    saved.clock_remainder = in.u64();
    saved.previous_output = in.i16();
    if (auto fault =
            saved_player_fault({saved.rate_hz, saved.samples_per_frame, saved.frame_countdown,
                                saved.clock_remainder, saved.play_address},
                               cells.sid_player.get())) {
        in.fail(std::move(*fault));
    }
    if (!in.ok() || cells.sid_player == nullptr || cells.sid_player->memory.sid == nullptr) {
        return;  // a machine without a tune keeps its silence
    }
    // Only this thread ever replaces the player's chip, so its settings can be read unlocked.
    const SidChip& running = *cells.sid_player->memory.sid;
    staged.sid =
        SidChip::create(SidModel::Mos6581, running.chip_clock_hz(), running.output_rate_hz());
    if (staged.sid == nullptr) {
        in.fail("cannot rebuild the SID chip");
        return;
    }
    for (uint8_t reg = 0; reg < SID_WRITABLE_REGISTERS; ++reg) {
        staged.sid->write(reg, saved.sid_written[reg]);
    }
    if (saved.rate_hz == running.output_rate_hz()) {
        (void)staged.sid->restore_clock(saved.clock_remainder, saved.previous_output);
    } else {
        // Another device rate: the frame keeps its share of time at the new rate.
        const uint32_t samples = cells.sid_player->samples_per_frame;
        saved.frame_countdown = static_cast<uint32_t>(std::min<uint64_t>(
            uint64_t{saved.frame_countdown} * samples / saved.samples_per_frame, samples - 1));
        saved.samples_per_frame = samples;
    }
    staged.player = std::move(saved);
}

// ---- the file ----

struct SectionLoader {
    Tag tag;
    std::function<void(StateReader&)> load;
};

std::vector<uint8_t> section_bytes(const std::function<void(StateWriter&)>& save) {
    StateWriter out;
    save(out);
    return std::move(out.data());
}
}  // namespace

std::vector<uint8_t> save_machine_state(const MachineRefs& machine, uint64_t game_hash,
                                        std::string_view program_version) {
    MemoryBus& bus = machine.bus;
    const std::vector<StateSection> sections = {
        {GAME_TAG, section_bytes([&](StateWriter& out) { out.u64(game_hash); })},
        {LOOP_TAG, section_bytes([&](StateWriter& out) { save_loop(out, machine.loop); })},
        {CPU_TAG, section_bytes([&](StateWriter& out) { save_cpu(out, machine.cpu); })},
        {MEMORY_TAG, section_bytes([&](StateWriter& out) { save_memory(out, bus); })},
        {EGA_TAG, section_bytes([&](StateWriter& out) { save_ega(out, bus.ega); })},
        {PIT_TAG, section_bytes([&](StateWriter& out) { save_pit(out, bus.pit); })},
        {BOARD_TAG, section_bytes([&](StateWriter& out) { save_board(out, bus); })},
        {FRAMES_TAG, section_bytes([&](StateWriter& out) { save_frames(out, bus.frames); })},
        {SPEAKER_TAG, section_bytes([&](StateWriter& out) { save_speaker(out, bus.speaker); })},
        {DOS_TAG, section_bytes([&](StateWriter& out) { save_dos(out, machine.dos); })},
        {LOG_TAG, section_bytes([&](StateWriter& out) { save_logs(out, bus, machine.dos); })},
        {C64_TAG, section_bytes([&](StateWriter& out) { save_player(out, *bus.speaker.cells); })},
    };
    return build_state_file(program_version, sections);
}

std::variant<StagedStatePtr, std::string>
stage_machine_state(std::span<const uint8_t> file, const MachineRefs& machine, uint64_t game_hash) {
    auto opened = open_state_container(file);
    if (const auto* error = std::get_if<std::string>(&opened)) {
        return *error;
    }
    const StateContainer& container = std::get<StateContainer>(opened);
    StagedStatePtr staged(new StagedState);
    StagedState& s = *staged;
    const std::vector<SectionLoader> loaders = {
        {GAME_TAG,
         [&](StateReader& in) {
             if (in.u64() != game_hash && in.ok()) {
                 in.fail("belongs to another game executable than the one running");
             }
         }},
        {LOOP_TAG, [&](StateReader& in) { load_loop(in, s.loop); }},
        {CPU_TAG, [&](StateReader& in) { load_cpu(in, s.cpu); }},
        {MEMORY_TAG, [&](StateReader& in) { load_memory(in, s.memory); }},
        {EGA_TAG, [&](StateReader& in) { load_ega(in, s.ega); }},
        {PIT_TAG, [&](StateReader& in) { load_pit(in, s.pit); }},
        {BOARD_TAG, [&](StateReader& in) { load_board(in, s); }},
        {FRAMES_TAG, [&](StateReader& in) { load_frames(in, s); }},
        {SPEAKER_TAG, [&](StateReader& in) { load_speaker(in, s); }},
        {DOS_TAG, [&](StateReader& in) { load_dos(in, s, machine.dos); }},
        {LOG_TAG, [&](StateReader& in) { load_logs(in, s); }},
        {C64_TAG, [&](StateReader& in) { load_player(in, s, *machine.bus.speaker.cells); }},
    };
    for (const auto& section : container.sections) {
        const std::string& tag = section.first;
        const bool known = std::any_of(loaders.begin(), loaders.end(),
                                       [&](const auto& l) { return tag_name(l.tag) == tag; });
        if (!known) {
            return "the save has an unknown section \"" + tag + "\"";
        }
    }
    for (const SectionLoader& loader : loaders) {
        const std::string name = tag_name(loader.tag);
        const auto found = container.sections.find(name);
        if (found == container.sections.end()) {
            return "the save has no section \"" + name + "\"";
        }
        StateReader in(found->second);
        loader.load(in);
        if (in.ok() && !in.at_end()) {
            in.fail("is longer than its fields");
        }
        if (!in.ok()) {
            return "section \"" + name + "\" " + in.error();
        }
    }
    return staged;
}

const LoopCounters& staged_loop_counters(const StagedState& staged) {
    return staged.loop;
}

void apply_staged_state(StagedState& s, MachineRefs& machine) {
    MemoryBus& bus = machine.bus;
    machine.loop = s.loop;
    machine.cpu = s.cpu;
    // Written through the memory's writable view: the bytes under kept instructions are all
    // taken as written.
    std::copy(s.memory.begin(), s.memory.end(), bus.memory.begin());
    std::swap(bus.ega, s.ega);
    bus.pit = s.pit;
    bus.keyboard = s.keyboard;
    bus.video_mode = s.video_mode;
    bus.c64_mode = s.c64_mode;
    bus.smooth_mode = s.smooth_mode;
    bus.tag = s.tag;
    std::swap(bus.frames.prev_frame, s.prev_frame);
    std::swap(bus.frames.cur_frame, s.cur_frame);
    bus.frames.row_dx = s.row_dx;
    bus.frames.row_dy = s.row_dy;
    bus.frames.boundaries_taken = s.boundaries_taken;
    // The capture's row cache checks itself against the planes, but starts empty as in a fresh
    // process: nothing of the machine before the load stays behind.
    bus.frames.converted_rows = ConvertedRows{};
    bus.frames.last_boundary =
        bus.frames.clock->now() - std::chrono::nanoseconds(s.boundary_age_ns);
    bus.speaker.set_gate(s.speaker_enabled, s.speaker_frequency);
    bus.speaker.set_c64_mode(s.speaker_c64_mode);
    bus.speaker.load_render_phase(s.render_phase);
    std::swap(bus.log, s.bus_log);

    DosEnvironment& dos = machine.dos;
    dos.key_queue = std::move(s.key_queue);
    dos.find_results.clear();
    for (std::string& name : s.find_names) {
        std::filesystem::path path = join_inside(dos.base_dir, name);
        dos.find_results.emplace_back(std::move(name), std::move(path));
    }
    dos.find_index = s.find_index;
    std::swap(dos.open_files, s.open_files);  // the old files close with the staged record
    dos.tick_count = s.tick_count;
    dos.next_handle = s.next_handle;
    dos.dta_segment = s.dta_segment;
    dos.dta_offset = s.dta_offset;
    dos.next_segment = s.next_segment;
    std::swap(dos.log, s.dos_log);
    dos.log_cs = s.log_cs;
    dos.log_ip = s.log_ip;

    if (s.player && s.sid) {
        const std::lock_guard lock(bus.speaker.cells->sid_lock);
        SidPlayer& player = *bus.speaker.cells->sid_player;
        player.cpu = s.player->cpu;
        std::swap(player.memory.ram, s.player->ram);
        player.memory.sid_written = s.player->sid_written;
        std::swap(player.memory.sid, s.sid);
        player.samples_per_frame = s.player->samples_per_frame;
        player.frame_countdown = s.player->frame_countdown;
        player.play_address = s.player->play_address;
    }

    // Nothing decoded or watched before the load says anything about the loaded memory.
    Recompiler fresh(machine.recompiler.code_segment);
    fresh.plain_machine = machine.recompiler.plain_machine;
    fresh.use_decode_cache = machine.recompiler.use_decode_cache;
    machine.recompiler = std::move(fresh);
}

std::optional<std::string> load_machine_state(std::span<const uint8_t> file, MachineRefs& machine,
                                              uint64_t game_hash) {
    auto staged = stage_machine_state(file, machine, game_hash);
    if (auto* error = std::get_if<std::string>(&staged)) {
        return std::move(*error);
    }
    apply_staged_state(*std::get<StagedStatePtr>(staged), machine);
    return std::nullopt;
}
