// Streaming decode with a DecoderState: the lock, resume positions, the bounded buffer, the final
// call, callers that keep more than asked, and receiver loops fed piece by piece.

#include "modem/codec/decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "modem/support/errors.hpp"
#include "tests/codec/decoder_fixtures.hpp"
#include "tests/codec/receiver_loop.hpp"

namespace corvane::codec {
namespace {

using namespace testing_support;

double logged_coarse(const LogCapture& log) {
    const std::string prefix = "coarse frequency offset: ";
    const std::string line = log.with_prefix(prefix);
    EXPECT_FALSE(line.empty());
    return line.empty() ? 0.0 : std::stod(line.substr(prefix.size()));
}

// A receiver loop that stops between calls, so that a test can look at the state a stream has
// reached through real calls.
class StreamFeed {
public:
    StreamFeed(const std::vector<float>& signal, const ModemConfig& cfg) : signal_(signal), cfg_(cfg) {}

    // Calls on, a piece of 1800 samples at a time, until a call leaves the state as `reached` says;
    // false when the signal ran out first.
    template <class Reached>
    bool until(Reached&& reached) {
        while (at_ < signal_.size()) {
            const size_t take = std::min<size_t>(1800, signal_.size() - at_);
            buffer_.insert(buffer_.end(), signal_.begin() + static_cast<std::ptrdiff_t>(at_),
                           signal_.begin() + static_cast<std::ptrdiff_t>(at_ + take));
            at_ += take;
            const DecodeResult r = decode(buffer_, cfg_, true, &state);
            emitted_bytes.insert(emitted_bytes.end(), r.bytes.begin(), r.bytes.end());
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(r.resume_sample));
            if (reached(state)) return true;
        }
        return false;
    }

    DecoderState state;
    std::vector<uint8_t> emitted_bytes;

private:
    const std::vector<float>& signal_;
    const ModemConfig& cfg_;
    std::vector<float> buffer_;
    size_t at_ = 0;
};

// Four blocks of 13 bytes, two copies each, the first copy of block 1 without its data: streamed,
// the state holds that failed copy for a while, and later block 2 pending on its second copy.
struct TwoCopyStream {
    ModemConfig cfg = config(4, 300, 16, 8, 2);
    std::vector<uint8_t> message = letters(52);
    std::vector<float> signal;

    TwoCopyStream() {
        signal = encode(message, cfg);
        const size_t burst_samples = burst_symbols(cfg) * symbol_samples(cfg);
        std::vector<float> copy(signal.begin() + static_cast<std::ptrdiff_t>(2 * burst_samples),
                                signal.begin() + static_cast<std::ptrdiff_t>(3 * burst_samples));
        silence_data(cfg, copy, 0, data_symbols_per_block(cfg));
        std::copy(copy.begin(), copy.end(), signal.begin() + static_cast<std::ptrdiff_t>(2 * burst_samples));
        append(signal, silence(cfg, 600));
    }
    std::vector<uint8_t> block(int index) const {
        return {message.begin() + 13 * index, message.begin() + 13 * (index + 1)};
    }
};

bool holds_a_pending_block(const DecoderState& s) { return !s.pending.empty(); }
bool keeps_a_failed_copy(const DecoderState& s) { return !s.soft_copies.empty(); }

TEST(Streaming, OffsetLocksOnceABurstDecodesAndIsThenUsed) {
    const ModemConfig cfg = config(4, 300);
    const std::vector<uint8_t> message = letters(78);  // six bursts
    // The message 37 Hz high, and from the end of the first call on 67 Hz high: an estimate over
    // the audio after the first call would not give the offset locked in it.
    const size_t first = 900 * 60;
    std::vector<float> signal = encode(message, shifted(cfg, 37.0));
    const std::vector<float> higher = encode(message, shifted(cfg, 67.0));
    std::copy(higher.begin() + static_cast<std::ptrdiff_t>(first), higher.end(),
              signal.begin() + static_cast<std::ptrdiff_t>(first));
    append(signal, silence(cfg, 700));
    DecoderState state;
    size_t resume = 0;
    {
        // The later bursts are still undecided when the call ends, so the message is still read.
        LogCapture log;
        resume = decode(signal.data(), first, cfg, true, &state).resume_sample;
        ASSERT_TRUE(state.locked_offset_hz.has_value());
        // The decoded burst's own symbols put it within a step of its offset, and the call's
        // decisions were made again at it.
        EXPECT_NEAR(*state.locked_offset_hz, 37.0, 1.0);
        std::ostringstream line;
        line << "coarse frequency offset: " << *state.locked_offset_hz << " Hz";
        EXPECT_TRUE(log.has(line.str())) << log.all();
        EXPECT_FALSE(state.lock_lost);
    }
    const double locked = *state.locked_offset_hz;
    const std::vector<float> next(signal.begin() + static_cast<std::ptrdiff_t>(resume), signal.end());
    {
        // A locked value is taken as it is: no new estimate replaces it.
        LogCapture log;
        decode(next, cfg, true, &state);
        EXPECT_EQ(logged_coarse(log), locked) << log.all();
    }
    {
        LogCapture log;
        DecoderState fresh;
        decode(next, cfg, true, &fresh);
        EXPECT_GT(std::fabs(logged_coarse(log) - locked), 10.0) << "the audio must tell a new estimate from the lock";
    }
}

TEST(Streaming, LockIsLetGoWhereTheMessageEndsAndTheNextOneGetsItsOwn) {
    const ModemConfig cfg = config(4, 300);
    std::vector<float> signal = encode(letters(39, 'a'), shifted(cfg, 37.0));
    append(signal, silence(cfg, 3000));
    append(signal, encode(letters(39, 'A'), shifted(cfg, -60.0)));
    append(signal, silence(cfg, 3000));
    std::vector<double> locks;
    DecoderState state;
    std::vector<float> buffer;
    const size_t piece = 3600;
    for (size_t at = 0; at < signal.size(); at += piece) {
        buffer.insert(buffer.end(), signal.begin() + static_cast<std::ptrdiff_t>(at),
                      signal.begin() + static_cast<std::ptrdiff_t>(std::min(signal.size(), at + piece)));
        const DecodeResult r = decode(buffer, cfg, true, &state);
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.resume_sample));
        if (state.locked_offset_hz && (locks.empty() || locks.back() != *state.locked_offset_hz))
            locks.push_back(*state.locked_offset_hz);
    }
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_NEAR(locks[0], 37.0, 10.0);
    EXPECT_NEAR(locks[1], -60.0, 10.0);
    EXPECT_TRUE(state.lock_lost);
    EXPECT_FALSE(state.locked_offset_hz.has_value());
}

TEST(Streaming, BufferThatDoesNotContinueTheStreamEndsItAndSaysSo) {
    // Part of a message streamed: blocks 0 and 1 emitted, block 2 pending on its second copy, the
    // offset locked. A buffer that does not hold the samples the stream asked to keep ends that
    // stream: block 2 comes back at once, the result says so, a WARNING is logged, and the buffer
    // begins a new stream. An empty buffer holds nothing to place and changes nothing.
    const TwoCopyStream tx;
    StreamFeed feed(tx.signal, tx.cfg);
    ASSERT_TRUE(feed.until(holds_a_pending_block));
    ASSERT_EQ(feed.state.pending.count(2), 1u);
    ASSERT_TRUE(feed.state.locked_offset_hz.has_value());
    ASSERT_FALSE(feed.state.emitted.empty());
    {
        DecoderState state = feed.state;
        const DecodeResult r = decode(std::vector<float>(), tx.cfg, true, &state);
        EXPECT_TRUE(r.bytes.empty());
        EXPECT_FALSE(r.new_stream);
        EXPECT_EQ(state.pending, feed.state.pending);
        EXPECT_EQ(state.emitted, feed.state.emitted);
        EXPECT_EQ(state.locked_offset_hz, feed.state.locked_offset_hz);
    }
    for (size_t count : {30, 18000}) {
        SCOPED_TRACE(count);
        DecoderState state = feed.state;
        LogCapture log;
        const DecodeResult r = decode(std::vector<float>(count, 0.0f), tx.cfg, true, &state);
        EXPECT_TRUE(r.new_stream);
        EXPECT_EQ(r.bytes, tx.block(2));
        EXPECT_EQ(log.level_of("buffer does not continue the stream: the samples kept from the last resume_sample "
                               "are not in it; the stream ends and the buffer begins a new one"),
                  30);
        EXPECT_TRUE(state.pending.empty());
        EXPECT_TRUE(state.held.empty());
        EXPECT_TRUE(state.emitted.empty());
        EXPECT_FALSE(state.locked_offset_hz.has_value());
        // The new stream goes on from this buffer as a stream begun with it would.
        DecoderState fresh;
        const DecodeResult first = decode(std::vector<float>(count, 0.0f), tx.cfg, true, &fresh);
        EXPECT_EQ(r.resume_sample, first.resume_sample);
    }
}

// Reproduction: a state carried into a call with another configuration (8 tones, then 4): with the
// stream's audio, std::invalid_argument from deep inside; with a buffer of its own, no error at all,
// and the unfinished stream was lost (its final call then gave 1 of 40 bytes).
TEST(Streaming, StateBelongsToItsStreamsConfigurationUntilItsFinalCall) {
    const ModemConfig eight = config(8, 300), four = config(4, 300);
    const std::vector<uint8_t> message = letters(40);
    std::vector<float> signal = encode(message, eight);
    append(signal, silence(eight, 300));
    DecoderState state;
    const DecodeResult first = decode(signal.data(), signal.size() / 2, eight, true, &state);
    const std::vector<float> rest(signal.begin() + static_cast<std::ptrdiff_t>(first.resume_sample), signal.end());
    const DecoderState before = state;
    const std::string said =
        "decoder state belongs to a stream of another configuration (the stream's num_tones 8, this call's 4); "
        "end that stream with a final call (streaming = false) or use a new DecoderState";
    for (const std::vector<float>* buffer : {&rest, static_cast<const std::vector<float>*>(nullptr)}) {
        const std::vector<float> own(18000, 0.0f);
        try {
            decode(buffer != nullptr ? *buffer : own, four, buffer == nullptr, &state);
            ADD_FAILURE() << "no ConfigError";
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), said);
        }
        // Nothing of the state changed.
        EXPECT_EQ(state.emitted, before.emitted);
        EXPECT_EQ(state.pending, before.pending);
        EXPECT_EQ(state.locked_offset_hz, before.locked_offset_hz);
        EXPECT_EQ(state.lattice.peaks, before.lattice.peaks);
        EXPECT_EQ(state.rows.first_row, before.rows.first_row);
        EXPECT_EQ(state.rows.energy.energy, before.rows.energy.energy);
        EXPECT_EQ(state.joint.head, before.joint.head);
    }
    // So the stream can still be finished, and the state then takes any configuration.
    std::vector<uint8_t> out = first.bytes;
    const std::vector<uint8_t> last = decode(rest, eight, false, &state).bytes;
    out.insert(out.end(), last.begin(), last.end());
    EXPECT_EQ(out, message);
    EXPECT_NO_THROW(decode(std::vector<float>(18000, 0.0f), four, true, &state));
}

TEST(Streaming, DrainHandsBackThePendingBlocksAndDropsTheKeptCopies) {
    const TwoCopyStream tx;
    StreamFeed feed(tx.signal, tx.cfg);
    // The failed first copy of block 1 is kept for combining until its second copy is read.
    ASSERT_TRUE(feed.until(keeps_a_failed_copy));
    {
        DecoderState state = feed.state;
        ASSERT_FALSE(state.soft_copy_rows.empty());
        EXPECT_TRUE(drain_decoder_state(state).empty());
        EXPECT_TRUE(state.soft_copies.empty());
        EXPECT_TRUE(state.soft_copy_rows.empty());
        EXPECT_EQ(state.emitted, feed.state.emitted);
    }
    // Block 2 waits for its second copy.
    ASSERT_TRUE(feed.until(holds_a_pending_block));
    ASSERT_EQ(feed.state.pending.count(2), 1u);
    DecoderState state = feed.state;
    const std::set<int> emitted = state.emitted;
    EXPECT_EQ(drain_decoder_state(state), tx.block(2));
    EXPECT_EQ(feed.emitted_bytes, std::vector<uint8_t>(tx.message.begin(), tx.message.begin() + 26));  // blocks 0 and 1
    EXPECT_TRUE(state.held.empty());
    EXPECT_TRUE(state.pending.empty());
    EXPECT_TRUE(state.copies_seen.empty());
    std::set<int> now_emitted = emitted;
    now_emitted.insert(2);
    EXPECT_EQ(state.emitted, now_emitted);
    EXPECT_EQ(state.locked_offset_hz, feed.state.locked_offset_hz);
    EXPECT_EQ(state.permutation_hint, feed.state.permutation_hint);
    EXPECT_TRUE(drain_decoder_state(state).empty());

    // The final call's early result is the same drain.
    DecoderState final_state = feed.state;
    EXPECT_EQ(decode(std::vector<float>(), tx.cfg, false, &final_state).bytes, tx.block(2));
}

TEST(Streaming, FinalCallEndsTheStreamAndLeavesANewState) {
    // One streaming call cannot decide the last bursts; the final call with the rest of the buffer
    // does, and leaves a state that serves a second stream as a new one would.
    const ModemConfig cfg = config(4, 300, 16, 8, 2);
    const std::vector<uint8_t> message = letters(39);
    const std::vector<float> signal = encode(message, cfg);
    DecoderState state;
    for (int stream = 0; stream < 2; ++stream) {
        SCOPED_TRACE(stream);
        DecodeResult r = decode(signal, cfg, true, &state);
        EXPECT_LT(r.bytes.size(), message.size());
        const std::vector<float> rest(signal.begin() + static_cast<std::ptrdiff_t>(r.resume_sample), signal.end());
        const std::vector<uint8_t> last = decode(rest, cfg, false, &state).bytes;
        r.bytes.insert(r.bytes.end(), last.begin(), last.end());
        EXPECT_EQ(r.bytes, message);
        EXPECT_TRUE(state.emitted.empty());
        EXPECT_FALSE(state.locked_offset_hz.has_value());
        EXPECT_EQ(state.permutation_hint, 0);
    }
}

TEST(Streaming, WithoutAStateEachCallDecidesWhatItCanAndFlushes) {
    // A streaming call without a state decides what its buffer lets it, emits it all, and says
    // where the rest begins.
    const ModemConfig cfg = config(4, 300, 16, 8, 2);
    const std::vector<uint8_t> message = letters(78);  // six blocks, twelve bursts
    std::vector<float> signal = encode(message, cfg);
    const DecodeResult first = decode(signal, cfg, true, nullptr);
    ASSERT_GT(first.bytes.size(), 0u);
    EXPECT_TRUE(std::equal(first.bytes.begin(), first.bytes.end(), message.begin()));
    EXPECT_GT(first.resume_sample, 0u);
    EXPECT_LT(first.resume_sample, signal.size());
}

TEST(Streaming, BufferStaysBoundedWhileNothingIsReceived) {
    // Two and a half minutes of noise before a message: the loop never holds more than the stream's
    // bound and a piece, and still receives the message.
    const ModemConfig cfg = config(4, 300);
    const std::vector<uint8_t> message = payload(100);
    std::vector<float> signal(150 * 18000, 0.0f);
    append(signal, encode(message, cfg));
    append(signal, silence(cfg, 1000));
    signal = with_noise(signal, cfg.sample_rate, 10.0, 30);
    const Reception rx = receive(signal, cfg, 360);
    EXPECT_EQ(rx.bytes, message);
    EXPECT_LE(rx.longest_buffer, stream_buffer_bound(cfg) + 360);
    EXPECT_LT(stream_buffer_bound(cfg), signal.size() / 2);
}

TEST(Streaming, ReceiverLoopAt45BaudKeepsABoundedBufferThroughLongNoise) {
    const ModemConfig cfg = config(4, 45);  // bursts of 288 symbols of 400 samples: 6.4 s
    const std::vector<uint8_t> message = payload(13);
    const size_t n = symbol_samples(cfg);
    const size_t noise = 120 * 18000 / n * n;
    std::vector<float> signal(noise, 0.0f);
    append(signal, encode(message, cfg));
    signal.insert(signal.end(), noise, 0.0f);
    signal = with_noise(signal, cfg.sample_rate, 10.0, 4515);
    ASSERT_EQ(decode_batch(signal, cfg).bytes, message);
    const Reception rx = receive(signal, cfg, 180);
    EXPECT_EQ(rx.bytes, message);
    EXPECT_LE(rx.longest_buffer, stream_buffer_bound(cfg) + 180);
    EXPECT_LT(stream_buffer_bound(cfg), signal.size() / 2);
}

// A caller that never drops what lies before resume_sample hands back the whole stream every call:
// the kept rows are found where it was told to resume, and nothing is decided twice.
TEST(Streaming, CallerThatKeepsTheWholeStreamGetsEachBlockOnce) {
    const ModemConfig cfg = config(4, 300, 16, 8, 2);
    const std::vector<uint8_t> message = letters(52);
    std::vector<float> signal = encode(message, cfg);
    append(signal, silence(cfg, 600));
    append(signal, encode(message, cfg));  // the same message again after a pause
    append(signal, silence(cfg, 2000));
    signal = with_noise(signal, cfg.sample_rate, 12.0, 77);
    std::vector<uint8_t> twice = message;
    twice.insert(twice.end(), message.begin(), message.end());
    ASSERT_EQ(decode_batch(signal, cfg).bytes, twice);

    DecoderState state;
    std::vector<float> buffer;
    std::vector<uint8_t> out;
    for (size_t at = 0; at < signal.size(); at += 1800) {
        buffer.insert(buffer.end(), signal.begin() + static_cast<std::ptrdiff_t>(at),
                      signal.begin() + static_cast<std::ptrdiff_t>(std::min(signal.size(), at + 1800)));
        const DecodeResult r = decode(buffer, cfg, true, &state);
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
        EXPECT_LE(r.resume_sample, buffer.size());
    }
    const std::vector<uint8_t> last = decode(buffer, cfg, false, &state).bytes;
    out.insert(out.end(), last.begin(), last.end());
    EXPECT_EQ(out, twice);
}

TEST(Streaming, KeptSamplesArePlacedByTheirContentWhereverTheBufferHoldsThem) {
    // The whole recording again, three samples late, after a call on its first second: the kept
    // samples are found three samples in, and the stream goes on from there.
    const ModemConfig cfg = config(4, 300);
    const std::vector<uint8_t> message = letters(39);
    std::vector<float> signal = encode(message, cfg);
    append(signal, silence(cfg, 2000));
    DecoderState state;
    const DecodeResult first = decode(signal.data(), 300 * 60, cfg, true, &state);
    ASSERT_EQ(first.resume_sample, 0u);  // all of it is kept while no offset is locked
    std::vector<float> late(3, 0.0f);
    append(late, signal);
    const DecodeResult r = decode(late, cfg, true, &state);
    EXPECT_FALSE(r.new_stream);
    EXPECT_EQ(state.joint.margin, 3u);
    const std::vector<float> rest(late.begin() + static_cast<std::ptrdiff_t>(r.resume_sample), late.end());
    std::vector<uint8_t> out = r.bytes;
    const std::vector<uint8_t> last = decode(rest, cfg, false, &state).bytes;
    out.insert(out.end(), last.begin(), last.end());
    EXPECT_EQ(out, message);
}

// Whatever the pieces, the receiver loop gives what batch decoding of the whole recording
// gives, clean and in noise: no block lost, none emitted twice.
class ReceiverLoop : public testing::TestWithParam<int> {};

TEST_P(ReceiverLoop, EqualsBatchDecoding) {
    const int tones = GetParam();
    const std::vector<uint8_t> message = payload(tones == 1 ? 16 : 100);
    for (int repeats : {1, 2, 4}) {
        const ModemConfig cfg = config(tones, 300, 16, 8, repeats);
        const std::vector<float> clean = encode(message, cfg);
        for (double snr_db : {double{INFINITY}, 10.0}) {
            const uint64_t seed = 500u + static_cast<uint64_t>(tones);
            const std::vector<float> signal =
                std::isinf(snr_db) ? clean : with_noise(clean, cfg.sample_rate, snr_db, seed);
            const std::vector<uint8_t> batch = decode_batch(signal, cfg).bytes;
            ASSERT_EQ(batch, message) << "repeats " << repeats << ", SNR " << snr_db;
            for (size_t piece : kPieceSizes) {
                SCOPED_TRACE(testing::Message() << "repeats " << repeats << ", SNR " << snr_db << ", pieces of "
                                                << piece);
                EXPECT_EQ(receive(signal, cfg, piece, static_cast<uint32_t>(repeats)).bytes, batch);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streaming, ReceiverLoop, testing::Values(1, 2, 4, 8, 16),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Tones";
                         });

TEST(Streaming, ReceiverLoopAt45BaudEqualsBatchDecoding) {
    const ModemConfig cfg = config(4, 45, 16, 8, 2);
    const std::vector<uint8_t> message = payload(13);  // one block: 26 s of audio
    const std::vector<float> clean = encode(message, cfg);
    for (double snr_db : {double{INFINITY}, 10.0}) {
        const std::vector<float> signal = std::isinf(snr_db) ? clean : with_noise(clean, cfg.sample_rate, snr_db, 45);
        ASSERT_EQ(decode_batch(signal, cfg).bytes, message);
        for (size_t piece : kPieceSizes) {
            SCOPED_TRACE(testing::Message() << "SNR " << snr_db << ", pieces of " << piece);
            EXPECT_EQ(receive(signal, cfg, piece).bytes, message);
        }
    }
}

TEST(Streaming, ReceiverLoopRecoversAMultiBlockPayload) {
    struct Case {
        int tones;
        int repeats;
        double snr_db;
    };
    const std::vector<uint8_t> message = letters(1000);
    for (const Case& c : std::vector<Case>{{4, 1, 6.0}, {4, 2, 3.0}, {16, 1, 6.0}, {16, 2, 3.0}}) {
        SCOPED_TRACE(testing::Message() << c.tones << " tones, repeats " << c.repeats);
        const ModemConfig cfg = config(c.tones, 300, 16, 8, c.repeats);
        const std::vector<float> signal =
            with_noise(encode(message, shifted(cfg, 11.0)), cfg.sample_rate, c.snr_db, 1000u + c.tones);
        EXPECT_EQ(receive_in_pieces(signal, cfg), message);
    }
}

TEST(Streaming, MessageSentAgainAfterAPauseIsReceivedAgain) {
    // A beacon: the same message, 5 s of noise, the same message. Its bursts say where each copy
    // of the message began, so the second is no copy of blocks already emitted.
    const ModemConfig cfg = config(4, 300);
    const std::vector<uint8_t> message = payload(100);
    std::vector<float> signal = encode(message, cfg);
    append(signal, silence(cfg, 5 * 300 + 7));
    append(signal, encode(message, cfg));
    signal = with_noise(signal, cfg.sample_rate, 10.0, 31);
    std::vector<uint8_t> twice = message;
    twice.insert(twice.end(), message.begin(), message.end());
    ASSERT_EQ(decode_batch(signal, cfg).bytes, twice);
    EXPECT_EQ(receive(signal, cfg, 360).bytes, twice);
    EXPECT_EQ(receive(signal, cfg, 0, 7).bytes, twice);
}

TEST(Streaming, TwoMessagesInOneStream) {
    const ModemConfig cfg = config(4, 300, 16, 8, 2);
    const std::vector<uint8_t> first = letters(200, 'a');
    const std::vector<uint8_t> second = letters(120, 'A');
    std::vector<float> signal = encode(first, cfg);
    append(signal, silence(cfg, 150));
    append(signal, encode(second, cfg));
    std::vector<uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(receive_in_pieces(with_noise(signal, cfg.sample_rate, 6.0, 5), cfg), both);
}

// Messages one after another in one recording, with gaps of silence: every message comes out
// once and in order, from batch decoding and from the receiver loop alike.
class MessagesAfterGaps : public testing::TestWithParam<int> {};

TEST_P(MessagesAfterGaps, ComeOutOnceAndInOrder) {
    const std::vector<std::vector<uint8_t>> messages = {letters(26, 'a'), letters(39, 'A'), letters(20, '0')};
    const int repeats = GetParam();
    const ModemConfig cfg = config(4, 300, 16, 8, repeats);
    const size_t burst = burst_symbols(cfg);
    for (size_t gap : {size_t{0}, burst, 2 * burst, 3 * burst, 10 * burst, size_t{256}}) {
        for (size_t count : {2, 3}) {
            SCOPED_TRACE(testing::Message() << "gap " << gap << ", " << count << " messages");
            std::vector<float> signal;
            std::vector<uint8_t> expected;
            for (size_t m = 0; m < count; ++m) {
                if (m > 0) append(signal, silence(cfg, gap));
                append(signal, encode(messages[m], cfg));
                expected.insert(expected.end(), messages[m].begin(), messages[m].end());
            }
            EXPECT_EQ(decode_batch(signal, cfg).bytes, expected);
            EXPECT_EQ(receive(signal, cfg, 360).bytes, expected);
            EXPECT_EQ(receive(signal, cfg, 0, static_cast<uint32_t>(gap)).bytes, expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streaming, MessagesAfterGaps, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + (info.param == 1 ? "Copy" : "Copies");
                         });

}  // namespace
}  // namespace corvane::codec
