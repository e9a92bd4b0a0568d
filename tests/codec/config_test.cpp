/*
 * Tests how modem parameters become a validated configuration: where the tone plan lands, samples
 * per symbol, data symbols per block, and the exceptions with their exact texts and the order the
 * checks run in. config_with builds a config from defaults with a chosen tone plan and block
 * codec, the tone spacing equal to the baud.
 */
#include "modem/codec/config.hpp"
#include "tests/error_text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::codec {
namespace {

using corvane::testing_support::error_text;

ModemConfig config_with(int tones, double baud, int data, int parity, bool crc = true) {
    ModemParams p;
    // The arguments run tone count, baud, sample rate, centre, spacing and amplitude, as the
    // defaults below show.
    p.tone_plan() = MfskParams(tones, baud, 18000.0, 1500.0, baud, 0.25);
    p.rs_data_bytes = data;
    p.rs_parity_bytes = parity;
    p.crc = crc;
    return ModemConfig(p);
}

TEST(ModemParamsTest, DefaultsFormAValidConfiguration) {
    const ModemParams p;
    EXPECT_EQ(p.num_tones, 4);
    EXPECT_EQ(p.baud, 300.0);
    EXPECT_EQ(p.sample_rate, 18000.0);
    EXPECT_EQ(p.center_hz, 1500.0);
    EXPECT_EQ(p.tone_spacing_hz, 300.0);
    EXPECT_EQ(p.amplitude, 0.25);
    // Four tones 300 Hz apart about 1500 Hz sit at ±150 and ±450 from the centre.
    EXPECT_EQ(p.tones, (std::vector<double>{1050, 1350, 1650, 1950}));
    EXPECT_EQ(p.interleave_rows, 8);
    EXPECT_EQ(p.interleave_cols, 32);
    EXPECT_EQ(p.rs_data_bytes, 16);
    EXPECT_EQ(p.rs_parity_bytes, 8);
    EXPECT_TRUE(p.crc);
    EXPECT_EQ(p.sync_every_blocks, 4);
    EXPECT_EQ(p.block_repeats, 1);
    EXPECT_EQ(p.coarse_search_hz, 500.0);
    EXPECT_EQ(p.fine_search_hz, 20.0);
    EXPECT_EQ(p.fine_step_hz, 1.0);

    const ModemConfig c(p);
    ASSERT_NE(c.codec, nullptr);
    // 16 data, 8 parity and 4 CRC bytes make the 28-byte block.
    EXPECT_EQ(c.codec->data_bytes + c.codec->parity_bytes + (c.codec->crc ? 4 : 0), 28);
    EXPECT_EQ(data_symbols_per_block(c), 256u);
}

TEST(ModemConfigTest, DataSymbolsPerBlock) {
    struct Case {
        int tones, data, parity;
        uint64_t symbols;
    };
    // Symbols times bits per symbol give the bits a block carries: 16 tones at 4 bits give 128 × 4
    // = 512 and 704 × 4 = 2816; 1 and 2 tones carry 1 bit and need all 512, and 8 tones at 3 bits
    // round up, 512 / 3 to 171 and 2816 / 3 to 939.
    for (const Case& k : std::vector<Case>{{1, 16, 8, 512},
                                           {2, 16, 8, 512},
                                           {4, 16, 8, 256},
                                           {8, 16, 8, 171},
                                           {16, 16, 8, 128},
                                           {16, 128, 32, 704},
                                           {8, 128, 32, 939}}) {
        SCOPED_TRACE(k.tones);
        EXPECT_EQ(data_symbols_per_block(config_with(k.tones, 300, k.data, k.parity)), k.symbols);
    }
}

TEST(ModemConfigTest, KeepsItsOwnCopyOfTheParameters) {
    ModemParams p;
    const ModemConfig c(p);
    p.tones[0] = 1.0;
    p.rs_data_bytes = 99;
    EXPECT_EQ(c.tones[0], 1050.0);
    EXPECT_EQ(c.rs_data_bytes, 16);
}

TEST(MfskParamsTest, WorkedTonePlans) {
    struct Case {
        int tones;
        double baud, center, first, last;
        int n;
    };
    // Eight tones about 1500 Hz would reach down to 450 Hz, so the centre rises until the lowest
    // tone is 500, to 1550; sixteen would reach -750 and rise to 2750. At 45 baud sixteen span
    // 1162.5 to 1837.5 and stay. n is 18000 / baud.
    for (const Case& k : std::vector<Case>{{1, 300, 1500, 1500, 1500, 60},
                                           {4, 300, 1500, 1050, 1950, 60},
                                           {8, 300, 1550, 500, 2600, 60},
                                           {16, 300, 2750, 500, 5000, 60},
                                           {16, 45, 1500, 1162.5, 1837.5, 400}}) {
        SCOPED_TRACE(testing::Message() << k.tones << " tones at " << k.baud);
        const MfskParams m(k.tones, k.baud, 18000.0, 1500.0, k.baud, 0.25);
        EXPECT_EQ(m.center_hz, k.center);
        ASSERT_EQ(m.tones.size(), static_cast<size_t>(k.tones));
        EXPECT_EQ(m.tones.front(), k.first);
        EXPECT_EQ(m.tones.back(), k.last);
        for (size_t i = 1; i < m.tones.size(); ++i) EXPECT_EQ(m.tones[i] - m.tones[i - 1], k.baud);
        EXPECT_EQ(m.samples_per_symbol(), k.n);
    }
}

TEST(MfskParamsTest, LowCentreIsLifted) {
    // One tone at 200 Hz rises to the 500 Hz floor; two tones 300 apart about 650 Hz already sit
    // at 500 and 800.
    const MfskParams m(1, 300, 18000, 200, 300, 0.25);
    EXPECT_EQ(m.center_hz, 500.0);
    EXPECT_EQ(m.tones, std::vector<double>{500.0});
    // Exactly 500 Hz is not lifted.
    EXPECT_EQ(MfskParams(2, 300, 18000, 650, 300, 0.25).center_hz, 650.0);
}

TEST(MfskParamsTest, SamplesPerSymbolRounding) {
    // 18000 / 2400 is 7.5, which comes out as 8 and passes; 18000 / 2500 is 7.2 and is rejected.
    EXPECT_EQ(MfskParams(1, 2250, 18000, 1500, 2250, 0.25).samples_per_symbol(), 8);
    EXPECT_EQ(MfskParams(1, 2400, 18000, 1500, 2400, 0.25).samples_per_symbol(), 8);
    EXPECT_EQ(error_text<ConfigError>([] { MfskParams(1, 2500, 18000, 1500, 2500, 0.25); }),
              "sample_rate / baud must be >= 8 samples per symbol");
}

TEST(MfskParamsTest, NyquistMessages) {
    // Sixteen tones at 300 baud are lifted to end at 5000 Hz, past an 8000 Hz rate's 4000; a tone
    // exactly at 4000 is rejected too, so the top tone must lie below Nyquist.
    EXPECT_EQ(error_text<NyquistError>([] { MfskParams(16, 300, 8000, 1500, 300, 0.25); }),
              "top tone 5000 Hz exceeds Nyquist (4000 Hz) -- num_tones=16 at 300 baud needs more bandwidth "
              "than the sample rate provides");
    EXPECT_EQ(error_text<NyquistError>([] { MfskParams(1, 300, 8000, 4000, 300, 0.25); }),
              "top tone 4000 Hz exceeds Nyquist (4000 Hz) -- num_tones=1 at 300 baud needs more bandwidth "
              "than the sample rate provides");
}

TEST(MfskParamsTest, ToneCountValidation) {
    for (int bad : {3, 0, -4, 6, 12}) {
        EXPECT_EQ(error_text<ConfigError>([bad] { validate_num_tones(bad); }),
                  "num_tones must be 1 or a power of 2 >= 2, got " + std::to_string(bad));
    }
    for (int good : {1, 2, 4, 8, 16, 1024}) EXPECT_NO_THROW(validate_num_tones(good));
    // One tone still has a two-symbol alphabet, so 1 and 2 tones both carry 1 bit; a count of 0
    // gives 0 bits.
    EXPECT_EQ(alphabet_size(1), 2);
    EXPECT_EQ(alphabet_size(8), 8);
    const std::vector<int> expected_bits{1, 1, 2, 3, 4};
    const std::vector<int> counts{1, 2, 4, 8, 16};
    for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(bits_for_tones(counts[i]), expected_bits[i]);
    EXPECT_EQ(bits_for_tones(0), 0);
}

// The first call breaks all three checks (3 tones, 3.2 samples per symbol, a 4000 Hz centre at
// 8000 Hz) and names only the tone count; the second keeps the rest and names the sample rate.
TEST(MfskParamsTest, FirstFailingCheckWins) {
    // Bad tone count before bad sample rate before Nyquist.
    EXPECT_EQ(error_text<ConfigError>([] { MfskParams(3, 2500, 8000, 4000, 300, 0.25); }),
              "num_tones must be 1 or a power of 2 >= 2, got 3");
    EXPECT_EQ(error_text<ConfigError>([] { MfskParams(1, 2500, 8000, 4000, 300, 0.25); }),
              "sample_rate / baud must be >= 8 samples per symbol");
}

TEST(ErrorClassesTest, NyquistErrorIsCaughtByEveryBase) {
    auto raise = [] { MfskParams(16, 300, 8000, 1500, 300, 0.25); };
    EXPECT_THROW(raise(), ConfigError);
    EXPECT_THROW(raise(), CorvaneError);
    EXPECT_THROW(raise(), std::runtime_error);
    EXPECT_THROW(throw EncodeError("x"), CorvaneError);
    EXPECT_STREQ(EncodeError("stream too long").what(), "stream too long");
}

TEST(ModemConfigTest, ValidationMessagesInOrder) {
    // build returns a callable that constructs a config from defaults altered by change, for
    // error_text to run.
    auto build = [](auto change) {
        return [change] {
            ModemParams p;
            change(p);
            ModemConfig c(p);
        };
    };
    // Each case breaks two fields and only the earlier check is named: sync_every_blocks, then
    // rs_data_bytes, then block_repeats.
    EXPECT_EQ(error_text<ConfigError>(build([](ModemParams& p) {
                  p.sync_every_blocks = 0;
                  p.rs_data_bytes = 0;
              })),
              "sync_every_blocks must be >= 1");
    EXPECT_EQ(error_text<ConfigError>(build([](ModemParams& p) {
                  p.rs_data_bytes = 0;
                  p.block_repeats = 0;
              })),
              "rs_data_bytes must be >= 1");
    EXPECT_EQ(error_text<ConfigError>(build([](ModemParams& p) { p.block_repeats = 0; })),
              "block_repeats must be >= 1");
    // The block codec's std::invalid_argument arrives as a ConfigError with the same text.
    EXPECT_EQ(error_text<ConfigError>(build([](ModemParams& p) { p.rs_parity_bytes = 255; })),
              "parity_bytes must be 0..254");
    // 200 data, 60 parity and 4 CRC bytes make 264.
    EXPECT_EQ(error_text<ConfigError>(build([](ModemParams& p) {
                  p.rs_data_bytes = 200;
                  p.rs_parity_bytes = 60;
              })),
              "block_size 264 exceeds the 255-byte RS codeword limit; lower rs_data_bytes or rs_parity_bytes");
    // Accepted here; the encoder rejects it later.
    EXPECT_NO_THROW(build([](ModemParams& p) { p.rs_data_bytes = 2; })());
}

}  // namespace
}  // namespace corvane::codec
