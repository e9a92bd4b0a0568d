#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane {

// The 32-bit Mersenne Twister MT19937, seeded by init_genrand followed by init_by_array
// over the seed's 32-bit words. Plain value type; not thread-safe.
class Mt19937 {
public:
    static constexpr int kStateWords = 624;

    explicit Mt19937(uint64_t seed);

    // Regenerates all state words in place and rewinds the output position.
    void twist();

    // The next tempered output.
    uint32_t next_u32();

    // Double in [0, 1) with 53 random bits; consumes exactly two outputs.
    double random();

    // k random bits, k in 1 .. 64; std::invalid_argument otherwise.
    uint64_t getrandbits(int k);

    // Uniform in [0, n) by rejection on bit_width(n) bits; 0 without drawing for n = 0.
    uint64_t randbelow(uint64_t n);

    // Uniform in [a, b]; the full 64-bit range returns a without drawing.
    // std::invalid_argument when b < a.
    uint64_t randint(uint64_t a, uint64_t b);

    // One element of a non-empty sequence; std::invalid_argument when it is empty.
    uint8_t choice(const std::vector<uint8_t>& seq);

    // k elements drawn with replacement, two outputs each; std::invalid_argument
    // when k > 0 and the alphabet is empty.
    std::vector<uint8_t> choices(const std::vector<uint8_t>& alphabet, size_t k);

    std::array<uint32_t, kStateWords> mt;
    int32_t index;  // next word to output; kStateWords means a twist is due
};

}  // namespace corvane
