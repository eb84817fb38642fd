#include "state/rewind_buffer.h"

#include <algorithm>
#include <zstd.h>

namespace {
// `into` XOR `other`, `into` grown with zeros to cover both.
void xor_into(std::vector<uint8_t>& into, std::span<const uint8_t> other) {
    if (into.size() < other.size()) {
        into.resize(other.size(), 0);
    }
    for (size_t i = 0; i < other.size(); ++i) {
        into[i] ^= other[i];
    }
}
}  // namespace

void RewindBuffer::push(std::span<const uint8_t> snapshot, uint64_t frame) {
    // An empty newest would read as an empty history; no save is empty.
    if (snapshot.empty()) {
        return;
    }
    if (!latest.empty()) {
        std::vector<uint8_t> difference = latest;
        xor_into(difference, snapshot);
        std::vector<uint8_t> packed(ZSTD_compressBound(difference.size()));
        const size_t size = ZSTD_compress(packed.data(), packed.size(), difference.data(),
                                          difference.size(), compression_level);
        if (ZSTD_isError(size)) {
            // Cannot happen with a buffer of the bound's size; the history then starts afresh
            // rather than keeping a step it could not undo.
            clear();
        } else {
            packed.resize(size);
            packed.shrink_to_fit();
            stored_bytes += packed.size();
            steps.push_back(Step{std::move(packed), latest.size(), latest_frame});
        }
    }
    stored_bytes -= latest.size();
    latest.assign(snapshot.begin(), snapshot.end());
    latest_frame = frame;
    stored_bytes += latest.size();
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
    const Step& step = steps.back();
    const uint64_t content = ZSTD_getFrameContentSize(step.packed.data(), step.packed.size());
    const size_t expected = std::max<size_t>(latest.size(), step.older_size);
    std::vector<uint8_t> difference(expected);
    const size_t size = content == expected
                            ? ZSTD_decompress(difference.data(), difference.size(),
                                              step.packed.data(), step.packed.size())
                            : 0;
    if (ZSTD_isError(size) || size != expected) {
        stored_bytes = latest.size();
        steps.clear();
        return false;
    }
    xor_into(difference, latest);
    difference.resize(step.older_size);
    stored_bytes -= latest.size() + step.packed.size();
    latest = std::move(difference);
    latest_frame = step.older_frame;
    stored_bytes += latest.size();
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
