// The decoder's front end: early results, level and peak log lines, the offset searches as
// seen from decode, the virtual bursts at both edges of a batch buffer, and bad input.

#include "modem/codec/decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "modem/support/errors.hpp"
#include "tests/codec/decoder_fixtures.hpp"

namespace corvane::codec {
namespace {

using namespace testing_support;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(DecoderFrontEnd, LoggerNameIsStable) {
    EXPECT_EQ(decode_logger_name(), "corvane.decode");
    EXPECT_EQ(&decode_logger_name(), &decode_logger_name());
}

TEST(DecoderFrontEnd, EarlyResultsAndTheirLines) {
    const ModemConfig cfg = config(4, 300);
    const size_t n = symbol_samples(cfg);
    struct Case {
        size_t count;
        std::string line;
    };
    const std::vector<Case> cases = {
        {0, "empty sample buffer; nothing to decode"},
        {1, "demodulator returned no symbols; sample count below one symbol"},
        {n - 1, "demodulator returned no symbols; sample count below one symbol"},
        {18000, "no preambles above threshold"},  // all zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        LogCapture log;
        const std::vector<float> samples(c.count, 0.0f);
        const DecodeResult r = decode(samples, cfg, false, nullptr);
        EXPECT_TRUE(r.bytes.empty());
        EXPECT_EQ(r.resume_sample, 0u);
        EXPECT_TRUE(log.has(c.line)) << log.all();
        EXPECT_EQ(log.level_of(c.line), 10);
        // An early exit ends the call before the slot loop.
        EXPECT_FALSE(log.has_prefix("slots: "));
    }
}

TEST(DecoderFrontEnd, InputLevelLineOfTheWorkedExample) {
    // Half the samples at full 0.25, half silent: peak 0.25, rms 0.25 / sqrt(2).
    const ModemConfig cfg = config(4, 300);
    std::vector<float> samples(54000, 0.0f);
    for (size_t i = 0; i < samples.size(); i += 2) samples[i] = (i % 4 == 0) ? 0.25f : -0.25f;
    LogCapture log;
    decode(samples, cfg, false, nullptr);
    ASSERT_FALSE(log.records.empty());
    EXPECT_EQ(log.records[0].level, 10);
    EXPECT_EQ(log.records[0].message,
              "input: 54000 samples, 3 s, peak 0.25 (-12.0412 dBFS), rms 0.176777 (-15.0515 dBFS)");
    EXPECT_FALSE(log.has("peak level below -40 dBFS"));
    EXPECT_FALSE(log.has("rms level below -60 dBFS"));
}

TEST(DecoderFrontEnd, SilentAndQuietBuffers) {
    const ModemConfig cfg = config(4, 300);
    {
        LogCapture log;
        const DecodeResult r = decode(std::vector<float>(18000, 0.0f), cfg, false, nullptr);
        EXPECT_TRUE(r.bytes.empty());
        EXPECT_TRUE(log.has("input: 18000 samples, 1 s, peak 0 (-inf dBFS), rms 0 (-inf dBFS)")) << log.all();
        EXPECT_TRUE(log.has("peak level below -40 dBFS"));
        EXPECT_TRUE(log.has("rms level below -60 dBFS"));
        EXPECT_TRUE(log.has("preamble peaks found: 0 at symbol offsets []"));
    }
    {
        // A quiet but not silent buffer: -46 dBFS peak, rms 9 dB lower.
        std::vector<float> samples(18000, 0.0f);
        for (size_t i = 0; i < samples.size(); i += 8) samples[i] = 0.005f;
        LogCapture log;
        decode(samples, cfg, false, nullptr);
        EXPECT_TRUE(log.has("peak level below -40 dBFS")) << log.all();
        EXPECT_FALSE(log.has("rms level below -60 dBFS"));
    }
}

TEST(DecoderFrontEnd, PeakListShowsTheFirstEightOffsets) {
    // 100 bytes in 13-byte blocks: 8 bursts and the closing preamble, 9 peaks.
    const ModemConfig cfg = config(4, 300);
    const std::vector<uint8_t> message = payload(100);
    LogCapture log;
    const DecodeResult r = decode_batch(encode(message, cfg), cfg);
    EXPECT_EQ(r.bytes, message);
    EXPECT_TRUE(log.has("preamble peaks found: 9 at symbol offsets [0, 288, 576, 864, 1152, 1440, 1728, 2016]"))
        << log.all();
    EXPECT_TRUE(log.has("slots: 8 attempted, 8 decoded; 100 bytes emitted"));
    EXPECT_FALSE(log.has_prefix("flushing"));
}

TEST(DecoderFrontEnd, OffsetSearchesCanBeSwitchedOff) {
    const std::vector<uint8_t> message = payload(40);
    for (double coarse : {0.0, 500.0}) {
        for (double fine : {0.0, 20.0}) {
            SCOPED_TRACE(testing::Message() << "coarse " << coarse << " fine " << fine);
            ModemParams p = params(4, 300);
            p.coarse_search_hz = coarse;
            p.fine_search_hz = fine;
            // With the fine search off the step is never looked at.
            if (fine == 0.0) p.fine_step_hz = 0.0;
            const ModemConfig cfg(p);
            LogCapture log;
            EXPECT_EQ(decode_batch(encode(message, cfg), cfg).bytes, message);
            if (coarse == 0.0) {
                EXPECT_TRUE(log.has("coarse frequency offset: 0 Hz")) << log.all();
            }
            EXPECT_TRUE(log.has_prefix("coarse frequency offset: "));
        }
    }
}

TEST(DecoderFrontEnd, CoarseEstimateFollowsAShiftedSignal) {
    const ModemConfig cfg = config(4, 300);
    const std::vector<uint8_t> message = payload(30);
    LogCapture log;
    EXPECT_EQ(decode_batch(encode(message, shifted(cfg, -120.0)), cfg).bytes, message);
    const std::string line = log.with_prefix("coarse frequency offset: ");
    ASSERT_FALSE(line.empty());
    const double coarse = std::stod(line.substr(std::string("coarse frequency offset: ").size()));
    EXPECT_NEAR(coarse, -120.0, 10.0);
}

TEST(DecoderFrontEnd, BadFineStepFailsOnceAPreambleIsFound) {
    const std::vector<uint8_t> message = payload(13);
    for (double step : {0.0, -1.0, kNaN, kInf, -kInf}) {
        SCOPED_TRACE(step);
        ModemParams p = params(4, 300);
        p.fine_step_hz = step;
        const ModemConfig cfg(p);
        try {
            decode_batch(encode(message, cfg), cfg);
            ADD_FAILURE() << "no ConfigError";
        } catch (const ConfigError& e) {
            EXPECT_STREQ(e.what(), "frequency resolution must be positive and finite");
        }
        // Without a preamble no fine search runs, so nothing is raised.
        EXPECT_NO_THROW(decode_batch(std::vector<float>(18000, 0.0f), cfg));
    }
}

// Batch buffers with silence or a cut at either edge. A burst whose preamble was cut off is read
// where the first one that decodes places it, with the part before the buffer read as silence; no
// burst is read in the silence around the message.
TEST(DecoderFrontEnd, EdgesOfABatchBuffer) {
    const ModemConfig cfg = config(4, 300);  // L 32, D 256
    const size_t l = kPreambleLength;
    const size_t d = data_symbols_per_block(cfg);
    const size_t n = symbol_samples(cfg);
    const std::vector<uint8_t> message = payload(26);  // two blocks
    const std::vector<float> clean = encode(message, cfg);

    struct Case {
        const char* what;
        size_t lead_silence;  // symbols
        size_t trail_silence;
        size_t cut_front;  // symbols removed from the start
        size_t cut_back;   // symbols removed from the end
        int attempted;     // the two bursts, and the closing preamble's where its rows are there
    };
    const std::vector<Case> cases = {
        {"first peak at L", l, 0, 0, 0, 2},
        {"first peak at L + 1", l + 1, 0, 0, 0, 2},
        {"first peak at L + D + 5", l + d + 5, 0, 0, 0, 2},
        {"D / 2 symbols after the last preamble", 0, d / 2, 0, 0, 2},
        {"D / 2 + 1 symbols after the last preamble", 0, d / 2 + 1, 0, 0, 3},
        {"room for three bursts before", 3 * (l + d) + l + 1, 0, 0, 0, 2},
        {"starts inside the first burst's data", 0, 0, l + 3, 0, 2},
        {"ends inside the last burst's data", 0, 0, 0, l + 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> samples = silence(cfg, c.lead_silence);
        samples.insert(samples.end(), clean.begin() + static_cast<std::ptrdiff_t>(c.cut_front * n),
                       clean.end() - static_cast<std::ptrdiff_t>(c.cut_back * n));
        append(samples, silence(cfg, c.trail_silence));
        LogCapture log;
        DecodeTrace trace;
        const DecodeResult r = decode(samples.data(), samples.size(), cfg, false, nullptr, &trace);
        EXPECT_EQ(r.bytes, message);
        EXPECT_EQ(r.resume_sample, 0u);
        EXPECT_TRUE(log.has_prefix("slots: " + std::to_string(c.attempted) + " attempted, 2 decoded; 26 bytes"))
            << log.all();
        if (c.cut_front > 0) {
            // The first burst's preamble is gone: the second places the message, and the first is
            // read behind it, its first rows before the buffer.
            const auto behind = std::find_if(trace.decisions.begin(), trace.decisions.end(), [](const DecodeDecision& x) {
                return x.step.kind == BurstStep::Kind::kMissedPreamble && x.step.ordinal == 0;
            });
            ASSERT_NE(behind, trace.decisions.end());
            EXPECT_EQ(behind->step.row, -static_cast<int64_t>(c.cut_front));
            EXPECT_TRUE(behind->decoded);
        }
    }
}

TEST(DecoderFrontEnd, BadSamplesNeverCrash) {
    const ModemConfig four = config(4, 300);
    const ModemConfig one = config(1, 300);
    const std::vector<float> clean = encode(payload(26), four);

    std::vector<std::pair<std::string, std::vector<float>>> buffers;
    buffers.emplace_back("all NaN", std::vector<float>(18000, std::numeric_limits<float>::quiet_NaN()));
    buffers.emplace_back("all +inf", std::vector<float>(18000, std::numeric_limits<float>::infinity()));
    {
        std::vector<float> mixed(18000);
        for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = (i % 3 == 0) ? -std::numeric_limits<float>::infinity()
                                                                          : static_cast<float>(i % 7) - 3.0f;
        buffers.emplace_back("infinities between values", mixed);
    }
    {
        std::vector<float> signal = clean;
        signal[signal.size() / 3] = std::numeric_limits<float>::quiet_NaN();
        signal[signal.size() / 2] = std::numeric_limits<float>::infinity();
        buffers.emplace_back("a signal with one NaN and one infinity", signal);
    }
    {
        Pcg64 rng(7);
        std::vector<float> noise(36000);
        for (float& x : noise) x = static_cast<float>(2.0 * rng.next_double() - 1.0);
        buffers.emplace_back("full-scale noise", noise);
    }
    buffers.emplace_back("full-scale square wave", [] {
        std::vector<float> v(36000);
        for (size_t i = 0; i < v.size(); ++i) v[i] = (i / 30) % 2 ? 1.0f : -1.0f;
        return v;
    }());

    for (const auto& [what, samples] : buffers) {
        for (const ModemConfig* cfg : {&four, &one}) {
            SCOPED_TRACE(what + (cfg->num_tones == 1 ? " (one tone)" : " (four tones)"));
            EXPECT_NO_THROW(decode_batch(samples, *cfg));
            DecoderState state;
            EXPECT_NO_THROW(decode(samples, *cfg, true, &state));
            EXPECT_NO_THROW(decode(samples, *cfg, false, &state));
        }
    }
}

// The configuration accepts any interleaver geometry. One whose padded block is absurdly long gives
// a burst longer than any buffer: no burst can be read, and the decode returns nothing, in every
// mode, without overflowing a position or a size.
TEST(DecoderFrontEnd, ImpossibleGeometriesReadNoBurst) {
    struct Case {
        const char* label;
        int tones;
        int32_t rows;
        int32_t cols;
        bool decodes;  // the geometry is a usable one after all
    };
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    const std::vector<Case> cases = {
        {"negative rows", 4, -8, 32, false},
        {"negative columns", 4, 8, -32, false},
        {"negative rows, one tone", 1, -8, 32, false},  // D does not even fit a signed 64-bit value
        {"both negative: a positive product", 4, -8, -32, true},
        {"largest rows and columns", 4, kMax, kMax, false},
        {"smallest rows", 4, kMin, 1, false},
        {"a product within size_t, a padding beyond max_size", 4, 1 << 30, 1 << 27, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ModemConfig normal = config(c.tones, 300);
        ModemParams p = normal;
        p.interleave_rows = c.rows;
        p.interleave_cols = c.cols;
        const ModemConfig odd(p);
        const std::vector<uint8_t> message = payload(c.tones == 1 ? 16 : 40);
        std::vector<float> samples = silence(normal, 100);
        append(samples, encode(message, normal));

        const std::vector<uint8_t> expected = c.decodes ? message : std::vector<uint8_t>();
        EXPECT_EQ(decode_batch(samples, odd).bytes, expected);
        DecoderState state;
        EXPECT_NO_THROW(decode(samples, odd, true, &state));
        EXPECT_NO_THROW(decode(samples, odd, true, nullptr));
        EXPECT_NO_THROW(decode(samples, odd, false, &state));
    }
}

TEST(DecoderFrontEnd, ShortBuffersReturnNothing) {
    const ModemConfig cfg = config(4, 300);
    const std::vector<float> clean = encode(payload(13), cfg);
    for (size_t count = 1; count < symbol_samples(cfg); ++count) {
        const DecodeResult r = decode(clean.data(), count, cfg, false, nullptr);
        EXPECT_TRUE(r.bytes.empty()) << count;
    }
}

TEST(DecoderFrontEnd, TruncatedStreamsKeepTheirCompleteBlocks) {
    // A stream that stops anywhere keeps a prefix of its payload: only the tail can be lost.
    for (int tones : {1, 4}) {
        const ModemConfig cfg = config(tones, 300);
        const std::vector<uint8_t> message = payload(39);  // three blocks
        const std::vector<float> clean = encode(message, cfg);
        const size_t burst_samples = burst_symbols(cfg) * symbol_samples(cfg);
        for (size_t cut : {burst_samples / 3, burst_samples + 7, 2 * burst_samples + burst_samples / 2,
                           3 * burst_samples - 1, clean.size() - 1}) {
            SCOPED_TRACE(testing::Message() << tones << " tones, cut at " << cut);
            const DecodeResult r = decode(clean.data(), cut, cfg, false, nullptr);
            ASSERT_LE(r.bytes.size(), message.size());
            EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), message.begin()));
            if (cut >= burst_samples + 7 && tones > 1) {
                EXPECT_GE(r.bytes.size(), 13u);
            }
        }
    }
}

TEST(DecoderConcurrency, ThreadsDecodeWithOneSharedConfiguration) {
    // Fresh tone and block sizes, so the threads also race to fill the shared caches.
    const ModemConfig cfg = config(8, 300, 32, 8, 2);
    std::vector<std::vector<uint8_t>> messages;
    std::vector<std::vector<float>> signals;
    for (char first : {'a', 'f', 'k', 'p'}) {
        messages.push_back(letters(60, first));
        signals.push_back(encode(messages.back(), cfg));
    }
    std::vector<std::vector<uint8_t>> decoded(signals.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < signals.size(); ++i) {
        threads.emplace_back([&, i] {
            decoded[i] = decode(signals[i], cfg, false, nullptr).bytes;
            // One streaming call, then the final call with the samples it did not decide.
            DecoderState state;
            const DecodeResult first = decode(signals[i], cfg, true, &state);
            std::vector<uint8_t> streamed = first.bytes;
            const std::vector<float> rest(signals[i].begin() + static_cast<std::ptrdiff_t>(first.resume_sample),
                                          signals[i].end());
            const std::vector<uint8_t> last = decode(rest, cfg, false, &state).bytes;
            streamed.insert(streamed.end(), last.begin(), last.end());
            if (streamed != decoded[i]) decoded[i].clear();
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < signals.size(); ++i) EXPECT_EQ(decoded[i], messages[i]) << i;
}

}  // namespace
}  // namespace corvane::codec
