// libFuzzer target: a save file, loaded into the running demo. A load must either refuse the
// bytes and leave the machine as it was, or give a machine that runs, renders (interpolated
// pictures included) and plays its C64 tune: nothing may read or write outside its buffers
// whatever a save says.
//
// Mutating a 2 MiB save directly is slow and mostly changes guest memory, which any value is
// valid for. So an input is a list of patches to one sound save, made once at start-up: the demo
// played for a few seconds, into the race and then in C64 mode, with two pictures captured and
// the tune playing, a key queued, a file open and a search done. The input's first byte is a
// mode; then come patches of PATCH_BYTES each:
//   where   the save's sections in file order, then the whole file (taken modulo their count)
//   action  low two bits: 1-4 bytes wide; next three: 0-5 overwrite, 6 cut the target at the
//           offset, 7 insert the bytes at the offset; bit 5: the offset counts back from the
//           target's end (the fields after a section's pictures or memory are reached as often
//           as those before)
//   offset  24 bits, modulo the target's size plus one
//   value   four bytes, the first `wide` of them used
// Patches to a section keep the file's section lengths right (the file is rebuilt from the
// sections); patches to the whole file come after that, so that they can break the container
// itself. The CRC is then made right, so that mutations reach every section's checks, unless the
// mode's low four bits are all set. An input that starts like a save is loaded as it stands
// (CRC made right, the game's hash from its own GAME section), so saves of any program serve as
// seeds too.
#include "audio/virtual_output.h"
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "display/display.h"
#include "dos/dos_environment.h"
#include "main/frame_loop.h"
#include "main/session.h"
#include "recompiler/recompiler.h"
#include "state/machine_state.h"
#include "state/state_format.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>
#include <zlib.h>

namespace {
namespace fs = std::filesystem;

constexpr size_t PATCH_BYTES = 9;
constexpr uint8_t KEEP_CRC_MODE = 0x0F;
constexpr unsigned CUT_ACTION = 6, INSERT_ACTION = 7;
constexpr uint32_t SAMPLE_RATE_HZ = 48000;
// A little over one play call of the tune at 48 kHz.
constexpr size_t SAMPLES_AFTER_LOAD = 1024;
constexpr uint32_t STEPS_AFTER_LOAD = 500;
constexpr auto FRAME_TIME = std::chrono::nanoseconds(1'000'000'000 / FRAMES_PER_SECOND);
// The base save is taken this long after its last picture, inside the interpolation period, so
// that a load left alone shows an in-between picture.
constexpr auto BASE_BOUNDARY_AGE = std::chrono::milliseconds(20);
// A second picture after a load, this much later: the other half of the interpolation.
constexpr auto SECOND_PICTURE_AFTER = std::chrono::milliseconds(25);

// The demo as its player drives it: into the race, throttle held, then C64 mode.
struct ScriptedKey {
    uint64_t frame;
    Key key;
    bool down;
};
constexpr ScriptedKey BASE_KEYS[] = {
    {30, Key::Enter, true}, {33, Key::Enter, false}, {40, Key::Up, true},
    {99, Key::F10, true},   {100, Key::F10, false},
};
constexpr uint64_t BASE_FRAMES = 130;

// Presents nothing; gives the scripted keys; each frame moves the clock on and takes the frame's
// samples, so that the tune plays as it does under the headless runner.
struct ScriptedDisplay final : Display {
    ScriptedDisplay(ManualClock& clock, VirtualAudioOutput& audio)
        : clock(clock), audio(audio), start(clock.now()) {}
    bool is_open() override { return presented < BASE_FRAMES; }
    std::optional<std::string> present(const uint32_t*) override {
        ++presented;
        std::vector<float> samples(SAMPLE_RATE_HZ / FRAMES_PER_SECOND);
        audio.pull(samples);
        clock.current = start + FRAME_TIME * presented;
        return std::nullopt;
    }
    KeyEvents take_key_events() override {
        KeyEvents events;
        for (const ScriptedKey& k : BASE_KEYS) {
            if (k.frame == presented) {
                (k.down ? events.pressed : events.released).push_back(k.key);
            }
        }
        return events;
    }

    ManualClock& clock;
    VirtualAudioOutput& audio;
    Clock::TimePoint start;
    uint64_t presented = 0;
};

// The demo machine every input is loaded into, and the save it started from.
struct Fixture {
    ManualClock clock;
    VirtualAudioOutput audio{AudioOutputConfig{1, SAMPLE_RATE_HZ, SampleFormat::F32}};
    Session session;
    LoopCounters counters;
    std::string program_version;
    std::vector<uint8_t> base;                              // the save every patch list changes
    std::vector<StateSection> sections;                     // of the base save, in file order
    std::vector<std::pair<size_t, size_t>> section_places;  // each one's bytes: offset, length
    // The base save and its sections, but while an input is patched into them.
    std::vector<uint8_t> work;
    std::vector<StateSection> work_sections;
    std::vector<uint8_t> machine_save;  // of the machine as it stands

    MachineRefs refs() {
        return MachineRefs{session.cpu, *session.bus, *session.dos, session.recompiler, counters};
    }
    std::vector<uint8_t> save() { return save_machine_state(refs(), session.game_hash, "fuzz"); }
};

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "fuzz_state: %s\n", why.c_str());
    std::abort();
}

// A copy of the demo folder: the game may write to its folder, and a load reopens files there.
fs::path copy_demo_folder() {
    char pattern[] = "/tmp/torvane-fuzz-state-XXXXXX";
    const char* scratch = ::mkdtemp(pattern);
    if (scratch == nullptr) {
        give_up("cannot make a scratch folder");
    }
    static fs::path made;
    made = scratch;
    // Gone when the run ends normally; a crash leaves it, with the files the input saw.
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(made, ignored);
    });
    std::error_code error;
    fs::copy(TORVANE_DEMO_DIR, scratch, fs::copy_options::recursive, error);
    if (error) {
        give_up("cannot copy the demo folder " + std::string(TORVANE_DEMO_DIR) + ": " +
                error.message());
    }
    return scratch;
}

// What the frame loop would not leave at a frame's end on its own: a key waiting, a file open,
// a search done.
void add_pending_dos_work(DosEnvironment& dos) {
    dos.key_queue.emplace_back('a', 0x1E);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dos.base_dir, error)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        dos.find_results.emplace_back(name, entry.path());
        if (dos.open_files.empty()) {
            auto opened = open_game_file(dos.base_dir, name, O_RDONLY);
            if (auto* file = std::get_if<HostFile>(&opened)) {
                file->dos_name = name;
                file->host_name = name;
                dos.open_files.emplace(dos.next_handle++, std::move(*file));
            }
        }
    }
    // As a search leaves them: sorted by their bytes, which a load insists on.
    std::sort(dos.find_results.begin(), dos.find_results.end());
}

std::unique_ptr<Fixture> make_fixture() {
    auto fixture = std::make_unique<Fixture>();
    const fs::path folder = copy_demo_folder();
    std::error_code error;
    const fs::path launched_from = fs::current_path(error);
    SessionOptions options;
    options.folder = folder;
    // Named whole, so that the game's files stay found once we are back where we started.
    options.game_dir = folder / "vorla2";
    options.audio_output = &fixture->audio;
    ManualClock& clock = fixture->clock;
    options.configure_bus = [&clock](MemoryBus& bus) {
        clock.current = bus.frames.last_boundary;
        bus.use_clock(clock);
    };
    if (start_session(fixture->session, options).has_value()) {
        give_up("the demo does not start from " + folder.string());
    }
    // The session moves into the game's folder; libFuzzer writes its findings where it started.
    fs::current_path(launched_from, error);

    Session& session = fixture->session;
    FrameLoop loop;
    ScriptedDisplay display(clock, fixture->audio);
    Emulation emu = session.emulation();
    loop.run(emu, display);
    MemoryBus& bus = *session.bus;
    if (!bus.c64_mode || bus.speaker.cells->sid_player == nullptr ||
        bus.frames.boundaries_taken < 2) {
        give_up("the demo is not in C64 mode with its tune and two pictures");
    }
    add_pending_dos_work(*session.dos);
    clock.current = bus.frames.last_boundary + BASE_BOUNDARY_AGE;
    fixture->counters.timer_accum = loop.timer_accum;
    fixture->counters.frame_count = loop.frame_count;
    fixture->counters.instructions = loop.instructions;
    fixture->counters.ticks = loop.ticks;

    const std::vector<uint8_t> base = fixture->save();
    const auto opened = open_state_container(base);
    const auto* container = std::get_if<StateContainer>(&opened);
    if (container == nullptr) {
        give_up("the base save is not a container: " + std::get<std::string>(opened));
    }
    fixture->program_version = container->program_version;
    for (const auto& [tag, bytes] : container->sections) {
        StateSection section{{tag[0], tag[1], tag[2], tag[3]}, {bytes.begin(), bytes.end()}};
        fixture->sections.push_back(std::move(section));
    }
    const auto place = [&](const StateSection& s) {
        return container->sections.at(std::string(s.tag.data(), 4)).data();
    };
    std::sort(fixture->sections.begin(), fixture->sections.end(),
              [&](const StateSection& a, const StateSection& b) { return place(a) < place(b); });
    for (const StateSection& section : fixture->sections) {
        fixture->section_places.emplace_back(static_cast<size_t>(place(section) - base.data()),
                                             section.bytes.size());
    }
    if (build_state_file(fixture->program_version, fixture->sections) != base) {
        give_up("the base save is not rebuilt byte for byte from its sections");
    }
    MachineRefs refs = fixture->refs();
    if (const auto failure = load_machine_state(base, refs, session.game_hash)) {
        give_up("the base save is refused: " + *failure);
    }
    fixture->machine_save = fixture->save();
    fixture->work = base;
    fixture->work_sections = fixture->sections;
    fixture->base = base;
    return fixture;
}

struct Patch {
    size_t where = 0;  // a section's index, or the section count for the whole file
    unsigned action = 0;
    bool from_end = false;
    size_t wide = 1;
    size_t offset = 0;
    std::array<uint8_t, 4> value{};

    bool resizes() const { return action >= CUT_ACTION; }
    // Where the patch acts in a target of `size` bytes.
    size_t place(size_t size) const {
        const size_t at = offset % (size + 1);
        return from_end ? size - at : at;
    }
};

// A last patch cut short counts with zeros after it, so that even the shortest inputs libFuzzer
// starts from change something.
std::vector<Patch> read_patches(std::span<const uint8_t> input, size_t targets) {
    std::vector<Patch> patches;
    for (size_t at = 0; at < input.size(); at += PATCH_BYTES) {
        std::array<uint8_t, PATCH_BYTES> bytes{};
        std::copy_n(input.begin() + static_cast<ptrdiff_t>(at),
                    std::min(PATCH_BYTES, input.size() - at), bytes.begin());
        Patch patch;
        patch.where = bytes[0] % targets;
        patch.wide = 1 + (bytes[1] & 3u);
        patch.action = bytes[1] >> 2 & 7u;
        patch.from_end = (bytes[1] & 0x20) != 0;
        patch.offset = static_cast<size_t>(bytes[2]) | static_cast<size_t>(bytes[3]) << 8 |
                       static_cast<size_t>(bytes[4]) << 16;
        std::copy_n(bytes.begin() + 5, 4, patch.value.begin());
        patches.push_back(patch);
    }
    return patches;
}

void apply_patch(std::vector<uint8_t>& target, const Patch& patch) {
    const size_t at = patch.place(target.size());
    const auto value = std::span(patch.value).first(patch.wide);
    if (patch.action == CUT_ACTION) {
        target.resize(at);
    } else if (patch.action == INSERT_ACTION) {
        target.insert(target.begin() + static_cast<ptrdiff_t>(at), value.begin(), value.end());
    } else {
        for (size_t k = 0; k < value.size() && at + k < target.size(); ++k) {
            target[at + k] = value[k];
        }
    }
}

void fix_crc(std::span<uint8_t> file) {
    if (file.size() < 4) {
        return;
    }
    const auto crc =
        static_cast<uint32_t>(crc32(0L, file.data(), static_cast<uInt>(file.size() - 4)));
    for (size_t k = 0; k < 4; ++k) {
        file[file.size() - 4 + k] = static_cast<uint8_t>(crc >> (8 * k));
    }
}

// The save an input stands for, and how to put the fixture's working copy back afterwards.
class PatchedSave {
  public:
    PatchedSave(Fixture& fixture, std::span<const uint8_t> input) : fixture_(fixture) {
        const uint8_t mode = input.empty() ? 0 : input[0];
        const std::vector<Patch> patches =
            read_patches(input.subspan(input.empty() ? 0 : 1), fixture.sections.size() + 1);
        if (std::any_of(patches.begin(), patches.end(),
                        [](const Patch& p) { return p.resizes(); })) {
            rebuilt_ = rebuilt_file(patches);
        } else {
            overwrite_in_place(patches);
        }
        if ((mode & KEEP_CRC_MODE) != KEEP_CRC_MODE) {
            fix_crc(file());
            touched_.push_back({fixture.base.size() - 4, 4});
        }
    }
    PatchedSave(const PatchedSave&) = delete;
    PatchedSave& operator=(const PatchedSave&) = delete;
    ~PatchedSave() {
        for (const auto& [at, length] : touched_) {
            std::copy_n(fixture_.base.begin() + static_cast<ptrdiff_t>(at), length,
                        fixture_.work.begin() + static_cast<ptrdiff_t>(at));
        }
    }

    std::span<uint8_t> file() { return rebuilt_ ? std::span(*rebuilt_) : std::span(fixture_.work); }

  private:
    // Overwrites keep every length, so they go straight into the working copy of the base save
    // and are undone afterwards: no 2 MiB copy per input.
    void overwrite_in_place(const std::vector<Patch>& patches) {
        for (const bool whole_file : {false, true}) {
            for (const Patch& patch : patches) {
                if ((patch.where == fixture_.sections.size()) != whole_file) {
                    continue;
                }
                const auto [start, size] = whole_file ? std::pair{size_t{0}, fixture_.work.size()}
                                                      : fixture_.section_places[patch.where];
                const size_t at = patch.place(size);
                const size_t length = std::min(patch.wide, size - at);
                std::copy_n(patch.value.begin(), length,
                            fixture_.work.begin() + static_cast<ptrdiff_t>(start + at));
                touched_.push_back({start + at, length});
            }
        }
    }

    // A patch that cuts or grows a section: the file is built again from the sections, with
    // their new lengths, and the whole-file patches go onto that.
    std::vector<uint8_t> rebuilt_file(const std::vector<Patch>& patches) {
        std::vector<StateSection>& sections = fixture_.work_sections;
        for (const Patch& patch : patches) {
            if (patch.where < sections.size()) {
                apply_patch(sections[patch.where].bytes, patch);
            }
        }
        std::vector<uint8_t> file = build_state_file(fixture_.program_version, sections);
        // Only the sections changed are put back, so that the memory is not copied each time.
        for (const Patch& patch : patches) {
            if (patch.where < sections.size()) {
                sections[patch.where].bytes = fixture_.sections[patch.where].bytes;
            }
        }
        for (const Patch& patch : patches) {
            if (patch.where == sections.size()) {
                apply_patch(file, patch);
            }
        }
        return file;
    }

    Fixture& fixture_;
    std::optional<std::vector<uint8_t>> rebuilt_;
    std::vector<std::pair<size_t, size_t>> touched_;  // in the working copy: offset, length
};

// The game a whole save says it belongs to, so that saves of any program load.
uint64_t hash_in(std::span<const uint8_t> file) {
    const auto opened = open_state_container(file);
    if (const auto* container = std::get_if<StateContainer>(&opened)) {
        const auto game = container->sections.find("GAME");
        if (game != container->sections.end() && game->second.size() == 8) {
            uint64_t hash = 0;
            for (int k = 7; k >= 0; --k) {
                hash = hash << 8 | game->second[static_cast<size_t>(k)];
            }
            return hash;
        }
    }
    return 0;
}

std::vector<uint8_t> whole_file(std::span<const uint8_t> input) {
    std::vector<uint8_t> file(input.begin(), input.end());
    if (file.size() <= MAX_STATE_FILE_BYTES) {
        fix_crc(file);
    }
    return file;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture& fixture = []() -> Fixture& {
        // The game's and the player's lines would drown libFuzzer's own.
        if (std::freopen("/dev/null", "w", stdout) == nullptr) {
            give_up("cannot silence standard output");
        }
        return *make_fixture().release();
    }();
    const std::span<const uint8_t> input(data, size);

    const bool whole = size >= STATE_MAGIC.size() &&
                       std::equal(STATE_MAGIC.begin(), STATE_MAGIC.end(), input.begin());
    std::optional<PatchedSave> patched;
    std::vector<uint8_t> whole_save;
    if (whole) {
        whole_save = whole_file(input);
    } else {
        patched.emplace(fixture, input);
    }
    const std::span<const uint8_t> file = whole ? std::span(whole_save) : patched->file();
    MachineRefs refs = fixture.refs();
    const uint64_t game_hash = whole ? hash_in(file) : fixture.session.game_hash;
    if (const auto failure = load_machine_state(file, refs, game_hash)) {
        if (fixture.save() != fixture.machine_save) {
            give_up("a refused save changed the machine: " + *failure);
        }
        return 0;
    }
    // A machine a save was accepted for runs, shows pictures at two points of the interpolation
    // and plays its sound (the tune in C64 mode).
    MemoryBus& bus = *fixture.session.bus;
    RunRequest request;
    request.max_steps = STEPS_AFTER_LOAD;
    (void)fixture.session.recompiler.run(fixture.session.cpu, bus, *fixture.session.dos, request);
    std::vector<uint32_t> picture(SCREEN_PIXELS);
    bus.render_ega_to_rgb(picture.data());
    fixture.clock.current += SECOND_PICTURE_AFTER;
    bus.render_ega_to_rgb(picture.data());
    std::vector<float> samples(SAMPLES_AFTER_LOAD);
    fixture.audio.pull(samples);
    fixture.machine_save = fixture.save();
    return 0;
}
