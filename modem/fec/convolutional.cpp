/*
 * Builds the rate-1/2 trellis once per process. encode walks its tables from state 0, and the
 * Viterbi kernels use them to turn soft values back into bits, tracing back from the state 0 that
 * the zero tail reaches.
 */
#include "modem/fec/convolutional.hpp"

#include <cstring>

#include "modem/fec/viterbi.hpp"

namespace corvane::fec {

namespace {

constexpr int kStates = 64;
constexpr int kTailBits = 6;

uint8_t parity(unsigned v) { return static_cast<uint8_t>(__builtin_parity(v)); }

}  // namespace

ConvTrellis build_conv_trellis() {
    ConvTrellis t;
    std::memset(&t, 0, sizeof t);
    for (unsigned s = 0; s < kStates; ++s) {
        t.next_state[s][0] = static_cast<uint8_t>(s >> 1);
        t.next_state[s][1] = static_cast<uint8_t>((s >> 1) + 32);
        for (unsigned b = 0; b < 2; ++b) {
            // Seven-bit register with the new input in bit 6 above the six state bits; the two
            // masks pick each generator's taps.
            const unsigned r = (b << 6) | s;
            t.output[s][b][0] = parity(r & 0x79u);
            t.output[s][b][1] = parity(r & 0x5Bu);
        }
    }
    uint8_t count[kStates] = {};
    for (unsigned s = 0; s < kStates; ++s) {
        for (unsigned b = 0; b < 2; ++b) {
            const uint8_t to = t.next_state[s][b];
            // Each state has exactly two predecessors: 2j and 2j + 1 lead to j and to j + 32. For
            // example, state 5 goes to 2 and 34, so pred[2] = {4, 5}.
            t.pred[to][count[to]++] = static_cast<uint8_t>(s);
        }
    }
    return t;
}

const ConvTrellis& conv_trellis() {
    static const ConvTrellis table = build_conv_trellis();
    return table;
}

std::vector<uint8_t> convolutional_encode(const std::vector<uint8_t>& bits) {
    const ConvTrellis& tr = conv_trellis();
    const size_t n = bits.size();
    std::vector<uint8_t> out(2 * n + 2 * kTailBits);
    unsigned s = 0;
    // Six zero tail bits flush the register: 10 input bits give 32 code bits.
    for (size_t i = 0; i < n + kTailBits; ++i) {
        const unsigned b = i < n ? (bits[i] & 1u) : 0u;
        out[2 * i] = tr.output[s][b][0];
        out[2 * i + 1] = tr.output[s][b][1];
        s = tr.next_state[s][b];
    }
    return out;
}

std::vector<uint8_t> viterbi_decode(const std::vector<double>& soft_bits, size_t n) {
    // Chosen once per process; every kernel gives the same bits.
    static const ViterbiKernel kernel = fastest_viterbi_kernel();
    return viterbi_decode_with(kernel, soft_bits, n);
}

}  // namespace corvane::fec
