#include "modem/fec/viterbi.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "modem/fec/convolutional.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace corvane::fec {

namespace {

constexpr int kStates = 64;
constexpr int kTailBits = 6;

// The add-compare-select pass over all steps. pm holds the 64 starting metrics
// (aligned to 32 bytes) and receives the final ones; sd[j] and se[j] are the
// expected symbols x(2j, 0, 0) and x(2j, 0, 1); row i of decisions receives one
// byte per state.
//
// Both generators tap the newest and the oldest bit, so the four branches of
// the butterfly (2j, 2j + 1) -> (j, j + 32) carry one symbol pair and its
// negation: x(2j + 1, b) = x(2j, 1 - b) = -x(2j, b). Adding -(x * d) is the
// same IEEE operation as subtracting x * d, so every candidate equals
// (pm[p] + x(p, b, 0) * d) + x(p, b, 1) * e bit for bit. State t is entered with
// input bit t >> 5 from 2(t & 31) and 2(t & 31) + 1; a strict comparison sends
// ties, two minus infinities and NaN to the even predecessor. Metrics are never
// normalised. The kernels below differ only in vector width.
using ForwardPass = void (*)(const double* soft, size_t steps, const double* sd, const double* se,
                             double* pm, uint8_t* decisions);

void forward_scalar(const double* soft, size_t steps, const double* sd, const double* se, double* pm,
                    uint8_t* decisions) {
    double other[kStates];
    double* cur = pm;
    double* next = other;
    for (size_t i = 0; i < steps; ++i) {
        const double d = soft[2 * i];
        const double e = soft[2 * i + 1];
        uint8_t* row = decisions + i * kStates;
        for (int j = 0; j < kStates / 2; ++j) {
            const double u = sd[j] * d;
            const double v = se[j] * e;
            const double c0_even = (cur[2 * j] + u) + v;
            const double c0_odd = (cur[2 * j + 1] - u) - v;
            const double c1_even = (cur[2 * j] - u) - v;
            const double c1_odd = (cur[2 * j + 1] + u) + v;
            const bool t0 = c0_odd > c0_even;
            const bool t1 = c1_odd > c1_even;
            next[j] = t0 ? c0_odd : c0_even;
            next[32 + j] = t1 ? c1_odd : c1_even;
            row[j] = t0;
            row[32 + j] = t1;
        }
        std::swap(cur, next);
    }
    if (cur != pm) std::memcpy(pm, cur, sizeof other);
}

#if defined(__SSE2__)
// 64-bit lane masks (two states per register, 16 registers per half) -> one
// byte of 0 or 1 per state. Each pack halves the lane width; after the second
// one the 16-bit view holds one mask per lane.
inline void store_decisions(const __m128i* m, uint8_t* out) {
    const __m128i one = _mm_set1_epi8(1);
    for (int g = 0; g < 2; ++g, m += 8) {
        const __m128i q0 = _mm_packs_epi16(_mm_packs_epi32(m[0], m[1]), _mm_packs_epi32(m[2], m[3]));
        const __m128i q1 = _mm_packs_epi16(_mm_packs_epi32(m[4], m[5]), _mm_packs_epi32(m[6], m[7]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * g), _mm_and_si128(_mm_packs_epi16(q0, q1), one));
    }
}

void forward_sse2(const double* soft, size_t steps, const double* sd, const double* se, double* pm,
                  uint8_t* decisions) {
    alignas(32) double other[kStates];
    double* cur = pm;
    double* next = other;
    for (size_t i = 0; i < steps; ++i) {
        const __m128d vd = _mm_set1_pd(soft[2 * i]);
        const __m128d ve = _mm_set1_pd(soft[2 * i + 1]);
        __m128i take[2][16];  // all-ones lanes where the odd predecessor won
        for (int j = 0; j < kStates / 2; j += 2) {
            const __m128d lo = _mm_load_pd(cur + 2 * j);
            const __m128d hi = _mm_load_pd(cur + 2 * j + 2);
            const __m128d p_even = _mm_unpacklo_pd(lo, hi);  // pm[2j], pm[2j + 2]
            const __m128d p_odd = _mm_unpackhi_pd(lo, hi);   // pm[2j + 1], pm[2j + 3]
            const __m128d u = _mm_mul_pd(_mm_load_pd(sd + j), vd);
            const __m128d v = _mm_mul_pd(_mm_load_pd(se + j), ve);
            const __m128d c0_even = _mm_add_pd(_mm_add_pd(p_even, u), v);
            const __m128d c0_odd = _mm_sub_pd(_mm_sub_pd(p_odd, u), v);
            const __m128d c1_even = _mm_sub_pd(_mm_sub_pd(p_even, u), v);
            const __m128d c1_odd = _mm_add_pd(_mm_add_pd(p_odd, u), v);
            // maxpd(a, b) is exactly "a > b ? a : b", NaN and signed zeros included.
            _mm_store_pd(next + j, _mm_max_pd(c0_odd, c0_even));
            _mm_store_pd(next + 32 + j, _mm_max_pd(c1_odd, c1_even));
            take[0][j / 2] = _mm_castpd_si128(_mm_cmpgt_pd(c0_odd, c0_even));
            take[1][j / 2] = _mm_castpd_si128(_mm_cmpgt_pd(c1_odd, c1_even));
        }
        uint8_t* row = decisions + i * kStates;
        store_decisions(take[0], row);
        store_decisions(take[1], row + 32);
        std::swap(cur, next);
    }
    if (cur != pm) std::memcpy(pm, cur, sizeof other);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define CORVANE_VITERBI_AVX2 1
// Four butterflies per register. The in-lane unpack yields butterflies
// j, j + 2, j + 1, j + 3, so sd and se come pre-permuted the same way and the
// results are put back in order before they are stored.
__attribute__((target("avx2"))) void forward_avx2(const double* soft, size_t steps, const double* sd,
                                                  const double* se, double* pm, uint8_t* decisions) {
    alignas(32) double sdp[kStates / 2];
    alignas(32) double sep[kStates / 2];
    for (int j = 0; j < kStates / 2; j += 4) {
        const int order[4] = {0, 2, 1, 3};
        for (int l = 0; l < 4; ++l) {
            sdp[j + l] = sd[j + order[l]];
            sep[j + l] = se[j + order[l]];
        }
    }
    alignas(32) double other[kStates];
    double* cur = pm;
    double* next = other;
    for (size_t i = 0; i < steps; ++i) {
        const __m256d vd = _mm256_set1_pd(soft[2 * i]);
        const __m256d ve = _mm256_set1_pd(soft[2 * i + 1]);
        __m128i take[2][16];
        for (int j = 0; j < kStates / 2; j += 4) {
            const __m256d lo = _mm256_load_pd(cur + 2 * j);
            const __m256d hi = _mm256_load_pd(cur + 2 * j + 4);
            const __m256d p_even = _mm256_unpacklo_pd(lo, hi);
            const __m256d p_odd = _mm256_unpackhi_pd(lo, hi);
            const __m256d u = _mm256_mul_pd(_mm256_load_pd(sdp + j), vd);
            const __m256d v = _mm256_mul_pd(_mm256_load_pd(sep + j), ve);
            const __m256d c0_even = _mm256_add_pd(_mm256_add_pd(p_even, u), v);
            const __m256d c0_odd = _mm256_sub_pd(_mm256_sub_pd(p_odd, u), v);
            const __m256d c1_even = _mm256_sub_pd(_mm256_sub_pd(p_even, u), v);
            const __m256d c1_odd = _mm256_add_pd(_mm256_add_pd(p_odd, u), v);
            constexpr int kInOrder = 0xD8;  // lanes 0, 2, 1, 3
            _mm256_store_pd(next + j, _mm256_permute4x64_pd(_mm256_max_pd(c0_odd, c0_even), kInOrder));
            _mm256_store_pd(next + 32 + j, _mm256_permute4x64_pd(_mm256_max_pd(c1_odd, c1_even), kInOrder));
            const __m256i t0 = _mm256_castpd_si256(
                _mm256_permute4x64_pd(_mm256_cmp_pd(c0_odd, c0_even, _CMP_GT_OQ), kInOrder));
            const __m256i t1 = _mm256_castpd_si256(
                _mm256_permute4x64_pd(_mm256_cmp_pd(c1_odd, c1_even, _CMP_GT_OQ), kInOrder));
            take[0][j / 2] = _mm256_castsi256_si128(t0);
            take[0][j / 2 + 1] = _mm256_extracti128_si256(t0, 1);
            take[1][j / 2] = _mm256_castsi256_si128(t1);
            take[1][j / 2 + 1] = _mm256_extracti128_si256(t1, 1);
        }
        uint8_t* row = decisions + i * kStates;
        store_decisions(take[0], row);
        store_decisions(take[1], row + 32);
        std::swap(cur, next);
    }
    if (cur != pm) std::memcpy(pm, cur, sizeof other);
}
#endif

// The kernel's pass, or nullptr where the build lacks it or the processor cannot run it.
ForwardPass forward_pass(ViterbiKernel kernel) {
    switch (kernel) {
        case ViterbiKernel::kScalar:
            return forward_scalar;
        case ViterbiKernel::kSse2:
#if defined(__SSE2__)
            return forward_sse2;
#else
            return nullptr;
#endif
        case ViterbiKernel::kAvx2:
#if defined(CORVANE_VITERBI_AVX2)
            return __builtin_cpu_supports("avx2") ? forward_avx2 : nullptr;
#else
            return nullptr;
#endif
    }
    return nullptr;
}

}  // namespace

const char* viterbi_kernel_name(ViterbiKernel kernel) {
    switch (kernel) {
        case ViterbiKernel::kScalar: return "scalar";
        case ViterbiKernel::kSse2: return "SSE2";
        case ViterbiKernel::kAvx2: return "AVX2";
    }
    return "unknown";
}

bool viterbi_kernel_available(ViterbiKernel kernel) { return forward_pass(kernel) != nullptr; }

ViterbiKernel fastest_viterbi_kernel() {
#if defined(CORVANE_SCALAR_VITERBI) || !defined(__SSE2__)
    return ViterbiKernel::kScalar;
#else
    return viterbi_kernel_available(ViterbiKernel::kAvx2) ? ViterbiKernel::kAvx2 : ViterbiKernel::kSse2;
#endif
}

std::vector<uint8_t> viterbi_decode_with(ViterbiKernel kernel, const std::vector<double>& soft_bits, size_t n,
                                         ViterbiTrace* trace) {
    const size_t expected = 2 * n + 2 * kTailBits;
    if (n > (std::numeric_limits<size_t>::max() - 2 * kTailBits) / 2 || soft_bits.size() != expected) {
        throw std::invalid_argument("soft_bits length " + std::to_string(soft_bits.size()) +
                                    " != expected " + std::to_string(expected));
    }
    const ForwardPass forward = forward_pass(kernel);
    if (forward == nullptr) {
        throw std::invalid_argument(std::string("Viterbi kernel ") + viterbi_kernel_name(kernel) +
                                    " is not available on this build or processor");
    }
    const ConvTrellis& tr = conv_trellis();

    // Expected symbols, +1.0 for code bit 0 and -1.0 for 1, for every state,
    // input bit and code bit; the butterflies need those of the even states.
    double x[2][2][kStates];  // by code bit, input bit, state
    for (int p = 0; p < kStates; ++p) {
        for (int b = 0; b < 2; ++b) {
            for (int k = 0; k < 2; ++k) x[k][b][p] = 1.0 - 2.0 * tr.output[p][b][k];
        }
    }
    alignas(32) double sd[kStates / 2];
    alignas(32) double se[kStates / 2];
    for (int j = 0; j < kStates / 2; ++j) {
        sd[j] = x[0][0][2 * j];
        se[j] = x[1][0][2 * j];
    }

    alignas(32) double pm[kStates];
    pm[0] = 0.0;
    for (int s = 1; s < kStates; ++s) pm[s] = -std::numeric_limits<double>::infinity();

    const size_t steps = n + kTailBits;
    // One byte per state and step; every entry is written before it is read. A trace receives them
    // in place.
    std::unique_ptr<uint8_t[]> own_decisions;
    uint8_t* decisions;
    if (trace != nullptr) {
        trace->decisions.resize(steps * kStates);
        decisions = trace->decisions.data();
    } else {
        own_decisions.reset(new uint8_t[steps * kStates]);
        decisions = own_decisions.get();
    }
    forward(soft_bits.data(), steps, sd, se, pm, decisions);
    if (trace != nullptr) std::memcpy(trace->metrics.data(), pm, sizeof pm);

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
