#include "state/machine_state.h"

#include "bus/memory_bus.h"
#include "common/fnv1a.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"
#include "recompiler/recompiler.h"
#include "sid_player/sid_player.h"
#include "state/state_format.h"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <unistd.h>

namespace {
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
}  // namespace

// The records a save reads, staged: each is what the running machine's record becomes when the
// load is applied.
struct StagedState {
    explicit StagedState(const MachineRefs& machine) : dos(machine.dos.base_dir) {
        // The picture's age is turned into a time on the running machine's clock.
        frames.use_clock(*machine.bus.frames.clock);
    }

    LoopCounters loop;
    CpuState cpu;
    std::vector<uint8_t> memory = std::vector<uint8_t>(MEMORY_SIZE);
    Ega ega;
    Pit pit;
    Keyboard keyboard;
    uint8_t video_mode = 3;
    bool c64_mode = false;
    bool smooth_mode = true;
    ModeTag tag;
    FrameCapture frames;
    SpeakerState speaker;
    DosEnvironment dos;
    LogThrottle bus_log;
    // The soundtrack: applied only when the running machine has a player.
    std::unique_ptr<SidPlayer> player;
};

void StagedStateDeleter::operator()(StagedState* staged) const {
    delete staged;
}

uint64_t game_executable_hash(std::span<const uint8_t> bytes) {
    return fnv1a(bytes);
}

namespace {
// The machine's odds and ends that live in the bus itself, as one section.
template <typename Io>
void serialize_board(Io& io, Keyboard& keyboard, uint8_t& video_mode, bool& c64_mode,
                     bool& smooth_mode, ModeTag& tag) {
    keyboard.serialize(io);
    io(video_mode, c64_mode, smooth_mode);
    tag.serialize(io);
}

// Both logs that summarise repeated lines: what they have printed decides what they print next.
template <typename Io> void serialize_logs(Io& io, LogThrottle& bus_log, LogThrottle& dos_log) {
    bus_log.serialize(io);
    dos_log.serialize(io);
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

void save_player(StateWriter& out, SpeakerCells& cells) {
    const std::lock_guard lock(cells.sid_lock);
    SidPlayer* player = cells.sid_player.get();
    out.boolean(player != nullptr && player->memory.sid != nullptr);
    if (player == nullptr || player->memory.sid == nullptr) {
        return;
    }
    player->serialize(out);
    const SidChip& chip = *player->memory.sid;
    SidClock clock{chip.output_rate_hz(), chip.clock_remainder(), chip.previous_output()};
    clock.serialize(out);
}

void load_player(StateReader& in, StagedState& staged, SpeakerCells& cells) {
    if (!in.boolean()) {
        return;
    }
    auto saved = std::make_unique<SidPlayer>();
    saved->serialize(in);
    SidClock clock;
    clock.serialize(in);
    if (!in.ok()) {
        return;
    }
    if (auto fault =
            saved_player_fault({clock.rate_hz, saved->samples_per_frame, saved->frame_countdown,
                                clock.clock_remainder, saved->play_address},
                               cells.sid_player.get())) {
        in.fail(std::move(*fault));
    }
    if (!in.ok() || cells.sid_player == nullptr || cells.sid_player->memory.sid == nullptr) {
        return;  // a machine without a tune keeps its silence
    }
    // Only this thread ever replaces the player's chip, so its settings can be read unlocked.
    const SidChip& running = *cells.sid_player->memory.sid;
    saved->memory.sid =
        SidChip::create(SidModel::Mos6581, running.chip_clock_hz(), running.output_rate_hz());
    if (saved->memory.sid == nullptr) {
        in.fail("cannot rebuild the SID chip");
        return;
    }
    for (uint8_t reg = 0; reg < SID_WRITABLE_REGISTERS; ++reg) {
        saved->memory.sid->write(reg, saved->memory.sid_written[reg]);
    }
    if (clock.rate_hz == running.output_rate_hz()) {
        (void)saved->memory.sid->restore_clock(clock.clock_remainder, clock.previous_output);
    } else {
        // Another device rate: the frame keeps its share of time at the new rate.
        const uint32_t samples = cells.sid_player->samples_per_frame;
        saved->frame_countdown = static_cast<uint32_t>(std::min<uint64_t>(
            uint64_t{saved->frame_countdown} * samples / saved->samples_per_frame, samples - 1));
        saved->samples_per_frame = samples;
    }
    staged.player = std::move(saved);
}

// ---- the file ----

struct SectionLoader {
    Tag tag;
    std::function<void(StateReader&)> load;
};

template <typename Save> std::vector<uint8_t> section_bytes(Save&& save) {
    StateWriter out;
    save(out);
    return std::move(out.data());
}
}  // namespace

std::vector<uint8_t> save_machine_state(const MachineRefs& machine, uint64_t game_hash,
                                        std::string_view program_version) {
    MemoryBus& bus = machine.bus;
    SpeakerState speaker = bus.speaker.state();
    const std::vector<StateSection> sections = {
        {GAME_TAG, section_bytes([&](StateWriter& out) { out.u64(game_hash); })},
        {LOOP_TAG, section_bytes([&](StateWriter& out) { machine.loop.serialize(out); })},
        {CPU_TAG, section_bytes([&](StateWriter& out) { machine.cpu.serialize(out); })},
        {MEMORY_TAG, section_bytes([&](StateWriter& out) {
             const MachineMemory& memory = bus.memory;  // read through the view that notes nothing
             out.bytes(std::span(memory.data(), memory.size()));
         })},
        {EGA_TAG, section_bytes([&](StateWriter& out) { bus.ega.serialize(out); })},
        {PIT_TAG, section_bytes([&](StateWriter& out) { bus.pit.serialize(out); })},
        {BOARD_TAG, section_bytes([&](StateWriter& out) {
             serialize_board(out, bus.keyboard, bus.video_mode, bus.c64_mode, bus.smooth_mode,
                             bus.tag);
         })},
        {FRAMES_TAG, section_bytes([&](StateWriter& out) { bus.frames.serialize(out); })},
        {SPEAKER_TAG, section_bytes([&](StateWriter& out) { speaker.serialize(out); })},
        {DOS_TAG, section_bytes([&](StateWriter& out) { machine.dos.serialize(out); })},
        {LOG_TAG,
         section_bytes([&](StateWriter& out) { serialize_logs(out, bus.log, machine.dos.log); })},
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
    StagedStatePtr staged(new StagedState(machine));
    StagedState& s = *staged;
    const std::vector<SectionLoader> loaders = {
        {GAME_TAG,
         [&](StateReader& in) {
             if (in.u64() != game_hash && in.ok()) {
                 in.fail("belongs to another game executable than the one running");
             }
         }},
        {LOOP_TAG, [&](StateReader& in) { s.loop.serialize(in); }},
        {CPU_TAG, [&](StateReader& in) { s.cpu.serialize(in); }},
        {MEMORY_TAG, [&](StateReader& in) { in.bytes(s.memory); }},
        {EGA_TAG, [&](StateReader& in) { s.ega.serialize(in); }},
        {PIT_TAG, [&](StateReader& in) { s.pit.serialize(in); }},
        {BOARD_TAG,
         [&](StateReader& in) {
             serialize_board(in, s.keyboard, s.video_mode, s.c64_mode, s.smooth_mode, s.tag);
         }},
        {FRAMES_TAG, [&](StateReader& in) { s.frames.serialize(in); }},
        {SPEAKER_TAG, [&](StateReader& in) { s.speaker.serialize(in); }},
        {DOS_TAG, [&](StateReader& in) { s.dos.serialize(in, reopen_file); }},
        {LOG_TAG, [&](StateReader& in) { serialize_logs(in, s.bus_log, s.dos.log); }},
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
    // The staged capture runs on the machine's clock and its row cache starts empty, as in a
    // fresh process: nothing of the machine before the load stays behind. How motion is searched
    // belongs to the process.
    s.frames.motion_search = bus.frames.motion_search;
    std::swap(bus.frames, s.frames);
    bus.speaker.restore(s.speaker);
    std::swap(bus.log, s.bus_log);
    std::swap(machine.dos, s.dos);  // the old files close with the staged record

    if (s.player) {
        const std::lock_guard lock(bus.speaker.cells->sid_lock);
        std::swap(bus.speaker.cells->sid_player, s.player);
    }

    // Nothing decoded or watched before the load says anything about the loaded memory.
    Recompiler fresh(machine.recompiler.code_segment);
    fresh.plain_machine = machine.recompiler.plain_machine;
    fresh.use_decode_cache = machine.recompiler.use_decode_cache;
    fresh.use_blocks = machine.recompiler.use_blocks;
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
