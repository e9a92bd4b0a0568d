#include "modem/codec/frequency.hpp"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include "modem/codec/decoder.hpp"
#include "modem/codec/block_frame.hpp"
#include "modem/codec/encoder.hpp"
#include "modem/codec/pocketfft.hpp"
#include "modem/codec/preamble.hpp"
#include "modem/support/errors.hpp"
#include "modem/support/pcg64.hpp"

namespace corvane::codec {
namespace {

constexpr double kTwoPi = 6.283185307179586;

ModemConfig make_config(int num_tones, double baud = 300.0, double center_hz = 1500.0) {
    ModemParams p;
    p.tone_plan() = MfskParams(num_tones, baud, 18000.0, center_hz, baud, 0.25);
    return ModemConfig(p);
}

// Deterministic noise in [-1, 1).
std::vector<float> noise(size_t count, uint64_t seed) {
    std::vector<float> out(count);
    uint64_t s = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (float& v : out) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        v = static_cast<float>(static_cast<double>(s >> 11) * 0x1.0p-52 - 1.0);
    }
    return out;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- coarse search -------------------------------------------------------

// The coarse score written out literally: one window at a time, one addition after another. No
// window counts for less than a twentieth of the strongest window of its shift.
std::vector<OffsetCandidate> coarse_reference(const std::vector<float>& samples, const ModemConfig& cfg,
                                              double search_hz) {
    const size_t n = samples.size();
    std::vector<double> x(samples.begin(), samples.end());
    std::vector<std::complex<double>> spec(n / 2 + 1);
    pocketfft::r2c<double>({n}, {8}, {16}, {0}, true, x.data(), spec.data(), 1.0, 1);
    std::vector<double> mag(spec.size());
    for (size_t k = 0; k < spec.size(); ++k) mag[k] = std::hypot(spec[k].real(), spec[k].imag());
    const double df = cfg.sample_rate / static_cast<double>(n);
    const double step = df < 2.0 ? 2.0 : df;
    long w = std::lround(10.0 / df);
    if (w < 1) w = 1;
    const long half = static_cast<long>(n / 2);
    std::vector<OffsetCandidate> out;
    const double bound = 0.5 * step + search_hz;
    for (double u = -search_hz; u <= bound; u += step) {
        std::vector<double> sums;
        double strongest = 0.0;
        for (double f : cfg.tones) {
            const long c = std::lround((f + u) / df);
            const long lo = std::max(c - w, 0L);
            const long hi = std::min(c + w, half);
            double sum = 0.0;
            for (long k = lo; k <= hi; ++k) sum += mag[k];
            sums.push_back(sum);
            strongest = std::max(strongest, sum);
        }
        double score = 0.0;
        for (double sum : sums) score += std::log(std::max(sum, 0.05 * strongest) + 1e-12);
        out.push_back({u, score});
    }
    return out;
}

TEST(CoarseOffset, NoSamplesGivesZeroWithoutCandidates) {
    const ModemConfig cfg = make_config(4);
    EXPECT_EQ(estimate_coarse_offset(nullptr, 0, cfg, 500.0), 0.0);
    EXPECT_TRUE(coarse_offset_candidates(nullptr, 0, cfg, 500.0).empty());
}

TEST(CoarseOffset, CandidateGridFollowsStepAndBound) {
    const ModemConfig cfg = make_config(4);
    struct Case {
        size_t samples;
        double search_hz;
        size_t candidates;
        double first;
        double last;
    };
    // 18000 samples: df = 1 Hz, so the step is 2 Hz and 502 lies beyond the bound of 501.
    // 1000 samples: df = 18 Hz is the step; -100 + 12 x 18 = 116 lies beyond 109.
    const Case cases[] = {
        {18000, 500.0, 501, -500.0, 500.0},
        {18000, 0.0, 1, 0.0, 0.0},
        {1000, 100.0, 12, -100.0, 98.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples, search " << c.search_hz);
        const std::vector<float> silent(c.samples, 0.0f);
        const auto cands = coarse_offset_candidates(silent.data(), silent.size(), cfg, c.search_hz);
        ASSERT_EQ(cands.size(), c.candidates);
        EXPECT_DOUBLE_EQ(cands.front().offset_hz, c.first);
        EXPECT_NEAR(cands.back().offset_hz, c.last, 1e-9);
        // Silence scores every shift alike, each tone at the empty-window floor, and the first shift wins.
        const double floor = std::log(1e-12);
        const double expected = ((floor + floor) + floor) + floor;
        for (const auto& cand : cands) EXPECT_TRUE(same_bits(cand.score, expected));
        EXPECT_EQ(estimate_coarse_offset(silent.data(), silent.size(), cfg, c.search_hz), c.first);
    }
    // A negative range has no candidate at all.
    const std::vector<float> silent(18000, 0.0f);
    EXPECT_TRUE(coarse_offset_candidates(silent.data(), silent.size(), cfg, -1.0).empty());
    EXPECT_EQ(estimate_coarse_offset(silent.data(), silent.size(), cfg, -1.0), 0.0);
}

TEST(CoarseOffset, ScoresMatchLiteralWindowSumsBitForBit) {
    struct Case {
        int tones;
        size_t samples;
        double search_hz;
    };
    // Long buffers give wide windows; a search of 2000 Hz pushes windows past bin 0 and past the top;
    // 701 samples give the one-bin window and an odd length.
    const Case cases[] = {{4, 40000, 500.0}, {1, 20011, 2000.0}, {16, 9000, 300.0}, {4, 701, 8000.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tones << " tones, " << c.samples << " samples");
        const ModemConfig cfg = make_config(c.tones);
        const std::vector<float> x = noise(c.samples, c.samples);
        const auto got = coarse_offset_candidates(x.data(), x.size(), cfg, c.search_hz);
        const auto want = coarse_reference(x, cfg, c.search_hz);
        ASSERT_FALSE(got.empty());
        ASSERT_LE(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_TRUE(same_bits(got[i].offset_hz, want[i].offset_hz)) << i;
            ASSERT_TRUE(same_bits(got[i].score, want[i].score)) << i;
        }
        // The search may stop once every window lies above the spectrum: each later shift repeats
        // that floor score and cannot win.
        for (size_t i = got.size(); i < want.size(); ++i) ASSERT_TRUE(same_bits(want[i].score, got.back().score)) << i;
        double best = -std::numeric_limits<double>::infinity(), best_u = 0.0;
        for (const auto& w : want) {
            if (w.score > best) {
                best = w.score;
                best_u = w.offset_hz;
            }
        }
        EXPECT_TRUE(same_bits(estimate_coarse_offset(x.data(), x.size(), cfg, c.search_hz), best_u));
    }
}

// The transform's plan and buffer are kept per thread between calls: every length, in any order
// and on several threads at once, still gives the library transform's scores bit for bit.
void expect_coarse_matches_reference(size_t samples, uint64_t seed) {
    const ModemConfig cfg = make_config(2);
    const std::vector<float> x = noise(samples, seed);
    const auto got = coarse_offset_candidates(x.data(), x.size(), cfg, 8000.0);
    const auto want = coarse_reference(x, cfg, 8000.0);
    ASSERT_FALSE(got.empty());
    ASSERT_LE(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(same_bits(got[i].score, want[i].score)) << samples << " samples, candidate " << i;
    }
}

TEST(CoarseOffset, ReusedTransformMatchesForEveryLength) {
    // Small, odd, even, prime (20011 and 4099 take the library's Bluestein path) and repeated lengths.
    for (size_t n : {1, 2, 3, 5, 701, 20011, 701, 701, 4096, 4099, 20011, 2, 1}) {
        SCOPED_TRACE(n);
        expect_coarse_matches_reference(n, n + 1);
    }
}

TEST(CoarseOffsetConcurrency, ThreadsKeepTheirOwnTransform) {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (size_t round = 0; round < 3; ++round) {
                expect_coarse_matches_reference(2000 + 37 * t, round);
                expect_coarse_matches_reference(3001 + round, t);
            }
        });
    }
    for (std::thread& th : threads) th.join();
}

// ---- what a thread keeps between coarse searches -------------------------

// Runs body on a thread of its own, whose coarse-search workspace starts empty.
template <class Body>
void on_fresh_thread(Body body) {
    std::thread t([&] {
        ASSERT_EQ(coarse_workspace_use().length, 0u);
        ASSERT_EQ(coarse_workspace_use().plans_built, 0u);
        body();
    });
    t.join();
}

// Lengths either side of the kept bound, both with small prime factors.
constexpr size_t kKeptLength = kCoarseWorkspaceKeptLength;
constexpr size_t kLongLength = kCoarseWorkspaceKeptLength + 1024;

TEST(CoarseWorkspace, ThreadKeepsItsLastShortTransformAndNoLongOne) {
    on_fresh_thread([] {
        // A long search alone leaves nothing behind, and builds its plan anew each time.
        expect_coarse_matches_reference(kLongLength, 1);
        EXPECT_EQ(coarse_workspace_use().length, 0u);
        EXPECT_EQ(coarse_workspace_use().buffer_bytes, 0u);
        EXPECT_EQ(coarse_workspace_use().plans_built, 1u);
        expect_coarse_matches_reference(kLongLength, 2);
        EXPECT_EQ(coarse_workspace_use().plans_built, 2u);

        // A short length is kept, and its plan serves the next call of that length. Its buffers
        // hold at least the widened line.
        expect_coarse_matches_reference(4099, 3);
        EXPECT_EQ(coarse_workspace_use().length, 4099u);
        const size_t short_bytes = coarse_workspace_use().buffer_bytes;
        EXPECT_GE(short_bytes, 4099 * sizeof(double));
        EXPECT_EQ(coarse_workspace_use().plans_built, 3u);
        expect_coarse_matches_reference(4099, 4);
        EXPECT_EQ(coarse_workspace_use().plans_built, 3u);
        EXPECT_EQ(coarse_workspace_use().buffer_bytes, short_bytes);

        // The bound itself is still kept, in buffers that grow with the length but stay within
        // what the header promises; a long search meanwhile leaves the kept one in place.
        expect_coarse_matches_reference(kKeptLength, 5);
        EXPECT_EQ(coarse_workspace_use().length, kKeptLength);
        EXPECT_GE(coarse_workspace_use().buffer_bytes, kKeptLength * sizeof(double));
        EXPECT_GT(coarse_workspace_use().buffer_bytes, short_bytes);
        EXPECT_LE(coarse_workspace_use().buffer_bytes, 13u << 20);
        expect_coarse_matches_reference(kLongLength, 6);
        expect_coarse_matches_reference(kKeptLength, 7);
        EXPECT_EQ(coarse_workspace_use().length, kKeptLength);
        EXPECT_EQ(coarse_workspace_use().plans_built, 5u);
    });
}

TEST(CoarseWorkspace, KeeperHoldsAnyLengthUntilTheLastOneGoes) {
    on_fresh_thread([] {
        {
            const CoarseWorkspaceKeeper outer;
            {
                const CoarseWorkspaceKeeper inner;
                expect_coarse_matches_reference(kLongLength, 1);
            }
            EXPECT_EQ(coarse_workspace_use().length, kLongLength);
            expect_coarse_matches_reference(kLongLength, 2);
            EXPECT_EQ(coarse_workspace_use().plans_built, 1u);
        }
        EXPECT_EQ(coarse_workspace_use().length, 0u);
        EXPECT_EQ(coarse_workspace_use().buffer_bytes, 0u);

        // A short workspace is kept with or without a keeper.
        {
            const CoarseWorkspaceKeeper keep;
            expect_coarse_matches_reference(701, 3);
        }
        EXPECT_EQ(coarse_workspace_use().length, 701u);
    });
    // A keeper that lives as long as its thread, and so outlives the workspace, is harmless.
    on_fresh_thread([] {
        thread_local CoarseWorkspaceKeeper for_the_thread;
        expect_coarse_matches_reference(kLongLength, 4);
        EXPECT_EQ(coarse_workspace_use().length, kLongLength);
    });
}

// Allocations of at least this many bytes fail on the thread that sets it, so that a coarse search
// can be made to run out of memory on a real buffer. Every other allocation is the usual one.
thread_local size_t fail_allocations_from = std::numeric_limits<size_t>::max();

class FailLargeAllocations {
public:
    explicit FailLargeAllocations(size_t bytes) { fail_allocations_from = bytes; }
    ~FailLargeAllocations() { fail_allocations_from = std::numeric_limits<size_t>::max(); }
    FailLargeAllocations(const FailLargeAllocations&) = delete;
    FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;
};

TEST(CoarseWorkspace, FailedAllocationLeavesNothingBehind) {
    const ModemConfig cfg = make_config(4);
    // Longer than the kept bound; its widened line alone needs more than the limit set below.
    const std::vector<float> x = noise(kLongLength, 11);
    on_fresh_thread([&] {
        expect_coarse_matches_reference(701, 1);
        {
            const FailLargeAllocations fail(kLongLength * sizeof(double) / 2);
            EXPECT_THROW(estimate_coarse_offset(x.data(), x.size(), cfg, 500.0), std::bad_alloc);
        }
        // The failed call had a workspace of its own; the thread's kept one is untouched.
        EXPECT_EQ(coarse_workspace_use().length, 701u);
        {
            const CoarseWorkspaceKeeper keep;
            const FailLargeAllocations fail(kLongLength * sizeof(double) / 2);
            EXPECT_THROW(estimate_coarse_offset(x.data(), x.size(), cfg, 500.0), std::bad_alloc);
            // The kept workspace made room for the new length, which could not be had.
            EXPECT_EQ(coarse_workspace_use().length, 0u);
            EXPECT_EQ(coarse_workspace_use().buffer_bytes, 0u);
        }
        // The thread recovers: both lengths work again once memory is there.
        expect_coarse_matches_reference(701, 2);
        EXPECT_EQ(coarse_workspace_use().length, 701u);
        expect_coarse_matches_reference(kLongLength, 3);
    });
}

#if defined(__GLIBC__)
// Bytes handed out by the allocator and not yet given back, over the arenas of all threads.
size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}
#endif

TEST(CoarseWorkspace, LongDecodeKeepsNothingOnItsThread) {
    const ModemConfig cfg = make_config(4);
    const std::vector<uint8_t> payload(40, 0x5A);
    std::vector<float> signal = encode(payload, cfg);
    // The process-wide tables of the decode path are built here, before anything is measured.
    ASSERT_EQ(decode(signal, cfg, false, nullptr).bytes, payload);
    signal.resize(kLongLength, 0.0f);
    on_fresh_thread([&] {
#if defined(__GLIBC__)
        const size_t before = heap_in_use();
#endif
        const DecodeResult out = decode(signal, cfg, false, nullptr);
        EXPECT_EQ(out.bytes, payload);
        EXPECT_EQ(coarse_workspace_use().length, 0u);
        EXPECT_EQ(coarse_workspace_use().plans_built, 1u);
#if defined(__GLIBC__)
        // The transform of this length alone holds over 20 MB; what stays is the result.
        const size_t after = heap_in_use();
        EXPECT_LT(after, before + (size_t{1} << 20)) << before << " bytes in use before, " << after << " after";
#endif
    });
}

TEST(CoarseOffset, FindsShiftedToneSet) {
    const ModemConfig cfg = make_config(4);
    const std::vector<uint8_t> payload(40, 0x5A);
    for (double shift : {37.0, -120.0}) {
        SCOPED_TRACE(shift);
        const ModemConfig shifted = make_config(4, 300.0, 1500.0 + shift);
        const std::vector<float> signal = encode(payload, shifted);
        const double coarse = estimate_coarse_offset(signal.data(), signal.size(), cfg, 500.0);
        EXPECT_NEAR(coarse, shift, 10.0);
        const std::vector<int>& pre = preamble_symbols(4);
        const size_t len = static_cast<size_t>(kPreambleLength) * 60;
        const double fine = refine_offset(signal.data(), len, cfg, pre, 20.0, 1.0, coarse);
        EXPECT_NEAR(fine, shift, 1.0);
    }
}

TEST(CoarseOffset, ToneThatCarriesNextToNothingDoesNotDecideTheShift) {
    // 16 tones and a 1-byte payload in 32-byte blocks: the block is mostly zeros, and some tones
    // carry next to no energy at the right shift. Their logarithms alone let a shift of -490 Hz
    // win; no window now counts for less than a twentieth of its shift's strongest.
    ModemParams p;
    p.tone_plan() = MfskParams(16, 300.0, 18000.0, 1500.0, 300.0, 0.25);
    p.rs_data_bytes = 32;
    p.block_repeats = 2;
    const ModemConfig cfg(p);
    Pcg64 rng(1044);
    const std::vector<uint8_t> payload = {static_cast<uint8_t>(32 + rng.next_u64() % 95)};
    const std::vector<float> signal = encode(payload, cfg);
    EXPECT_NEAR(estimate_coarse_offset(signal.data(), signal.size(), cfg, 500.0), 0.0, 10.0);
    EXPECT_EQ(decode(signal, cfg, false, nullptr).bytes, payload);
}

TEST(CoarseOffset, BadSamplesAndTinyBuffersDoNotCrash) {
    const ModemConfig cfg = make_config(4);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> buf = noise(5000, 3);
    buf[100] = nan;
    // Every score is NaN, none wins, and the search falls back to 0.
    EXPECT_EQ(estimate_coarse_offset(buf.data(), buf.size(), cfg, 500.0), 0.0);
    buf[100] = inf;
    const double r = estimate_coarse_offset(buf.data(), buf.size(), cfg, 500.0);
    EXPECT_TRUE(r == 0.0 || (r >= -500.0 && r <= 500.0));

    // One sample: df = 18000 Hz is the step, so -500 is the only candidate.
    const float one = 0.5f;
    EXPECT_EQ(estimate_coarse_offset(&one, 1, cfg, 500.0), -500.0);

    // Ranges far too wide to walk still end: shifts that no longer move stop the search.
    EXPECT_EQ(estimate_coarse_offset(buf.data(), buf.size(), cfg, std::numeric_limits<double>::infinity()),
              -std::numeric_limits<double>::infinity());
    const double huge = estimate_coarse_offset(buf.data(), buf.size(), cfg, 1e300);
    EXPECT_EQ(huge, -1e300);
    EXPECT_EQ(estimate_coarse_offset(buf.data(), buf.size(), cfg, std::numeric_limits<double>::quiet_NaN()), 0.0);
}

// ---- a stream's spectrum ----------------------------------------------------

// The plan's tones moved by shift_hz, as a transmitter off the receiver's frequency sends them.
ModemConfig moved(const ModemConfig& cfg, double shift_hz, int repeats) {
    ModemParams p = cfg;
    p.tone_plan() = MfskParams(cfg.num_tones, cfg.baud, cfg.sample_rate, cfg.center_hz + shift_hz, cfg.tone_spacing_hz,
                               cfg.amplitude);
    p.block_repeats = repeats;
    return ModemConfig(p);
}

// A shifted message with a little noise: second by second, as a stream hears it.
std::vector<float> shifted_message(int tones, double baud, double shift_hz, size_t seconds, uint64_t seed) {
    const ModemParams p = moved(make_config(tones, baud), shift_hz, 2);
    std::vector<uint8_t> payload(60);
    Pcg64 rng(seed);
    for (uint8_t& b : payload) b = static_cast<uint8_t>(rng.next_u64());
    std::vector<float> x = encode(payload, ModemConfig(p));
    x.resize(seconds * 18000, 0.0f);
    const std::vector<float> n = noise(x.size(), seed);
    for (size_t i = 0; i < x.size(); ++i) x[i] = x[i] + 0.05f * n[i];
    return x;
}

TEST(SegmentSpectra, OneSegmentGivesTheEstimateOfItsOwnSamplesBitForBit) {
    // Held segments are searched as the spectrum of one buffer is: one whole segment, or a part of
    // one zero-padded to a segment, gives what estimate_coarse_offset gives for that buffer.
    for (int tones : {1, 2, 4, 16}) {
        for (double baud : {45.0, 300.0}) {
            SCOPED_TRACE(testing::Message() << tones << " tones at " << baud << " baud");
            const ModemConfig cfg = make_config(tones, baud);
            const std::vector<float> x = shifted_message(tones, baud, 37.0, 1, static_cast<uint64_t>(tones));
            SegmentSpectra spectra(cfg, 500.0);
            ASSERT_EQ(spectra.segment_length(), 18000u);
            spectra.push(x.data());
            EXPECT_TRUE(same_bits(spectra.estimate(cfg, 500.0, nullptr, 0, x.data(), x.size()),
                                  estimate_coarse_offset(x.data(), x.size(), cfg, 500.0)));
            std::vector<float> part(x.begin(), x.begin() + 7000);
            part.resize(18000, 0.0f);
            SegmentSpectra empty(cfg, 500.0);
            EXPECT_TRUE(same_bits(empty.estimate(cfg, 500.0, x.data(), 7000, part.data(), part.size()),
                                  estimate_coarse_offset(part.data(), part.size(), cfg, 500.0)));
        }
    }
}

TEST(SegmentSpectra, SegmentsAddUpToTheOffsetOfWhatTheyHold) {
    const ModemConfig cfg = make_config(4, 300.0);
    const std::vector<float> x = shifted_message(4, 300.0, -123.0, 8, 3);
    SegmentSpectra spectra(cfg, 500.0);
    for (size_t k = 0; k < 8; ++k) spectra.push(x.data() + k * 18000);
    ASSERT_EQ(spectra.segments(), 8u);
    EXPECT_NEAR(spectra.estimate(cfg, 500.0, nullptr, 0, x.data(), x.size()), -123.0, 10.0);
    // Dropping the oldest leaves the rest; clearing leaves nothing.
    spectra.pop_front();
    EXPECT_EQ(spectra.segments(), 7u);
    spectra.clear();
    EXPECT_EQ(spectra.segments(), 0u);
}

TEST(KnownBursts, DecodedCopiesShowTheirOffsetOverTheWholeRange) {
    // Two copies of a decoded block, coded again, tell their offset to within a step even where it
    // lies more than a tone spacing from the plan.
    for (int tones : {1, 4, 16}) {
        SCOPED_TRACE(testing::Message() << tones << " tones");
        const ModemConfig cfg = moved(make_config(tones, 300.0), 0.0, 2);
        const double shift = 337.0;
        const std::vector<uint8_t> payload = {'k', 'n', 'o', 'w', 'n'};
        std::vector<float> x = encode(payload, moved(cfg, shift, 2));
        const std::vector<float> n = noise(x.size(), 9);
        for (size_t i = 0; i < x.size(); ++i) x[i] = x[i] + 0.3f * n[i];
        std::vector<uint8_t> data(static_cast<size_t>(cfg.codec->data_bytes), 0);
        data[0] = static_cast<uint8_t>(payload.size());
        std::copy(payload.begin(), payload.end(), data.begin() + 3);
        const size_t burst = (kPreambleLength + data_symbols_per_block(cfg)) * static_cast<size_t>(cfg.samples_per_symbol());
        std::vector<KnownBurst> bursts;
        for (int64_t copy = 0; copy < 2; ++copy)
            bursts.push_back({x.data() + copy * burst, copy_symbols(data, cfg, copy_key(0, copy, 2))});
        EXPECT_NEAR(known_bursts_offset(bursts, cfg, 500.0, 1.0), shift, 1.0);
        EXPECT_THROW(known_bursts_offset(bursts, cfg, 500.0, 0.0), ConfigError);
    }
}

// ---- fine search ---------------------------------------------------------

// The fine score written out literally: every symbol evaluates its own sines and cosines.
std::vector<OffsetCandidate> fine_reference(const std::vector<float>& x, const ModemConfig& cfg,
                                            const std::vector<int>& preamble, double span, double step,
                                            double coarse) {
    const int n = cfg.samples_per_symbol();
    std::vector<OffsetCandidate> out;
    const double bound = 0.5 * step + (span + coarse);
    for (double u = coarse - span; u <= bound; u += step) {
        double score = 0.0;
        for (size_t i = 0; i < preamble.size(); ++i) {
            double f;
            if (cfg.num_tones == 1) {
                if (preamble[i] == 0) continue;
                f = cfg.tones[0];
            } else {
                f = cfg.tones[static_cast<size_t>(preamble[i])];
            }
            const double omega = (f + u) * kTwoPi;
            double re = 0.0, im = 0.0;
            for (int m = 0; m < n; ++m) {
                const double v = x[i * static_cast<size_t>(n) + static_cast<size_t>(m)];
                re += v * std::cos((static_cast<double>(m) / cfg.sample_rate) * omega);
                im += v * std::sin((static_cast<double>(m) / cfg.sample_rate) * omega);
            }
            score += re * re + im * im;
        }
        out.push_back({u, score});
    }
    return out;
}

TEST(FineOffset, TablesGiveTheSameScoresAsPerSymbolEvaluation) {
    struct Case {
        int tones;
        double baud;
        std::vector<int> preamble;
    };
    std::vector<int> mixed16(32), mixed4(32), onoff(32), short4 = {3, 0, 2};
    for (int i = 0; i < 32; ++i) {
        mixed16[i] = (i * 7 + 3) % 16;
        mixed4[i] = (i * i + 1) % 4;
        onoff[i] = (i % 3) != 0;
    }
    // Groups of one tone that are not a multiple of four symbols long exercise the leftover path.
    const Case cases[] = {{4, 300.0, mixed4}, {16, 45.0, mixed16}, {1, 300.0, onoff}, {4, 45.0, short4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tones << " tones at " << c.baud << " baud");
        const ModemConfig cfg = make_config(c.tones, c.baud);
        const size_t len = c.preamble.size() * static_cast<size_t>(cfg.samples_per_symbol());
        const std::vector<float> x = noise(len, 11);
        const auto want = fine_reference(x, cfg, c.preamble, 20.0, 1.0, 3.0);
        // Tables held for all candidates, and tables rebuilt per candidate when too large to hold.
        const FineOffsetSearch held(cfg, c.preamble, 20.0, 1.0, 3.0);
        const FineOffsetSearch streamed(cfg, c.preamble, 20.0, 1.0, 3.0, 0);
        ASSERT_TRUE(held.holds_tables());
        ASSERT_FALSE(streamed.holds_tables());
        for (const auto& got : {fine_offset_candidates(x.data(), len, cfg, c.preamble, 20.0, 1.0, 3.0),
                                held.candidates(x.data(), len), streamed.candidates(x.data(), len)}) {
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_TRUE(same_bits(got[i].offset_hz, want[i].offset_hz)) << i;
                ASSERT_TRUE(same_bits(got[i].score, want[i].score)) << i;
            }
        }
    }
}

TEST(FineOffset, SharedSearchServesEveryBurstOfAStream) {
    // The bursts of one stream share configuration, preamble and coarse offset; one search object
    // must give each of them what refine_offset gives.
    const ModemConfig shifted = make_config(4, 300.0, 1507.0);
    const ModemConfig cfg = make_config(4);
    const std::vector<float> signal = encode(std::vector<uint8_t>(60, 0x33), shifted);
    const std::vector<int>& pre = preamble_symbols(4);
    const size_t burst = (kPreambleLength + data_symbols_per_block(cfg)) * 60;
    const size_t len = kPreambleLength * 60;
    const FineOffsetSearch search(cfg, pre, 20.0, 1.0, 4.0);
    for (size_t start = 0; start + len <= signal.size(); start += burst) {
        const double want = refine_offset(signal.data() + start, len, cfg, pre, 20.0, 1.0, 4.0);
        EXPECT_TRUE(same_bits(search.refine(signal.data() + start, len), want)) << start;
        EXPECT_NEAR(want, 7.0, 3.0) << start;
    }
    // Too short a burst keeps the coarse offset, as refine_offset does.
    EXPECT_EQ(search.refine(signal.data(), len - 1), 4.0);
    EXPECT_THROW(FineOffsetSearch(cfg, pre, 20.0, 0.0, 4.0), ConfigError);
}

TEST(FineOffset, CandidatesSpanAroundCoarse) {
    const ModemConfig cfg = make_config(4);
    const std::vector<int> pre(32, 1);
    const size_t len = 32 * 60;
    const std::vector<float> x = noise(len, 5);
    const auto cands = fine_offset_candidates(x.data(), len, cfg, pre, 20.0, 1.0, 3.0);
    ASSERT_EQ(cands.size(), 41u);
    for (size_t i = 0; i < cands.size(); ++i) EXPECT_EQ(cands[i].offset_hz, -17.0 + static_cast<double>(i));

    // A burst one sample short is not measured.
    EXPECT_TRUE(fine_offset_candidates(x.data(), len - 1, cfg, pre, 20.0, 1.0, 3.0).empty());
    EXPECT_EQ(refine_offset(x.data(), len - 1, cfg, pre, 20.0, 1.0, 3.0), 3.0);
}

TEST(FineOffset, TiesKeepTheLowestCandidate) {
    const size_t len = 32 * 60;
    const std::vector<float> x = noise(len, 9);
    // One tone and a preamble of silence only: nothing is scored and the first shift wins.
    const ModemConfig onoff = make_config(1);
    EXPECT_EQ(refine_offset(x.data(), len, onoff, std::vector<int>(32, 0), 20.0, 1.0, 3.0), -17.0);
    // Silent samples tie every candidate at 0.
    const ModemConfig cfg = make_config(4);
    const std::vector<float> silent(len, 0.0f);
    EXPECT_EQ(refine_offset(silent.data(), len, cfg, preamble_symbols(4), 20.0, 1.0, 3.0), -17.0);
    // NaN samples give NaN scores, which never win.
    std::vector<float> bad = x;
    bad[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(refine_offset(bad.data(), len, cfg, preamble_symbols(4), 20.0, 1.0, 3.0), 3.0);
}

TEST(FineOffset, RejectsStepThatIsNotPositiveAndFinite) {
    const ModemConfig cfg = make_config(4);
    const std::vector<float> x = noise(32 * 60, 1);
    const double bad_steps[] = {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (double step : bad_steps) {
        SCOPED_TRACE(step);
        for (size_t available : {size_t{0}, x.size()}) {
            try {
                refine_offset(x.data(), available, cfg, preamble_symbols(4), 20.0, step, 3.0);
                ADD_FAILURE() << "no error";
            } catch (const ConfigError& e) {
                EXPECT_STREQ(e.what(), "frequency resolution must be positive and finite");
            }
        }
    }
    // A positive subnormal step is valid; it cannot move u, so the first candidate stands alone.
    const double tiny = std::numeric_limits<double>::denorm_min();
    EXPECT_EQ(refine_offset(x.data(), 0, cfg, preamble_symbols(4), 20.0, tiny, 3.0), 3.0);
    EXPECT_EQ(fine_offset_candidates(x.data(), x.size(), cfg, preamble_symbols(4), 20.0, tiny, 3.0).size(), 1u);
}

}  // namespace
}  // namespace corvane::codec

// The usual global allocation, except where a test on this thread asks large ones to fail.
// Replacing every throwing, nothrow and sized form keeps new and delete paired under the
// sanitizers, which check that what malloc gave is what free takes back.
namespace {
void* allocate(size_t bytes) {
    if (bytes >= corvane::codec::fail_allocations_from) return nullptr;
    return std::malloc(bytes == 0 ? 1 : bytes);
}
}  // namespace

void* operator new(size_t bytes) {
    if (void* p = allocate(bytes)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t bytes) { return operator new(bytes); }
void* operator new(size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes); }
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
