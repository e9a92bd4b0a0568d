// Encode and decode every configuration of the benchmark sweep with its benchmark payload:
// clean, with every tone 37 Hz higher and silence at both ends, and with channel noise. One
// tone with 128-byte blocks leaves the 16-byte payload's block mostly zeros, so few of its
// symbols carry the tone.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

#include "modem/codec/decoder.hpp"
#include "modem/codec/encoder.hpp"
#include "tests/codec/decoder_fixtures.hpp"

namespace corvane::codec {
namespace {

using namespace testing_support;

// Signals above this length are decoded once only, in the harder shifted form.
constexpr size_t kLongSignal = 2'000'000;
// Sanitizer builds skip signals above this length: the shorter ones run the same code in a
// fraction of the time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kLongestChecked = 1'000'000;
#else
constexpr size_t kLongestChecked = SIZE_MAX;
#endif

size_t largest_prime_factor(size_t n) {
    size_t largest = 1;
    for (size_t p = 2; p * p <= n; ++p) {
        while (n % p == 0) {
            largest = p;
            n /= p;
        }
    }
    return n > 1 ? n : largest;
}

// Symbols of silence to add around a signal of `symbols` symbols: between 2 and 40, chosen
// so the buffer length keeps small prime factors. The coarse search transforms the whole
// buffer, and a length with a large prime factor transforms several times slower.
size_t silence_symbols(size_t symbols) {
    size_t best = 2;
    for (size_t extra = 2; extra <= 40; ++extra)
        if (largest_prime_factor(symbols + extra) < largest_prime_factor(symbols + best)) best = extra;
    return best;
}

class SweepRoundTrip : public testing::TestWithParam<SweepCase> {};

TEST_P(SweepRoundTrip, DecodesItsOwnSignal) {
    const SweepCase& c = GetParam();
    const ModemConfig cfg = c.config();
    const std::vector<uint8_t> message = payload(c.payload_bytes);
    const std::vector<float> clean = encode(message, cfg);
    if (clean.size() > kLongestChecked) GTEST_SKIP() << "long signal: decoded in the plain build";

    if (clean.size() <= kLongSignal) {
        EXPECT_EQ(decode_batch(clean, cfg).bytes, message) << "clean";
    }

    // Every tone 37 Hz high, and whole symbols of silence before and after.
    const size_t extra = silence_symbols(clean.size() / symbol_samples(cfg));
    std::vector<float> samples = silence(cfg, extra / 2);
    append(samples, encode(message, shifted(cfg, 37.0)));
    append(samples, silence(cfg, extra - extra / 2));
    EXPECT_EQ(decode_batch(samples, cfg).bytes, message) << "37 Hz high, " << extra << " symbols of silence";
}

std::string config_name(const testing::TestParamInfo<SweepCase>& info) {
    const SweepCase& c = info.param;
    return "baud" + std::to_string(c.baud) + "_rs" + std::to_string(c.rs_data_bytes) + "_" +
           std::to_string(c.rs_parity_bytes) + "_x" + std::to_string(c.block_repeats) + "_tones" +
           std::to_string(c.num_tones);
}

INSTANTIATE_TEST_SUITE_P(Sweep, SweepRoundTrip, testing::ValuesIn(sweep_cases()), config_name);

TEST(NoisyRoundTrip, TenDecibelsForEveryToneCountAboveOne) {
    for (int tones : {2, 4, 8, 16}) {
        SCOPED_TRACE(testing::Message() << tones << " tones");
        const ModemConfig cfg = config(tones, 300);
        const std::vector<uint8_t> message = payload(100);
        // The benchmark's seed of trial 0 at 10 dB.
        const uint64_t seed = (100 + 1000003ull * 300 + 71 * 16 + 13 * 4 + 97 * 1) & 0x7FFFFFFF;
        const std::vector<float> noisy = with_noise(encode(message, cfg), cfg.sample_rate, 10.0, seed);
        EXPECT_EQ(decode_batch(noisy, cfg).bytes, message);
    }
}

}  // namespace
}  // namespace corvane::codec
