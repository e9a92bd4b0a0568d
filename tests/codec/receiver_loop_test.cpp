// Receiver loops in noise against one batch decode of the same recording, block by block, in the
// layouts a receiver meets: one message with noise around it, two messages close together or
// seconds apart, the same message sent again after a pause. And the cases users reported.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/codec/decoder_fixtures.hpp"
#include "tests/codec/receiver_loop.hpp"

namespace corvane::codec {
namespace {

using namespace testing_support;

std::vector<uint8_t> random_bytes(size_t length, uint64_t seed) {
    Pcg64 rng(seed);
    std::vector<uint8_t> out(length);
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng.next_u64());
    return out;
}

size_t whole_symbols(const ModemConfig& cfg, double seconds) {
    const size_t n = symbol_samples(cfg);
    return static_cast<size_t>(seconds * cfg.sample_rate) / n * n;
}

enum class Layout { kOne, kTwoClose, kTwoApart, kAgainSoon, kAgainLate };
constexpr Layout kLayouts[] = {Layout::kOne, Layout::kTwoClose, Layout::kTwoApart, Layout::kAgainSoon,
                               Layout::kAgainLate};

const char* layout_name(Layout l) {
    switch (l) {
        case Layout::kOne: return "one message";
        case Layout::kTwoClose: return "two messages 0.2 s apart";
        case Layout::kTwoApart: return "two messages 3 s apart";
        case Layout::kAgainSoon: return "the same again after 2 s";
        case Layout::kAgainLate: return "the same again after 30 s";
    }
    return "";
}

struct Recording {
    std::vector<float> samples;
    std::vector<std::vector<uint8_t>> messages;  // in the order sent
};

// 2 s before the first message and after the last; noise over all of it at snr_db (none when
// infinite), at the level the benchmark's channel gives for the messages' own power.
Recording record(const ModemConfig& cfg, Layout layout, size_t bytes, double snr_db, uint64_t seed,
                 double offset_hz = 0.0) {
    Recording r;
    const std::vector<uint8_t> first = random_bytes(bytes, seed);
    r.messages.push_back(first);
    double gap = 0.0;
    switch (layout) {
        case Layout::kOne: break;
        case Layout::kTwoClose: gap = 0.2; r.messages.push_back(random_bytes(bytes, seed + 1)); break;
        case Layout::kTwoApart: gap = 3.0; r.messages.push_back(random_bytes(bytes, seed + 1)); break;
        case Layout::kAgainSoon: gap = 2.0; r.messages.push_back(first); break;
        case Layout::kAgainLate: gap = 30.0; r.messages.push_back(first); break;
    }
    const ModemConfig tx = shifted(cfg, offset_hz);
    std::vector<float> signal;
    r.samples.assign(whole_symbols(cfg, 2.0), 0.0f);
    for (size_t m = 0; m < r.messages.size(); ++m) {
        if (m > 0) r.samples.insert(r.samples.end(), whole_symbols(cfg, gap), 0.0f);
        const std::vector<float> s = encode(r.messages[m], tx);
        append(r.samples, s);
        append(signal, s);
    }
    r.samples.insert(r.samples.end(), whole_symbols(cfg, 2.0), 0.0f);
    if (!std::isinf(snr_db)) {
        double sum = 0.0;
        for (float x : signal) sum += static_cast<double>(x) * x;
        const double power = sum / static_cast<double>(signal.size());
        const double sigma = std::sqrt(((cfg.sample_rate * power) / 6000.0) / std::pow(10.0, snr_db / 10.0));
        Pcg64 rng(seed ^ 0x5DEECE66Du);
        for (float& x : r.samples) x = x + static_cast<float>(rng.standard_normal() * sigma);
    }
    return r;
}

// How often each block's payload of the sent messages appears in an output, matched greedily; the
// key "" counts the bytes of no sent block.
std::map<std::string, int> block_counts(const std::vector<uint8_t>& out, const Recording& r, const ModemConfig& cfg) {
    const size_t per_block = static_cast<size_t>(cfg.codec->data_bytes) - 3;
    std::vector<std::vector<uint8_t>> blocks;
    for (const std::vector<uint8_t>& m : r.messages)
        for (size_t at = 0; at < m.size(); at += per_block)
            blocks.emplace_back(m.begin() + static_cast<std::ptrdiff_t>(at),
                                m.begin() + static_cast<std::ptrdiff_t>(std::min(m.size(), at + per_block)));
    std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::map<std::string, int> counts;
    for (size_t at = 0; at < out.size();) {
        bool matched = false;
        for (const std::vector<uint8_t>& b : blocks) {
            if (at + b.size() <= out.size() && std::equal(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(at))) {
                ++counts[std::string(b.begin(), b.end())];
                at += b.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            ++counts[""];
            ++at;
        }
    }
    return counts;
}

// Blocks the loop gives more often than they were sent.
int duplicates(const std::vector<uint8_t>& out, const Recording& r, const ModemConfig& cfg) {
    std::map<std::string, int> sent;
    std::vector<uint8_t> all;
    for (const std::vector<uint8_t>& m : r.messages) all.insert(all.end(), m.begin(), m.end());
    for (const auto& [block, n] : block_counts(all, r, cfg)) sent[block] = n;
    int extra = 0;
    for (const auto& [block, n] : block_counts(out, r, cfg)) extra += std::max(0, n - sent[block]);
    return extra;
}

std::vector<uint8_t> all_of(const Recording& r) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& m : r.messages) out.insert(out.end(), m.begin(), m.end());
    return out;
}

struct LoopCase {
    int tones;
    int baud;
    int data;
    int parity;
    int repeats;
    double cliff_db;  // of results.md
};

// One recording of a case: its configuration, how far above the cliff, its layout and its seed.
struct LoopRun {
    LoopCase c;
    double above_db;
    Layout layout;
    uint64_t seed;
};

void PrintTo(const LoopRun& r, std::ostream* os) {
    *os << r.c.tones << " tones at " << r.c.baud << " baud, " << r.c.data << "/" << r.c.parity << " x" << r.c.repeats
        << ", cliff + " << r.above_db << " dB, " << layout_name(r.layout) << ", seed " << r.seed;
}

std::string run_name(const testing::TestParamInfo<LoopRun>& info) {
    static const char* const kLayoutTags[] = {"One", "TwoClose", "TwoApart", "AgainSoon", "AgainLate"};
    const LoopRun& r = info.param;
    return std::to_string(r.c.baud) + "Baud" + std::to_string(r.c.tones) + "Tones" + std::to_string(r.c.data) + "x" +
           std::to_string(r.c.repeats) + "_Cliff" + std::to_string(static_cast<int>(r.above_db)) + "dB_" +
           kLayoutTags[static_cast<int>(r.layout)];
}

// Each case at one and three dB above its cliff, in the five layouts (at 45 baud the last would be
// minutes of audio), each recording with a seed of its own.
std::vector<LoopRun> loop_runs() {
    const LoopCase cases[] = {{2, 300, 16, 8, 8, -8}, {4, 300, 16, 8, 2, -6}, {8, 300, 32, 8, 1, -3},
                              {1, 300, 16, 8, 4, -11}, {4, 45, 16, 8, 1, -12}};
    std::vector<LoopRun> runs;
    for (const LoopCase& c : cases) {
        uint64_t seed = 7000;
        for (double above : {1.0, 3.0}) {
            for (Layout layout : kLayouts) {
                if (c.baud == 45 && layout == Layout::kAgainLate) continue;
                runs.push_back({c, above, layout, ++seed});
            }
        }
    }
    return runs;
}

// In noise, near the configuration's cliff, in pieces of 10 ms, 100 ms and random sizes: the loop
// gives what batch decoding gives, and no block twice.
class ReceiverLoopInNoise : public testing::TestWithParam<LoopRun> {};

TEST_P(ReceiverLoopInNoise, EqualsBatchDecoding) {
    const LoopRun& run = GetParam();
    const LoopCase& c = run.c;
    const ModemConfig cfg = config(c.tones, c.baud, c.data, c.parity, c.repeats);
    const size_t bytes = c.tones == 1 ? 16 : 100;
    const uint64_t seed = run.seed;
    const Recording r = record(cfg, run.layout, bytes, c.cliff_db + run.above_db, seed, seed % 2 ? 11.0 : -7.0);
    const std::vector<uint8_t> batch = decode_batch(r.samples, cfg).bytes;
    for (size_t piece : {size_t{180}, size_t{1800}, size_t{0}}) {
        SCOPED_TRACE(testing::Message() << "pieces of " << piece);
        const std::vector<uint8_t> loop = receive(r.samples, cfg, piece, static_cast<uint32_t>(seed)).bytes;
        EXPECT_EQ(loop, batch);
        EXPECT_EQ(duplicates(loop, r, cfg), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sweep, ReceiverLoopInNoise, testing::ValuesIn(loop_runs()), run_name);

// Reproduction: 2 tones at 300 baud, eight copies, a 26-byte message with 2 s of noise either side,
// 2 dB above the cliff, 10 ms pieces. The loop gave each block three times: a run of missed
// preambles ended the message in the loop, and the later copies were emitted as a new one.
TEST(ReceiverLoopReported, RepeatsNearTheCliffAreEmittedOnce) {
    const ModemConfig cfg = config(2, 300, 16, 8, 8);
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        const Recording r = record(cfg, Layout::kOne, 26, -5.0, seed, seed % 2 ? 11.0 : -7.0);
        const std::vector<uint8_t> loop = receive(r.samples, cfg, 180).bytes;
        EXPECT_EQ(duplicates(loop, r, cfg), 0);
        EXPECT_EQ(loop, decode_batch(r.samples, cfg).bytes);
    }
}

// Reproduction: with eight copies the loop reached a worse cliff than batch decoding (16 tones,
// 16/8, a 26-byte message with 2 s of noise either side, 100 ms pieces: at -4 dB 4 of 6 exact
// against 6 of 6), and the same with 4 tones 128/32 and 8 tones 32/8.
struct EightCopies {
    int tones, data, parity;
    double snr_db;
};

void PrintTo(const EightCopies& c, std::ostream* os) {
    *os << c.tones << " tones " << c.data << "/" << c.parity << " at " << c.snr_db << " dB";
}

class RepeatsGiveTheLoopTheCliffOfBatchDecoding : public testing::TestWithParam<EightCopies> {};

TEST_P(RepeatsGiveTheLoopTheCliffOfBatchDecoding, SixSeeds) {
    const EightCopies& c = GetParam();
    const ModemConfig cfg = config(c.tones, 300, c.data, c.parity, 8);
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const Recording r = record(cfg, Layout::kOne, 26, c.snr_db, seed, seed % 2 ? 11.0 : -7.0);
        const std::vector<uint8_t> loop = receive(r.samples, cfg, 1800).bytes;
        EXPECT_EQ(loop, decode_batch(r.samples, cfg).bytes);
        EXPECT_EQ(duplicates(loop, r, cfg), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(ReceiverLoopReported, RepeatsGiveTheLoopTheCliffOfBatchDecoding,
                         testing::Values(EightCopies{16, 16, 8, -4.0}, EightCopies{16, 16, 8, -5.0},
                                         EightCopies{4, 128, 32, -6.0}, EightCopies{8, 32, 8, -5.0}),
                         [](const testing::TestParamInfo<EightCopies>& info) {
                             const EightCopies& c = info.param;
                             return std::to_string(c.tones) + "Tones" + std::to_string(c.data) + "x8_Minus" +
                                    std::to_string(static_cast<int>(-c.snr_db)) + "dB";
                         });

// Reproduction: a message sent again after a pause came out once. 8 tones, two copies, 2 s of noise
// between, pieces of 1 s and 0.5 s; 1 tone at 45 baud after 30 s of noise; 1 tone at 300 baud
// after 30 s of digital silence in short pieces.
TEST(ReceiverLoopReported, MessageSentAgainAfterAPauseComesOutAgain) {
    struct Case {
        const char* label;
        ModemConfig cfg;
        size_t bytes;
        double gap_s;
        double snr_db;
        std::vector<size_t> pieces;
    };
    const std::vector<Case> cases = {
        {"8 tones, 2 s of noise", config(8, 300, 16, 8, 2), 39, 2.0, 10.0, {18000, 9000}},
        {"1 tone at 45 baud, 30 s of noise", config(1, 45), 13, 30.0, 10.0, {180, 18000}},
        {"1 tone at 300 baud, 30 s of silence", config(1, 300), 13, 30.0, INFINITY, {18, 180}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<uint8_t> message = random_bytes(c.bytes, 3);
        std::vector<float> signal = encode(message, c.cfg);
        signal.insert(signal.end(), whole_symbols(c.cfg, c.gap_s), 0.0f);
        append(signal, encode(message, c.cfg));
        append(signal, silence(c.cfg, 1000));
        if (!std::isinf(c.snr_db)) signal = with_noise(signal, c.cfg.sample_rate, c.snr_db, 11);
        std::vector<uint8_t> twice = message;
        twice.insert(twice.end(), message.begin(), message.end());
        ASSERT_EQ(decode_batch(signal, c.cfg).bytes, twice);
        for (size_t piece : c.pieces) EXPECT_EQ(receive(signal, c.cfg, piece).bytes, twice) << piece;
    }
}

// Reproduction: two messages 0.2 s apart at 45 baud; block 0 of the second was lost by the loop,
// where batch decoding gave both whole. Clean, and in noise at two levels with three seeds each.
class TwoMessagesCloseTogetherAt45Baud : public testing::TestWithParam<double> {};

TEST_P(TwoMessagesCloseTogetherAt45Baud, LoopEqualsBatchDecoding) {
    const ModemConfig cfg = config(8, 45, 32, 8, 1);
    const double snr_db = GetParam();
    for (uint64_t seed = 1; seed <= (std::isinf(snr_db) ? 1u : 3u); ++seed) {
        const Recording r = record(cfg, Layout::kTwoClose, 58, snr_db, seed, seed % 2 ? 11.0 : -7.0);
        const std::vector<uint8_t> batch = decode_batch(r.samples, cfg).bytes;
        for (size_t piece : {size_t{1800}, size_t{18000}}) {
            SCOPED_TRACE(testing::Message() << "SNR " << snr_db << ", seed " << seed << ", pieces of " << piece);
            EXPECT_EQ(receive(r.samples, cfg, piece).bytes, batch);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ReceiverLoopReported, TwoMessagesCloseTogetherAt45Baud,
                         testing::Values(double{INFINITY}, -9.0, -6.0),
                         [](const testing::TestParamInfo<double>& info) -> std::string {
                             if (std::isinf(info.param)) return "Clean";
                             return "Minus" + std::to_string(static_cast<int>(-info.param)) + "dB";
                         });

// Reproduction: a caller that keeps the whole stream, never dropping the samples before
// resume_sample, got the whole message again on every call once a pause had ended it.
TEST(ReceiverLoopReported, CallerThatKeepsTheWholeStreamGetsEachBlockOnce) {
    const ModemConfig cfg = config(4, 300, 16, 8, 2);
    const Recording r = record(cfg, Layout::kAgainSoon, 100, 8.0, 5);
    DecoderState state;
    std::vector<float> buffer;
    std::vector<uint8_t> out;
    for (size_t at = 0; at < r.samples.size(); at += 1800) {
        buffer.insert(buffer.end(), r.samples.begin() + static_cast<std::ptrdiff_t>(at),
                      r.samples.begin() + static_cast<std::ptrdiff_t>(std::min(r.samples.size(), at + 1800)));
        const DecodeResult got = decode(buffer, cfg, true, &state);
        out.insert(out.end(), got.bytes.begin(), got.bytes.end());
    }
    const std::vector<uint8_t> last = decode(buffer, cfg, false, &state).bytes;
    out.insert(out.end(), last.begin(), last.end());
    EXPECT_EQ(out, all_of(r));
    EXPECT_EQ(duplicates(out, r, cfg), 0);
}

// Reproduction: a clean recording a third of a symbol off the symbol grid, in random pieces up to a
// burst, the buffer kept from resume_sample on and then the final call: the loop gave block 7
// twice, once from its last streaming call and again from the final call.
TEST(ReceiverLoopReported, OffTheGridTheLastBlockComesOutOnce) {
    const ModemConfig cfg = config(4, 300, 16, 8, 4);
    std::vector<uint8_t> message(100);
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i);
    const size_t burst_samples = burst_symbols(cfg) * symbol_samples(cfg);
    for (size_t lead : {size_t{7881}, size_t{7886}, size_t{7890}}) {
        std::vector<float> signal(lead, 0.0f);
        append(signal, encode(message, cfg));
        signal.insert(signal.end(), 20000, 0.0f);
        ASSERT_EQ(decode_batch(signal, cfg).bytes, message) << lead;
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            Pcg64 rng(seed);
            const Reception rx = receive_with(signal, cfg, [&] { return 1 + static_cast<size_t>(rng.next_u64() % burst_samples); });
            EXPECT_EQ(rx.bytes, message) << lead << ", seed " << seed;
        }
    }
}

// A receiver loop whose caller keeps its audio its own way: from `margin` samples before each
// resume_sample, or (whole) never dropping anything.
std::vector<uint8_t> receive_keeping(const std::vector<float>& signal, const ModemConfig& cfg, size_t piece,
                                     size_t margin, bool whole) {
    DecoderState state;
    std::vector<float> buffer;
    std::vector<uint8_t> out;
    for (size_t at = 0; at < signal.size(); at += piece) {
        buffer.insert(buffer.end(), signal.begin() + static_cast<std::ptrdiff_t>(at),
                      signal.begin() + static_cast<std::ptrdiff_t>(std::min(signal.size(), at + piece)));
        const DecodeResult r = decode(buffer, cfg, true, &state);
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
        if (!whole) {
            const size_t drop = r.resume_sample - std::min(r.resume_sample, margin);
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(drop));
        }
    }
    const std::vector<uint8_t> last = decode(buffer, cfg, false, &state).bytes;
    out.insert(out.end(), last.begin(), last.end());
    return out;
}

std::vector<uint8_t> joined(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<uint8_t> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Reproduction: a caller that keeps its whole buffer, as it may, with digital silence around a
// two-block message (1 s before, 5 s after) in pieces of 997 samples got the blocks again and again:
// the kept samples were looked for at two places only, and in silence both fit.
TEST(ReceiverLoopReported, CallerThatKeepsItsWholeBufferInSilenceGetsEachBlockOnce) {
    struct Case {
        const char* label;
        ModemConfig cfg;
        size_t bytes;
    };
    const Case cases[] = {
        {"4 tones, 16/8, two copies", config(4, 300, 16, 8, 2), 26},
        {"8 tones, 32/8, one copy", config(8, 300, 32, 8, 1), 58},
        {"16 tones, 16/8, four copies", config(16, 300, 16, 8, 4), 26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<uint8_t> message = random_bytes(c.bytes, 29);
        std::vector<float> signal(whole_symbols(c.cfg, 1.0), 0.0f);
        append(signal, encode(message, c.cfg));
        signal.insert(signal.end(), whole_symbols(c.cfg, 5.0), 0.0f);
        ASSERT_EQ(decode_batch(signal, c.cfg).bytes, message);
        EXPECT_EQ(receive_keeping(signal, c.cfg, 997, 0, true), message);
    }
}

// Reproduction: a caller that keeps a few samples before resume_sample lost most of a 500-byte
// message without an error (30 samples in 10 ms pieces: 26 bytes; 59 in 100 ms pieces: 461; one
// sample in 1 s pieces: a block lost).
TEST(ReceiverLoopReported, CallerThatKeepsAMarginGetsWhatOneThatKeepsFromResumeGets) {
    const ModemConfig cfg = config(8, 300, 16, 8, 2);
    const std::vector<uint8_t> message = random_bytes(500, 30);
    std::vector<float> signal(whole_symbols(cfg, 1.0), 0.0f);
    append(signal, encode(message, cfg));
    signal.insert(signal.end(), whole_symbols(cfg, 2.0), 0.0f);
    const struct {
        size_t margin, piece;
    } keepers[] = {{30, 180}, {59, 1800}, {1, 18000}};
    for (const auto& k : keepers) {
        SCOPED_TRACE(testing::Message() << k.margin << " samples kept before, pieces of " << k.piece);
        EXPECT_EQ(receive_keeping(signal, cfg, k.piece, k.margin, false), message);
    }
}

// Reproduction: a message 30 s after another, both whole in batch decoding at +8 dB, lost its first
// block in the loop in 5 to 6 of 10 seeds with pieces of 360 or 420 samples: the offset found for
// the first message outlived it, and a reading of the next message at it failed.
TEST(ReceiverLoopReported, MessageThirtySecondsAfterAnotherComesOutWhole) {
    const ModemConfig cfg = config(4, 300, 16, 8, 1);
    for (size_t piece : {size_t{360}, size_t{420}}) {
        for (uint64_t seed = 1; seed <= 10; ++seed) {
            SCOPED_TRACE(testing::Message() << "pieces of " << piece << ", seed " << seed);
            const std::vector<uint8_t> first = random_bytes(100, 2 * seed), second = random_bytes(100, 2 * seed + 1);
            std::vector<float> signal(whole_symbols(cfg, 2.0), 0.0f);
            append(signal, encode(first, cfg));
            signal.insert(signal.end(), whole_symbols(cfg, 30.0), 0.0f);
            append(signal, encode(second, cfg));
            signal.insert(signal.end(), whole_symbols(cfg, 2.0), 0.0f);
            signal = with_noise(signal, cfg.sample_rate, 8.0, seed + 100);
            ASSERT_EQ(decode_batch(signal, cfg).bytes, joined(first, second));
            EXPECT_EQ(receive(signal, cfg, piece).bytes, joined(first, second));
        }
    }
}

// Reproduction: clean, the next message 27 Hz off the first (+3 Hz, then +30 Hz) and 2 s after it:
// the loop lost the second (16 tones: a block of it, at every gap from 2 to 32 s), where batch
// decoding gave both. The lock of the first message outlived it.
TEST(ReceiverLoopReported, NextMessageAtAnotherOffsetIsFoundAtItsOwn) {
    struct Case {
        const char* label;
        ModemConfig cfg;
        double gap_s;
    };
    const Case cases[] = {
        {"1 tone, two copies, 2 s apart", config(1, 45, 32, 8, 2), 2.0},
        {"16 tones, one copy, 2 s apart", config(16, 45, 32, 8, 1), 2.0},
        {"16 tones, one copy, 32 s apart", config(16, 45, 32, 8, 1), 32.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<uint8_t> first = random_bytes(29, 5), second = random_bytes(29, 6);
        std::vector<float> signal = encode(first, shifted(c.cfg, 3.0));
        signal.insert(signal.end(), whole_symbols(c.cfg, c.gap_s), 0.0f);
        append(signal, encode(second, shifted(c.cfg, 30.0)));
        signal.insert(signal.end(), whole_symbols(c.cfg, 2.0), 0.0f);
        ASSERT_EQ(decode_batch(signal, c.cfg).bytes, joined(first, second));
        EXPECT_EQ(receive(signal, c.cfg, 180).bytes, joined(first, second));
    }
}

// Reproduction: batch decoding of a message with noise around it decoded less often than the bare
// message near the cliff (2 tones, four copies, 32/8): the detector judged the whole recording by
// one gate, which the noise-only windows moved. Now each window is judged by the rows around it.
TEST(BatchInNoise, NoiseAroundAMessageCostsNoDecodes) {
    const ModemConfig cfg = config(2, 300, 32, 8, 4);
    const size_t pad = whole_symbols(cfg, 1.0);
    int bare = 0;
    int padded = 0;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        const std::vector<uint8_t> message = random_bytes(100, seed);
        const std::vector<float> clean = encode(message, cfg);
        double sum = 0.0;
        for (float x : clean) sum += static_cast<double>(x) * x;
        const double sigma = std::sqrt(((cfg.sample_rate * sum / static_cast<double>(clean.size())) / 6000.0) /
                                       std::pow(10.0, -6.0 / 10.0));
        std::vector<float> around(pad, 0.0f);
        append(around, clean);
        around.insert(around.end(), pad, 0.0f);
        Pcg64 rng(seed);
        for (float& x : around) x = x + static_cast<float>(rng.standard_normal() * sigma);
        // The same noise on the message itself in both.
        const std::vector<float> alone(around.begin() + static_cast<std::ptrdiff_t>(pad),
                                       around.begin() + static_cast<std::ptrdiff_t>(pad + clean.size()));
        bare += decode_batch(alone, cfg).bytes == message;
        padded += decode_batch(around, cfg).bytes == message;
    }
    EXPECT_GE(bare, 9);
    EXPECT_GE(padded, bare - 1);
}

}  // namespace
}  // namespace corvane::codec
