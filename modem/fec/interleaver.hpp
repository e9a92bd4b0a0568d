#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::fec {

// Only rows x cols is used: the unit to which coded bits are padded.
struct InterleaveGeometry {
    int32_t rows;
    int32_t cols;
};

struct InterleavePermutation {
    std::vector<uint32_t> forward;  // interleave: out[i] = in[forward[i]]
    std::vector<uint32_t> inverse;  // deinterleave: out[i] = soft[inverse[i]]
};

inline constexpr uint64_t kInterleaverSeedBase = 0xC0DEC0DE;
inline constexpr uint64_t kInterleaverSeedMultiplier = 0x9E3779B1;

// Number of interleaver keys (0 .. 31).
size_t permutation_count();
// Generator seed of a key's permutation.
uint64_t interleave_seed(uint64_t key);
// The process-wide cached permutation of (key, padded length); the reference stays valid.
const InterleavePermutation& interleave_permutation(uint64_t key, uint64_t padded_length);

// The length n coded values are padded to before they are interleaved: a multiple of rows x cols.
size_t padded_length(InterleaveGeometry geometry, size_t n);

std::vector<uint8_t> interleave(const std::vector<uint8_t>& bits, InterleaveGeometry geometry, uint32_t key);
// The first n_out values in the order of the coded bits before interleaving. Throws
// std::invalid_argument when soft is shorter than padded_length(geometry, n_out).
std::vector<double> deinterleave(const std::vector<double>& soft, InterleaveGeometry geometry, size_t n_out,
                                 uint32_t key);

// The same with a permutation already looked up for the padded length (a decoder that tries many
// keys on many streams looks each up once): `out` is resized to n_out and overwritten, or the
// deinterleaved values are added to `sum`, value by value. Both throw as deinterleave does.
void deinterleave_into(const InterleavePermutation& permutation, const std::vector<double>& soft, size_t n_out,
                       std::vector<double>& out);
void deinterleave_add(const InterleavePermutation& permutation, const std::vector<double>& soft, size_t n_out,
                      std::vector<double>& sum);

}  // namespace corvane::fec
