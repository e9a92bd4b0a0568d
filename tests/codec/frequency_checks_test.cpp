// The checks that follow the coarse search's first choice, on whole signals: short payloads whose
// data sit on a few tones, clean and in noise, and the benchmark's evenly used tones, on which the
// first choice stands.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "modem/codec/decoder.hpp"
#include "modem/codec/encoder.hpp"
#include "modem/codec/frequency.hpp"
#include "modem/support/pcg64.hpp"
#include "tests/codec/decoder_fixtures.hpp"

namespace corvane::codec {
namespace {

namespace fixtures = testing_support;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Printable bytes from a seeded generator.
std::vector<uint8_t> random_text(size_t length, uint64_t seed) {
    Pcg64 rng(seed);
    std::vector<uint8_t> out(length);
    for (uint8_t& b : out) b = static_cast<uint8_t>(32 + rng.next_u64() % 95);
    return out;
}

// What the first step alone chooses: the first of its best-scored candidates.
double first_step_choice(const std::vector<float>& x, const ModemConfig& cfg) {
    double best = -std::numeric_limits<double>::infinity(), best_u = 0.0;
    for (const auto& c : coarse_offset_candidates(x.data(), x.size(), cfg, cfg.coarse_search_hz)) {
        if (c.score > best) {
            best = c.score;
            best_u = c.offset_hz;
        }
    }
    return best_u;
}

TEST(CoarseOffsetChecks, CleanShortPayloadsOfEveryToneCountAndBlockSize) {
    // A byte and a quarter of a block, 37 Hz off, at both rates; bench/limits_bench.cpp runs every
    // payload length.
    const int block_sizes[][2] = {{16, 8}, {32, 8}, {128, 32}};
    for (double baud : {300.0, 45.0}) {
        for (int tones : {1, 2, 4, 8, 16}) {
            for (const auto& b : block_sizes) {
                const ModemConfig cfg = fixtures::config(tones, baud, b[0], b[1]);
                for (size_t length : {size_t{1}, static_cast<size_t>(b[0] - 3) / 4}) {
                    SCOPED_TRACE(testing::Message() << baud << " baud, " << tones << " tones, " << b[0] << "/"
                                                    << b[1] << ", " << length << " bytes");
                    const std::vector<uint8_t> message = random_text(length, 31 * length + static_cast<size_t>(tones));
                    const std::vector<float> signal = encode(message, fixtures::shifted(cfg, 37.0));
                    EXPECT_NEAR(estimate_coarse_offset(signal.data(), signal.size(), cfg, 500.0), 37.0,
                                cfg.fine_search_hz);
                    EXPECT_EQ(decode(signal, cfg, false, nullptr).bytes, message);
                }
            }
        }
    }
}

TEST(CoarseOffsetChecks, SixteenTonesWithLongBlocksFindShortPayloads) {
    // Random bytes and text, two copies of payloads up to 30 bytes and four of payloads up to 60:
    // the data of such a block sit on a few tones. The first step alone puts 53 of these 180 about
    // half a spacing or one and a half spacings off, and 19 of them decode to nothing.
    const std::string text = "Short messages like this one leave most of a long block as zeros.";
    struct Case {
        int repeats;
        size_t longest;
    };
    for (const Case c : {Case{2, 30}, Case{4, 60}}) {
        const ModemConfig cfg = fixtures::config(16, 300.0, 128, 32, c.repeats);
        for (size_t length = 1; length <= c.longest; ++length) {
            for (bool random : {true, false}) {
                SCOPED_TRACE(testing::Message() << c.repeats << " copies, " << length << (random ? " random" : " text")
                                                << " bytes");
                const std::vector<uint8_t> message =
                    random ? random_text(length, 1000 + length) : fixtures::bytes_of(text.substr(0, length));
                const std::vector<float> signal = encode(message, cfg);
                EXPECT_NEAR(estimate_coarse_offset(signal.data(), signal.size(), cfg, 500.0), 0.0, cfg.fine_search_hz);
                EXPECT_EQ(decode(signal, cfg, false, nullptr).bytes, message);
            }
        }
    }
}

TEST(CoarseOffsetChecks, ShortTextInNoiseDecodesAsWithTheTrueOffset) {
    // In noise the windows at the edges of such a tone set hold noise whichever shift is right, and
    // the first step alone is a whole spacing off for a few of these seeds.
    const ModemConfig cfg = fixtures::config(16, 300.0, 128, 32);
    ModemParams p = cfg;
    p.coarse_search_hz = 0.0;
    const ModemConfig true_offset(p);
    const std::vector<uint8_t> message = fixtures::bytes_of("Meet at 10");
    const std::vector<float> clean = encode(message, cfg);
    int with_search = 0, without = 0;
    for (uint64_t seed = 0; seed < 20; ++seed) {
        const std::vector<float> noisy = fixtures::with_noise(clean, cfg.sample_rate, 0.0, seed);
        with_search += decode(noisy, cfg, false, nullptr).bytes == message;
        without += decode(noisy, true_offset, false, nullptr).bytes == message;
    }
    EXPECT_GE(with_search, without - 1) << "without the search " << without;
}

TEST(CoarseOffsetChecks, EvenlyUsedTonesKeepTheFirstStepsChoice) {
    // The benchmark's kind of signal: 100 random characters use the tones about evenly, and the
    // first step's choice stands, also where noise near the cliff has put it a whole spacing off
    // (the three cases at -3 dB with 16 or 32-byte blocks), so that the benchmark measures what it
    // measured before.
    struct Case {
        int tones;
        int data;
        double snr_db;  // above 90: clean
        uint64_t seed;
    };
    const Case cases[] = {{16, 16, 99.0, 0}, {16, 16, -3.0, 12}, {16, 16, -3.0, 34}, {16, 32, -3.0, 21},
                          {2, 16, -5.0, 1},  {8, 128, -3.0, 2},  {4, 32, 0.0, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tones << " tones, " << c.data << "-byte blocks, " << c.snr_db
                                        << " dB, seed " << c.seed);
        const ModemConfig cfg = fixtures::config(c.tones, 300.0, c.data, c.data == 128 ? 32 : 8);
        const std::vector<float> clean = encode(fixtures::payload(100), cfg);
        const std::vector<float> x =
            c.snr_db > 90.0 ? clean : fixtures::with_noise(clean, cfg.sample_rate, c.snr_db, c.seed);
        EXPECT_TRUE(same_bits(estimate_coarse_offset(x.data(), x.size(), cfg, 500.0), first_step_choice(x, cfg)));
    }
}

}  // namespace
}  // namespace corvane::codec
