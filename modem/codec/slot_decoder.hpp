#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "modem/codec/block_frame.hpp"
#include "modem/codec/config.hpp"
#include "modem/fec/interleaver.hpp"
#include "modem/fec/reed_solomon.hpp"

namespace corvane::codec {

// Turns the soft values of a burst, or of several copies of one block, into a block: deinterleaving
// with the copy keys, Viterbi, Reed-Solomon and the CRC, and the header's index checked against the
// key. One lives for one decode call; it looks every key's permutation up once.
class SlotDecoder {
public:
    explicit SlotDecoder(const ModemConfig& config);

    struct Accepted {
        int block = 0;
        int64_t copy = 0;
        rs::DecodedBlock result;
    };

    // One copy: the keys in the order given, the first that yields a block ends the search; it is
    // accepted when its header index makes the key one of its copy keys.
    std::optional<Accepted> decode_copy(const std::vector<double>& soft, const std::vector<size_t>& keys);
    // Copies of block `block` with known copy numbers, added with their keys and decoded once;
    // accepted when the header names that block.
    std::optional<Accepted> decode_block(const std::vector<const std::vector<double>*>& copies,
                                         const std::vector<int64_t>& copy_numbers, int64_t block);
    // Copies taken as copies 0, 1, ... of one block of unknown index: each base key in turn, the
    // first whose decoded index maps to it is accepted.
    std::optional<Accepted> decode_run(const std::vector<const std::vector<double>*>& copies,
                                       const std::vector<size_t>& bases);

    // The key copy `copy` of block `block` is sent with.
    size_t key_of(int64_t block, int64_t copy) const;
    std::optional<int64_t> copy_number(int block, size_t key) const;
    int32_t repeats() const { return repeats_; }
    // A block whose payload is shorter than a full block's is the last of its message.
    bool ends_message(const std::vector<uint8_t>& payload) const { return payload.size() < payload_capacity_; }

private:
    std::optional<rs::DecodedBlock> decode_sum();
    const fec::InterleavePermutation& permutation(size_t key);

    const ModemConfig& config_;
    const int32_t repeats_;
    const CopyKeys keys_;
    size_t block_bits_ = 0;
    size_t need_ = 0;
    size_t padded_need_ = 0;
    size_t payload_capacity_ = 0;
    const fec::InterleaveGeometry geometry_;
    std::vector<const fec::InterleavePermutation*> permutations_;
    std::vector<double> coded_;  // reused for every key and every combination
};

// Interleaver keys in the order a slot tries them: hint, hint+1, hint-1, ...
std::vector<size_t> permutation_candidates(int hint);

}  // namespace corvane::codec
