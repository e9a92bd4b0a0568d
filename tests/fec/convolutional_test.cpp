/*
 * Tests a rate-1/2 convolutional encoder over a 64-state trellis and its soft-decision Viterbi
 * decoder. The trellis tables are checked entry by entry against a shift-register rule, and the
 * encoder against worked bit sequences. The decoder is compared bit for bit with reference_decode,
 * which uses the same shared trellis, on clean, noisy, tie-heavy, huge and non-finite soft values.
 * Soft values follow 1 - 2*bit, so +1 stands for bit 0. An n-bit message gives 2(n+6) code bits,
 * six tail steps that end in state 0.
 */
#include "modem/fec/convolutional.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvane::fec::build_conv_trellis;
using corvane::fec::conv_trellis;
using corvane::fec::ConvTrellis;
using corvane::fec::convolutional_encode;
using corvane::fec::viterbi_decode;
using Bits = std::vector<uint8_t>;
using Soft = std::vector<double>;

// Starting metric for states the encoder cannot yet be in, and a special soft input.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Keeps only the low bit of each draw, so every element is 0 or 1.
Bits random_bits(std::mt19937& rng, size_t n) {
    Bits b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng() & 1u);
    return b;
}

// Noise-free soft values: bit 0 maps to +1.0 and bit 1 to -1.0. Path metrics add correlations, so
// a higher metric is better.
Soft ideal_soft(const Bits& code) {
    Soft s(code.size());
    for (size_t i = 0; i < code.size(); ++i) s[i] = 1.0 - 2.0 * code[i];
    return s;
}

// A plain decoder written straight from the definition: every candidate from
// the generic tables, strict comparison, traceback from state 0. The library's
// decoder must agree with it bit for bit on any input.
Bits reference_decode(const Soft& soft, size_t n) {
    // The encoder starts in state 0, so only that state starts at 0 and the rest start at -inf.
    // dec holds, for each of the n+6 steps and each state, which predecessor won.
    const ConvTrellis& tr = conv_trellis();
    std::vector<double> pm(64, -kInf), next(64);
    pm[0] = 0.0;
    std::vector<uint8_t> dec((n + 6) * 64, 0);
    // Each step takes two soft values. The parenthesised sum (pm + x0*d) + x1*e fixes the
    // floating-point order, which matters because results are compared exactly.
    for (size_t i = 0; i < n + 6; ++i) {
        const double d = soft[2 * i];
        const double e = soft[2 * i + 1];
        double c[2][64];
        for (int p = 0; p < 64; ++p) {
            for (int b = 0; b < 2; ++b) {
                const double x0 = 1.0 - 2.0 * tr.output[p][b][0];
                const double x1 = 1.0 - 2.0 * tr.output[p][b][1];
                c[b][p] = (pm[p] + x0 * d) + x1 * e;
            }
        }
        // State t is entered with input bit t>>5 from either pred[t][0] or pred[t][1]. The strict
        // > keeps the even predecessor on a tie, and also when a NaN makes the comparison false.
        for (int t = 0; t < 64; ++t) {
            const int b = t >> 5;
            const int p0 = tr.pred[t][0];
            const int p1 = tr.pred[t][1];
            const bool odd = c[b][p1] > c[b][p0];
            next[t] = odd ? c[b][p1] : c[b][p0];
            dec[i * 64 + t] = odd;
        }
        // Every next[t] is written in each step, so swapping needs no reset of the old buffer.
        pm.swap(next);
    }
    // Traceback starts at state 0, where the tail leaves the encoder. Each step's input is bit 5
    // of the state, and the six tail bits are then cut off.
    Bits out(n + 6);
    unsigned state = 0;
    for (size_t t = n + 6; t-- > 0;) {
        out[t] = static_cast<uint8_t>((state >> 5) & 1u);
        state = tr.pred[state][dec[t * 64 + state]];
    }
    out.resize(n);
    return out;
}

// Returns the decoder's std::invalid_argument text, or a marker that matches no real message.
std::string invalid_argument_text(const Soft& soft, size_t n) {
    try {
        viterbi_decode(soft, n);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no std::invalid_argument>";
}

// conv_trellis returns one cached object. next_state shifts the state right and puts the input in
// bit 5. Outputs are parities of the 7-bit register (input in bit 6, state below) under two masks.
// For state 32 and input 1, r = 0x60 gives outputs 0 and 1. A freshly built trellis must match the
// cached one byte for byte.
TEST(ConvTrellis, TableEntries) {
    const ConvTrellis& t = conv_trellis();
    EXPECT_EQ(&t, &conv_trellis());
    EXPECT_EQ(t.next_state[0][0], 0);
    EXPECT_EQ(t.next_state[0][1], 32);
    EXPECT_EQ(t.next_state[63][0], 31);
    EXPECT_EQ(t.next_state[63][1], 63);
    const uint8_t outputs[3][5] = {{0, 0, 0, 1, 1}, {1, 1, 1, 0, 0}, {32, 1, 0, 0, 1}};
    for (const auto& o : outputs) {
        EXPECT_EQ(t.output[o[0]][0][0], o[1]) << int(o[0]);
        EXPECT_EQ(t.output[o[0]][0][1], o[2]) << int(o[0]);
        EXPECT_EQ(t.output[o[0]][1][0], o[3]) << int(o[0]);
        EXPECT_EQ(t.output[o[0]][1][1], o[4]) << int(o[0]);
    }
    for (int s = 0; s < 64; ++s) {
        EXPECT_EQ(t.pred[s][0], 2 * (s & 31)) << s;
        EXPECT_EQ(t.pred[s][1], 2 * (s & 31) + 1) << s;
        for (int b = 0; b < 2; ++b) {
            EXPECT_EQ(t.next_state[s][b], (s >> 1) | (b << 5));
            const unsigned r = (static_cast<unsigned>(b) << 6) | static_cast<unsigned>(s);
            EXPECT_EQ(t.output[s][b][0], __builtin_parity(r & 0x79u));
            EXPECT_EQ(t.output[s][b][1], __builtin_parity(r & 0x5Bu));
        }
    }
    const ConvTrellis fresh = build_conv_trellis();
    EXPECT_EQ(std::memcmp(&fresh, &t, sizeof t), 0);
}

// Empty input still yields the 12 tail bits. Input {1} starts with 1,1, the output for state 0 and
// input 1.
TEST(ConvolutionalEncode, WorkedExamples) {
    EXPECT_EQ(convolutional_encode({}), Bits(12, 0));
    EXPECT_EQ(convolutional_encode({1}), (Bits{1, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(convolutional_encode({1, 0, 1, 1}),
              (Bits{1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1}));
    // Only bit 0 of each input element counts.
    EXPECT_EQ(convolutional_encode({3, 2, 255, 5}), convolutional_encode({1, 0, 1, 1}));
}

// The soft length must be exactly 2n+12, so n = 10 needs 32. n = 0 with 12 values decodes to an
// empty result.
TEST(ViterbiDecode, LengthMustMatch) {
    EXPECT_EQ(invalid_argument_text(Soft(11, 0.0), 0), "soft_bits length 11 != expected 12");
    EXPECT_EQ(invalid_argument_text(Soft(13, 0.0), 0), "soft_bits length 13 != expected 12");
    EXPECT_EQ(invalid_argument_text(Soft(30, 0.0), 10), "soft_bits length 30 != expected 32");
    EXPECT_EQ(invalid_argument_text(Soft{}, 0), "soft_bits length 0 != expected 12");
    EXPECT_EQ(viterbi_decode(Soft(12, 1.0), 0), Bits{});
}

// Covers a range of lengths up to 1312 bits. One negated soft value, a single hard error, must not
// change the decode.
TEST(ViterbiDecode, NoiseFreeAndOneFlippedValue) {
    std::mt19937 rng(21);
    for (size_t n : {size_t{1}, size_t{7}, size_t{64}, size_t{8 * 164}}) {
        SCOPED_TRACE(n);
        const Bits msg = random_bits(rng, n);
        Soft soft = ideal_soft(convolutional_encode(msg));
        EXPECT_EQ(viterbi_decode(soft, n), msg);
        const size_t at = rng() % soft.size();
        soft[at] = -soft[at];
        EXPECT_EQ(viterbi_decode(soft, n), msg);
    }
}

// Every candidate ties, and tracing back from state 0 keeps picking predecessor 0, so every bit is
// 0.
TEST(ViterbiDecode, AllZeroSoftValuesDecodeToZeros) {
    EXPECT_EQ(viterbi_decode(Soft(2 * 100 + 12, 0.0), 100), Bits(100, 0));
}

// Noisy and awkward inputs: coarse values (many exact ties), huge values,
// infinities and NaN. The decoder must agree with the reference everywhere.
TEST(ViterbiDecode, MatchesReferenceBitForBit) {
    // trial % 4 picks the input kind, and every third trial uses 1312 bits. Kind 2 scales by 1e300
    // so path metrics can overflow, and kind 3 places four infinities or NaNs at random spots,
    // possibly the same spot twice.
    std::mt19937 rng(99);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (int trial = 0; trial < 120; ++trial) {
        const size_t n = (trial % 3 == 0) ? 8 * 164 : 1 + rng() % 200;
        const Bits msg = random_bits(rng, n);
        Soft soft = ideal_soft(convolutional_encode(msg));
        const int kind = trial % 4;
        for (double& v : soft) {
            if (kind == 0) v += noise(rng);
            if (kind == 1) v = std::round(v + 2.0 * noise(rng));  // integers: ties everywhere
            if (kind == 2) v = (v + noise(rng)) * 1e300;
            if (kind == 3) v += 0.7 * noise(rng);
        }
        if (kind == 3) {
            for (int k = 0; k < 4; ++k) {
                const double special[] = {kInf, -kInf, std::nan("")};
                soft[rng() % soft.size()] = special[rng() % 3];
            }
        }
        SCOPED_TRACE("trial " + std::to_string(trial));
        const Bits got = viterbi_decode(soft, n);
        ASSERT_EQ(got.size(), n);
        EXPECT_EQ(got, reference_decode(soft, n));
    }
}

// Constant NaN, +inf or -inf inputs must still give n bits and match the reference.
TEST(ViterbiDecode, NonFiniteInputsStillGiveNBits) {
    const size_t n = 40;
    for (double v : {std::nan(""), kInf, -kInf}) {
        const Bits got = viterbi_decode(Soft(2 * n + 12, v), n);
        ASSERT_EQ(got.size(), n);
        EXPECT_EQ(got, reference_decode(Soft(2 * n + 12, v), n));
    }
    // NaN everywhere: every comparison fails, so every decision is the even predecessor.
    EXPECT_EQ(viterbi_decode(Soft(2 * n + 12, std::nan("")), n), Bits(n, 0));
}

// Run alone (as ctest does), the threads also race to build the trellis.
TEST(ViterbiConcurrency, DecodesOnManyThreads) {
    // The noise is drawn before any thread starts, because sharing the generator would race. Each
    // thread touches only index t of code, noisy and decoded. Results are checked after join
    // against a single-threaded encode and the reference.
    std::mt19937 rng(4);
    std::normal_distribution<double> noise(0.0, 0.6);
    const Bits msg = random_bits(rng, 8 * 64);
    std::vector<Bits> code(4);
    std::vector<Bits> decoded(4);
    std::vector<Soft> noisy(4);
    for (auto& n : noisy) {
        n.resize(2 * msg.size() + 12);
        for (double& v : n) v = noise(rng);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            code[t] = convolutional_encode(msg);
            for (size_t i = 0; i < code[t].size(); ++i) noisy[t][i] += 1.0 - 2.0 * code[t][i];
            // Decoding 20 times keeps the threads overlapping inside the decoder.
            for (int k = 0; k < 20; ++k) decoded[t] = viterbi_decode(noisy[t], msg.size());
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(code[t], convolutional_encode(msg));
        EXPECT_EQ(decoded[t], reference_decode(noisy[t], msg.size()));
    }
}

}  // namespace
