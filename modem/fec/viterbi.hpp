#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::fec {

// The Viterbi decoder behind viterbi_decode (convolutional.hpp), with its add-compare-select
// kernel named. viterbi_decode runs the fastest kernel the processor has, chosen once per
// process; this header is for the tests, which run every kernel the build has and hold each to
// the scalar one bit for bit. Library code calls viterbi_decode.
enum class ViterbiKernel { kScalar, kSse2, kAvx2 };

// "scalar", "SSE2", "AVX2"; "unknown" for any other value.
const char* viterbi_kernel_name(ViterbiKernel kernel);

// Whether the build has the kernel and this processor can run it.
bool viterbi_kernel_available(ViterbiKernel kernel);

// The kernel viterbi_decode runs: scalar in a build with CORVANE_SCALAR_VITERBI defined or without
// SSE2, else AVX2 where the processor has it, else SSE2.
ViterbiKernel fastest_viterbi_kernel();

// What a decode leaves besides its bits.
struct ViterbiTrace {
    std::array<double, 64> metrics{};  // the path metrics by state after the last step
    std::vector<uint8_t> decisions;    // by step, then state: 1 where the odd predecessor won
};

// viterbi_decode with the given kernel, and, where trace is given, the metrics and decisions it
// reached. Throws std::invalid_argument as viterbi_decode does, and for a kernel that is not
// available.
std::vector<uint8_t> viterbi_decode_with(ViterbiKernel kernel, const std::vector<double>& soft_bits, size_t n,
                                         ViterbiTrace* trace = nullptr);

}  // namespace corvane::fec
