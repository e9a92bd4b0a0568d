/*
 * Pins a Mersenne Twister generator and its helpers to fixed reference outputs. The checks cover
 * seeding from a 64-bit seed split into 32-bit key words, regeneration of the state block, 53-bit
 * doubles, bit widths, bounded integers and draws from byte lists. Tests reach into the public mt
 * array and index to set a state directly and to check that a fresh generator regenerates before
 * its first output. Several checks read next_u32 after a call and compare it with a second
 * generator from the same seed, which shows how many outputs the call consumed, or that a rejected
 * call consumed none.
 */
#include "modem/support/mt19937.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {
namespace {

// The order of the 63 symbols (lowercase, uppercase, digits, then space) fixes which character
// each drawn index picks, so the expected texts below depend on it.
std::vector<uint8_t> payload_alphabet() {
    std::vector<uint8_t> a;
    for (char c = 'a'; c <= 'z'; ++c) a.push_back(static_cast<uint8_t>(c));
    for (char c = 'A'; c <= 'Z'; ++c) a.push_back(static_cast<uint8_t>(c));
    for (char c = '0'; c <= '9'; ++c) a.push_back(static_cast<uint8_t>(c));
    a.push_back(' ');
    return a;
}

std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Mt19937Seeding, FirstOutputsPerKeyLength) {
    struct Case {
        uint64_t seed;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {0, {3626764237u, 1654615998u, 3255389356u}},  // key [0]
        {1, {577090037u}},
        {uint64_t{1} << 32, {485306839u}},  // key [0, 1]
    };
    for (const Case& c : cases) {
        Mt19937 g(c.seed);
        // An index of 624 marks the block as spent, so the first next_u32 regenerates all 624
        // words before returning.
        EXPECT_EQ(g.index, 624);
        for (size_t k = 0; k < c.expected.size(); ++k)
            EXPECT_EQ(g.next_u32(), c.expected[k]) << "seed " << c.seed << " output " << k;
    }
}

TEST(Mt19937Twist, InPlaceRegenerationDeepInTheStream) {
    // Outputs 227 and later depend on words the twist has already replaced. Starting from
    // the plain init_genrand(5489) state, the 10000th output is the algorithm's
    // well-known check value.
    Mt19937 g(0);
    g.mt[0] = 5489u;
    // Writes the state directly, bypassing the key-based constructor, so the check value for that
    // plain seeding applies.
    for (uint32_t i = 1; i < 624; ++i) g.mt[i] = 1812433253u * (g.mt[i - 1] ^ (g.mt[i - 1] >> 30)) + i;
    g.index = 624;
    uint32_t last = 0;
    for (int k = 0; k < 10000; ++k) last = g.next_u32();
    EXPECT_EQ(last, 4123659995u);
}

TEST(Mt19937Random, FiftyThreeBitDoubles) {
    Mt19937 g(0);
    EXPECT_EQ(g.random(), 0.8444218515250481);
    EXPECT_EQ(g.random(), 0.7579544029403025);
    EXPECT_EQ(g.random(), 0.420571580830845);

    Mt19937 h(1);
    EXPECT_EQ(h.random(), 0.13436424411240122);
}

TEST(Mt19937Bits, WidthsAndWordOrder) {
    struct Case {
        int k;
        uint64_t expected;
    };
    const Case cases[] = {
        {64, 7106521602475165645ULL},  // high word 1654615998, low word 3626764237
        {40, 424533559245ULL},
        {32, 3626764237ULL},
        {1, 1},
    };
    // With k of 32 the result is the first output unchanged, the same value next_u32 would give;
    // 64 puts that output in the low word.
    for (const Case& c : cases) {
        Mt19937 g(0);
        EXPECT_EQ(g.getrandbits(c.k), c.expected) << "k = " << c.k;
    }
}

TEST(Mt19937Bits, OutOfRangeWidthThrowsWithoutConsuming) {
    Mt19937 g(0);
    for (int k : {0, 65, -1}) {
        try {
            g.getrandbits(k);
            ADD_FAILURE() << "getrandbits(" << k << ") did not throw";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "getrandbits supports 1..64 bits");
        }
    }
    // The first output is still unread, so none of the three rejected widths drew anything.
    EXPECT_EQ(g.next_u32(), 3626764237u);
}

TEST(Mt19937Integers, RandbelowRandintAndChoice) {
    Mt19937 g(0);
    EXPECT_EQ(g.randbelow(0), 0u);  // draws nothing
    EXPECT_EQ(g.randbelow(10), 6u);
    EXPECT_EQ(g.randbelow(10), 6u);

    // randint shifts the same rejection draw; the full 64-bit range draws nothing.
    Mt19937 h(0);
    EXPECT_EQ(h.randint(7, 7), 7u);  // width 1: rejection on one bit, always 0
    Mt19937 r(0);
    EXPECT_EQ(r.randint(0, std::numeric_limits<uint64_t>::max()), 0u);
    EXPECT_EQ(r.randint(5, 14), 11u);
    EXPECT_EQ(r.randint(5, 14), 11u);
    EXPECT_THROW(r.randint(3, 2), std::invalid_argument);

    Mt19937 c(0);
    const std::vector<uint8_t> digits = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // '6' sits at index 6 of digits, matching randbelow(10) from the same seed above.
    EXPECT_EQ(c.choice(digits), '6');
    EXPECT_THROW(c.choice({}), std::invalid_argument);
}

TEST(Mt19937Choices, PayloadTextsOnTheAlphabet) {
    const std::vector<uint8_t> alphabet = payload_alphabet();
    // 26 lowercase + 26 uppercase + 10 digits + 1 space = 63.
    ASSERT_EQ(alphabet.size(), 63u);

    Mt19937 g(0);
    EXPECT_EQ(as_text(g.choices(alphabet, 16)), "1VAqGzXtEK5FrVMp");

    // Two outputs per element, so a longer draw starts with the shorter one.
    Mt19937 h(0);
    const std::string hundred = as_text(h.choices(alphabet, 100));
    EXPECT_EQ(hundred,
              "1VAqGzXtEK5FrVMp59Z4tT4RDgBM58E2qYIaTzZQaF2pu2mJp8YCfuG6gISIZI8MLCLyKsllMPEfV36146IySrZ14L7KCP 5XfME");
    Mt19937 after(0);
    // 100 elements at two outputs each consume 200 outputs.
    for (int k = 0; k < 200; ++k) after.next_u32();
    EXPECT_EQ(h.next_u32(), after.next_u32());

    Mt19937 e(0);
    EXPECT_TRUE(e.choices(alphabet, 0).empty());
    EXPECT_TRUE(e.choices({}, 0).empty());
    EXPECT_THROW(e.choices({}, 1), std::invalid_argument);
    EXPECT_EQ(e.next_u32(), 3626764237u);  // nothing above consumed output
}

}  // namespace
}  // namespace corvane
