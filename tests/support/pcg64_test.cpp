/*
 * Holds a PCG64 generator to reference values for its seeding, raw 64-bit and 32-bit draws,
 * doubles, bounded integers, permutations, byte strings and normal variates. It also checks the
 * ziggurat tables the normal sampler reads. The 128-bit state and increment are stored as two
 * 64-bit words each, index 1 holding the high half. A 32-bit draw returns the low half of a 64-bit
 * output and buffers the high half for the next one. Many tests end by reading the next raw draw
 * and comparing it with a known position in the seed-0 stream, which shows how many outputs a call
 * consumed. The table tests check rows against their defining formulas and the equal-area rule,
 * not only against stored values.
 */
#include "modem/support/pcg64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {
namespace {

using u128 = unsigned __int128;

// Builds a 128-bit value with hi in the upper 64 bits, matching how the generator's two-word
// fields are read below.
u128 join(uint64_t hi, uint64_t lo) { return (u128{hi} << 64) | lo; }

TEST(Pcg64Seeding, SeedZeroStateAndIncrementFollowFromTheEightWords) {
    // The eight hashed words of seed 0; the state and increment must follow from them
    // by the PCG64 seeding procedure.
    const uint32_t w[8] = {0xB0F478BE, 0xDB2CD7E7, 0x2C71BA49, 0xABF4641A,
                           0x9D7B8D41, 0x20C6ED6D, 0x223C39D4, 0x2C4099DE};
    uint64_t val[4];
    // Takes the words two at a time, the first of each pair in the low 32 bits, giving four 64-bit
    // values.
    for (int j = 0; j < 4; ++j) val[j] = w[2 * j] | (uint64_t{w[2 * j + 1]} << 32);
    const u128 initstate = join(val[0], val[1]);
    const u128 initseq = join(val[2], val[3]);
    const u128 mul = join(0x2360ED051FC65DA4ULL, 0x4385DF649FCCF645ULL);
    // Shifting left and setting bit 0 makes the increment odd whatever initseq is.
    const u128 inc = (initseq << 1) | 1;
    // From state 0, one step gives inc, adding initstate gives inc + initstate, and a second step
    // multiplies by mul and adds inc. All of this arithmetic wraps modulo 2^128.
    const u128 state = (inc + initstate) * mul + inc;  // step from 0, add, step

    const Pcg64 g(0);
    EXPECT_EQ(join(g.inc[1], g.inc[0]), inc);
    EXPECT_EQ(join(g.state[1], g.state[0]), state);
    EXPECT_EQ(g.state[1], 0x1AA1B5345996452DULL);
    EXPECT_EQ(g.state[0], 0x09585EB7A69561E3ULL);
    EXPECT_EQ(g.inc[1], 0x418DDADB3AF71A82ULL);
    EXPECT_EQ(g.inc[0], 0x588133BC447873A9ULL);
    // A fresh generator has no half-output waiting, so its first next_u32 starts a new 64-bit
    // draw.
    EXPECT_EQ(g.buffered_u32, 0u);
    EXPECT_FALSE(g.has_buffered_u32);
}

TEST(Pcg64Raw, FirstOutputsForOneAndTwoEntropyWords) {
    struct Case {
        uint64_t seed;
        std::vector<uint64_t> expected;
    };
    const Case cases[] = {
        {0, {11749869230777074271ULL, 4976686463289251617ULL, 755828109848996024ULL}},
        {1, {9441442522235856127ULL}},
        {uint64_t{1} << 32, {16412783775159424549ULL}},  // two entropy words
    };
    for (const Case& c : cases) {
        Pcg64 g(c.seed);
        for (size_t k = 0; k < c.expected.size(); ++k)
            EXPECT_EQ(g.next_u64(), c.expected[k]) << "seed " << c.seed << " draw " << k;
    }
}

TEST(Pcg64Raw, ThirtyTwoBitDrawsUseLowHalfThenBufferedHighHalf) {
    Pcg64 g(0);
    const uint32_t expected[4] = {3653403231u, 2735729615u, 2195314465u, 1158725112u};
    for (uint32_t e : expected) EXPECT_EQ(g.next_u32(), e);

    // A 64-bit draw in between neither uses nor clears the buffered half.
    Pcg64 h(0);
    EXPECT_EQ(h.next_u32(), 3653403231u);
    EXPECT_TRUE(h.has_buffered_u32);
    // This is the second 64-bit output of seed 0, the value Pcg64Raw lists as draw 1, while the
    // high half of the first output stays buffered.
    EXPECT_EQ(h.next_u64(), 4976686463289251617ULL);
    EXPECT_TRUE(h.has_buffered_u32);
    EXPECT_EQ(h.next_u32(), 2735729615u);
    EXPECT_FALSE(h.has_buffered_u32);
    EXPECT_EQ(h.next_u64(), 755828109848996024ULL);
}

TEST(Pcg64Raw, NextDouble) {
    Pcg64 g(0);
    EXPECT_EQ(g.next_double(), 0.6369616873214543);
    EXPECT_EQ(g.next_double(), 0.2697867137638703);
}

TEST(Pcg64Bounded, SequenceLimitsAndError) {
    Pcg64 g(0);
    for (uint64_t e : {8u, 6u, 5u, 2u, 3u}) EXPECT_EQ(g.bounded(10), e);

    Pcg64 full(0);
    // At n = 2^32 the result equals the first next_u32 value.
    EXPECT_EQ(full.bounded(uint64_t{1} << 32), 3653403231u);

    // n < 2 and n > 2^32 draw nothing: the stream still starts at its first value.
    Pcg64 h(0);
    EXPECT_EQ(h.bounded(0), 0u);
    EXPECT_EQ(h.bounded(1), 0u);
    try {
        h.bounded((uint64_t{1} << 32) + 1);
        ADD_FAILURE() << "bounded(2^32 + 1) did not throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "bounded() above 2^32 is not needed by the modem");
    }
    // The throw comes before any draw: nothing is buffered and the first output is still next.
    EXPECT_FALSE(h.has_buffered_u32);
    EXPECT_EQ(h.next_u64(), 11749869230777074271ULL);
}

TEST(Pcg64Bounded, MaskedZeroStillConsumesADraw) {
    Pcg64 g(0);
    // Even with a zero bound the masked path takes the low half of the first output, which leaves
    // its high half buffered.
    EXPECT_EQ(g.bounded_masked(0), 0u);
    EXPECT_EQ(g.next_u32(), 2735729615u);  // the high half of the first output
}

TEST(Pcg64Permutation, SmallCases) {
    Pcg64 g(0);
    EXPECT_EQ(g.permutation(10), (std::vector<uint32_t>{4, 6, 2, 7, 3, 5, 9, 0, 8, 1}));

    Pcg64 h(0);
    EXPECT_TRUE(h.permutation(0).empty());
    // Sizes 0 and 1 need no swap, so neither draws anything.
    EXPECT_EQ(h.permutation(1), std::vector<uint32_t>{0});
    EXPECT_FALSE(h.has_buffered_u32);
    EXPECT_EQ(h.next_u64(), 11749869230777074271ULL);  // nothing was drawn
}

TEST(Pcg64Permutation, InterleaverLength) {
    Pcg64 g(0xC0DEC0DE);
    // Sorting and comparing with 0 through 2815 proves each index appears exactly once; head and
    // tail pin the exact order.
    const std::vector<uint32_t> p = g.permutation(2816);
    ASSERT_EQ(p.size(), 2816u);
    const std::vector<uint32_t> head = {969, 1531, 1832, 2501, 2004, 797, 1365, 1042};
    const std::vector<uint32_t> tail = {389, 208, 2645, 2766};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), p.begin()));
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), p.end() - 4));
    std::vector<uint32_t> sorted = p;
    std::sort(sorted.begin(), sorted.end());
    std::vector<uint32_t> iota(2816);
    std::iota(iota.begin(), iota.end(), 0u);
    EXPECT_EQ(sorted, iota);
}

TEST(Pcg64Bytes, LeastSignificantFirstAndRemainderDiscarded) {
    Pcg64 g(0);
    EXPECT_EQ(g.bytes(10),
              (std::vector<uint8_t>{0x5F, 0x82, 0xC2, 0xD9, 0xCF, 0xEB, 0x0F, 0xA3, 0x21, 0xD7}));
    // Ten bytes took two draws; the six unused bytes of the second are gone.
    EXPECT_EQ(g.next_u64(), 755828109848996024ULL);

    Pcg64 h(0);
    EXPECT_TRUE(h.bytes(0).empty());
    EXPECT_EQ(h.next_u64(), 11749869230777074271ULL);
}

TEST(Pcg64Normal, FirstDraws) {
    Pcg64 g(0);
    const double expected[4] = {0.1257302210933933, -0.1321048632913019, 0.6404226504432821,
                                0.10490011715303971};
    for (double e : expected) EXPECT_EQ(g.standard_normal(), e);
}

TEST(Pcg64Normal, DeepStreamTailAndLateDraws) {
    // Far enough in that every wedge and tail rejection, and the tail's own sign rule,
    // has shifted the stream if any of them were wrong.
    Pcg64 g(0);
    std::vector<double> draws(1000000);
    for (double& d : draws) d = g.standard_normal();

    EXPECT_EQ(draws[303], -3.772275156122734);
    EXPECT_EQ(draws[478], -3.899421730054339);
    EXPECT_EQ(draws[10477], 3.945549686526577);
    EXPECT_EQ(draws[999996], -1.153803162641645);
    EXPECT_EQ(draws[999997], 0.3005600859683745);
    EXPECT_EQ(draws[999998], -0.1744690301919975);
    EXPECT_EQ(draws[999999], 0.22864219959011586);

    // Only the tail returns magnitudes beyond the base layer's edge, and these three are
    // the first draws to reach it.
    std::vector<size_t> beyond;
    // The scan stops at 10477, the last expected index, so later tail draws do not affect the
    // result.
    for (size_t k = 0; k <= 10477; ++k)
        if (std::fabs(draws[k]) > kZigguratR) beyond.push_back(k);
    EXPECT_EQ(beyond, (std::vector<size_t>{303, 478, 10477}));
}

TEST(Pcg64Normal, BenchmarkTrialSeed) {
    Pcg64 g(300002285);
    // Discards draws to reach a fixed point in this seed's stream, then checks the next two.
    for (int k = 0; k < 140158; ++k) g.standard_normal();
    EXPECT_EQ(g.standard_normal(), -0.02888156478997639);
    EXPECT_EQ(g.standard_normal(), -1.2358231900456298);
}

TEST(ZigguratTables, TellingRows) {
    struct Row {
        int i;
        uint64_t ki;
        double wi;
        double fi;
    };
    const Row rows[] = {
        {0, 0x000EF33D8025BC3AULL, 8.683627060801306e-16, 1.0},
        {1, 0x0000000000000000ULL, 4.779330175727737e-17, 0.9771017012676716},
        {2, 0x000C08BE98FBC6A8ULL, 6.354352417405262e-17, 0.9598790918001067},
        {127, 0x000FEDDF813C8AD3ULL, 3.394102175841489e-16, 0.3109075581262865},
        {128, 0x000FEDED0F90997FULL, 3.409145347003126e-16, 0.30769741250429206},
        {254, 0x000F66C5F7F0302CULL, 7.658936370805573e-16, 0.0026090727461021593},
        {255, 0x000F1A5A4B331C4AULL, 8.113849337656484e-16, 0.001260285930498598},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(kZigguratKi[r.i], r.ki) << "row " << r.i;
        EXPECT_EQ(kZigguratWi[r.i], r.wi) << "row " << r.i;
        EXPECT_EQ(kZigguratFi[r.i], r.fi) << "row " << r.i;
    }
    // The width of row 255, scaled by 2^52, is exactly kZigguratR, the edge used above to spot
    // tail draws.
    EXPECT_EQ(kZigguratWi[255] * 0x1p52, kZigguratR);
    EXPECT_EQ(kZigguratWi[0] * 0x1p52, 3.910757959524912);
    EXPECT_EQ(1.0 / kZigguratR, kZigguratInvR);  // division rounds to the nearest double
}

TEST(ZigguratTables, DerivedRowsFollowTheirRules) {
    EXPECT_EQ(kZigguratFi[0], 1.0);
    EXPECT_EQ(kZigguratKi[1], 0u);
    for (int i = 1; i < 256; ++i) {
        const double x = kZigguratWi[i] * 0x1p52;
        // Each height is exp(-x^2/2) at the row's own edge x, matched to the last bit.
        EXPECT_EQ(kZigguratFi[i], std::exp(-0.5 * x * x)) << "fi row " << i;
    }
    for (int i = 2; i < 256; ++i) {
        const double q = (kZigguratWi[i - 1] * 0x1p52) / (kZigguratWi[i] * 0x1p52);
        // Each ki is the ratio of the previous row's edge to this row's, scaled by 2^52 and
        // truncated toward zero.
        EXPECT_EQ(kZigguratKi[i], static_cast<uint64_t>(q * 0x1p52)) << "ki row " << i;
    }
}

TEST(ZigguratTables, EveryLayerHoldsTheSameArea) {
    // A mistyped width would break the equal-area property of its own and the next layer.
    const double v = 0.00492867323397465;
    for (int i = 1; i < 256; ++i) {
        const double x = kZigguratWi[i] * 0x1p52;
        // Layer i is a rectangle of width x, its outer edge, between heights fi[i-1] and fi[i].
        const double area = x * (kZigguratFi[i - 1] - kZigguratFi[i]);
        EXPECT_NEAR(area / v, 1.0, 1e-11) << "layer " << i;
        if (i >= 2) {
            // From row 2 on, the edges grow with i. Row 0 is left out because it holds the widened
            // base width, which is larger than row 1's.
            EXPECT_GT(kZigguratWi[i], kZigguratWi[i - 1]) << "layer " << i;
        }
    }
    const double r = kZigguratR;
    const double fr = std::exp(-0.5 * r * r);
    // The base layer is the rectangle r by f(r) plus the tail area beyond r. That tail area is the
    // integral of exp(-t^2/2) from r to infinity, which equals sqrt(pi/2) times erfc(r/sqrt 2).
    const double base = r * fr + std::sqrt(M_PI / 2) * std::erfc(r / std::sqrt(2.0));
    EXPECT_NEAR(base / v, 1.0, 1e-11);
    // Row 0's width times f(r) also equals v, so row 0 spreads the whole base-layer area over a
    // rectangle of height f(r).
    EXPECT_NEAR(kZigguratWi[0] * 0x1p52 * fr / v, 1.0, 1e-11);
}

}  // namespace
}  // namespace corvane
