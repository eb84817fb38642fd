/*
 * Keeps a history of snapshots as one full newest copy plus a chain of compressed XOR differences,
 * each leading one snapshot further back. Pushing packs the difference between the new snapshot
 * and the one it replaces; dropping the newest unpacks the last difference and XORs it back out. A
 * step can therefore be undone only from the snapshot that followed it, so steps leave the chain
 * from either end but not from the middle. Throughout, stored_bytes is the newest snapshot's size
 * plus the packed sizes of the steps.
 */
#include "state/rewind_buffer.h"

#include <algorithm>
#include <cstring>
#include <zstd.h>

namespace {
// `newer` XOR `older` into `into`, the shorter taken as padded with zeros. Eight bytes at a
// time: this pass reads two whole snapshots every few frames.
void difference_of(std::span<const uint8_t> newer, std::span<const uint8_t> older,
                   std::vector<uint8_t>& into) {
    const size_t common = std::min(newer.size(), older.size());
    into.resize(std::max(newer.size(), older.size()));
    const uint8_t* a = newer.data();
    const uint8_t* b = older.data();
    uint8_t* out = into.data();
    size_t i = 0;
    for (; i + 8 <= common; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        x ^= y;
        std::memcpy(out + i, &x, 8);
    }
    for (; i < common; ++i) {
        out[i] = a[i] ^ b[i];
    }
    // Past the common length the zero padding makes the XOR equal to the longer input's own bytes.
    // With equal sizes the tail is empty.
    const std::span<const uint8_t> longer = newer.size() > common ? newer : older;
    std::copy(longer.begin() + static_cast<std::ptrdiff_t>(common), longer.end(),
              into.begin() + static_cast<std::ptrdiff_t>(common));
}
}  // namespace

void ZstdContextDeleter::operator()(ZSTD_CCtx_s* context) const {
    ZSTD_freeCCtx(context);
}

void ZstdContextDeleter::operator()(ZSTD_DCtx_s* context) const {
    ZSTD_freeDCtx(context);
}

void RewindBuffer::push(std::vector<uint8_t> snapshot, uint64_t frame) {
    // An empty newest would read as an empty history; no save is empty.
    if (snapshot.empty()) {
        return;
    }
    if (!latest.empty()) {
        if (!packer) {
            packer.reset(ZSTD_createCCtx());
        }
        difference_of(snapshot, latest, difference);
        packing.resize(ZSTD_compressBound(difference.size()));
        const size_t size =
            packer ? ZSTD_compressCCtx(packer.get(), packing.data(), packing.size(),
                                       difference.data(), difference.size(), compression_level)
                   : 0;
        // A size of 0 stands for a context that could not be created.
        if (size == 0 || ZSTD_isError(size)) {
            // Cannot happen with a buffer of the bound's size, short of memory; the history then
            // starts afresh rather than keeping a step it could not undo.
            clear();
        } else {
            // Copied at its exact size, so a step does not hold on to the worst-case buffer.
            std::vector<uint8_t> packed(packing.begin(),
                                        packing.begin() + static_cast<std::ptrdiff_t>(size));
            stored_bytes += packed.size();
            steps.push_back(Step{std::move(packed), latest.size(), latest_frame});
        }
    }
    stored_bytes -= latest.size();
    latest = std::move(snapshot);
    latest_frame = frame;
    stored_bytes += latest.size();
    // The oldest steps go first: with a newest of 100 bytes, steps of 30 and 20 and a budget of
    // 125, the 30 goes and 120 remain. The newest stays even when it alone exceeds the budget.
    while (!steps.empty() && (stored_bytes > budget_bytes || steps.size() + 1 > max_snapshots)) {
        stored_bytes -= steps.front().packed.size();
        steps.pop_front();
        ++dropped;
    }
}

bool RewindBuffer::drop_latest() {
    if (steps.empty()) {
        return false;
    }
    if (!unpacker) {
        unpacker.reset(ZSTD_createDCtx());
    }
    const Step& step = steps.back();
    const uint64_t content = ZSTD_getFrameContentSize(step.packed.data(), step.packed.size());
    const size_t expected = std::max<size_t>(latest.size(), step.older_size);
    difference.resize(expected);
    const size_t size =
        unpacker && content == expected
            ? ZSTD_decompressDCtx(unpacker.get(), difference.data(), difference.size(),
                                  step.packed.data(), step.packed.size())
            : 0;
    if (ZSTD_isError(size) || size != expected) {
        stored_bytes = latest.size();
        steps.clear();
        return false;
    }
    std::vector<uint8_t> older(step.older_size);
    difference_of(latest, difference, older);
    // If the newest has 5 bytes and the older one 3, the XOR gives 5 with two trailing zeros, cut
    // off here.
    older.resize(step.older_size);
    stored_bytes -= latest.size() + step.packed.size();
    latest = std::move(older);
    latest_frame = step.older_frame;
    stored_bytes += latest.size();
    // Last, because step refers to this element.
    steps.pop_back();
    return true;
}

void RewindBuffer::clear() {
    latest.clear();
    latest.shrink_to_fit();
    steps.clear();
    stored_bytes = 0;
    latest_frame = 0;
}
