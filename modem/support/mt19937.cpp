/*
 * Implements the MT19937 generator and the sampling helpers built on it. The constructor fills the
 * 624 state words and sets index to the end, so the first next_u32 call twists. Every helper draws
 * only through next_u32, which tempers one word per call and twists again whenever the words run
 * out. Each helper fixes how many outputs it takes, so the same seed and the same order of calls
 * give the same values.
 */
#include "modem/support/mt19937.hpp"

#include <bit>
#include <stdexcept>

namespace corvane {

namespace {

constexpr int kN = Mt19937::kStateWords;
constexpr int kM = 397;
constexpr uint32_t kMatrixA = 0x9908B0DFu;
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7FFFFFFFu;

}  // namespace

// mt starts as the fixed init_genrand sequence; the seed enters only through the key mixed in
// below.
Mt19937::Mt19937(uint64_t seed) : mt{}, index(kN) {
    mt[0] = 19650218u;
    for (int i = 1; i < kN; ++i)
        mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<uint32_t>(i);

    // Key: the seed's 32-bit words, least significant first, while the rest is non-zero.
    const uint32_t key[2] = {static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
    // Seed 5 gives the key {5}; seed 2^32 gives the key {0, 1}.
    const int key_len = (seed >> 32) != 0 ? 2 : 1;

    int i = 1;
    int j = 0;
    // Runs 624 steps, cycling the key with its index j added. When i wraps, it goes back to 1 and
    // mt[0] takes the last word.
    for (int k = (kN > key_len ? kN : key_len); k > 0; --k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key[j] + static_cast<uint32_t>(j);
        ++i;
        ++j;
        if (i >= kN) {
            mt[0] = mt[kN - 1];
            i = 1;
        }
        if (j >= key_len) j = 0;
    }
    // 623 more steps, continuing from wherever i stopped.
    for (int k = kN - 1; k > 0; --k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) - static_cast<uint32_t>(i);
        ++i;
        if (i >= kN) {
            mt[0] = mt[kN - 1];
            i = 1;
        }
    }
    // Sets mt[0] to a fixed non-zero word, so the state is never all zero.
    mt[0] = 0x80000000u;
}

void Mt19937::twist() {
    // In place and in index order: steps from i = 227 on read words already replaced.
    // Split so that no step needs a modulo.
    int i = 0;
    for (; i < kN - kM; ++i) {
        const uint32_t y = (mt[i] & kUpperMask) | (mt[i + 1] & kLowerMask);
        mt[i] = mt[i + kM] ^ (y >> 1) ^ ((y & 1u) != 0 ? kMatrixA : 0u);
    }
    for (; i < kN - 1; ++i) {
        const uint32_t y = (mt[i] & kUpperMask) | (mt[i + 1] & kLowerMask);
        mt[i] = mt[i + kM - kN] ^ (y >> 1) ^ ((y & 1u) != 0 ? kMatrixA : 0u);
    }
    // The last word pairs with mt[0] and reads mt[kM - 1], and both were already replaced earlier
    // in this pass.
    const uint32_t y = (mt[kN - 1] & kUpperMask) | (mt[0] & kLowerMask);
    mt[kN - 1] = mt[kM - 1] ^ (y >> 1) ^ ((y & 1u) != 0 ? kMatrixA : 0u);
    index = 0;
}

uint32_t Mt19937::next_u32() {
    if (index >= kN) twist();
    uint32_t y = mt[index++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

double Mt19937::random() {
    // a keeps 27 bits and b keeps 26. Then a * 2^26 + b is a 53-bit integer, and scaling it by
    // 2^-53 puts it in [0, 1).
    const uint32_t a = next_u32() >> 5;
    const uint32_t b = next_u32() >> 6;
    return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) * 0x1.0p-53;
}

uint64_t Mt19937::getrandbits(int k) {
    if (k < 1 || k > 64) throw std::invalid_argument("getrandbits supports 1..64 bits");
    if (k <= 32) return next_u32() >> (32 - k);
    const uint64_t low = next_u32();
    // For k above 32, the first draw gives the low word in full and the second gives the high
    // part. For k = 40, 8 bits of the second draw are kept.
    const uint64_t high = next_u32() >> (64 - k);
    return (high << 32) | low;
}

uint64_t Mt19937::randbelow(uint64_t n) {
    if (n == 0) return 0;
    // For n = 5, k is 3, so draws of 5, 6 or 7 are thrown away and drawn again.
    const int k = std::bit_width(n);
    uint64_t r;
    do {
        r = getrandbits(k);
    } while (r >= n);
    return r;
}

uint64_t Mt19937::randint(uint64_t a, uint64_t b) {
    if (b < a) throw std::invalid_argument("randint needs a <= b");
    const uint64_t width = b - a + 1;
    // b - a + 1 wraps to 0 only when a = 0 and b is the largest uint64_t.
    if (width == 0) return a;
    return a + randbelow(width);
}

uint8_t Mt19937::choice(const std::vector<uint8_t>& seq) {
    if (seq.empty()) throw std::invalid_argument("choice from an empty sequence");
    return seq[randbelow(seq.size())];
}

std::vector<uint8_t> Mt19937::choices(const std::vector<uint8_t>& alphabet, size_t k) {
    std::vector<uint8_t> out;
    if (k == 0) return out;
    if (alphabet.empty()) throw std::invalid_argument("choices from an empty alphabet");
    const double n = static_cast<double>(alphabet.size());
    out.reserve(k);
    for (size_t e = 0; e < k; ++e) {
        size_t idx = static_cast<size_t>(random() * n);
        // random() < 1, but the product may round up to n for very large alphabets.
        if (idx >= alphabet.size()) idx = alphabet.size() - 1;
        out.push_back(alphabet[idx]);
    }
    return out;
}

}  // namespace corvane
