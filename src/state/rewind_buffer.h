// The history F2 walks back through: machine snapshots (save bytes) taken every few frames, the
// newest kept whole and each older one as its difference from the one after it, zstd-compressed.
// A game changes little of the machine between two snapshots, so a difference is mostly zeros and
// packs to a small fraction of a snapshot. Walking back undoes one difference at a time; the
// oldest difference is only needed to reach the oldest snapshot, so the history drops from its
// old end whenever it outgrows its byte budget or its count of snapshots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;
struct ZstdContextDeleter {
    void operator()(ZSTD_CCtx_s* context) const;
    void operator()(ZSTD_DCtx_s* context) const;
};

// The history's default share of memory: the hard bound on the bytes it keeps.
constexpr size_t REWIND_BUDGET_BYTES = size_t{64} << 20;

struct RewindBuffer {
    size_t budget_bytes = REWIND_BUDGET_BYTES;
    size_t max_snapshots = SIZE_MAX;
    // zstd's fastest level: a snapshot's difference is mostly zeros, which every level packs
    // almost equally well.
    int compression_level = 1;

    // The newest snapshot in full and the frame it was taken after.
    std::vector<uint8_t> latest;
    uint64_t latest_frame = 0;
    // What turns a snapshot into the one before it, oldest first: the older one XOR the newer
    // one (the shorter taken as padded with zeros), packed.
    struct Step {
        std::vector<uint8_t> packed;
        uint64_t older_size = 0;
        uint64_t older_frame = 0;
    };
    std::deque<Step> steps;
    size_t stored_bytes = 0;  // latest's bytes and every step's packed bytes
    uint64_t dropped = 0;     // snapshots let go from the old end

    size_t snapshot_count() const { return latest.empty() ? 0 : steps.size() + 1; }
    bool empty() const { return latest.empty(); }
    uint64_t oldest_frame() const {
        return steps.empty() ? latest_frame : steps.front().older_frame;
    }

    // Kept from one push to the next: a new context or a new buffer of a snapshot's size each
    // time cost more than the packing itself.
    std::unique_ptr<ZSTD_CCtx_s, ZstdContextDeleter> packer;
    std::unique_ptr<ZSTD_DCtx_s, ZstdContextDeleter> unpacker;
    std::vector<uint8_t> difference;
    std::vector<uint8_t> packing;

    // Takes `snapshot` as the newest, the one before it kept as a packed difference, then drops
    // the oldest until the budget and the count hold again (the newest always stays).
    void push(std::vector<uint8_t> snapshot, uint64_t frame);
    // Forgets the newest snapshot: the one before it becomes the newest. False when there is
    // none before it (the newest is kept) or the difference does not unpack, which only a fault
    // in this code could cause; then the history is cleared down to the newest.
    bool drop_latest();
    void clear();
};
