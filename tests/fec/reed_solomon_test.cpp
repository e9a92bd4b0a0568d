/*
 * Tests GF(256) arithmetic from log/exp tables, the byte-polynomial helpers, and the systematic
 * Reed-Solomon coder built on them. Encode appends parity_bytes bytes after the message. Decode
 * returns the message and the number of corrected bytes, or nothing when the word's length is out
 * of range or it cannot be corrected. The tests pin tables, generators and codewords, trace two
 * decodes, and run random round trips up to parity/2 errors. Garbage input must yield either
 * nothing or a real codeword within parity/2 bytes of what was received. The field tables are one
 * shared instance.
 */
#include "modem/fec/reed_solomon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/error_text.hpp"

namespace {

using corvane::rs::DecodedBlock;
using corvane::rs::Gf256;
using corvane::rs::poly_add;
using corvane::rs::poly_eval;
using corvane::rs::poly_mul;
using corvane::rs::poly_scale;
using corvane::rs::ReedSolomon;
using Bytes = std::vector<uint8_t>;

using corvane::testing_support::error_text;

// exp_table[i] is 2^i reduced modulo 0x11D, so 2^8 = 256 XOR 0x11D = 29. The powers repeat every
// 255 steps. The table holds 512 entries, so a sum of two logs (at most 508) indexes it without a
// modulo. 0 has no logarithm, and its slot holds 0, the same as log 1.
TEST(Gf256, TablesHoldThePowersOfTwoModulo0x11D) {
    const Gf256& g = Gf256::instance();
    const uint8_t first[] = {1, 2, 4, 8, 16, 32, 64, 128, 29};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(g.exp_table[i], first[i]) << i;
    EXPECT_EQ(g.exp_table[254], 142);
    EXPECT_EQ(g.exp_table[255], 1);
    EXPECT_EQ(g.exp_table[510], 1);
    EXPECT_EQ(g.exp_table[511], 2);
    for (int i = 0; i < 512; ++i) EXPECT_EQ(g.exp_table[i], g.exp_table[i % 255]) << i;
    EXPECT_EQ(g.log_table[0], 0);
    EXPECT_EQ(g.log_table[1], 0);
    EXPECT_EQ(g.log_table[2], 1);
    EXPECT_EQ(g.log_table[3], 25);
    EXPECT_EQ(g.log_table[142], 254);
    for (int i = 0; i < 255; ++i) EXPECT_EQ(g.log_table[g.exp_table[i]], i) << i;
    EXPECT_EQ(&g, &Gf256::instance());
}

// mul(2,128) = 29 uses the same reduction as 2^8. inverse(2) is 142 because 142 = 2^254 and 2^255
// = 1. pow reduces negative exponents modulo 255, so pow(2,-1) = 142 and pow(2,-255) = 1.
TEST(Gf256, FieldOperations) {
    EXPECT_EQ(Gf256::mul(2, 128), 29);
    EXPECT_EQ(Gf256::mul(2, 142), 1);
    EXPECT_EQ(Gf256::inverse(2), 142);
    EXPECT_EQ(Gf256::div(1, 2), 142);
    EXPECT_EQ(Gf256::div(0, 7), 0);
    EXPECT_EQ(Gf256::pow(2, -1), 142);
    EXPECT_EQ(Gf256::pow(2, -255), 1);
    EXPECT_EQ(Gf256::pow(3, 0), 1);
    EXPECT_EQ(Gf256::pow(2, 8), 29);
    for (int x = 0; x < 256; ++x) {
        EXPECT_EQ(Gf256::mul(0, static_cast<uint8_t>(x)), 0);
        EXPECT_EQ(Gf256::mul(static_cast<uint8_t>(x), 0), 0);
    }
    // Every non-zero element times its inverse is 1, and div undoes mul.
    for (int a = 1; a < 256; ++a) {
        const auto ua = static_cast<uint8_t>(a);
        EXPECT_EQ(Gf256::mul(ua, Gf256::inverse(ua)), 1) << a;
        EXPECT_EQ(Gf256::div(Gf256::mul(ua, 77), 77), ua) << a;
    }
}

// Coefficients run highest degree first, and addition is XOR aligned at the constant end:
// {1,2}+{3} = {1, 2^3} = {1,1}. For {1,2}*{1,3}, the middle term is 3^2 = 1 and the constant is
// mul(2,3) = 6. poly_eval uses Horner's rule: {1,2,3} at 2 goes 1 -> 2^2 = 0 -> 0^3 = 3. An empty
// operand gives an empty product and evaluates to 0.
TEST(Polynomial, WorkedOperations) {
    EXPECT_EQ(poly_add({1, 2}, {3}), (Bytes{1, 1}));
    EXPECT_EQ(poly_add({3}, {1, 2}), (Bytes{1, 1}));
    EXPECT_EQ(poly_add({}, {}), Bytes{});
    EXPECT_EQ(poly_mul({1, 2}, {1, 3}), (Bytes{1, 1, 6}));
    EXPECT_EQ(poly_mul({}, {1, 3}), Bytes{});
    EXPECT_EQ(poly_mul({1, 3}, {}), Bytes{});
    EXPECT_EQ(poly_scale({1, 0, 3}, 2), (Bytes{2, 0, 6}));
    EXPECT_EQ(poly_scale({1, 0, 3}, 0), (Bytes{0, 0, 0}));
    EXPECT_EQ(poly_scale({}, 5), Bytes{});
    EXPECT_EQ(poly_eval({1, 2, 3}, 2), 3);
    EXPECT_EQ(poly_eval({1, 2, 3}, 0), 3);
    EXPECT_EQ(poly_eval({7}, 99), 7);
    EXPECT_EQ(poly_eval({}, 99), 0);
}

// The generator is monic with parity+1 coefficients and roots 2^0..2^(parity-1). Parity 0 gives
// {1}, and parity 1 gives x+1, since 2^0 = 1.
TEST(ReedSolomon, Generators) {
    EXPECT_EQ(ReedSolomon(0).generator, Bytes{1});
    EXPECT_EQ(ReedSolomon(1).generator, (Bytes{1, 1}));
    EXPECT_EQ(ReedSolomon(4).generator, (Bytes{1, 15, 54, 120, 64}));
    EXPECT_EQ(ReedSolomon(8).generator, (Bytes{1, 255, 11, 81, 54, 239, 173, 200, 24}));
    EXPECT_EQ(ReedSolomon(16).generator,
              (Bytes{1, 59, 13, 104, 189, 68, 209, 30, 8, 163, 65, 41, 229, 98, 50, 36, 59}));
    const ReedSolomon big(254);
    EXPECT_EQ(big.parity_bytes, 254);
    ASSERT_EQ(big.generator.size(), 255u);
    // Its roots are 2^0 .. 2^253.
    for (int i = 0; i < 254; ++i) EXPECT_EQ(poly_eval(big.generator, Gf256::pow(2, i)), 0) << i;
}

// The range check rejects values above 254 and below 0 alike, with one message.
TEST(ReedSolomon, ParityCountOutOfRange) {
    for (int p : {255, -1, 1000}) {
        EXPECT_EQ(error_text([&] { ReedSolomon r(p); }), "parity_bytes must be 0..254") << p;
    }
}

// The codeword is the message followed by the parity, and a valid word has all-zero syndromes.
// With 1 parity byte the only root is 1, so all bytes XOR to 0: 5^6 = 3. An empty message still
// gets 4 parity bytes.
TEST(ReedSolomon, EncodeWorkedExamples) {
    const ReedSolomon rs4(4);
    const Bytes cw = rs4.encode({1, 2, 3, 4});
    EXPECT_EQ(cw, (Bytes{0x01, 0x02, 0x03, 0x04, 0x75, 0xA3, 0xB2, 0x60}));
    EXPECT_EQ(ReedSolomon::syndromes(cw, 4), (Bytes{0, 0, 0, 0, 0}));
    EXPECT_EQ(ReedSolomon(1).encode({5, 6}), (Bytes{5, 6, 3}));
    EXPECT_EQ(ReedSolomon(0).encode({5, 6}), (Bytes{5, 6}));
    EXPECT_EQ(rs4.encode({}), (Bytes{0, 0, 0, 0}));
}

// The message plus the parity must fit in 255 bytes: 251+4 passes and 252+4 throws. With no parity
// the message alone is limited to 255.
TEST(ReedSolomon, EncodeLengthLimit) {
    const ReedSolomon rs4(4);
    EXPECT_EQ(rs4.encode(Bytes(251, 9)).size(), 255u);
    EXPECT_EQ(error_text([&] { rs4.encode(Bytes(252, 9)); }),
              "RS codeword would exceed 255 bytes (message 252 + parity 4)");
    EXPECT_EQ(error_text([&] { ReedSolomon(0).encode(Bytes(256, 1)); }),
              "RS codeword would exceed 255 bytes (message 256 + parity 0)");
}

// The worked decodes: syndromes, locator, positions and magnitudes. The
// locator and magnitudes are internal; they are checked here through what they
// imply (the locator is the product of (X x + 1) over the error positions, and
// the magnitudes are the differences the decoder removes).
struct WorkedDecode {
    Bytes received;
    Bytes syndromes;
    Bytes locator;
    // Positions index from the start of the word. Each locator factor uses 2^(len-1-p), so
    // position 1 of 8 gives 2^6 = 64, hence the first locator {64,1}.
    std::vector<int> positions;
    Bytes magnitudes;
};

// In the second case, positions 6 and 0 give (2x+1)(128x+1) = 29x^2 + 130x + 1. The magnitudes are
// 179^178 = 1 and 17^1 = 16. The copy 'before' checks that decode leaves its input unchanged.
TEST(ReedSolomon, DecodeWorkedErrors) {
    const ReedSolomon rs4(4);
    const Bytes sent{1, 2, 3, 4, 117, 163, 178, 96};
    const WorkedDecode cases[] = {
        {{1, 253, 3, 4, 117, 163, 178, 96}, {0, 255, 49, 220, 25}, {64, 1}, {1}, {255}},
        {{17, 2, 3, 4, 117, 163, 179, 96}, {0, 17, 234, 41, 11}, {29, 130, 1}, {6, 0}, {1, 16}},
    };
    for (const WorkedDecode& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.received));
        EXPECT_EQ(ReedSolomon::syndromes(c.received, 4), c.syndromes);
        Bytes locator{1};
        for (size_t k = 0; k < c.positions.size(); ++k) {
            const int p = c.positions[k];
            locator = poly_mul(locator, {Gf256::pow(2, static_cast<int>(sent.size()) - 1 - p), 1});
            EXPECT_EQ(c.received[p] ^ sent[p], c.magnitudes[k]);
        }
        EXPECT_EQ(locator, c.locator);
        const Bytes before = c.received;
        const std::optional<DecodedBlock> d = rs4.decode(c.received);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->data, (Bytes{1, 2, 3, 4}));
        EXPECT_EQ(d->corrected, static_cast<int32_t>(c.positions.size()));
        EXPECT_EQ(c.received, before);
    }
    // Three errors: a degree-3 locator, more than 4 parity bytes can correct.
    EXPECT_FALSE(rs4.decode({0, 3, 2, 4, 117, 163, 178, 96}).has_value());
}

// A word must be longer than the parity count and at most 255 bytes. {1,2,3,4} with parity 4 holds
// no message byte and fails, and 256 bytes fail even with no parity.
TEST(ReedSolomon, DecodeRejectsBadLengths) {
    const ReedSolomon rs4(4);
    EXPECT_FALSE(rs4.decode({}).has_value());
    EXPECT_FALSE(rs4.decode({1, 2, 3, 4}).has_value());
    EXPECT_FALSE(rs4.decode(Bytes(256, 0)).has_value());
    EXPECT_FALSE(ReedSolomon(0).decode(Bytes(256, 0)).has_value());
    EXPECT_FALSE(ReedSolomon(0).decode({}).has_value());
}

// With no parity there is nothing to check, so any word of 1..255 bytes comes back unchanged with
// corrected 0.
TEST(ReedSolomon, NoParityPassesAnyWordThrough) {
    const ReedSolomon rs0(0);
    std::mt19937 rng(5);
    for (size_t len : {size_t{1}, size_t{17}, size_t{255}}) {
        Bytes w(len);
        for (auto& b : w) b = static_cast<uint8_t>(rng());
        const auto d = rs0.decode(w);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->data, w);
        EXPECT_EQ(d->corrected, 0);
    }
}

// One parity byte makes a single error show in the syndrome, but 1/2 = 0 errors can be corrected,
// so the damaged word is rejected.
TEST(ReedSolomon, OneParityByteDetectsButNeverCorrects) {
    const ReedSolomon rs1(1);
    Bytes cw = rs1.encode({5, 6});
    const auto clean = rs1.decode(cw);
    ASSERT_TRUE(clean.has_value());
    EXPECT_EQ(clean->data, (Bytes{5, 6}));
    EXPECT_EQ(clean->corrected, 0);
    cw[0] ^= 0x40;
    EXPECT_FALSE(rs1.decode(cw).has_value());
}

// Full-length codewords with up to parity/2 byte errors at random positions.
class RandomRoundTrip : public ::testing::TestWithParam<int> {};

// Each message fills a 255-byte codeword. The error count cycles 0..parity/2. Shuffled positions
// never repeat, and each XOR value lies in 1..255, so every flip is a real byte error.
TEST_P(RandomRoundTrip, CorrectsUpToHalfTheParity) {
    const int parity = GetParam();
    const ReedSolomon rs(parity);
    std::mt19937 rng(1000 + parity);
    const size_t len = 255 - static_cast<size_t>(parity);
    for (int trial = 0; trial < 60; ++trial) {
        Bytes msg(len);
        for (auto& b : msg) b = static_cast<uint8_t>(rng());
        const Bytes cw = rs.encode(msg);
        ASSERT_EQ(cw.size(), 255u);
        const int errors = trial % (parity / 2 + 1);
        std::vector<size_t> pos(cw.size());
        for (size_t i = 0; i < pos.size(); ++i) pos[i] = i;
        std::shuffle(pos.begin(), pos.end(), rng);
        Bytes rx = cw;
        for (int k = 0; k < errors; ++k) rx[pos[k]] ^= static_cast<uint8_t>(1 + rng() % 255);
        const auto d = rs.decode(rx);
        ASSERT_TRUE(d.has_value()) << "errors " << errors;
        EXPECT_EQ(d->data, msg);
        EXPECT_EQ(d->corrected, errors);
    }
}

// Runs the round trip with 8 and 32 parity bytes.
INSTANTIATE_TEST_SUITE_P(Parity, RandomRoundTrip, ::testing::Values(8, 32));

// Garbage and over-damaged words: never a crash, and anything returned is a
// valid codeword within parity/2 symbols of what was received.
TEST(ReedSolomon, GarbageNeverYieldsAnInvalidResult) {
    // Word lengths run from parity+1 to 255. Even trials use random bytes. Odd trials add
    // parity/2+1 to parity/2+3 flips whose positions may repeat. An accepted result is re-encoded
    // and must be a codeword that differs from the received word in exactly 'corrected' bytes,
    // with 2*corrected <= parity.
    std::mt19937 rng(77);
    int accepted = 0;
    for (int parity : {2, 3, 8, 16, 32}) {
        const ReedSolomon rs(parity);
        for (int trial = 0; trial < 400; ++trial) {
            const size_t len = static_cast<size_t>(parity) + 1 + rng() % (255 - static_cast<size_t>(parity));
            Bytes rx(len);
            if (trial % 2 == 0) {
                for (auto& b : rx) b = static_cast<uint8_t>(rng());
            } else {
                // A codeword with more errors than the code can correct.
                Bytes msg(len - static_cast<size_t>(parity));
                for (auto& b : msg) b = static_cast<uint8_t>(rng());
                rx = rs.encode(msg);
                const int errors = parity / 2 + 1 + static_cast<int>(rng() % 3);
                for (int k = 0; k < errors; ++k) rx[rng() % len] ^= static_cast<uint8_t>(1 + rng() % 255);
            }
            const auto d = rs.decode(rx);
            if (!d) continue;
            ++accepted;
            const Bytes cw = rs.encode(d->data);
            EXPECT_EQ(ReedSolomon::syndromes(cw, parity), Bytes(static_cast<size_t>(parity) + 1, 0));
            int distance = 0;
            for (size_t i = 0; i < len; ++i) distance += cw[i] != rx[i];
            EXPECT_EQ(distance, d->corrected);
            EXPECT_LE(2 * d->corrected, parity);
        }
    }
    // The small codes miscorrect often enough that the checks above ran.
    EXPECT_GT(accepted, 20);
}

// Run alone (as ctest does), the threads also race to build the field tables.
TEST(ReedSolomonConcurrency, CodecsOnManyThreads) {
    // Each thread builds its own coder over the shared field tables. Errors at bytes 0, 13, ...,
    // 91 are 8 = 16/2, the most 16 parity bytes can correct. The results are checked only after
    // join, against a message rebuilt outside the threads.
    std::vector<std::optional<DecodedBlock>> results(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&results, t] {
            const ReedSolomon rs(16);
            Bytes msg(100);
            for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7 + 3);
            Bytes rx = rs.encode(msg);
            for (size_t i = 0; i < 8; ++i) rx[i * 13] ^= 0x5A;
            for (int k = 0; k < 50; ++k) results[t] = rs.decode(rx);
        });
    }
    for (auto& th : threads) th.join();
    Bytes msg(100);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7 + 3);
    for (const auto& r : results) {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->data, msg);
        EXPECT_EQ(r->corrected, 8);
    }
}

}  // namespace
