#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::fec {

// Rate-1/2, constraint-length-7 code (generators 171 and 133 octal), six zero
// tail bits. The state holds the last six input bits, the newest in bit 5.
struct ConvTrellis {
    uint8_t next_state[64][2];  // by state and input bit
    uint8_t output[64][2][2];   // by state, input bit and code bit
    uint8_t pred[64][2];        // the two states leading into each state, ascending
};

// Builds the table; use conv_trellis() for the process-wide copy.
ConvTrellis build_conv_trellis();
// The one table of the process, built on first use.
const ConvTrellis& conv_trellis();

// 2n + 12 code bits for n input bits; only bit 0 of each element is used.
std::vector<uint8_t> convolutional_encode(const std::vector<uint8_t>& bits);

// Soft-decision Viterbi decode of one terminated code word (positive = bit 0
// likelier). soft_bits must hold exactly 2n + 12 values; returns n bits.
std::vector<uint8_t> viterbi_decode(const std::vector<double>& soft_bits, size_t n);

}  // namespace corvane::fec
