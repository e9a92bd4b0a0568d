/*
 * Pads coded bits with zeros to a multiple of rows × cols and permutes them with one of 32
 * pseudo-random permutations, chosen by the key's low five bits. Deinterleaving applies the
 * inverse to soft values and keeps the first n_out. Permutations come from Pcg64 seeded by
 * interleave_seed and are cached per (key, padded length) for the whole process, so both
 * directions see the same table.
 */
#include "modem/fec/interleaver.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "modem/fec/block_codec.hpp"
#include "modem/support/pcg64.hpp"

namespace corvane::fec {

namespace {

// Keys wrap at 32, so key 33 selects the same permutation as key 1.
constexpr uint32_t kKeyMask = 31;

// Only the product counts; a negative one becomes a huge unit, which the callers then reject.
size_t padding_unit(InterleaveGeometry g) {
    return static_cast<size_t>(static_cast<int64_t>(g.rows) * static_cast<int64_t>(g.cols));
}

void check_soft_length(size_t soft_size, size_t padded) {
    if (soft_size < padded) {
        throw std::invalid_argument("soft stream length " + std::to_string(soft_size) +
                                    " shorter than padded target " + std::to_string(padded));
    }
}

// The stream must hold the whole padded block, and the block the values asked for.
const uint32_t* checked_inverse(const InterleavePermutation& permutation, size_t soft_size, size_t n_out) {
    const size_t padded = permutation.inverse.size();
    // A longer stream is accepted; values past the padded block are ignored.
    check_soft_length(soft_size, padded);
    if (n_out > padded) {
        throw std::invalid_argument("deinterleaved length " + std::to_string(n_out) + " longer than padded block " +
                                    std::to_string(padded));
    }
    return permutation.inverse.data();
}

}  // namespace

size_t padded_length(InterleaveGeometry geometry, size_t n) { return rs::round_up(n, padding_unit(geometry)); }

size_t permutation_count() { return 32; }

uint64_t interleave_seed(uint64_t key) {
    // Only the key's low 32 bits enter, multiplied modulo 2^32; key 0 gives the base itself.
    const uint32_t mixed = static_cast<uint32_t>(key) * static_cast<uint32_t>(kInterleaverSeedMultiplier);
    return kInterleaverSeedBase ^ static_cast<uint64_t>(mixed);
}

// Keys are used here as given, unlike in interleave, so a caller of deinterleave_into must mask
// the key itself to get interleave's permutation. Entries are never removed.
const InterleavePermutation& interleave_permutation(uint64_t key, uint64_t padded_length) {
    static std::mutex mutex;
    static std::map<std::pair<uint64_t, uint64_t>, InterleavePermutation> permutation_cache;
    // Built under the lock so that no two threads draw the same permutation; entries never move
    // or change, so the reference is read safely after the unlock.
    std::lock_guard<std::mutex> lock(mutex);
    const std::pair<uint64_t, uint64_t> id{key, padded_length};
    auto it = permutation_cache.find(id);
    if (it == permutation_cache.end()) {
        Pcg64 rng(interleave_seed(key));
        InterleavePermutation perm;
        perm.forward = rng.permutation(static_cast<size_t>(padded_length));
        perm.inverse.assign(perm.forward.size(), 0);
        // The inverse is filled on the premise that forward holds each index below padded_length
        // exactly once.
        for (size_t i = 0; i < perm.forward.size(); ++i) perm.inverse[perm.forward[i]] = static_cast<uint32_t>(i);
        it = permutation_cache.emplace(id, std::move(perm)).first;
    }
    return it->second;
}

std::vector<uint8_t> interleave(const std::vector<uint8_t>& bits, InterleaveGeometry geometry, uint32_t key) {
    const size_t P = padded_length(geometry, bits.size());
    std::vector<uint8_t> padded(bits);
    // For example, rows 4, cols 8 and 50 bits give P = 64, so 14 zero bits are appended before
    // permuting.
    padded.resize(P, 0);
    const InterleavePermutation& perm = interleave_permutation(key & kKeyMask, P);
    std::vector<uint8_t> out(P);
    for (size_t i = 0; i < P; ++i) out[i] = padded[perm.forward[i]];
    return out;
}

std::vector<double> deinterleave(const std::vector<double>& soft, InterleaveGeometry geometry, size_t n_out,
                                 uint32_t key) {
    const size_t P = padded_length(geometry, n_out);
    // Before the permutation of a length the stream cannot hold is drawn.
    check_soft_length(soft.size(), P);
    std::vector<double> out;
    deinterleave_into(interleave_permutation(key & kKeyMask, P), soft, n_out, out);
    return out;
}

void deinterleave_into(const InterleavePermutation& permutation, const std::vector<double>& soft, size_t n_out,
                       std::vector<double>& out) {
    const uint32_t* inverse = checked_inverse(permutation, soft.size(), n_out);
    out.resize(n_out);
    // Interleaving put in[forward[j]] at position j, so soft[inverse[i]] is the value of coded bit
    // i. Padding positions past n_out are never read.
    for (size_t i = 0; i < n_out; ++i) out[i] = soft[inverse[i]];
}

void deinterleave_add(const InterleavePermutation& permutation, const std::vector<double>& soft, size_t n_out,
                      std::vector<double>& sum) {
    const uint32_t* inverse = checked_inverse(permutation, soft.size(), n_out);
    if (sum.size() != n_out) {
        throw std::invalid_argument("sum length " + std::to_string(sum.size()) + " differs from " +
                                    std::to_string(n_out));
    }
    // Adds rather than overwrites, so repeated calls accumulate the soft values of several streams
    // into one vector.
    for (size_t i = 0; i < n_out; ++i) sum[i] += soft[inverse[i]];
}

}  // namespace corvane::fec
