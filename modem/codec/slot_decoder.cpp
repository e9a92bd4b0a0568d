/*
 * SlotDecoder turns soft values into an accepted block: it deinterleaves them into the shared
 * buffer coded_, then runs Viterbi, Reed-Solomon and the header check in decode_sum. decode_copy
 * tries one copy under several keys. decode_block adds copies whose copy numbers are known.
 * decode_run adds copies as copies 0, 1, ... under each base key in turn. Permutations are looked
 * up per key on first use and then reused. permutation_candidates orders keys outward from a hint.
 */
#include "modem/codec/slot_decoder.hpp"

#include <algorithm>

#include "modem/fec/block_codec.hpp"
#include "modem/fec/convolutional.hpp"

namespace corvane::codec {

SlotDecoder::SlotDecoder(const ModemConfig& config)
    : config_(config),
      repeats_(config.block_repeats),
      keys_(config.block_repeats),
      geometry_{config.interleave_rows, config.interleave_cols} {
    const rs::BlockCodec& codec = *config.codec;
    // Bytes of one coded block: data and parity, plus 4 when the codec carries a CRC.
    const int32_t block = codec.data_bytes + codec.parity_bytes + (codec.crc ? 4 : 0);
    block_bits_ = 8 * static_cast<size_t>(block);
    // Soft values one copy must hold; a 100-byte block needs 16*100 + 12 = 1612.
    need_ = 16 * static_cast<size_t>(block) + 12;
    padded_need_ = fec::padded_length(geometry_, need_);
    // Stays 0 when the data bytes do not exceed the header, so ends_message is then never true.
    payload_capacity_ =
        codec.data_bytes > kBlockHeaderBytes ? static_cast<size_t>(codec.data_bytes - kBlockHeaderBytes) : 0;
    // One slot per copy key, filled in by permutation() on first use.
    permutations_.assign(keys_.count(), nullptr);
}

const fec::InterleavePermutation& SlotDecoder::permutation(size_t key) {
    // The key indexes permutations_, so it must be below the number of copy keys.
    if (permutations_[key] == nullptr) permutations_[key] = &fec::interleave_permutation(key, padded_need_);
    return *permutations_[key];
}

std::optional<rs::DecodedBlock> SlotDecoder::decode_sum() {
    // Decodes whatever coded_ holds at the time of the call.
    return config_.codec->decode(rs::bits_to_bytes(fec::viterbi_decode(coded_, block_bits_)));
}

size_t SlotDecoder::key_of(int64_t block, int64_t copy) const { return keys_.key(block, copy); }

std::optional<int64_t> SlotDecoder::copy_number(int block, size_t key) const { return keys_.copy_of(block, key); }

std::optional<SlotDecoder::Accepted> SlotDecoder::decode_copy(const std::vector<double>& soft,
                                                              const std::vector<size_t>& keys) {
    // A short copy is rejected before any key is tried.
    if (soft.size() < need_) return std::nullopt;
    for (size_t key : keys) {
        // Overwrites coded_, so each key starts from this copy alone.
        fec::deinterleave_into(permutation(key), soft, need_, coded_);
        std::optional<rs::DecodedBlock> result = decode_sum();
        if (!result) continue;
        // The first key that yields a block decides: an index that fits none of its copy keys fails.
        if (result->data.size() < static_cast<size_t>(kBlockHeaderBytes)) return std::nullopt;
        const int block = block_index_of(result->data);
        const std::optional<int64_t> copy = copy_number(block, key);
        if (!copy) return std::nullopt;
        return Accepted{block, *copy, std::move(*result)};
    }
    return std::nullopt;
}

std::optional<SlotDecoder::Accepted> SlotDecoder::decode_block(const std::vector<const std::vector<double>*>& copies,
                                                               const std::vector<int64_t>& copy_numbers,
                                                               int64_t block) {
    for (const std::vector<double>* copy : copies)
        if (copy->size() < need_) return std::nullopt;
    // Zeroed first because deinterleave_add accumulates into coded_.
    coded_.assign(need_, 0.0);
    for (size_t i = 0; i < copies.size(); ++i)
        fec::deinterleave_add(permutation(key_of(block, copy_numbers[i])), *copies[i], need_, coded_);
    std::optional<rs::DecodedBlock> result = decode_sum();
    // The block is accepted only if its header names the block asked for.
    if (!result || result->data.size() < static_cast<size_t>(kBlockHeaderBytes) || block_index_of(result->data) != block) return std::nullopt;
    // A sum of copies has no single copy number, so 0 is reported.
    return Accepted{static_cast<int>(block), 0, std::move(*result)};
}

std::optional<SlotDecoder::Accepted> SlotDecoder::decode_run(const std::vector<const std::vector<double>*>& copies,
                                                             const std::vector<size_t>& bases) {
    for (const std::vector<double>* copy : copies)
        if (copy->size() < need_) return std::nullopt;
    for (size_t base : bases) {
        coded_.assign(need_, 0.0);
        for (size_t j = 0; j < copies.size(); ++j)
            fec::deinterleave_add(permutation(keys_.key(static_cast<int64_t>(base), static_cast<int64_t>(j))), *copies[j],
                                  need_, coded_);
        std::optional<rs::DecodedBlock> result = decode_sum();
        // Unlike a single copy's, a combination that fails these tests does not end the search.
        if (!result || result->data.size() < static_cast<size_t>(kBlockHeaderBytes)) continue;
        const int block = block_index_of(result->data);
        // The index must map back to this base: with 8 keys and base 3, block 11 is accepted but
        // block 12 is skipped.
        if (static_cast<size_t>(block) % keys_.count() != base) continue;
        return Accepted{block, 0, std::move(*result)};
    }
    return std::nullopt;
}

std::vector<size_t> permutation_candidates(int hint) {
    const size_t count = fec::permutation_count();
    std::vector<size_t> keys;
    if (count == 0) return keys;
    const int32_t p = static_cast<int32_t>(count);
    // Maps any hint, negative ones included, into [0, count): hint -1 with 5 keys gives 4.
    const size_t h0 = static_cast<size_t>(((hint % p) + p) % p);
    keys.reserve(count);
    keys.push_back(h0);
    // Alternates above and below the hint until every key is listed: hint 2 with 5 keys gives 2,
    // 3, 1, 4, 0.
    for (size_t d = 1; keys.size() < count; ++d) {
        keys.push_back((h0 + d) % count);
        if (keys.size() == count) break;
        keys.push_back((h0 + count - d) % count);
    }
    return keys;
}

}  // namespace corvane::codec
