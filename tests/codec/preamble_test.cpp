#include "modem/codec/preamble.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "modem/codec/config.hpp"
#include "modem/codec/encoder.hpp"
#include "modem/codec/mfsk.hpp"
#include "modem/codec/preamble_detector.hpp"
#include "modem/support/pcg64.hpp"

namespace corvane::codec {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PreambleSymbols, SequencesPerToneCount) {
    const std::vector<int> two = {0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                  1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1};
    const std::vector<int> four = {1, 1, 2, 2, 0, 0, 0, 3, 2, 0, 1, 0, 2, 0, 3, 1,
                                   2, 1, 1, 2, 2, 3, 2, 3, 3, 0, 3, 0, 1, 1, 1, 0};
    const std::vector<int> eight = {2, 6, 4, 0, 1, 6, 0, 4, 4, 3, 3, 1, 3, 2, 7, 3,
                                    6, 3, 0, 5, 2, 3, 7, 5, 0, 1, 6, 0, 4, 4, 3, 3};
    const std::vector<int> sixteen = {5, 10, 0, 3, 8, 4, 8, 13, 9, 6, 11, 11, 12, 12, 5, 4,
                                      15, 13, 0, 7, 0, 9, 1, 11, 2, 13, 7, 7, 9, 8, 10, 9};
    EXPECT_EQ(preamble_symbols(1), two);
    EXPECT_EQ(preamble_symbols(2), two);
    EXPECT_EQ(preamble_symbols(4), four);
    EXPECT_EQ(preamble_symbols(8), eight);
    EXPECT_EQ(preamble_symbols(16), sixteen);
    EXPECT_EQ(&preamble_symbols(4), &preamble_symbols(4));
    EXPECT_EQ(preamble_symbols(0), std::vector<int>(32, 0));
}

TEST(PreambleSidelobe, LevelsPerToneCount) {
    EXPECT_EQ(preamble_sidelobe(1), 7.0 / 12.0);
    EXPECT_EQ(preamble_sidelobe(2), 3.0 / 16.0);
    EXPECT_EQ(preamble_sidelobe(4), 5.0 / 48.0);
    EXPECT_EQ(preamble_sidelobe(8), 53.0 / 224.0);
    EXPECT_EQ(preamble_sidelobe(16), 7.0 / 120.0);
    EXPECT_EQ(preamble_sidelobe(8), preamble_sidelobe(8));
}

// Rows of uniform energy (1 in total, spread evenly) with noise-free preambles written in.
struct Energies {
    SymbolEnergies e;
    explicit Energies(size_t rows, size_t tones) : e{rows, tones, std::vector<double>(rows * tones, 1.0 / tones)} {}
    void put_preamble(size_t at, const std::vector<int>& pre) {
        for (size_t j = 0; j < pre.size(); ++j) {
            double* row = &e.energy[(at + j) * e.num_tones];
            std::fill(row, row + e.num_tones, 0.0);
            row[pre[j]] = 1.0;
        }
    }
};

TEST(FindPreamblePeaks, TooFewRows) {
    const std::vector<int>& pre = preamble_symbols(4);
    Energies short_by_one(31, 4);
    EXPECT_TRUE(find_preamble_peaks(short_by_one.e, pre).empty());
    // One offset only: its noise sample of one metric is too small to judge it.
    Energies exact(32, 4);
    exact.put_preamble(0, pre);
    EXPECT_TRUE(find_preamble_peaks(exact.e, pre).empty());
}

TEST(FindPreamblePeaks, AllZeroEnergies) {
    // Several tones: every metric is 0 and the strength gate rejects a flat field.
    EXPECT_TRUE(find_preamble_peaks(SymbolEnergies{300, 4, std::vector<double>(1200, 0.0)}, preamble_symbols(4)).empty());
    // One tone has no gate, and its threshold is 0 here; but digital silence correlates with
    // nothing, and a window whose metric is not positive holds no preamble. (Every 65th row of
    // silence used to be taken, and each such peak was read as a burst.)
    const std::vector<int>& ook = preamble_symbols(1);
    EXPECT_TRUE(find_preamble_peaks(SymbolEnergies{200, 1, std::vector<double>(200, 0.0)}, ook).empty());
    EXPECT_TRUE(find_preamble_peaks(SymbolEnergies{35, 1, std::vector<double>(35, 0.0)}, ook).empty());
}

TEST(FindPreamblePeaks, RanksByMetricThenLargerOffsetAndClaims65Offsets) {
    const std::vector<int>& pre = preamble_symbols(4);
    struct Case {
        size_t first, second;
        bool weaken_first, weaken_second;
        std::vector<size_t> expected;
    };
    const std::vector<Case> cases = {
        {100, 140, false, false, {140}},      // equal metrics: the larger offset wins
        {100, 140, false, true, {100}},       // a stronger metric wins whatever its offset
        {100, 140, true, false, {140}},
        {100, 164, false, false, {164}},      // 64 apart: inside the claim window
        {100, 165, false, false, {100, 165}}, // 65 apart: independent
        {100, 165, false, true, {100, 165}},
    };
    for (const Case& c : cases) {
        Energies f(320, 4);
        f.put_preamble(c.first, pre);
        f.put_preamble(c.second, pre);
        // Moving a little of one row's energy off the preamble tone lowers that copy's metric.
        if (c.weaken_first) f.e.energy[(c.first + 3) * 4 + static_cast<size_t>((pre[3] + 1) % 4)] = 0.2;
        if (c.weaken_second) f.e.energy[(c.second + 3) * 4 + static_cast<size_t>((pre[3] + 1) % 4)] = 0.2;
        EXPECT_EQ(find_preamble_peaks(f.e, pre), c.expected) << c.first << " " << c.second;
    }
}

// Bursts laid out as on the air: preamble plus random data symbols per block, then a closing preamble.
struct Stream {
    std::vector<float> samples;
    std::vector<size_t> starts;  // symbol offsets of every preamble
};

Stream three_block_stream(const ModemConfig& cfg, unsigned seed) {
    const std::vector<int>& pre = preamble_symbols(cfg.num_tones);
    const size_t D = data_symbols_per_block(cfg);
    std::mt19937 gen(seed);
    Stream s;
    size_t symbol = 0;
    for (int block = 0; block <= 3; ++block) {
        std::vector<int> burst = pre;
        if (block < 3)
            for (size_t i = 0; i < D; ++i) burst.push_back(static_cast<int>(gen() % static_cast<unsigned>(alphabet_size(cfg.num_tones))));
        const std::vector<float> x = modulate(burst, cfg);
        s.samples.insert(s.samples.end(), x.begin(), x.end());
        s.starts.push_back(symbol);
        symbol += burst.size();
    }
    return s;
}

ModemConfig config_for(int tones) {
    ModemParams p;
    p.tone_plan() = MfskParams(tones, 300.0, 18000.0, 1500.0, 300.0, 0.25);
    return ModemConfig(p);
}

TEST(FindPreamblePeaks, FindsEveryBurstOfACleanStream) {
    for (int tones : {1, 2, 4, 8, 16}) {
        const ModemConfig cfg = config_for(tones);
        const Stream s = three_block_stream(cfg, 17 + static_cast<unsigned>(tones));
        const SymbolEnergies e = demodulate(s.samples, cfg, 0.0);
        EXPECT_EQ(find_preamble_peaks(e, preamble_symbols(tones)), s.starts) << tones << " tones";
    }
}

// The burst starts of an encoded stream: every burst of the copies, then the closing preamble.
std::vector<size_t> burst_starts(const ModemConfig& cfg, size_t bursts) {
    std::vector<size_t> starts;
    for (size_t b = 0; b <= bursts; ++b) starts.push_back(b * (kPreambleLength + data_symbols_per_block(cfg)));
    return starts;
}

ModemConfig block_config(int tones, int data, int parity, int repeats) {
    ModemParams p;
    p.tone_plan() = MfskParams(tones, 300.0, 18000.0, 1500.0, 300.0, 0.25);
    p.rs_data_bytes = data;
    p.rs_parity_bytes = parity;
    p.block_repeats = repeats;
    return ModemConfig(p);
}

TEST(FindPreamblePeaks, NoiseFreeStreamOfAShortPayloadPassesTheGate) {
    // Noise-free metrics move in steps of 1/16 with two tones: the robust spread of so coarse a
    // sample put the 6-sigma gate above 1, the metric of a perfect preamble, and nothing was found.
    const ModemConfig cfg = block_config(2, 16, 8, 2);
    for (uint8_t byte : {uint8_t{'a'}, uint8_t{'Q'}, uint8_t{'7'}}) {
        const SymbolEnergies e = demodulate(encode({byte}, cfg), cfg, 0.0);
        EXPECT_EQ(find_preamble_peaks(e, preamble_symbols(2)), burst_starts(cfg, 2)) << byte;
    }
}

TEST(FindPreamblePeaks, OnOffKeyingSparseDataWindowIsNoPreamble) {
    // A 1-byte payload in a 128-byte block: a data window whose few "on" symbols all fall where
    // the preamble is on scored 1, as high as the preamble, and claimed the rows of the true
    // ones. Measured against half the densest window it scores less, and both true preambles are
    // found (a data window that matches them in half the densest window's energy still passes,
    // and is left to the slot loop).
    const ModemConfig cfg = block_config(1, 128, 32, 1);
    for (uint8_t byte : {uint8_t{'a'}, uint8_t{'Q'}, uint8_t{'7'}}) {
        const SymbolEnergies e = demodulate(encode({byte}, cfg), cfg, 0.0);
        const std::vector<size_t> peaks = find_preamble_peaks(e, preamble_symbols(1));
        for (size_t start : burst_starts(cfg, 1))
            EXPECT_NE(std::find(peaks.begin(), peaks.end(), start), peaks.end()) << byte << " at " << start;
        EXPECT_LE(peaks.size(), 6u) << byte;
    }
}

TEST(FindPreamblePeaks, WindowHoldingOnlyAFewPreambleRowsNextToSilenceIsNoPreamble) {
    // Silence before a preamble: a window of silence that ends in the preamble's first rows can
    // match them perfectly, and scored as high as the whole preamble once a frequency offset
    // took a little off the true one.
    ModemParams p;
    p.tone_plan() = MfskParams(2, 300.0, 18000.0, 1500.0 - 13.5, 300.0, 0.25);
    const ModemConfig shifted_cfg(p);
    const ModemConfig cfg = block_config(2, 16, 8, 1);
    std::vector<float> samples(150 * 60, 0.0f);
    const std::vector<float> signal = encode(std::vector<uint8_t>(26, 'x'), shifted_cfg);
    samples.insert(samples.end(), signal.begin(), signal.end());
    const SymbolEnergies e = demodulate(samples, cfg, -12.0);
    std::vector<size_t> expected = burst_starts(cfg, 2);
    for (size_t& start : expected) start += 150;
    EXPECT_EQ(find_preamble_peaks(e, preamble_symbols(2)), expected);
}

// A stream's detector judges every window by the rows around it, so rows fed in pieces of any size,
// each reaching back only as far as the detector asks, give exactly the peaks of the same rows fed
// at once; and no peak is reported before every earlier one has been.
TEST(PreambleDetector, PiecesGiveThePeaksOfTheWhole) {
    std::mt19937 gen(7);
    size_t peaks = 0;
    for (int tones : {1, 2, 4, 16}) {
        ModemParams p = config_for(tones);
        p.block_repeats = 2;
        const ModemConfig cfg(p);
        for (int trial = 0; trial < 6; ++trial) {
            SCOPED_TRACE(testing::Message() << tones << " tones, trial " << trial);
            std::vector<float> x(gen() % 20000, 0.0f);
            std::vector<uint8_t> message(1 + gen() % 60);
            for (uint8_t& b : message) b = static_cast<uint8_t>(gen());
            const std::vector<float> signal = encode(message, cfg);
            x.insert(x.end(), signal.begin(), signal.end());
            x.insert(x.end(), 20000, 0.0f);
            const double sigma = trial % 3 == 0 ? 0.0 : 0.3 * trial;
            Pcg64 rng(static_cast<uint64_t>(trial * 31 + tones));
            for (float& v : x) v = v + static_cast<float>(rng.standard_normal() * sigma);
            const SymbolEnergies e = demodulate(x, cfg, 0.0);
            const size_t burst = kPreambleLength + data_symbols_per_block(cfg);
            const DetectorReach reach{burst / 4, 4, 2};

            PreambleDetector whole(preamble_symbols(tones), e.num_tones, reach);
            whole.feed(e, 0, 0.0);
            whole.finish();
            const std::vector<size_t> expected = whole.take_peaks();
            peaks += expected.size();

            PreambleDetector stream(preamble_symbols(tones), e.num_tones, reach);
            std::vector<size_t> got;
            for (size_t end = 0; end < e.num_symbols;) {
                end = std::min(e.num_symbols, end + 1 + gen() % 400);
                const size_t from = std::min(stream.needed_from(), end);
                stream.feed(e.slice(from, end - from), from, 0.0);
                for (size_t q : stream.take_peaks()) {
                    EXPECT_LT(q, stream.final_before());
                    got.push_back(q);
                }
                for (size_t q : expected) {
                    if (q < stream.final_before()) {
                        EXPECT_NE(std::find(got.begin(), got.end(), q), got.end()) << q;
                    }
                }
            }
            stream.finish();
            for (size_t q : stream.take_peaks()) got.push_back(q);
            EXPECT_EQ(got, expected);
        }
    }
    EXPECT_GT(peaks, 100u);
}

TEST(PreambleDetector, RowsDemodulatedAtAnotherOffsetAreSummedAgain) {
    // Before a stream locks its offset, a new estimate changes the energies of the rows it keeps:
    // the windows still to be weighed are summed again from them.
    const ModemConfig cfg = config_for(4);
    const Stream s = three_block_stream(cfg, 11);
    const SymbolEnergies at_zero = demodulate(s.samples, cfg, 0.0);
    const SymbolEnergies at_ten = demodulate(s.samples, cfg, 10.0);
    const DetectorReach reach{72, 4, 2};
    PreambleDetector reference(preamble_symbols(4), 4, reach);
    reference.feed(at_ten, 0, 10.0);
    reference.finish();

    PreambleDetector stream(preamble_symbols(4), 4, reach);
    stream.feed(at_zero.slice(0, 300), 0, 0.0);
    const size_t from = stream.needed_from();
    stream.feed(at_ten.slice(from, at_ten.num_symbols - from), from, 10.0);
    stream.finish();
    std::vector<size_t> got = stream.take_peaks();
    EXPECT_EQ(got, reference.take_peaks());
    EXPECT_EQ(got, s.starts);
    // Rows that do not reach back as far as the detector needs are refused.
    PreambleDetector short_of_rows(preamble_symbols(4), 4, reach);
    short_of_rows.feed(at_zero.slice(0, 600), 0, 0.0);
    EXPECT_THROW(short_of_rows.feed(at_zero.slice(599, 100), 599, 5.0), std::invalid_argument);
}

TEST(PreambleDetector, ReopenedBlocksAreJudgedAgainAtTheRowsOfTheNewOffset) {
    // A stream whose transmitter sits 150 Hz off the plan, measured first as if it did not: once the
    // offset is known, the judgements are taken back and made again on rows measured at it, as a
    // detector fed those rows from the start would make them.
    const ModemConfig cfg = config_for(4);
    ModemParams off = cfg;
    off.tone_plan() = MfskParams(4, 300.0, 18000.0, cfg.center_hz + 150.0, cfg.tone_spacing_hz, cfg.amplitude);
    const Stream s = three_block_stream(ModemConfig(off), 11);
    const SymbolEnergies wrong = demodulate(s.samples, cfg, 0.0);
    const SymbolEnergies right = demodulate(s.samples, cfg, 150.0);
    const DetectorReach reach{72, 4, 2};
    PreambleDetector reference(preamble_symbols(4), 4, reach);
    reference.feed(right, 0, 150.0);
    reference.finish();
    const std::vector<size_t> expected = reference.take_peaks();
    ASSERT_EQ(expected, s.starts);

    for (size_t from_row : {size_t{0}, size_t{250}}) {
        SCOPED_TRACE(from_row);
        PreambleDetector stream(preamble_symbols(4), 4, reach);
        stream.feed(wrong.slice(0, 700), 0, 0.0);
        stream.take_peaks();  // what the wrong rows gave, which the caller takes back from the block on
        // The block of from_row is judged again from its first row, its reference from further back.
        EXPECT_EQ(stream.reopen(from_row), stream.block_start(from_row));
        EXPECT_EQ(stream.needed_from(), stream.reference_start(from_row));
        const size_t first = stream.needed_from();
        stream.feed(right.slice(first, right.num_symbols - first), first, 150.0);
        stream.finish();
        // From the block of from_row on, the peaks of the right rows.
        std::vector<size_t> want;
        for (size_t p : expected)
            if (p >= stream.block_start(from_row)) want.push_back(p);
        EXPECT_EQ(stream.take_peaks(), want);
    }
    // Rows not judged yet are not taken back; a finished detector takes rows again.
    PreambleDetector stream(preamble_symbols(4), 4, reach);
    stream.feed(right.slice(0, 300), 0, 150.0);
    EXPECT_EQ(stream.reopen(299), 299u);
    stream.feed(right.slice(stream.needed_from(), right.num_symbols - stream.needed_from()), stream.needed_from(), 150.0);
    stream.finish();
    EXPECT_EQ(stream.take_peaks(), expected);
    stream.reopen(0);
    stream.feed(right, 0, 150.0);
    stream.finish();
    EXPECT_EQ(stream.take_peaks(), expected);
}

TEST(PreambleDetector, BlocksStillJudgedAsBeforeOnceEarlierRowsAreGone) {
    // Blocks of 72 rows with four before in the reference: where the rows before `row` are gone, the
    // first block judged as it was is the one whose reference begins at or after it.
    const PreambleDetector d(preamble_symbols(4), 4, DetectorReach{72, 4, 2});
    EXPECT_EQ(d.referenced_after(0), 0u);
    EXPECT_EQ(d.referenced_after(1), 5u * 72u);
    EXPECT_EQ(d.referenced_after(72), 5u * 72u);
    EXPECT_EQ(d.referenced_after(73), 6u * 72u);
    EXPECT_EQ(d.reference_start(d.referenced_after(73)), 2u * 72u);
    EXPECT_EQ(d.reference_start(100), 0u);
}

TEST(FindPreamblePeaks, NonFiniteEnergiesKeepAValidOrdering) {
    // Infinite and NaN energies inside one burst's data leave the other bursts' peaks in place.
    for (int tones : {1, 4}) {
        const ModemConfig cfg = config_for(tones);
        const Stream s = three_block_stream(cfg, 5);
        SymbolEnergies e = demodulate(s.samples, cfg, 0.0);
        const size_t T = e.num_tones;
        e.energy[(s.starts[1] + 100) * T] = kInf;
        e.energy[(s.starts[1] + 180) * T] = kNaN;
        const std::vector<size_t> peaks = find_preamble_peaks(e, preamble_symbols(tones));
        for (size_t start : {s.starts[0], s.starts[2], s.starts[3]})
            EXPECT_NE(std::find(peaks.begin(), peaks.end(), start), peaks.end()) << tones << " tones, " << start;
    }

    // Matrices full of NaN and infinities: no crash, and the result still obeys its invariants.
    std::mt19937 gen(23);
    for (int tones : {1, 4, 16}) {
        for (int trial = 0; trial < 20; ++trial) {
            const size_t S = 40 + gen() % 400;
            SymbolEnergies e{S, static_cast<size_t>(tones), std::vector<double>(S * static_cast<size_t>(tones))};
            for (double& v : e.energy) {
                switch (gen() % 6) {
                    case 0: v = kNaN; break;
                    case 1: v = gen() % 2 ? kInf : -kInf; break;
                    case 2: v = 0.0; break;
                    default: v = static_cast<double>(gen() % 1000) / 100.0;
                }
            }
            const std::vector<size_t> peaks = find_preamble_peaks(e, preamble_symbols(tones));
            for (size_t i = 0; i < peaks.size(); ++i) {
                EXPECT_LE(peaks[i], S - 32);
                if (i > 0) {
                    EXPECT_GE(peaks[i] - peaks[i - 1], 65u);
                }
            }
        }
    }
}

TEST(FindPreamblePeaks, RejectsMalformedInput) {
    EXPECT_THROW(find_preamble_peaks(SymbolEnergies{40, 4, std::vector<double>(10, 1.0)}, preamble_symbols(4)),
                 std::invalid_argument);
    // A preamble naming tones the matrix does not have.
    EXPECT_THROW(find_preamble_peaks(SymbolEnergies{40, 4, std::vector<double>(160, 1.0)}, preamble_symbols(16)),
                 std::invalid_argument);
    EXPECT_TRUE(find_preamble_peaks(SymbolEnergies{40, 0, {}}, preamble_symbols(4)).empty());
}

TEST(PreambleConcurrency, CachesServeManyThreads) {
    std::vector<std::thread> threads;
    std::vector<const std::vector<int>*> seen(8);
    std::vector<double> levels(8);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            seen[i] = &preamble_symbols(32);
            levels[i] = preamble_sidelobe(32);
        });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(levels[i], levels[0]);
    }
}

}  // namespace
}  // namespace corvane::codec
