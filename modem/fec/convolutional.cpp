#include "modem/fec/convolutional.hpp"

#include <cstring>
#include <utility>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
            const unsigned r = (b << 6) | s;
            t.output[s][b][0] = parity(r & 0x79u);
            t.output[s][b][1] = parity(r & 0x5Bu);
        }
    }
    uint8_t count[kStates] = {};
    for (unsigned s = 0; s < kStates; ++s) {
        for (unsigned b = 0; b < 2; ++b) {
            const uint8_t to = t.next_state[s][b];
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
    for (size_t i = 0; i < n + kTailBits; ++i) {
        const unsigned b = i < n ? (bits[i] & 1u) : 0u;
        out[2 * i] = tr.output[s][b][0];
        out[2 * i + 1] = tr.output[s][b][1];
        s = tr.next_state[s][b];
    }
    return out;
}

std::vector<uint8_t> viterbi_decode(const std::vector<double>& soft_bits, size_t n) {
    const size_t expected = 2 * n + 2 * kTailBits;
    if (n > (std::numeric_limits<size_t>::max() - 2 * kTailBits) / 2 || soft_bits.size() != expected) {
        throw std::invalid_argument("soft_bits length " + std::to_string(soft_bits.size()) +
                                    " != expected " + std::to_string(expected));
    }
    const ConvTrellis& tr = conv_trellis();

    // Expected symbols, +1.0 for code bit 0 and -1.0 for 1, for every state,
    // input bit and code bit.
    alignas(16) double x[2][2][kStates];  // by code bit, input bit, state
    for (int p = 0; p < kStates; ++p) {
        for (int b = 0; b < 2; ++b) {
            for (int k = 0; k < 2; ++k) x[k][b][p] = 1.0 - 2.0 * tr.output[p][b][k];
        }
    }
    // Both generators tap the newest and the oldest bit, so the four branches of
    // the butterfly (2j, 2j + 1) -> (j, j + 32) carry one symbol pair and its
    // negation: x(2j + 1, b) = x(2j, 1 - b) = -x(2j, b). Adding -(x * d) is the
    // same IEEE operation as subtracting x * d, so every candidate below equals
    // (pm[p] + x(p, b, 0) * d) + x(p, b, 1) * e bit for bit.
    alignas(16) double sd[kStates / 2];
    alignas(16) double se[kStates / 2];
    for (int j = 0; j < kStates / 2; ++j) {
        sd[j] = x[0][0][2 * j];
        se[j] = x[1][0][2 * j];
    }

    const size_t steps = n + kTailBits;
    // One byte per state and step; every entry is written before it is read.
    std::unique_ptr<uint8_t[]> decisions(new uint8_t[steps * kStates]);
    const double* soft = soft_bits.data();

    alignas(16) double metrics[2][kStates];
    double* pm = metrics[0];
    double* next = metrics[1];
    pm[0] = 0.0;
    for (int s = 1; s < kStates; ++s) pm[s] = -std::numeric_limits<double>::infinity();

    // State t is entered with input bit t >> 5 from 2(t & 31) and 2(t & 31) + 1.
    // A strict comparison sends ties, two minus infinities and NaN to the even
    // predecessor. Metrics are never normalised.
    for (size_t i = 0; i < steps; ++i) {
        const double d = soft[2 * i];
        const double e = soft[2 * i + 1];
        uint8_t* row = decisions.get() + i * kStates;
#if defined(__SSE2__) && !defined(CORVANE_SCALAR_VITERBI)
        const __m128d vd = _mm_set1_pd(d);
        const __m128d ve = _mm_set1_pd(e);
        __m128i take[2][16];  // all-ones lanes where the odd predecessor won
        for (int j = 0; j < kStates / 2; j += 2) {
            const __m128d lo = _mm_load_pd(pm + 2 * j);
            const __m128d hi = _mm_load_pd(pm + 2 * j + 2);
            const __m128d p_even = _mm_unpacklo_pd(lo, hi);  // pm[2j], pm[2j + 2]
            const __m128d p_odd = _mm_unpackhi_pd(lo, hi);   // pm[2j + 1], pm[2j + 3]
            const __m128d u = _mm_mul_pd(_mm_load_pd(sd + j), vd);
            const __m128d v = _mm_mul_pd(_mm_load_pd(se + j), ve);
            const __m128d c0_even = _mm_add_pd(_mm_add_pd(p_even, u), v);
            const __m128d c0_odd = _mm_sub_pd(_mm_sub_pd(p_odd, u), v);
            const __m128d c1_even = _mm_sub_pd(_mm_sub_pd(p_even, u), v);
            const __m128d c1_odd = _mm_add_pd(_mm_add_pd(p_odd, u), v);
            const __m128d t0 = _mm_cmpgt_pd(c0_odd, c0_even);
            const __m128d t1 = _mm_cmpgt_pd(c1_odd, c1_even);
            // maxpd(a, b) is exactly "a > b ? a : b", NaN and signed zeros included.
            _mm_store_pd(next + j, _mm_max_pd(c0_odd, c0_even));
            _mm_store_pd(next + 32 + j, _mm_max_pd(c1_odd, c1_even));
            take[0][j / 2] = _mm_castpd_si128(t0);
            take[1][j / 2] = _mm_castpd_si128(t1);
        }
        // 64-bit masks -> bytes of 0 or 1. Each pack halves the lane width;
        // the 16-bit view after the second pack holds one mask per lane.
        const __m128i one = _mm_set1_epi8(1);
        for (int b = 0; b < 2; ++b) {
            for (int g = 0; g < 2; ++g) {
                const __m128i* m = take[b] + 8 * g;
                const __m128i q0 = _mm_packs_epi16(_mm_packs_epi32(m[0], m[1]), _mm_packs_epi32(m[2], m[3]));
                const __m128i q1 = _mm_packs_epi16(_mm_packs_epi32(m[4], m[5]), _mm_packs_epi32(m[6], m[7]));
                const __m128i bytes = _mm_and_si128(_mm_packs_epi16(q0, q1), one);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 32 * b + 16 * g), bytes);
            }
        }
#else
        for (int j = 0; j < kStates / 2; ++j) {
            const double u = sd[j] * d;
            const double v = se[j] * e;
            const double c0_even = (pm[2 * j] + u) + v;
            const double c0_odd = (pm[2 * j + 1] - u) - v;
            const double c1_even = (pm[2 * j] - u) - v;
            const double c1_odd = (pm[2 * j + 1] + u) + v;
            const bool t0 = c0_odd > c0_even;
            const bool t1 = c1_odd > c1_even;
            next[j] = t0 ? c0_odd : c0_even;
            next[32 + j] = t1 ? c1_odd : c1_even;
            row[j] = t0;
            row[32 + j] = t1;
        }
#endif
        std::swap(pm, next);
    }

    // The tail brings the encoder back to state 0, so trace back from there.
    std::vector<uint8_t> bits(n);
    unsigned state = 0;
    for (size_t t = steps; t-- > 0;) {
        if (t < n) bits[t] = static_cast<uint8_t>((state >> 5) & 1u);
        state = tr.pred[state][decisions[t * kStates + state]];
    }
    return bits;
}

}  // namespace corvane::fec
