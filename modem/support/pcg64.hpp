#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane {

// Right edge of the ziggurat's base layer, where the normal tail begins.
inline constexpr double kZigguratR = 3.654152885361009;
// The double nearest to 1 / kZigguratR.
inline constexpr double kZigguratInvR = 0.2736612373297583;

// 256 layers of equal area under exp(-x^2/2), x >= 0, indexed by layer.
// Widths scaled by 2^-52 (row 0 is the base layer's equivalent width).
extern const double kZigguratWi[256];
// Thresholds on the 52-bit magnitude below which a point lies wholly under the curve.
extern const uint64_t kZigguratKi[256];
// exp(-x^2/2) at each layer's outer edge (row 0 is 1.0).
extern const double kZigguratFi[256];

// PCG64 (128-bit LCG with the XSL-RR output), seeded through a SeedSequence-style hash.
// Plain value type: copying it copies the stream position. Not thread-safe.
class Pcg64 {
public:
    explicit Pcg64(uint64_t seed);

    uint64_t next_u64() {
        using u128 = unsigned __int128;
        constexpr u128 kMul = (u128{0x2360ED051FC65DA4ULL} << 64) | 0x4385DF649FCCF645ULL;
        u128 s = (u128{state[1]} << 64) | state[0];
        const u128 i = (u128{inc[1]} << 64) | inc[0];
        s = s * kMul + i;
        const uint64_t lo = static_cast<uint64_t>(s);
        const uint64_t hi = static_cast<uint64_t>(s >> 64);
        state[0] = lo;
        state[1] = hi;
        return std::rotr(hi ^ lo, static_cast<int>(hi >> 58));
    }

    // Spends one 64-bit output per two calls: low half first, the high half is kept.
    uint32_t next_u32() {
        if (has_buffered_u32) {
            has_buffered_u32 = false;
            return buffered_u32;
        }
        const uint64_t x = next_u64();
        buffered_u32 = static_cast<uint32_t>(x >> 32);
        has_buffered_u32 = true;
        return static_cast<uint32_t>(x);
    }

    // Multiple of 2^-53 in [0, 1).
    double next_double() {
        return static_cast<double>(static_cast<int64_t>(next_u64() >> 11)) * 0x1.0p-53;
    }

    // Uniform in [0, n); 0 for n < 2. Throws std::invalid_argument for n > 2^32.
    uint64_t bounded(uint64_t n);

    // Uniform in [0, max]; always consumes at least one 32-bit draw.
    uint32_t bounded_masked(uint32_t max);

    // Uniformly random permutation of 0 .. n-1 (Fisher-Yates from the top).
    std::vector<uint32_t> permutation(size_t n);

    // Standard normal deviate by the 256-layer ziggurat. The common case (one draw,
    // one lookup, one multiply, one compare) stays inline; wedges and tail are out of line.
    double standard_normal() {
        const uint64_t r = next_u64();
        const unsigned layer = static_cast<unsigned>(r & 0xFF);
        const uint64_t a = (r >> 9) & ((uint64_t{1} << 52) - 1);
        // a < 2^52, so the signed conversion is exact and cheaper than the unsigned one.
        double x = static_cast<double>(static_cast<int64_t>(a)) * kZigguratWi[layer];
        // Flip the sign bit when bit 8 is set: identical to x = -x, without a branch.
        x = std::bit_cast<double>(std::bit_cast<uint64_t>(x) ^ ((r & 0x100) << 55));
        if (a < kZigguratKi[layer]) [[likely]]
            return x;
        return standard_normal_rejected(layer, a, x);
    }

    // n random bytes, each 64-bit draw giving its bytes from the least significant up.
    std::vector<uint8_t> bytes(size_t n);

    uint64_t state[2];  // low half first
    uint64_t inc[2];    // low half first; always odd
    uint32_t buffered_u32;
    bool has_buffered_u32;

private:
    // Continues a standard-normal draw whose first point missed the inner rectangle.
    double standard_normal_rejected(unsigned layer, uint64_t a, double x);
};

}  // namespace corvane
