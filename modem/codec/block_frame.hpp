#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::codec {

// A block's data bytes begin with its header: the payload length, then the block's index in two
// bytes, high byte first. The payload follows; the rest of the block is zeros.
constexpr int32_t kBlockHeaderBytes = 3;

// Writes the header of a block carrying `length` payload bytes into data[0 .. kBlockHeaderBytes).
void write_block_header(std::vector<uint8_t>& data, size_t length, uint32_t block_index);
// The index a block's header names; the data hold at least the header.
int block_index_of(const std::vector<uint8_t>& data);
// The payload bytes of a decoded block: as many as its length byte says, at most what the data hold.
std::vector<uint8_t> block_payload(const std::vector<uint8_t>& data);

// The interleaver keys of a block's copies: a block's copies spread their keys evenly over all the
// keys, each block's starting at its own index.
class CopyKeys {
public:
    explicit CopyKeys(int32_t block_repeats);

    // The key copy `copy` of block `block` is sent with.
    uint32_t key(int64_t block, int64_t copy) const;
    // Which copy of `block` is sent with key `k`, if any.
    std::optional<int64_t> copy_of(int64_t block, size_t k) const;
    size_t count() const { return keys_; }

private:
    int32_t repeats_;
    uint64_t keys_;
    uint64_t step_;
};

// CopyKeys(block_repeats).key(block, copy).
uint32_t copy_key(int64_t block, int64_t copy, int32_t block_repeats);

}  // namespace corvane::codec
