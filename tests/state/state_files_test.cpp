// The quick save on disk, one file-system step at a time: a crash (the process gone mid-save) or a
// failure at any step leaves quick.tvs and the two before it each holding a complete save, a
// failure is reported and cleans up after itself, and the next save removes what a crash left.
#include "state/state_files.h"
#include "support/scratch_run.h"

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

// save_number accepts a file only at exactly this length, so a save cut short after, say, 60 bytes
// reads as no save.
constexpr size_t SAVE_BYTES = 100;

// Thrown from inside a file step to abandon the save there. It has no base class, so a handler for
// std::exception does not catch it and it reaches the test's own catch.
struct SimulatedCrash {};

// Crash and Fail strike once, at the step fault_at names. NoLinks ignores fault_at and refuses
// every link.
enum class Fault { None, Crash, Fail, NoLinks };

// The host's steps, with one of them (counted from 0 over every call) crashing or failing.
struct FaultyOps : SaveFileOps {
    Fault fault = Fault::None;
    // Steps are counted from 0, so -1 matches none and a default object only counts.
    int fault_at = -1;
    int steps = 0;

    // Every override asks this once per call, before the real work, so a fault at step n means
    // steps 0 to n-1 were done and step n was not. The counter moves on even when the fault
    // strikes, so the clean-up calls that follow a failure go through to the host.
    bool failing() {
        const bool now = steps++ == fault_at;
        if (now && fault == Fault::Crash) {
            throw SimulatedCrash{};
        }
        // The real call is skipped on a failure, so errno has to be set here or it would keep the
        // value of some earlier call.
        if (now && fault == Fault::Fail) {
            errno = EIO;
        }
        return now && fault == Fault::Fail;
    }
    int make_temporary(std::string& name) override {
        return failing() ? -1 : SaveFileOps::make_temporary(name);
    }
    // A failing write puts down no bytes at all, because the && stops before the host's write.
    bool write_all(int fd, std::span<const uint8_t> bytes) override {
        return !failing() && SaveFileOps::write_all(fd, bytes);
    }
    int sync(int fd) override { return failing() ? -1 : SaveFileOps::sync(fd); }
    int close(int fd) override {
        if (failing()) {
            // The descriptor is closed even when the step reports failure, otherwise each
            // simulated failure would leave one open. errno is set after that, since the real
            // close may change it.
            SaveFileOps::close(fd);
            errno = EIO;
            return -1;
        }
        return SaveFileOps::close(fd);
    }
    int link(const fs::path& existing, const fs::path& name) override {
        // Checked before failing(), so a refused link does not count as a step. EPERM is what
        // Linux gives for a hard link on a file system that has none.
        if (fault == Fault::NoLinks) {
            errno = EPERM;
            return -1;
        }
        return failing() ? -1 : SaveFileOps::link(existing, name);
    }
    int rename(const fs::path& from, const fs::path& to) override {
        return failing() ? -1 : SaveFileOps::rename(from, to);
    }
    int unlink(const fs::path& name) override { return failing() ? -1 : SaveFileOps::unlink(name); }
    int sync_folder(const fs::path& folder) override {
        return failing() ? -1 : SaveFileOps::sync_folder(folder);
    }
};

// One byte value fills the whole save, which lets save_number tell a complete save from a mixture
// of two. Numbers start at 1 because 0 stands for no save.
std::vector<uint8_t> save_numbered(uint8_t number) {
    return std::vector<uint8_t>(SAVE_BYTES, number);
}

// The number a complete save holds, 0 for a missing or partial file.
uint8_t save_number(const fs::path& path) {
    const auto read = read_state_file(path, SAVE_BYTES * 2);
    const auto* bytes = std::get_if<std::vector<uint8_t>>(&read);
    // The size is checked first, so the set is built from exactly 100 bytes. A file with 60 bytes
    // of 4 and 40 bytes of 3 gives the set {3, 4}, whose size is 2, and counts as no save.
    if (bytes == nullptr || bytes->size() != SAVE_BYTES ||
        std::set<uint8_t>(bytes->begin(), bytes->end()).size() != 1) {
        return 0;
    }
    return (*bytes)[0];
}

// Folders are listed by name like files, without looking inside them. The set makes the result
// independent of the order in which the directory is read.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

const std::set<std::string> THE_THREE = {"quick.tvs", "quick.1.tvs", "quick.2.tvs"};

// quick.2 holds save 1, quick.1 save 2, quick.tvs save 3 (or the same for another slot).
void three_saves(const fs::path& folder, int slot = QUICK_SLOT) {
    // Each write moves the earlier ones on by one name: 1, then 2 and 1, then 3, 2 and 1. A failed
    // ASSERT here leaves only this helper, and the calling test carries on.
    for (uint8_t number = 1; number <= 3; ++number) {
        ASSERT_TRUE(
            std::holds_alternative<fs::path>(write_slot_save(folder, slot, save_numbered(number))));
    }
}

// The empty folder makes each path a bare file name, comparable with what names_in returns. The
// loop includes QUICK_SAVES_KEPT itself, since age 0 is the newest save and the kept ones follow
// it.
std::set<std::string> three_names(int slot) {
    std::set<std::string> names;
    for (int age = 0; age <= QUICK_SAVES_KEPT; ++age) {
        names.insert(slot_save_path("", slot, age).string());
    }
    return names;
}

// Run for the quick save and for a numbered slot, with the other's three saves beside it: a slot
// rotates exactly as safely, and a save in one never touches the other's files.
TEST(QuickSaveFiles, ACrashOrAFailureAtAnyStepLosesNoSave) {
    for (const int slot : {QUICK_SLOT, 3}) {
        const int other = slot == QUICK_SLOT ? 3 : QUICK_SLOT;
        SCOPED_TRACE(save_slot_name(slot));
        const auto name = [slot](int age) { return slot_save_path("", slot, age); };
        // Measured on a run without faults, not written down as a number, so a step added to the
        // save is swept as well.
        int steps_of_a_save = 0;
        {
            ScratchFolder scratch("torvane_steps");
            three_saves(scratch / "saves", slot);
            // A stale file from an earlier crash makes the clean-up a step too.
            std::ofstream(scratch / "saves" / "quick.tvs.Ab12Cd") << "half";
            FaultyOps counting;
            ASSERT_TRUE(std::holds_alternative<fs::path>(
                write_slot_save(scratch / "saves", slot, save_numbered(4), counting)));
            steps_of_a_save = counting.steps;
        }
        // Keeps the sweep below from passing with little or nothing to do, as it would if the save
        // stopped going through the ops it is given.
        ASSERT_GT(steps_of_a_save, 8);
        for (const Fault fault : {Fault::Crash, Fault::Fail}) {
            for (int step = 0; step < steps_of_a_save; ++step) {
                SCOPED_TRACE((fault == Fault::Crash ? "crash at step " : "failure at step ") +
                             std::to_string(step));
                // Every step starts from the same seven files: three saves of each slot and the
                // stale one.
                ScratchFolder scratch("torvane_steps");
                const fs::path folder = scratch / "saves";
                three_saves(folder, other);
                three_saves(folder, slot);
                // The stale name belongs to the quick save in both rounds, so the round for slot 3
                // also requires a numbered slot's save to clear it away.
                std::ofstream(folder / "quick.tvs.Ab12Cd") << "half";
                FaultyOps ops;
                ops.fault = fault;
                ops.fault_at = step;
                bool crashed = false;
                std::string failure;
                try {
                    const auto result = write_slot_save(folder, slot, save_numbered(4), ops);
                    if (const auto* reason = std::get_if<std::string>(&result)) {
                        failure = *reason;
                    }
                } catch (const SimulatedCrash&) {
                    crashed = true;
                }
                // This also proves that the crash step was reached, and that a plain failure comes
                // back as a result and not as an exception.
                EXPECT_EQ(crashed, fault == Fault::Crash);
                // A failure of the very first step may go unreported; for it only the files are
                // checked.
                if (fault == Fault::Fail && step > 0) {
                    EXPECT_FALSE(failure.empty()) << "every failed step is reported";
                }
                // Every name holds a complete save, the same or one newer than before.
                EXPECT_TRUE(save_number(folder / name(0)) == 3 ||
                            save_number(folder / name(0)) == 4);
                // Each name is checked by itself, so a save may stand under two names for a while:
                // 3, 3, 2 passes, as do the untouched 3, 2, 1 and the finished 4, 3, 2. A missing
                // or partial file reads as 0 and fails.
                EXPECT_TRUE(save_number(folder / name(1)) == 2 ||
                            save_number(folder / name(1)) == 3);
                EXPECT_TRUE(save_number(folder / name(2)) == 1 ||
                            save_number(folder / name(2)) == 2);

                // The next save goes through and leaves nothing of the interrupted one.
                const auto next = write_slot_save(folder, slot, save_numbered(5));
                // The message is evaluated only when the assertion fails. On success the variant
                // holds a path, and std::get<std::string> would throw.
                ASSERT_TRUE(std::holds_alternative<fs::path>(next)) << std::get<std::string>(next);
                std::set<std::string> six = three_names(slot);
                six.merge(three_names(other));
                // Equality of the whole set catches a leftover temporary file as well as a lost
                // save.
                EXPECT_EQ(names_in(folder), six);
                EXPECT_EQ(save_number(folder / name(0)), 5);
                // The older names depend on how far the interrupted save got: save 4 may or may
                // not have taken its place before save 5. Only completeness can be asked of them.
                EXPECT_NE(save_number(folder / name(1)), 0);
                EXPECT_NE(save_number(folder / name(2)), 0);
                for (int age = 0; age <= QUICK_SAVES_KEPT; ++age) {
                    // three_saves left 3, 2 and 1 at ages 0, 1 and 2, hence 3 - age.
                    EXPECT_EQ(save_number(slot_save_path(folder, other, age)), 3 - age)
                        << "the other slot's saves stay as they were";
                }
            }
        }
    }
}

// Saves go to the chosen slot and move only that slot's older saves on; what each name holds
// after each save, for a run of saves across slots.
TEST(QuickSaveFiles, EachSlotKeepsItsOwnRotation) {
    struct Step {
        const char* why;
        int slot;
        uint8_t number;  // the save written
        // After it: the newest three of slot 1, of slot 9 and of the quick save (0: no file).
        std::array<uint8_t, 3> slot1, slot9, quick;
    };
    // The rows build on one another in a single folder, so their order matters. Slot 1 receives 1,
    // 4, 5 and 6; the last pushes 1 out and leaves 6, 5, 4.
    const Step steps[] = {
        {"the first save of slot 1", 1, 1, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        {"slot 9 starts its own rotation", 9, 2, {1, 0, 0}, {2, 0, 0}, {0, 0, 0}},
        {"the quick save beside them", QUICK_SLOT, 3, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}},
        {"slot 1 again moves only slot 1 on", 1, 4, {4, 1, 0}, {2, 0, 0}, {3, 0, 0}},
        {"its third save", 1, 5, {5, 4, 1}, {2, 0, 0}, {3, 0, 0}},
        {"its fourth: the oldest goes", 1, 6, {6, 5, 4}, {2, 0, 0}, {3, 0, 0}},
        {"slot 9's second", 9, 7, {6, 5, 4}, {7, 2, 0}, {3, 0, 0}},
    };
    ScratchFolder scratch("torvane_slots");
    const fs::path folder = scratch / "saves";
    for (const Step& step : steps) {
        SCOPED_TRACE(step.why);
        const auto written = write_slot_save(folder, step.slot, save_numbered(step.number));
        ASSERT_TRUE(std::holds_alternative<fs::path>(written)) << std::get<std::string>(written);
        EXPECT_EQ(std::get<fs::path>(written), slot_save_path(folder, step.slot, 0));
        for (int age = 0; age <= QUICK_SAVES_KEPT; ++age) {
            // The age indexes arrays of three, so a QUICK_SAVES_KEPT above 2 needs longer arrays
            // in Step.
            const auto a = static_cast<size_t>(age);
            EXPECT_EQ(save_number(slot_save_path(folder, 1, age)), step.slot1[a]) << age;
            EXPECT_EQ(save_number(slot_save_path(folder, 9, age)), step.slot9[a]) << age;
            EXPECT_EQ(save_number(slot_save_path(folder, QUICK_SLOT, age)), step.quick[a]) << age;
        }
    }
    // Slot 9 was saved twice and the quick save once, so their remaining older names must not
    // exist, not even as empty files.
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"slot1.tvs", "slot1.1.tvs", "slot1.2.tvs",
                                                       "slot9.tvs", "slot9.1.tvs", "quick.tvs"}));
}

TEST(QuickSaveFiles, SlotFileNames) {
    struct Case {
        int slot;
        int age;
        const char* name;
    };
    // Age 0 carries no number; an older age stands between the slot's name and the extension. A
    // slot out of range falls back to the quick save's name.
    const Case cases[] = {
        {QUICK_SLOT, 0, "quick.tvs"},
        {QUICK_SLOT, 2, "quick.2.tvs"},
        {1, 0, "slot1.tvs"},
        {3, 1, "slot3.1.tvs"},
        {9, 2, "slot9.2.tvs"},
        {10, 0, "quick.tvs"},  // past the last slot: never a tenth slot's file
        {-1, 0, "quick.tvs"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(slot_save_path("saves", c.slot, c.age), fs::path("saves") / c.name)
            << c.slot << " " << c.age;
    }
}

TEST(QuickSaveFiles, RotationOnAFileSystemWithoutLinksCopiesInstead) {
    ScratchFolder scratch("torvane_nolinks");
    FaultyOps ops;
    ops.fault = Fault::NoLinks;
    // Three saves fill the names and the fourth makes a full rotation, in which save 1 drops out
    // and 4, 3, 2 remain.
    for (uint8_t number = 1; number <= 4; ++number) {
        const auto written = write_quick_save(scratch / "saves", save_numbered(number), ops);
        ASSERT_TRUE(std::holds_alternative<fs::path>(written)) << std::get<std::string>(written);
    }
    EXPECT_EQ(save_number(scratch / "saves" / "quick.tvs"), 4);
    EXPECT_EQ(save_number(scratch / "saves" / "quick.1.tvs"), 3);
    EXPECT_EQ(save_number(scratch / "saves" / "quick.2.tvs"), 2);
    EXPECT_EQ(names_in(scratch / "saves"), THE_THREE);
}

TEST(QuickSaveFiles, AFolderInTheWayOfTheRotationFailsTheSaveAndKeepsTheOthers) {
    struct Case {
        const char* why;
        const char* folder_name;
    };
    const Case cases[] = {
        {"quick.tvs cannot be kept as quick.1.tvs", "quick.tvs"},
        {"quick.1.tvs cannot be replaced", "quick.1.tvs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchFolder scratch("torvane_in_the_way");
        const fs::path folder = scratch / "saves";
        three_saves(folder);
        fs::remove(folder / c.folder_name);
        // The folder inside makes this one non-empty, so neither a rename over it nor a plain
        // remove can clear it out of the way.
        fs::create_directories(folder / c.folder_name / "inside");
        const auto before = names_in(folder);
        // The second attempt starts from whatever the first left behind, and must fail in the same
        // way without moving any save on.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto written = write_quick_save(folder, save_numbered(4));
            ASSERT_TRUE(std::holds_alternative<std::string>(written));
            EXPECT_NE(std::get<std::string>(written).find(c.folder_name), std::string::npos)
                << std::get<std::string>(written);
        }
        EXPECT_EQ(names_in(folder), before) << "no temporary file is left behind";
        // With a folder at quick.tvs, quick.1.tvs still holds save 2. Finding 1 here shows that
        // the failed attempts did not move it over the oldest save.
        EXPECT_EQ(save_number(folder / "quick.2.tvs"), 1) << "nothing was overwritten silently";
    }
}

TEST(QuickSaveFiles, OnlyTheSavesOwnTemporaryNamesCountAsLeftovers) {
    struct Case {
        const char* name;
        bool temporary;
        const char* why;
    };
    // The suffix decides: .keep, or a dot and exactly six letters or digits, after the name of a
    // save that can exist. Leftovers are deleted by the next save, so a pattern that is too wide
    // would take the player's own copies, such as quick.tvs.bak.
    const Case cases[] = {
        {"quick.tvs.a1B2c3", true, "the new save's temporary file"},
        {"quick.1.tvs.keep", true, "a save linked under its next name"},
        {"quick.2.tvs.keep.Zz9Yy8", true, "a copy made where links are not supported"},
        {"quick.new.tvs", true, "the incoming save of earlier versions"},
        {"quick.new.tvs.Q1w2E3", true, "its temporary file"},
        {"quick.tvs", false, "the save itself"},
        {"quick.2.tvs", false, "an older save"},
        {"quick.tvs.bak", false, "a copy the player made"},
        {"slot3.tvs.a1B2c3", true, "a slot's new save"},
        {"slot9.1.tvs.keep", true, "a slot's save linked under its next name"},
        {"slot1.2.tvs.keep.Zz9Yy8", true, "a slot's copy where links are not supported"},
        {"slot3.tvs", false, "a slot's save itself"},
        {"slot9.2.tvs", false, "a slot's older save"},
        {"slot10.tvs.a1B2c3", false, "no tenth slot"},
        {"slot0.tvs.a1B2c3", false, "no slot 0: that is the quick save"},
        {"quick.tvs.a1B2c3d", false, "seven characters: not mkostemp's"},
        {"quick.tvs.a1-2c3", false, "not letters and digits"},
        {"other.tvs.a1B2c3", false, "not a quick save's"},
        {"quick.3.tvs.keep", false, "beyond the saves kept"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_save_temporary_name(c.name), c.temporary) << c.name << ": " << c.why;
    }
}

}  // namespace
