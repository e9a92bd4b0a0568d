/*
 * Checks the MFSK codec along its whole path: bits become Gray-coded tone indices, indices become
 * a phase-continuous sine burst, and demodulation turns samples back into per-symbol, per-tone
 * energies that soft demapping converts to signed bit values. Almost every check uses exact
 * equality rather than a tolerance, so the grouping of each expected expression matters. A plain
 * scalar demodulator and a kept ToneReference are both held to the output of demodulate bit for
 * bit. Sorting and quantile helpers are checked for NaN ordering, and one test checks that cached
 * Gray tables are shared across threads.
 */
#include "modem/codec/mfsk.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "modem/codec/config.hpp"
#include "modem/support/errors.hpp"

namespace corvane::codec {
namespace {

// 2π as a double literal, used in every angular-frequency expression below.
constexpr double kTwoPi = 6.283185307179586;
// NaN and the infinities are mixed into sort, quantile and demap inputs to check their ordering
// rules.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Arguments run tone count, baud, sample rate, centre, spacing, amplitude: at 18000 Hz and 300
// baud each symbol is 18000 / 300 = 60 samples, at 45 baud it is 400, and the spacing always
// equals the baud.
ModemConfig make_config(int tones, double baud = 300.0, double center = 1500.0) {
    ModemParams p;
    p.tone_plan() = MfskParams(tones, baud, 18000.0, center, baud, 0.25);
    return ModemConfig(p);
}

// Wraps per-symbol energies as a one-tone record: num_symbols is the value count and num_tones is
// 1.
SymbolEnergies column(const std::vector<double>& values) {
    return SymbolEnergies{values.size(), 1, values};
}

// Energies are row-major, symbol t at t * num_tones; the strict comparison keeps the lowest index
// on ties, and a NaN never displaces the current best.
size_t argmax_row(const SymbolEnergies& e, size_t t) {
    size_t best = 0;
    for (size_t k = 1; k < e.num_tones; ++k)
        if (e.energy[t * e.num_tones + k] > e.energy[t * e.num_tones + best]) best = k;
    return best;
}

// Fails when f returns normally and compares the message text exactly; any other exception type
// escapes and fails the test.
template <class F>
void expect_config_error(F&& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no ConfigError";
    } catch (const ConfigError& e) {
        EXPECT_EQ(e.what(), text);
    }
}

// tone_bits is the inverse of gray: tone k carries the bits of the index i with gray[i] == k, so
// for eight tones tone 6 is gray[4] and carries 100. One tone still has two entries, off and on.
TEST(GrayTables, MatchTheReflectedBinaryCode) {
    struct Case {
        int tones;
        std::vector<int> gray;
        std::vector<std::vector<uint8_t>> tone_bits;
    };
    const std::vector<Case> cases = {
        {1, {0, 1}, {{0}, {1}}},
        {4, {0, 1, 3, 2}, {{0, 0}, {0, 1}, {1, 1}, {1, 0}}},
        {8,
         {0, 1, 3, 2, 6, 7, 5, 4},
         {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}, {1, 1, 1}, {1, 1, 0}, {1, 0, 0}, {1, 0, 1}}},
    };
    for (const Case& c : cases) {
        const GrayTables& t = gray_tables(c.tones);
        EXPECT_EQ(t.gray, c.gray) << c.tones;
        EXPECT_EQ(t.tone_bits, c.tone_bits) << c.tones;
        // The table for a tone count is cached, so a second lookup returns the same object.
        EXPECT_EQ(&t, &gray_tables(c.tones)) << "cached entry must be reused";
    }
}

TEST(GrayTables, RejectInvalidToneCounts) {
    const std::string prefix = "num_tones must be 1 or a power of 2 >= 2, got ";
    expect_config_error([] { gray_tables(3); }, prefix + "3");
    // The tone count is checked before any symbol is looked at.
    expect_config_error([] { symbols_to_bits({0}, 6); }, prefix + "6");
    expect_config_error([] { bits_to_symbols({1, 0}, 0); }, prefix + "0");
    // With one bit per symbol the bit count always fits, so the tone count is what fails.
    expect_config_error([] { bits_to_symbols({1, 0}, 3); }, prefix + "3");
}

TEST(SymbolMapping, ExamplesAndErrors) {
    // Bits 10 are value 2 and gray[2] is tone 3; bits 11 are value 3 and gray[3] is tone 2.
    EXPECT_EQ(bits_to_symbols({1, 0, 1, 1}, 4), (std::vector<int>{3, 2}));
    EXPECT_EQ(symbols_to_bits({3, 2}, 4), (std::vector<uint8_t>{1, 0, 1, 1}));
    // Only the lowest bit of each element counts.
    EXPECT_EQ(bits_to_symbols({3, 2}, 2), (std::vector<int>{1, 0}));
    // Empty input gives empty output without error.
    EXPECT_TRUE(bits_to_symbols({}, 16).empty());
    // Seven bits at two bits per symbol leave one over; the message names the count and the bits
    // per symbol.
    try {
        bits_to_symbols(std::vector<uint8_t>(7, 1), 4);
        ADD_FAILURE() << "no invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "bit count 7 not a multiple of 2");
    }
    // Symbol 8 lies outside 0..7 for eight tones.
    EXPECT_THROW(symbols_to_bits({0, 8}, 8), std::invalid_argument);
}

TEST(SymbolMapping, RoundTripsEveryToneCount) {
    std::mt19937 gen(5);
    for (int tones : {1, 2, 4, 8, 16}) {
        // 240 bits divide evenly by 1, 2, 3 and 4 bits per symbol, so every tone count maps with
        // no remainder.
        std::vector<uint8_t> bits(4 * 3 * 20);
        for (auto& b : bits) b = static_cast<uint8_t>(gen() & 1);
        const std::vector<int> symbols = bits_to_symbols(bits, tones);
        ASSERT_EQ(symbols.size(), bits.size() / static_cast<size_t>(bits_for_tones(tones)));
        for (int s : symbols) {
            EXPECT_GE(s, 0);
            // alphabet_size, not the tone count, bounds the symbols, since one tone still uses
            // symbols 0 and 1.
            EXPECT_LT(s, alphabet_size(tones));
        }
        EXPECT_EQ(symbols_to_bits(symbols, tones), bits) << tones;
    }
}

// Silence is exactly zero, and when the tone returns at sample 2N its phase is (n + 1) * w0, as if
// the carrier had run through the gap; the first sample is already one step past phase zero.
TEST(Modulate, OnOffKeyingKeepsTheCarrierPhaseThroughSilence) {
    const ModemConfig cfg = make_config(1);
    const size_t N = 60;
    EXPECT_TRUE(modulate({}, cfg).empty());
    const std::vector<float> x = modulate({1, 0, 1}, cfg);
    ASSERT_EQ(x.size(), 3 * N);
    // Written with the same grouping as the test's other phase steps, since the comparison is
    // exact.
    const double w0 = (cfg.tones[0] * kTwoPi) * (1.0 / cfg.sample_rate);
    for (size_t n = 0; n < x.size(); ++n) {
        if (n >= N && n < 2 * N) {
            EXPECT_EQ(x[n], 0.0f) << n;
        } else {
            EXPECT_EQ(x[n], static_cast<float>(std::sin(static_cast<double>(n + 1) * w0) * 0.25)) << n;
        }
    }
}

// Symbol 0 starts one step in, so x[0] is sin(h2) and not zero.
TEST(Modulate, SeveralTonesStartOneStepInAndContinueThePhase) {
    const ModemConfig cfg = make_config(4);
    const size_t N = 60;
    const std::vector<float> x = modulate({2, 0, 3}, cfg);
    ASSERT_EQ(x.size(), 3 * N);
    const double r = 1.0 / cfg.sample_rate;
    const double h2 = (cfg.tones[2] * kTwoPi) * r;
    const double h0 = (cfg.tones[0] * kTwoPi) * r;
    EXPECT_EQ(x[0], static_cast<float>(std::sin(h2) * 0.25));
    EXPECT_NE(x[0], 0.0f);
    // Symbol 1 continues from the phase symbol 0 reached at its last sample.
    EXPECT_EQ(x[N], static_cast<float>(std::sin(1.0 * h0 + h2 * 60.0) * 0.25));
    // Phase reached at the end of symbol 1: 60 steps of tone 2, then 60 of tone 0; sample 5 of
    // symbol 2 adds six steps of tone 3.
    const double phi2 = (h2 * 60.0) + h0 * 60.0;
    EXPECT_EQ(x[2 * N + 5], static_cast<float>(std::sin(6.0 * ((cfg.tones[3] * kTwoPi) * r) + phi2) * 0.25));
    // Symbols outside 0..3 are refused for four tones.
    EXPECT_THROW(modulate({4}, cfg), std::invalid_argument);
    EXPECT_THROW(modulate({-1}, cfg), std::invalid_argument);
}

// 150 samples hold two whole symbols; the last 30 are dropped, leaving 2 × 4 energies.
TEST(Demodulate, CountsWholeSymbolsOnly) {
    const ModemConfig cfg = make_config(4);
    const std::vector<float> samples(150, 0.1f);  // 2.5 symbols of 60 samples
    const SymbolEnergies e = demodulate(samples, cfg, 0.0);
    EXPECT_EQ(e.num_symbols, 2u);
    EXPECT_EQ(e.num_tones, 4u);
    EXPECT_EQ(e.energy.size(), 8u);
    // Fewer samples than one symbol give no symbols but keep the tone count, and a null buffer of
    // length zero is accepted.
    const SymbolEnergies none = demodulate(samples.data(), 59, cfg, 0.0);
    EXPECT_EQ(none.num_symbols, 0u);
    EXPECT_EQ(none.num_tones, 4u);
    EXPECT_TRUE(none.energy.empty());
    EXPECT_EQ(demodulate(nullptr, 0, cfg, 0.0).num_symbols, 0u);
}

// With no noise and no offset the strongest energy in each row must be the tone that was sent.
TEST(Demodulate, CleanBurstPutsTheLargestEnergyOnTheSentTone) {
    std::mt19937 gen(11);
    for (int tones : {2, 4, 8, 16}) {
        const ModemConfig cfg = make_config(tones);
        std::vector<int> symbols(41);
        for (int& s : symbols) s = static_cast<int>(gen() % static_cast<unsigned>(tones));
        const SymbolEnergies e = demodulate(modulate(symbols, cfg), cfg, 0.0);
        ASSERT_EQ(e.num_symbols, symbols.size());
        for (size_t t = 0; t < symbols.size(); ++t)
            EXPECT_EQ(argmax_row(e, t), static_cast<size_t>(symbols[t])) << tones << " tones, row " << t;
    }
}

// Moving the centre from 1700 to 1800 Hz moves each tone 100 Hz up; an offset of +100 Hz during
// demodulation lines the plan back up.
TEST(Demodulate, OffsetFollowsAShiftedSignal) {
    // A transmitter whose tones sit 100 Hz above the plan, read with the matching offset.
    const ModemConfig plan = make_config(8, 300.0, 1700.0);
    const ModemConfig shifted = make_config(8, 300.0, 1800.0);
    ASSERT_EQ(shifted.tones[0], plan.tones[0] + 100.0);
    std::vector<int> symbols;
    // Stepping by 5 modulo 8 visits all eight tones, since 5 and 8 share no factor.
    for (int i = 0; i < 40; ++i) symbols.push_back((i * 5 + 3) % 8);
    const std::vector<float> x = modulate(symbols, shifted);
    const SymbolEnergies e = demodulate(x, plan, 100.0);
    for (size_t t = 0; t < symbols.size(); ++t) EXPECT_EQ(argmax_row(e, t), static_cast<size_t>(symbols[t])) << t;
}

TEST(Demodulate, OnOffKeyingSeparatesToneFromSilence) {
    const ModemConfig cfg = make_config(1);
    const std::vector<int> symbols = {1, 0, 0, 1, 1, 0, 1, 0, 1, 1, 0};
    // Off symbols are exactly zero samples, so their energy is exactly zero; on symbols of 60
    // samples at amplitude 0.25 reach about 56.
    const SymbolEnergies e = demodulate(modulate(symbols, cfg), cfg, 0.0);
    ASSERT_EQ(e.num_tones, 1u);
    for (size_t t = 0; t < symbols.size(); ++t) {
        if (symbols[t]) EXPECT_GT(e.energy[t], 50.0) << t;  // (N * A / 2)^2 = 56.25
        else EXPECT_EQ(e.energy[t], 0.0) << t;
    }
}

// Plain one-symbol-at-a-time demodulator used as the reference for the lane arithmetic.
std::vector<double> scalar_energies(const std::vector<float>& x, const ModemConfig& cfg, double offset) {
    // Each whole symbol of N samples is correlated with a sine and cosine at tone plus offset,
    // with phase restarting at each symbol's first sample; a trailing partial symbol is dropped by
    // the integer division.
    const size_t N = static_cast<size_t>(cfg.samples_per_symbol());
    const size_t T = static_cast<size_t>(cfg.num_tones);
    const size_t S = x.size() / N;
    std::vector<double> out(S * T);
    std::vector<double> c(N), s(N);
    for (size_t k = 0; k < T; ++k) {
        const double omega = (cfg.tones[k] + offset) * kTwoPi;
        // The sine and cosine table is built once per tone and reused for every symbol.
        for (size_t m = 0; m < N; ++m) ::sincos((static_cast<double>(m) / cfg.sample_rate) * omega, &s[m], &c[m]);
        for (size_t t = 0; t < S; ++t) {
            double re = 0.0, im = 0.0;
            // Sums run sample by sample in double, one symbol at a time, in the order the lane
            // results must reproduce exactly.
            for (size_t m = 0; m < N; ++m) {
                const double v = x[t * N + m];
                re += v * c[m];
                im += v * s[m];
            }
            // Energy is the squared magnitude, stored row-major like SymbolEnergies.
            out[t * T + k] = re * re + im * im;
        }
    }
    return out;
}

TEST(Demodulate, LanesMatchTheScalarSumsBitForBit) {
    std::mt19937 gen(3);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    for (int tones : {1, 2, 4, 16}) {
        // Thirteen whole symbols plus 123 spare samples, so the last lane group is partly filled
        // and the remainder dropped.
        const ModemConfig cfg = make_config(tones, 45.0);  // 400 samples per symbol
        // 13 symbols and a partial one: the last lane group is incomplete.
        std::vector<float> x(13 * 400 + 123);
        for (float& v : x) v = noise(gen);
        // Sample 17 of symbol 5: every tone in row 5 must turn NaN, and no other row may.
        x[5 * 400 + 17] = std::numeric_limits<float>::quiet_NaN();  // must stay in its own row
        // A non-integer negative offset shifts every tone off its plan frequency.
        const SymbolEnergies e = demodulate(x, cfg, -3.25);
        const std::vector<double> ref = scalar_energies(x, cfg, -3.25);
        ASSERT_EQ(e.energy.size(), ref.size());
        for (size_t i = 0; i < ref.size(); ++i) {
            // Dividing the flat index by the tone count gives the symbol row.
            const bool in_nan_row = i / static_cast<size_t>(tones) == 5;
            EXPECT_EQ(std::isnan(e.energy[i]), in_nan_row) << tones << " tones, index " << i;
            if (!in_nan_row) {
                // memcmp compares bit patterns, so even a sign difference on zero would fail.
                EXPECT_EQ(std::memcmp(&e.energy[i], &ref[i], sizeof(double)), 0) << tones << " " << i;
            }
        }
    }
}

TEST(Demodulate, KeptToneReferenceGivesTheEnergiesOfDemodulateBitForBit) {
    std::mt19937 gen(5);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    for (int tones : {1, 4, 16}) {
        for (double baud : {45.0, 300.0}) {
            const ModemConfig cfg = make_config(tones, baud);
            std::vector<float> x(23 * static_cast<size_t>(cfg.samples_per_symbol()) + 7);
            for (float& v : x) v = noise(gen);
            // The reference is built for one config and offset; is_for is true only when both
            // match.
            const ToneReference reference(cfg, -3.25);
            EXPECT_TRUE(reference.is_for(cfg, -3.25));
            EXPECT_FALSE(reference.is_for(cfg, -3.0));
            ModemParams other = cfg;
            // A copy of the plan with only the centre moved 200 Hz, so is_for must reject it.
            other.tone_plan() =
                MfskParams(tones, baud, cfg.sample_rate, cfg.center_hz + 200.0, cfg.tone_spacing_hz, cfg.amplitude);
            EXPECT_FALSE(reference.is_for(ModemConfig(other), -3.25));
            // Any number of buffers, of any length, from one reference.
            for (size_t count : {x.size(), x.size() / 3, size_t{5}}) {
                const SymbolEnergies want = demodulate(x.data(), count, cfg, -3.25);
                const SymbolEnergies got = reference.demodulate(x.data(), count);
                EXPECT_EQ(got.num_symbols, want.num_symbols);
                EXPECT_EQ(got.num_tones, want.num_tones);
                ASSERT_EQ(got.energy.size(), want.energy.size());
                // Five samples give no symbol, and memcmp must not see the empty vectors' null data.
                EXPECT_TRUE(want.energy.empty() ||
                            std::memcmp(got.energy.data(), want.energy.data(), want.energy.size() * sizeof(double)) == 0)
                    << tones << " tones at " << baud << " baud, " << count << " samples";
            }
        }
    }
}

TEST(Quantile, SortsNanLastAndInterpolates) {
    std::vector<double> v = {4, 1, 3, 2};
    // Sorts ascending in place.
    sort_values(v);
    EXPECT_EQ(v, (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(quantile(v, 0.8), 3.4000000000000004);  // one step above the double nearest 3.4
    // Consistent with linear interpolation at position q × (n − 1): for 0.2 that is 0.6, giving 1
    // + 0.6 × (2 − 1) = 1.6.
    EXPECT_EQ(quantile(v, 0.2), 1.6);
    EXPECT_EQ(quantile(v, 0.5), 2.5);
    // A single value is every quantile.
    EXPECT_EQ(quantile({7.0}, 0.3), 7.0);

    // Large enough for the introsort path, with NaN and both infinities mixed in.
    std::mt19937 gen(9);
    std::vector<double> big;
    for (int i = 0; i < 3000; ++i) {
        // About a fifth NaN, a fifth infinities, the rest integers from −500 to 499.
        switch (gen() % 5) {
            case 0: big.push_back(kNaN); break;
            case 1: big.push_back(gen() % 2 ? kInf : -kInf); break;
            default: big.push_back(static_cast<double>(gen() % 1000) - 500.0);
        }
    }
    sort_values(big);
    size_t first_nan = big.size();
    for (size_t i = 0; i < big.size(); ++i) {
        if (std::isnan(big[i])) {
            first_nan = std::min(first_nan, i);
        } else {
            // Once a NaN is seen no ordinary value may follow, and ordinary values, infinities
            // included, must not decrease.
            EXPECT_EQ(first_nan, big.size()) << "value after NaN at " << i;
            if (i > 0) {
                EXPECT_LE(big[i - 1], big[i]);
            }
        }
    }
    // At least one NaN must be present, or the NaN-last check proves nothing.
    EXPECT_LT(first_nan, big.size());
}

TEST(Quantile, SelectionAgreesWithSortedQuantile) {
    std::mt19937 gen(21);
    for (size_t n : {1u, 2u, 3u, 4u, 7u, 40u, 333u}) {
        for (int trial = 0; trial < 10; ++trial) {
            std::vector<double> v(n);
            for (double& x : v) {
                const unsigned r = gen() % 10;
                x = r == 0 ? kNaN : r == 1 ? (gen() % 2 ? kInf : -kInf) : static_cast<double>(gen() % 50) * 0.1;
            }
            std::vector<double> sorted = v;
            sort_values(sorted);
            for (double q : {0.0, 0.2, 0.25, 0.5, 0.75, 0.8, 1.0}) {
                // quantile_of takes its input by non-const reference, so each call gets a fresh
                // unsorted copy.
                std::vector<double> scratch = v;
                const double a = quantile_of(scratch, q);
                const double b = quantile(sorted, q);
                // NaN never equals itself, so two NaN results count as agreement.
                EXPECT_TRUE((std::isnan(a) && std::isnan(b)) || a == b) << n << " " << q << ": " << a << " vs " << b;
            }
        }
    }
    std::vector<double> four = {4, 1, 3, 2};
    EXPECT_EQ(quantile_of(four, 0.8), 3.4000000000000004);
}

TEST(DemapSoft, OneToneThresholdsBetweenTheQuantiles) {
    // For these inputs the threshold is the mean of the 0.2 and 0.8 quantiles, 1.6 and 3.4, so
    // 2.5, and each soft value is threshold minus energy: 2.5 − 4 = −1.5.
    EXPECT_EQ(demap_soft(column({4, 1, 3, 2}), 1), (std::vector<double>{-1.5, 1.5, -0.5, 0.5}));
    // Six values put the quantiles at positions 1 and 4, values 2 and 5, so the threshold is 3.5.
    EXPECT_EQ(demap_soft(column({1, 2, 3, 4, 5, 6}), 1), (std::vector<double>{2.5, 1.5, 0.5, -0.5, -1.5, -2.5}));
    EXPECT_EQ(demap_soft(column({9.5}), 1), (std::vector<double>{0.0}));
    // No symbols give an empty result.
    EXPECT_TRUE(demap_soft(SymbolEnergies{0, 1, {}}, 1).empty());
    // Only the first column is read.
    EXPECT_EQ(demap_soft(SymbolEnergies{2, 2, {1, 100, 3, 100}}, 1), (std::vector<double>{1.0, -1.0}));

    // NaN sorts after every value: with 10 finite energies and one NaN the quantiles stay
    // on finite entries (positions 2 and 8), so the threshold is exactly 5.
    std::vector<double> e = {9, 0, 8, 1, kNaN, 7, 2, 6, 3, 5, 4};
    const std::vector<double> soft = demap_soft(column(e), 1);
    ASSERT_EQ(soft.size(), e.size());
    for (size_t t = 0; t < e.size(); ++t) {
        if (std::isnan(e[t])) EXPECT_TRUE(std::isnan(soft[t]));
        else EXPECT_EQ(soft[t], 5.0 - e[t]) << t;
    }
}

TEST(DemapSoft, OneToneWithFewOnSymbolsStillThresholdsBetweenTheLevels) {
    // A block that is mostly zeros keys the tone for under a fifth of its symbols: the 0.8
    // quantile is then an "off" level, and the threshold must still lie between the levels, at
    // no less than half the level of the loudest symbols.
    std::vector<double> e(100, 0.0);
    for (size_t t = 0; t < 100; t += 10) e[t] = 100.0;
    // Ninety zeros and ten symbols at 100: every quantile from 0.2 to 0.8 is zero, yet the
    // expected threshold is 25, giving +25 for silent symbols and −75 for keyed ones.
    const std::vector<double> soft = demap_soft(column(e), 1);
    for (size_t t = 0; t < e.size(); ++t) EXPECT_EQ(soft[t], e[t] > 0.0 ? -75.0 : 25.0) << t;
}

TEST(DemapSoft, SeveralTonesTakeMaxLogDifferences) {
    // Two tones give the first energy minus the second: 3 − 1 = 2 and 0.5 − 2 = −1.5.
    EXPECT_EQ(demap_soft(SymbolEnergies{2, 2, {3, 1, 0.5, 2}}, 2), (std::vector<double>{2.0, -1.5}));
    // Four tones carry 00, 01, 11, 10: the first bit compares tones {0,1} with {2,3},
    // the second {0,3} with {1,2}.
    EXPECT_EQ(demap_soft(SymbolEnergies{2, 4, {1, 5, 2, 3, 0, 1, 7, 2}}, 4),
              (std::vector<double>{2.0, -2.0, -6.0, -5.0}));
    // A NaN energy is passed over by the maximum.
    EXPECT_EQ(demap_soft(SymbolEnergies{1, 4, {kNaN, 5, 2, 3}}, 4), (std::vector<double>{2.0, -2.0}));
    // Equal energies favour neither bit value: three symbols of three bits give nine zeros.
    const std::vector<double> eight = demap_soft(SymbolEnergies{3, 8, std::vector<double>(24, 1.0)}, 8);
    EXPECT_EQ(eight, std::vector<double>(9, 0.0));

    expect_config_error([] { demap_soft(SymbolEnergies{1, 3, {1, 2, 3}}, 3); },
                        "num_tones must be 1 or a power of 2 >= 2, got 3");
    // With no symbols the tone count is never checked and the result is empty.
    EXPECT_TRUE(demap_soft(SymbolEnergies{0, 3, {}}, 3).empty());
    // A two-tone record demapped as four tones is refused.
    EXPECT_THROW(demap_soft(SymbolEnergies{1, 2, {1, 2}}, 4), std::invalid_argument);
}

TEST(SymbolEnergiesShape, SliceAndPadClipAndZeroFill) {
    const SymbolEnergies e{3, 2, {1, 2, 3, 4, 5, 6}};
    // slice takes a start symbol and a count; a count past the end is clipped, and a start past
    // the end gives an empty record that keeps its tone count.
    const SymbolEnergies mid = e.slice(1, 1);
    EXPECT_EQ(mid.num_symbols, 1u);
    EXPECT_EQ(mid.num_tones, 2u);
    EXPECT_EQ(mid.energy, (std::vector<double>{3, 4}));
    EXPECT_EQ(e.slice(1, 10).energy, (std::vector<double>{3, 4, 5, 6}));
    const SymbolEnergies past = e.slice(7, 2);
    EXPECT_EQ(past.num_symbols, 0u);
    EXPECT_EQ(past.num_tones, 2u);
    EXPECT_TRUE(past.energy.empty());

    // padded adds that many zero symbols, num_tones zeros each, before the data when the flag is
    // true, after it otherwise.
    const SymbolEnergies front = e.padded(3, true);
    EXPECT_EQ(front.num_symbols, 6u);
    EXPECT_EQ(front.energy, (std::vector<double>{0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6}));
    const SymbolEnergies back = e.padded(3, false);
    EXPECT_EQ(back.energy, (std::vector<double>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(e.padded(0, true).energy, e.energy);

    // A record whose storage disagrees with its shape is refused instead of read past its end.
    const SymbolEnergies broken{4, 2, {1, 2}};
    EXPECT_THROW(broken.slice(0, 4), std::invalid_argument);
    EXPECT_THROW(broken.padded(1, true), std::invalid_argument);
    // A pad count this large cannot be allocated and ends in length_error.
    EXPECT_THROW(e.padded(std::numeric_limits<size_t>::max(), false), std::length_error);
}

TEST(MfskConcurrency, GrayTablesAreBuiltOnceAcrossThreads) {
    std::vector<std::thread> threads;
    std::vector<const GrayTables*> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            // 160 bits at five bits per symbol make 32 symbols; the call goes through the 32-tone
            // tables before the address is taken.
            const std::vector<int> s = bits_to_symbols(std::vector<uint8_t>(5 * 32, 1), 32);
            // Each thread writes only its own slot, and all are read after every join.
            seen[i] = &gray_tables(32);
            EXPECT_EQ(s.size(), 32u);
        });
    }
    for (auto& t : threads) t.join();
    for (const GrayTables* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace corvane::codec
