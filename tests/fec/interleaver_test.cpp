/*
 * Tests a keyed interleaver. A stream is padded with zeros to a multiple of a unit from
 * InterleaveGeometry: here 8*32 = 256, a unit of 0 means no padding, and a negative product fails.
 * The padded stream is then reordered by a permutation chosen by the key's low five bits and the
 * padded length. interleave_permutation caches one forward/inverse pair per key and length and
 * returns the same object each time. The tests pin seeds and prefixes, check the inverse, the
 * padding and the length errors, and check sharing across threads.
 */
#include "modem/fec/interleaver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane::fec {
namespace {

// Unit of 256 elements, so 460 pads to 512.
constexpr InterleaveGeometry kGeometry{8, 32};

// The caller must keep n within v's size.
std::vector<uint32_t> prefix(const std::vector<uint32_t>& v, size_t n) { return {v.begin(), v.begin() + n}; }

// Exactly 32 permutations exist. The seeds are pinned to exact constants, so any change to how
// keys become seeds shows up here.
TEST(Interleaver, KeySeeds) {
    EXPECT_EQ(permutation_count(), 32u);
    EXPECT_EQ(interleave_seed(0), 0xC0DEC0DEu);
    EXPECT_EQ(interleave_seed(1), 0x5EE9B96Fu);
    EXPECT_EQ(interleave_seed(2), 0xFCB033BCu);
    EXPECT_EQ(interleave_seed(31), 0xE8697CB1u);
    // Only the low 32 bits of the key enter the product, and the seed's upper half stays 0.
    EXPECT_EQ(interleave_seed(0x100000001ULL), 0x5EE9B96Fu);
}

// The tables depend on the length as well as the key: key 0 gives different prefixes for 256 and
// 512. inverse[forward[i]] == i for every i shows forward never repeats a target. A repeat lookup
// returns the same cached object.
TEST(Interleaver, PermutationPrefixes) {
    const InterleavePermutation& k0p256 = interleave_permutation(0, 256);
    EXPECT_EQ(prefix(k0p256.forward, 12),
              (std::vector<uint32_t>{46, 176, 217, 190, 141, 55, 114, 63, 151, 98, 83, 108}));
    const InterleavePermutation& k0p512 = interleave_permutation(0, 512);
    EXPECT_EQ(prefix(k0p512.forward, 12),
              (std::vector<uint32_t>{288, 38, 151, 46, 137, 415, 1, 339, 367, 114, 204, 174}));
    EXPECT_EQ(prefix(k0p512.inverse, 8), (std::vector<uint32_t>{260, 6, 117, 267, 492, 391, 38, 13}));
    EXPECT_EQ(prefix(interleave_permutation(1, 256).forward, 8),
              (std::vector<uint32_t>{124, 190, 206, 243, 195, 44, 142, 76}));

    for (const InterleavePermutation* p : {&k0p256, &k0p512}) {
        ASSERT_EQ(p->inverse.size(), p->forward.size());
        for (size_t i = 0; i < p->forward.size(); ++i) EXPECT_EQ(p->inverse[p->forward[i]], i);
    }
    EXPECT_EQ(&k0p512, &interleave_permutation(0, 512));
}

TEST(Interleaver, PadsToTheGeometryUnit) {
    // 460 ones padded to 512: the 52 zeros are scattered, each landing where forward points past the data.
    const std::vector<uint8_t> ones(460, 1);
    // out[i] takes padded input element forward[i]. Indices of 460 or more hit padding, so 512 -
    // 460 = 52 zeros.
    const std::vector<uint8_t> out = interleave(ones, kGeometry, 0);
    ASSERT_EQ(out.size(), 512u);
    const InterleavePermutation& perm = interleave_permutation(0, 512);
    size_t zeros = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i], perm.forward[i] < 460 ? 1 : 0) << i;
        zeros += out[i] == 0;
    }
    EXPECT_EQ(zeros, 52u);
    // The first zero appears before index 460, so the padding is not left at the tail.
    EXPECT_LT(std::find(out.begin(), out.end(), 0) - out.begin(), 460);  // not all at the end

    // 256 is already a multiple, so nothing is added. A zero field makes the unit 0, and 77
    // elements stay 77.
    EXPECT_EQ(interleave(std::vector<uint8_t>(256, 1), kGeometry, 3).size(), 256u);
    EXPECT_EQ(interleave(std::vector<uint8_t>(77, 1), InterleaveGeometry{0, 32}, 3).size(), 77u);
    // Elements are moved as they are, whatever their value.
    const std::vector<uint8_t> bytes = {7, 200, 3};
    // A unit of 1 adds no padding, so the three bytes are only reordered.
    std::vector<uint8_t> moved = interleave(bytes, InterleaveGeometry{1, 1}, 9);
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(moved, (std::vector<uint8_t>{3, 7, 200}));
}

// 37 = 5 + 32 shares key 5's low five bits, so the output and cached entry are identical, while
// key 6 differs.
TEST(Interleaver, KeyUsesOnlyItsLowFiveBits) {
    std::vector<uint8_t> bits(300);
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>((i * 7) % 3 == 0);
    EXPECT_EQ(interleave(bits, kGeometry, 5), interleave(bits, kGeometry, 37));
    EXPECT_NE(interleave(bits, kGeometry, 5), interleave(bits, kGeometry, 6));
    EXPECT_EQ(&interleave_permutation(5, 512), &interleave_permutation(37 & 31, 512));
}

// A padded length of 0 gives empty tables. deinterleave to length 0 returns nothing even when
// given two soft values.
TEST(Interleaver, EmptyStreams) {
    EXPECT_TRUE(interleave({}, kGeometry, 4).empty());
    const InterleavePermutation& e = interleave_permutation(4, 0);
    EXPECT_TRUE(e.forward.empty());
    EXPECT_TRUE(e.inverse.empty());
    EXPECT_TRUE(deinterleave({}, kGeometry, 0, 4).empty());
    EXPECT_TRUE(deinterleave({1.0, 2.0}, kGeometry, 0, 4).empty());
}

// Keys 0..39 include 32..39, which reuse the low-five-bit tables. Each must bring all 460 values
// back, with the padding dropped.
TEST(Interleaver, DeinterleaveRestoresEveryKey) {
    std::mt19937 gen(1);
    std::vector<uint8_t> bits(460);
    for (auto& b : bits) b = static_cast<uint8_t>(gen() & 1);
    for (uint32_t key = 0; key < 40; ++key) {
        const std::vector<uint8_t> il = interleave(bits, kGeometry, key);
        const std::vector<double> soft(il.begin(), il.end());
        const std::vector<double> back = deinterleave(soft, kGeometry, bits.size(), key);
        ASSERT_EQ(back.size(), bits.size());
        for (size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(back[i], bits[i]) << "key " << key << " bit " << i;
    }
}

// deinterleave needs at least the padded length P = 512 values, and 511 throws with this text.
// Values past P are never read: overwriting them or truncating to 512 leaves the result unchanged.
TEST(Interleaver, ShortSoftStreamIsRejected) {
    try {
        deinterleave(std::vector<double>(511, 0.0), kGeometry, 460, 0);
        ADD_FAILURE() << "no invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "soft stream length 511 shorter than padded target 512");
    }
    // Exactly P values decode; anything beyond the first P is ignored.
    std::vector<double> soft(600);
    for (size_t i = 0; i < soft.size(); ++i) soft[i] = static_cast<double>(i);
    const std::vector<double> a = deinterleave(soft, kGeometry, 460, 2);
    for (size_t i = 512; i < soft.size(); ++i) soft[i] = -1.0;
    EXPECT_EQ(deinterleave(soft, kGeometry, 460, 2), a);
    soft.resize(512);
    EXPECT_EQ(deinterleave(soft, kGeometry, 460, 2), a);
    // A negative geometry product is a huge unit: sizing fails instead of wrapping around.
    EXPECT_THROW(deinterleave(soft, InterleaveGeometry{-1, 8}, 460, 2), std::invalid_argument);
    // interleave reports the same geometry as std::length_error, not std::invalid_argument.
    EXPECT_THROW(interleave(std::vector<uint8_t>(5, 1), InterleaveGeometry{-1, 8}, 2), std::length_error);
}

// deinterleave_into replaces out's contents: the 3 values of 9.0 give way to the 460-element
// result. deinterleave_add adds into a sum that must already hold exactly n values, so two calls
// give twice the deinterleaved stream. Both throw when soft is shorter than P, and when n = 513
// exceeds P = 512.
TEST(Interleaver, DeinterleaveIntoAndAddWithAPermutationLookedUpOnce) {
    std::vector<double> soft(512);
    for (size_t i = 0; i < soft.size(); ++i) soft[i] = static_cast<double>(i) * 0.5 - 3.0;
    const InterleavePermutation& perm = interleave_permutation(7, padded_length(kGeometry, 460));
    std::vector<double> out(3, 9.0);
    deinterleave_into(perm, soft, 460, out);
    EXPECT_EQ(out, deinterleave(soft, kGeometry, 460, 7));
    // Adding two streams value by value is adding their deinterleaved values.
    std::vector<double> sum(460, 0.0);
    deinterleave_add(perm, soft, 460, sum);
    deinterleave_add(perm, soft, 460, sum);
    for (size_t i = 0; i < sum.size(); ++i) EXPECT_EQ(sum[i], out[i] + out[i]) << i;
    // The same checks as deinterleave: the stream must hold the padded block, the sum fit it.
    EXPECT_THROW(deinterleave_into(perm, std::vector<double>(511, 0.0), 460, out), std::invalid_argument);
    std::vector<double> wrong(459, 0.0);
    EXPECT_THROW(deinterleave_add(perm, soft, 460, wrong), std::invalid_argument);
    EXPECT_THROW(deinterleave_into(perm, soft, 513, out), std::invalid_argument);
    EXPECT_EQ(padded_length(kGeometry, 460), 512u);
    EXPECT_EQ(padded_length(kGeometry, 512), 512u);
}

// Keys 11, 43, 75, ... all have low bits 11, and 1000 bits pad to 1024. Each thread deinterleaves
// with plain key 11, gets all ones back, and records the cached entry's address. Equal addresses
// show one entry per key and length even under concurrent first use.
TEST(InterleaverConcurrency, ThreadsShareOneEntryPerKeyAndLength) {
    std::vector<std::thread> threads;
    std::vector<const InterleavePermutation*> seen(8);
    std::vector<uint8_t> bits(1000, 1);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            const std::vector<uint8_t> il = interleave(bits, kGeometry, 11 + 32 * static_cast<uint32_t>(i));
            const std::vector<double> soft(il.begin(), il.end());
            EXPECT_EQ(deinterleave(soft, kGeometry, bits.size(), 11), std::vector<double>(bits.size(), 1.0));
            seen[i] = &interleave_permutation(11, 1024);
        });
    }
    for (auto& t : threads) t.join();
    for (const InterleavePermutation* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace corvane::fec
