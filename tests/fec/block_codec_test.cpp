/*
 * Tests the block codec that joins a Reed-Solomon coder with an optional CRC-32, and the byte
 * helpers beside it: CRC-32, bit packing, padding and rounding. Encode lays out the data, then
 * four CRC bytes, then the parity. The tests reach each decode failure by building damaged, forged
 * or odd-length words directly with ReedSolomon. Constructor size checks come from a table of
 * accepted and rejected sizes with their exact error text. A final test shares one const codec
 * across threads.
 */
#include "modem/fec/block_codec.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/error_text.hpp"

namespace {

using corvane::rs::bits_to_bytes;
using corvane::rs::BlockCodec;
using corvane::rs::BlockCodecParams;
using corvane::rs::bytes_to_bits;
using corvane::rs::crc32;
using corvane::rs::pad_to_multiple;
using corvane::rs::ReedSolomon;
using corvane::rs::round_up;
using Bytes = std::vector<uint8_t>;

using corvane::testing_support::error_text;

// Keeps the low 8 bits of each 32-bit draw, so a fixed seed gives the same bytes on every run.
Bytes random_bytes(std::mt19937& rng, size_t n) {
    Bytes v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Pins the vector and pointer-length overloads to the same results. Empty input gives 0, even as a
// null pointer with length 0. A single zero byte gives a non-zero CRC, so the CRC tells an empty
// block from a zero byte.
TEST(Crc32, CheckValuesAndOverloads) {
    const std::string check = "123456789";
    const Bytes v(check.begin(), check.end());
    // The nine ASCII digits are the usual CRC-32 check string, and this is the check value for
    // them.
    EXPECT_EQ(crc32(v), 0xCBF43926u);
    EXPECT_EQ(crc32(v.data(), v.size()), 0xCBF43926u);
    EXPECT_EQ(crc32(Bytes{}), 0u);
    EXPECT_EQ(crc32(nullptr, 0), 0u);
    EXPECT_EQ(crc32(Bytes{0}), 0xD202EF8Du);
    std::mt19937 rng(3);
    // Lengths 1, 31 and 255 compare the two overloads on random data rather than on fixed values.
    for (size_t n : {size_t{1}, size_t{31}, size_t{255}}) {
        const Bytes r = random_bytes(rng, n);
        EXPECT_EQ(crc32(r), crc32(r.data(), r.size()));
    }
}

// One constructor case; error is the exact what() text expected, and an empty string means
// construction must succeed.
struct SizeCase {
    int32_t data, parity;
    bool crc;
    std::string error;  // empty: accepted
};

// The block size is data + parity, plus 4 when crc is set. So 247+4+4 = 255 passes and 248+4+4 =
// 256 fails, while without a CRC 251+4 passes and 252+4 fails. Parity outside 0..254 is reported
// before any size, even for 1000/255. A negative block such as -10+2 = -8 gets the same size
// message. For 2147483647+4+4 the text shows -2147483641, which is the sum 2147483655 taken modulo
// 2^32.
TEST(BlockCodec, SizeLimits) {
    const std::string limit = " exceeds the 255-byte RS codeword limit; lower rs_data_bytes or rs_parity_bytes";
    const SizeCase cases[] = {
        {16, 8, true, ""},
        {247, 4, true, ""},
        {248, 4, true, "block_size 256" + limit},
        {251, 4, false, ""},
        {252, 4, false, "block_size 256" + limit},
        {1, 254, false, ""},
        {10, 255, true, "parity_bytes must be 0..254"},
        {1000, 255, false, "parity_bytes must be 0..254"},
        {10, -1, false, "parity_bytes must be 0..254"},
        {-10, 2, false, "block_size -8" + limit},
        {2147483647, 4, true, "block_size -2147483641" + limit},
    };
    for (const SizeCase& c : cases) {
        // Labels any failure with data/parity and the crc flag, because one loop runs every row.
        SCOPED_TRACE(std::to_string(c.data) + "/" + std::to_string(c.parity) + (c.crc ? " crc" : ""));
        const BlockCodecParams p{c.data, c.parity, c.crc};
        if (c.error.empty()) {
            // An accepted codec echoes its parameters, and its inner Reed-Solomon coder gets the
            // same parity count.
            const BlockCodec codec(p);
            EXPECT_EQ(codec.data_bytes, c.data);
            EXPECT_EQ(codec.parity_bytes, c.parity);
            EXPECT_EQ(codec.crc, c.crc);
            EXPECT_EQ(codec.rs.parity_bytes, c.parity);
        } else {
            // error_text catches only std::invalid_argument, so any other exception type escapes
            // and fails the test.
            EXPECT_EQ(error_text([&] { BlockCodec codec(p); }), c.error);
        }
    }
}

// 16 data bytes, 4 CRC bytes and 8 parity bytes give 28. The CRC sits in bytes 16..19, most
// significant byte first.
TEST(BlockCodec, CodewordLayout) {
    const BlockCodec codec({16, 8, true});
    Bytes data(16);
    for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(0x30 + i);
    const Bytes cw = codec.encode(data);
    ASSERT_EQ(cw.size(), 28u);
    EXPECT_EQ(Bytes(cw.begin(), cw.begin() + 16), data);
    const uint32_t c = crc32(data);
    EXPECT_EQ(Bytes(cw.begin() + 16, cw.begin() + 20),
              (Bytes{uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)}));
    // The parity covers the data and the CRC.
    EXPECT_EQ(cw, ReedSolomon(8).encode(Bytes(cw.begin(), cw.begin() + 20)));

    // Without the CRC, the codeword is exactly Reed-Solomon over the data alone.
    const BlockCodec plain({16, 8, false});
    EXPECT_EQ(plain.encode(data), ReedSolomon(8).encode(data));
}

// Encode requires the payload to be exactly data_bytes long and quotes both counts. A codec with
// -3 data bytes still constructs, because -3+10 = 7 is within the limit. No payload can then
// match, so its encode always throws.
TEST(BlockCodec, EncodeRejectsWrongLength) {
    const BlockCodec codec({16, 8, true});
    EXPECT_EQ(error_text([&] { codec.encode(Bytes(15)); }), "payload must be exactly 16 bytes, got 15");
    EXPECT_EQ(error_text([&] { codec.encode(Bytes(17)); }), "payload must be exactly 16 bytes, got 17");
    const BlockCodec negative({-3, 10, false});
    EXPECT_EQ(error_text([&] { negative.encode(Bytes{}); }), "payload must be exactly -3 bytes, got 0");
}

// 8 parity bytes correct up to 8/2 = 4 byte errors, with and without the CRC. The corrected count
// must equal the number of bytes flipped.
TEST(BlockCodec, DecodeCorrectsUpToHalfTheParity) {
    std::mt19937 rng(11);
    for (bool crc : {true, false}) {
        const BlockCodec codec({40, 8, crc});
        for (int errors = 0; errors <= 4; ++errors) {
            SCOPED_TRACE(std::to_string(errors) + (crc ? " crc" : " no crc"));
            const Bytes data = random_bytes(rng, 40);
            Bytes rx = codec.encode(data);
            // The flips land at bytes 0, 11, 22 and 33. These are distinct, so each one is a
            // separate byte error.
            for (int k = 0; k < errors; ++k) rx[static_cast<size_t>(k) * 11] ^= 0xA5;
            const auto d = codec.decode(rx);
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(d->data, data);
            EXPECT_EQ(d->corrected, errors);
        }
    }
}

// The forged word is a valid Reed-Solomon codeword with zero errors. Only the CRC check can reject
// it, which shows decode checks the CRC after a successful Reed-Solomon decode.
TEST(BlockCodec, CrcMismatchBehindAValidReedSolomonWord) {
    const BlockCodec codec({16, 8, true});
    Bytes data(16, 0x11);
    Bytes cw = codec.encode(data);
    // Alter a data byte and re-protect it with fresh parity, keeping the old CRC.
    Bytes msg(cw.begin(), cw.begin() + 20);
    msg[3] ^= 0x01;
    const Bytes forged = ReedSolomon(8).encode(msg);
    ASSERT_TRUE(ReedSolomon(8).decode(forged).has_value());
    // A CRC mismatch gives an empty optional, not an exception.
    EXPECT_FALSE(codec.decode(forged).has_value());

    // Without the CRC the same word is the Reed-Solomon message itself.
    const BlockCodec plain({20, 8, false});
    // The 20 returned bytes include the stale CRC bytes, because a plain codec does not strip
    // them.
    const auto d = plain.decode(forged);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->data, msg);
    EXPECT_EQ(d->corrected, 0);
}

// Three byte errors exceed the 4/2 = 2 that 4 parity bytes can correct. Empty words and 256-byte
// words fail, the latter past the 255-byte codeword limit.
TEST(BlockCodec, DecodeFailures) {
    const BlockCodec codec({16, 4, true});
    Bytes cw = codec.encode(Bytes(16, 7));
    for (int k = 0; k < 3; ++k) cw[static_cast<size_t>(k)] ^= 0xFF;
    EXPECT_FALSE(codec.decode(cw).has_value());
    EXPECT_FALSE(codec.decode({}).has_value());
    EXPECT_FALSE(codec.decode(Bytes(256, 0)).has_value());
    // A valid Reed-Solomon word whose message is too short to hold a CRC.
    EXPECT_FALSE(codec.decode(ReedSolomon(4).encode({1, 2, 3})).has_value());
    // Lengths are not compared with the codec's own: a longer valid word decodes.
    const Bytes data(30, 9);
    // 30 data bytes plus 4 CRC bytes make a 34-byte message and a 38-byte word, against this
    // codec's 24. Decode still strips the CRC and returns 30 bytes.
    Bytes longer = data;
    const uint32_t c = crc32(data);
    // Shifts 24, 16, 8, 0 append the CRC most significant byte first, the layout encode uses.
    for (int s : {24, 16, 8, 0}) longer.push_back(static_cast<uint8_t>(c >> s));
    const auto d = codec.decode(ReedSolomon(4).encode(longer));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->data, data);
}

// bytes_to_bits gives one element per bit, most significant first, so 0x81 becomes
// 1,0,0,0,0,0,0,1. bits_to_bytes keeps only bit 0 of each element: 3,2,...,2,3 reads as
// 1,0,...,0,1 = 0x81, and 255,254 reads as 1,0 giving 0x80. A length that is not a multiple of 8
// throws and reports the count.
TEST(BitPacking, MostSignificantBitFirst) {
    EXPECT_EQ(bytes_to_bits({0x81, 0x3C}), (Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0}));
    EXPECT_EQ(bits_to_bytes({1, 0, 0, 0, 0, 0, 0, 1}), Bytes{0x81});
    // Only bit 0 of each element counts.
    EXPECT_EQ(bits_to_bytes({3, 2, 2, 2, 2, 2, 2, 3}), Bytes{0x81});
    EXPECT_EQ(bits_to_bytes({255, 254, 0, 0, 0, 0, 0, 0}), Bytes{0x80});
    EXPECT_EQ(bytes_to_bits({}), Bytes{});
    EXPECT_EQ(bits_to_bytes({}), Bytes{});
    EXPECT_EQ(error_text([] { bits_to_bytes(Bytes(12)); }), "bit length 12 not a multiple of 8");
    EXPECT_EQ(error_text([] { bits_to_bytes(Bytes(1)); }), "bit length 1 not a multiple of 8");
    std::mt19937 rng(8);
    const Bytes v = random_bytes(rng, 200);
    // Round-trips 200 random bytes, so the two directions are exact inverses on whole bytes.
    EXPECT_EQ(bits_to_bytes(bytes_to_bits(v)), v);
}

// pad_to_multiple appends zero bytes up to the next multiple, so 5 bytes with m = 4 become 8. An m
// of 0 or 1, or a length that is already a multiple, leaves the input unchanged.
TEST(Padding, PadToMultipleAndRoundUp) {
    const Bytes five{1, 2, 3, 4, 5};
    EXPECT_EQ(pad_to_multiple(five, 4), (Bytes{1, 2, 3, 4, 5, 0, 0, 0}));
    EXPECT_EQ(pad_to_multiple(five, 0), five);
    EXPECT_EQ(pad_to_multiple(five, 5), five);
    EXPECT_EQ(pad_to_multiple(five, 1), five);
    const Bytes eight{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(pad_to_multiple(eight, 4), eight);
    EXPECT_EQ(pad_to_multiple({}, 4), Bytes{});

    struct Case {
        size_t a, m, expected;
    };
    // round_up uses the same rule on size_t values. m = 0 returns a unchanged, 257 with 256 gives
    // 512, and 9 with 4 gives 12.
    const Case cases[] = {{0, 7, 0}, {5, 0, 5}, {256, 256, 256}, {257, 256, 512}, {1, 1, 1}, {9, 4, 12}};
    for (const Case& c : cases) EXPECT_EQ(round_up(c.a, c.m), c.expected) << c.a << " " << c.m;
}

// Run alone (as ctest does), the threads also race to build the CRC table.
TEST(BlockCodecConcurrency, SharedCodecOnManyThreads) {
    // Each codeword is 100 + 4 + 16 = 120 bytes. Each thread flips one byte per round and expects
    // the data back with corrected = 1. Since k < 50, the flip falls in bytes 0..49.
    const BlockCodec codec({100, 16, true});
    Bytes data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    // Each thread writes only its own element of ok, so the counters themselves are not shared.
    std::vector<int> ok(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 50; ++k) {
                Bytes rx = codec.encode(data);
                rx[static_cast<size_t>(k % 100)] ^= 0x42;
                const auto d = codec.decode(rx);
                // The condition converts to 0 or 1, so a thread with no failures counts exactly
                // 50.
                ok[t] += rx.size() == 120u && d && d->data == data && d->corrected == 1;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(ok[t], 50);
}

}  // namespace
