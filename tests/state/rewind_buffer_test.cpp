// The rewind history: walking back gives every kept snapshot byte for byte, whatever its size
// against its neighbours; the byte budget and the count hold after every push by letting go of
// the oldest; a snapshot that differs little from the one before costs little.
#include "state/rewind_buffer.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <vector>

namespace {
// A machine-like snapshot: mostly the same bytes from one to the next, a few of them changed.
std::vector<uint8_t> snapshot_after(const std::vector<uint8_t>& before, size_t size,
                                    std::mt19937& random, int changes) {
    std::vector<uint8_t> next = before;
    next.resize(size, 0x5A);
    for (int i = 0; i < changes && !next.empty(); ++i) {
        next[random() % next.size()] = static_cast<uint8_t>(random());
    }
    return next;
}

// Everything the history keeps, newest first, by walking it back to its oldest.
std::vector<std::vector<uint8_t>> walk_back(RewindBuffer& history) {
    std::vector<std::vector<uint8_t>> seen;
    if (history.empty()) {
        return seen;
    }
    seen.push_back(history.latest);
    while (history.drop_latest()) {
        seen.push_back(history.latest);
    }
    return seen;
}
}  // namespace

struct SizeCase {
    const char* why;
    std::vector<size_t> sizes;  // of the snapshots, in the order they are pushed

    friend void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.why; }
};

class RewindBufferSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(RewindBufferSizes, WalkingBackGivesEverySnapshotExactly) {
    std::mt19937 random(7);
    RewindBuffer history;
    std::vector<std::vector<uint8_t>> pushed;
    std::vector<uint8_t> current;
    for (size_t i = 0; i < GetParam().sizes.size(); ++i) {
        current = snapshot_after(current, GetParam().sizes[i], random, 40);
        history.push(current, 10 * i);
        pushed.push_back(current);
    }
    ASSERT_EQ(history.snapshot_count(), pushed.size());
    const auto seen = walk_back(history);
    ASSERT_EQ(seen.size(), pushed.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], pushed[pushed.size() - 1 - i]) << "snapshot " << i << " back";
    }
    EXPECT_EQ(history.latest_frame, 0u) << "the oldest is the one left";
    EXPECT_EQ(history.stored_bytes, history.latest.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RewindBufferSizes,
    testing::Values(
        SizeCase{"one size throughout", {4096, 4096, 4096, 4096}},
        SizeCase{"growing: the older one is shorter than its difference", {1000, 1500, 4096, 9000}},
        SizeCase{"shrinking: the older one is longer than the newer", {9000, 4096, 1500, 1000}},
        SizeCase{"up and down", {3000, 100, 5000, 2, 5000}}, SizeCase{"a single snapshot", {777}}),
    [](const testing::TestParamInfo<SizeCase>& info) {
        return "case" + std::to_string(info.index);
    });

TEST(RewindBuffer, TheBudgetHoldsAfterEveryPushAndTheOldestGoFirst) {
    std::mt19937 random(11);
    RewindBuffer history;
    history.budget_bytes = 64 * 1024;
    // Noise does not pack: each step costs about a snapshot, so the budget binds quickly.
    std::vector<uint8_t> current(8192);
    std::vector<std::vector<uint8_t>> pushed;
    for (uint64_t frame = 0; frame < 40; ++frame) {
        current = snapshot_after(current, current.size(), random, 8192);
        history.push(current, frame);
        pushed.push_back(current);
        EXPECT_LE(history.stored_bytes, history.budget_bytes) << "after frame " << frame;
    }
    EXPECT_GT(history.dropped, 0u);
    EXPECT_EQ(history.dropped + history.snapshot_count(), pushed.size());
    EXPECT_EQ(history.oldest_frame(), history.dropped) << "the newest ones are kept";
    const auto seen = walk_back(history);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], pushed[pushed.size() - 1 - i]);
    }
}

TEST(RewindBuffer, TheCountOfSnapshotsHolds) {
    std::mt19937 random(3);
    RewindBuffer history;
    history.max_snapshots = 5;
    std::vector<uint8_t> current(1024);
    for (uint64_t frame = 0; frame < 12; ++frame) {
        current = snapshot_after(current, current.size(), random, 10);
        history.push(current, frame);
        EXPECT_LE(history.snapshot_count(), 5u);
    }
    EXPECT_EQ(history.oldest_frame(), 7u);
    EXPECT_EQ(history.dropped, 7u);
}

TEST(RewindBuffer, ASnapshotCloseToTheOneBeforeCostsLittle) {
    std::mt19937 random(5);
    RewindBuffer history;
    std::vector<uint8_t> current(1 << 20);
    for (auto& byte : current) {
        byte = static_cast<uint8_t>(random());  // noise that would not pack by itself
    }
    history.push(current, 0);
    for (uint64_t frame = 1; frame <= 10; ++frame) {
        current = snapshot_after(current, current.size(), random, 100);
        history.push(current, frame);
    }
    const size_t steps_bytes = history.stored_bytes - history.latest.size();
    EXPECT_LT(steps_bytes, 10 * current.size() / 50)
        << "ten differences of 100 bytes each should pack far below a snapshot each";
}

TEST(RewindBuffer, TheOldestStaysWhenThereIsNothingBeforeIt) {
    RewindBuffer history;
    EXPECT_FALSE(history.drop_latest()) << "empty";
    const std::vector<uint8_t> only(100, 1);
    history.push(only, 42);
    EXPECT_FALSE(history.drop_latest());
    EXPECT_EQ(history.latest, only);
    EXPECT_EQ(history.latest_frame, 42u);
    history.push({}, 43);
    EXPECT_EQ(history.latest, only) << "an empty snapshot is not taken";
}
