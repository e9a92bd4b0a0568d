/*
 * Writes and reads the three-byte block header and maps each copy of a block to an interleaver
 * key. CopyKeys starts a block's copies at its own index and spaces them step_ apart, wrapping
 * modulo the key count. For example, with 12 keys and 3 repeats the step is 4, so block 5's copies
 * use keys 5, 9 and 1.
 */
#include "modem/codec/block_frame.hpp"

#include <algorithm>

#include "modem/fec/interleaver.hpp"

namespace corvane::codec {

void write_block_header(std::vector<uint8_t>& data, size_t length, uint32_t block_index) {
    data[0] = static_cast<uint8_t>(length);
    data[1] = static_cast<uint8_t>(block_index >> 8);
    data[2] = static_cast<uint8_t>(block_index & 0xFF);
}

int block_index_of(const std::vector<uint8_t>& data) { return data[1] * 256 + data[2]; }

std::vector<uint8_t> block_payload(const std::vector<uint8_t>& data) {
    constexpr size_t header = kBlockHeaderBytes;
    if (data.size() < header) return {};
    // The length byte is clamped to what follows the header: a length of 200 in a 50-byte block
    // yields 47 bytes.
    const size_t length = std::min<size_t>(data.size() - header, data[0]);
    return std::vector<uint8_t>(data.begin() + header, data.begin() + static_cast<std::ptrdiff_t>(header + length));
}

// Both maxima keep the step at least 1, and they avoid division by zero when block_repeats is zero
// or negative.
CopyKeys::CopyKeys(int32_t block_repeats)
    : repeats_(block_repeats),
      keys_(fec::permutation_count()),
      step_(std::max<uint64_t>(1, keys_ / static_cast<uint64_t>(std::max(block_repeats, 1)))) {}

uint32_t CopyKeys::key(int64_t block, int64_t copy) const {
    return static_cast<uint32_t>((static_cast<uint64_t>(block) + static_cast<uint64_t>(copy) * step_) % keys_);
}

std::optional<int64_t> CopyKeys::copy_of(int64_t block, size_t k) const {
    if (repeats_ <= 0) return std::nullopt;
    // Copy keys repeat after keys_ copies, so more copies than keys add no new key.
    const uint64_t copies = std::min<uint64_t>(static_cast<uint64_t>(repeats_), keys_);
    // A linear search over the copies, so it costs up to min(repeats, keys) key computations.
    for (uint64_t j = 0; j < copies; ++j)
        if (key(block, static_cast<int64_t>(j)) == k) return static_cast<int64_t>(j);
    return std::nullopt;
}

uint32_t copy_key(int64_t block, int64_t copy, int32_t block_repeats) {
    return CopyKeys(block_repeats).key(block, copy);
}

}  // namespace corvane::codec
