// Streaming decode with a DecoderState: the locked offset, lock loss, the one-peak rule,
// resume positions, held blocks, the final call, and receiver loops fed piece by piece.

#include "modem/codec/decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/codec/decoder_fixtures.hpp"

namespace corvane::codec {
namespace {

using namespace testing_support;

using Payloads = std::map<int, std::vector<uint8_t>>;

double logged_coarse(const LogCapture& log) {
    const std::string prefix = "coarse frequency offset: ";
    const std::string line = log.with_prefix(prefix);
    EXPECT_FALSE(line.empty());
    return line.empty() ? 0.0 : std::stod(line.substr(prefix.size()));
}

// Two bursts of silence after a stream let a streaming call decide every burst of it.
std::vector<float> with_room(std::vector<float> signal, const ModemConfig& cfg) {
    append(signal, silence(cfg, 2 * burst_symbols(cfg)));
    return signal;
}

TEST(Streaming, EstimatedOffsetIsLockedAndThenUsed) {
    const ModemConfig cfg = config(4, 300);
    const std::vector<uint8_t> message = letters(39);  // three bursts, closing preamble at 864
    const std::vector<float> signal = with_room(encode(message, shifted(cfg, 37.0)), cfg);
    DecoderState state;
    {
        LogCapture log;
        const DecodeResult r = decode(signal, cfg, true, &state);
        EXPECT_EQ(r.bytes, message);
        EXPECT_EQ(r.resume_sample, 864u * 60u);
        ASSERT_TRUE(state.locked_offset_hz.has_value());
        EXPECT_NEAR(*state.locked_offset_hz, 37.0, 10.0);
        EXPECT_EQ(*state.locked_offset_hz, logged_coarse(log));
    }
    {
        // A locked value is taken as it is: no new estimate replaces it.
        state.locked_offset_hz = 40.25;
        LogCapture log;
        decode(signal, cfg, true, &state);
        EXPECT_TRUE(log.has("coarse frequency offset: 40.25 Hz")) << log.all();
        EXPECT_EQ(state.locked_offset_hz, 40.25);
        // Every copy was emitted by the first call: decoded again, output no more.
        EXPECT_TRUE(log.has("slots: 3 attempted, 3 decoded; 0 bytes emitted")) << log.all();
    }
    EXPECT_FALSE(state.lock_lost);
}

TEST(Streaming, LockLossDrainsTheStateAndTheNextCallEstimatesAgain) {
    const ModemConfig cfg = config(4, 300);
    DecoderState state;
    state.locked_offset_hz = 12.0;
    state.held = {{9, {'h', '9'}}};
    state.pending = {{7, {'p', '7'}}, {11, {'p', '1'}}};
    state.copies_seen = {{7, 1}, {11, 1}};
    state.soft_copies = {{1.0, -1.0}};
    state.emitted = {3, 11};
    state.permutation_hint = 5;

    const DecodeResult r = decode(std::vector<float>(18000, 0.0f), cfg, true, &state);
    EXPECT_EQ(r.bytes, (std::vector<uint8_t>{'p', '7', 'h', '9'}));
    EXPECT_EQ(r.resume_sample, 0u);
    EXPECT_FALSE(state.locked_offset_hz.has_value());
    EXPECT_TRUE(state.lock_lost);
    EXPECT_EQ(state.permutation_hint, 0);
    EXPECT_TRUE(state.held.empty());
    EXPECT_TRUE(state.pending.empty());
    EXPECT_TRUE(state.copies_seen.empty());
    EXPECT_TRUE(state.soft_copies.empty());
    // A pause ends the message: what comes next may use the same block indices again.
    EXPECT_TRUE(state.emitted.empty());

    // The next call with preambles estimates and locks anew; the lost flag stays.
    const ModemConfig shifted_cfg = shifted(cfg, 37.0);
    LogCapture log;
    decode(with_room(encode(letters(13), shifted_cfg), cfg), cfg, true, &state);
    ASSERT_TRUE(state.locked_offset_hz.has_value());
    EXPECT_EQ(*state.locked_offset_hz, logged_coarse(log));
    EXPECT_NEAR(*state.locked_offset_hz, 37.0, 10.0);
    EXPECT_TRUE(state.lock_lost);
}

TEST(Streaming, NoLockAndNoPreambleLeavesTheStateAlone) {
    const ModemConfig cfg = config(4, 300);
    DecoderState state;
    state.held = {{4, {'h'}}};
    state.pending = {{2, {'p'}}};
    state.copies_seen = {{2, 1}};
    state.soft_copies = {{0.5}};
    state.emitted = {0, 1};
    state.permutation_hint = 3;
    const DecoderState before = state;

    for (size_t count : {0, 30, 18000}) {
        SCOPED_TRACE(count);
        const DecodeResult r = decode(std::vector<float>(count, 0.0f), cfg, true, &state);
        EXPECT_TRUE(r.bytes.empty());
        EXPECT_EQ(r.resume_sample, 0u);
        EXPECT_FALSE(state.locked_offset_hz.has_value());
        EXPECT_FALSE(state.lock_lost);
        EXPECT_EQ(state.held, before.held);
        EXPECT_EQ(state.pending, before.pending);
        EXPECT_EQ(state.copies_seen, before.copies_seen);
        EXPECT_EQ(state.soft_copies, before.soft_copies);
        EXPECT_EQ(state.emitted, before.emitted);
        EXPECT_EQ(state.permutation_hint, before.permutation_hint);
    }
}

// The rows a streaming call needs after a peak before it decides the burst there, for 4 tones at
// 300 baud: two bursts of 288 symbols, and the 32 rows of a preamble up to 3 rows late.
constexpr size_t kHorizon = 2 * 288 + 32 + 3;

TEST(Streaming, OnePeakWaitsForItsBurstUntilTheHorizonHasPassed) {
    const ModemConfig cfg = config(4, 300);  // L 32, D 256
    const size_t n = 60;
    struct Case {
        size_t p0;
        size_t rows_from_peak;  // S - p0
        size_t resume;          // in rows
        bool decided;           // its burst is read, with nothing after it on the rhythm
    };
    const std::vector<Case> cases = {
        {40, kHorizon + 1, 40 + 288, true},
        {40, kHorizon, 40, false},  // S minus the horizon is the peak itself
        // Still arriving: the next buffer also keeps what lies before the peak, back to the
        // oldest row where a burst could begin that the call may not decide.
        {400, 300, 400 + 300 - kHorizon, false},
        {40, 288, 0, false},
        {40, 287, 0, false},
    };
    for (const Case& c : cases) {
        for (bool with_state : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.p0 << " + " << c.rows_from_peak << (with_state ? " with state" : ""));
            std::vector<float> samples = silence(cfg, c.p0);
            append(samples, closing_preamble(cfg));
            append(samples, silence(cfg, c.rows_from_peak - 32));
            DecoderState state;
            state.pending = {{1, {'x'}}};
            LogCapture log;
            const DecodeResult r = decode(samples, cfg, true, with_state ? &state : nullptr);
            EXPECT_TRUE(log.has("preamble peaks found: 1 at symbol offsets [" + std::to_string(c.p0) + "]"))
                << log.all();
            EXPECT_TRUE(r.bytes.empty());
            EXPECT_EQ(r.resume_sample, c.resume * n);
            // A lone closing preamble's "burst" is silence: read, and failed.
            EXPECT_EQ(log.has_prefix("slots: 1 attempted, 0 decoded"), c.decided) << log.all();
            EXPECT_EQ(log.has_prefix("slots: "), c.decided) << log.all();
            if (with_state) {
                // Nothing decoded: a preamble alone locks no offset.
                EXPECT_FALSE(state.locked_offset_hz.has_value());
                EXPECT_EQ(state.pending.size(), 1u);
                EXPECT_FALSE(state.burst_at_start);
            }
        }
    }
}

TEST(Streaming, CallsResumeAtTheirLastPeak) {
    // Without a state: no virtual bursts, the last burst waits for the next buffer, and
    // everything decoded is flushed at the end of the call.
    const ModemConfig cfg = config(4, 300, 16, 8, 2);
    const std::vector<uint8_t> message = letters(39);
    const std::vector<float> signal = encode(message, cfg);  // bursts at 0, 288, ..., 1440; closing at 1728
    const size_t n = 60;

    LogCapture log;
    DecodeResult whole = decode(with_room(signal, cfg), cfg, true, nullptr);
    EXPECT_EQ(whole.bytes, message);
    EXPECT_EQ(whole.resume_sample, 1728 * n);

    // Silence in front is not a burst in streaming mode.
    log.clear();
    std::vector<float> late = silence(cfg, 40);
    append(late, with_room(signal, cfg));
    EXPECT_EQ(decode(late, cfg, true, nullptr).bytes, message);
    EXPECT_TRUE(log.has("slots: 6 attempted, 6 decoded; 39 bytes emitted")) << log.all();
}

TEST(Streaming, BurstsAreDecidedOnceTheHorizonHasArrived) {
    // A burst is decoded, or taken for a message boundary, only when the buffer holds more than
    // the horizon from its preamble on; the call ends before the first that it cannot decide.
    const ModemConfig cfg = config(4, 300, 16, 8, 2);
    const std::vector<uint8_t> message = letters(39);  // blocks of 13 bytes, two copies each
    const std::vector<float> signal = encode(message, cfg);
    const size_t n = 60;
    struct Case {
        size_t rows;
        size_t resume;           // in rows
        size_t decoded_slots;
        size_t bytes;            // blocks 0 and 1 out once both copies of each are decided
    };
    const std::vector<Case> cases = {
        {kHorizon, 0, 0, 0},             // exactly the horizon from the first preamble on: not yet
        {kHorizon + 1, 288, 1, 0},       // the first burst decided; block 0 waits for its copy
        {kHorizon + 289, 576, 2, 13},
        {4 * 288 + 32 + 200, 864, 3, 13},  // a cut inside a burst changes nothing before it
        {1760, 1152, 4, 26},               // the whole stream: the last three bursts wait
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        LogCapture log;
        DecoderState state;
        const DecodeResult r = decode(signal.data(), std::min(c.rows * n, signal.size()), cfg, true, &state);
        EXPECT_EQ(r.resume_sample, c.resume * n);
        const std::vector<uint8_t> out(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(c.bytes));
        EXPECT_EQ(r.bytes, out);
        EXPECT_TRUE(log.has("slots: " + std::to_string(c.decoded_slots) + " attempted, " +
                            std::to_string(c.decoded_slots) + " decoded; " + std::to_string(c.bytes) +
                            " bytes emitted"))
            << log.all();
        EXPECT_FALSE(log.mentions("message boundary")) << log.all();
    }
}

TEST(Streaming, MissingCopyHoldsLaterBlocksUntilTheFinalCall) {
    const ModemConfig cfg = config(4, 300, 16, 8, 2);
    const std::vector<uint8_t> message = letters(78);  // six blocks, twelve bursts
    std::vector<float> samples;
    for (int block = 0; block < 6; ++block) {
        const std::vector<uint8_t> piece(message.begin() + block * 13, message.begin() + block * 13 + 13);
        for (int copy = 0; copy < 2; ++copy) {
            std::vector<float> b = burst(cfg, block, piece, copy_key(cfg, block, copy));
            if (block == 3 && copy == 1) silence_data(cfg, b, 0, data_symbols_per_block(cfg));
            append(samples, b);
        }
    }
    append(samples, closing_preamble(cfg));
    const size_t closing = 12 * 288 * 60;
    samples = with_room(samples, cfg);

    DecoderState state;
    const DecodeResult first = decode(samples, cfg, true, &state);
    EXPECT_EQ(first.bytes, std::vector<uint8_t>(message.begin(), message.begin() + 39));
    EXPECT_EQ(first.resume_sample, closing);
    EXPECT_EQ(state.pending.size(), 1u);
    EXPECT_EQ(state.pending.count(3), 1u);
    EXPECT_EQ(state.held.size(), 2u);  // blocks 4 and 5
    EXPECT_EQ(state.emitted, (std::set<int>{0, 1, 2}));
    // The copy counter counts accepted copies only, so after the lost copy it wraps on the
    // first copy of each block: the hint ends at 5 after block 5's second copy, not at 6.
    EXPECT_EQ(state.permutation_hint, 5);

    // The final call with nothing new hands out block 3 and the held blocks after it.
    const DecodeResult last = decode(std::vector<float>{}, cfg, false, &state);
    EXPECT_EQ(last.bytes, std::vector<uint8_t>(message.begin() + 39, message.end()));
    EXPECT_EQ(last.resume_sample, 0u);
    EXPECT_TRUE(state.pending.empty());
    EXPECT_TRUE(state.held.empty());

    // A final call with a buffer decodes it as in batch mode and flushes the rest.
    DecoderState again;
    decode(samples, cfg, true, &again);
    const std::vector<float> tail(samples.begin() + static_cast<std::ptrdiff_t>(closing), samples.end());
    EXPECT_EQ(decode(tail, cfg, false, &again).bytes, std::vector<uint8_t>(message.begin() + 39, message.end()));
}

TEST(Streaming, DrainPrefersHeldOverPendingAndSkipsEmitted) {
    DecoderState state;
    state.locked_offset_hz = 3.0;
    state.held = {{7, {'H'}}, {9, {'9'}}};
    state.pending = {{7, {'P'}}, {2, {'2'}}, {5, {'5'}}};
    state.copies_seen = {{7, 1}, {2, 1}, {5, 1}};
    state.soft_copies = {{1.0}};
    state.emitted = {5};
    state.permutation_hint = 8;
    EXPECT_EQ(drain_decoder_state(state), (std::vector<uint8_t>{'2', 'H', '9'}));
    EXPECT_TRUE(state.held.empty());
    EXPECT_TRUE(state.pending.empty());
    EXPECT_TRUE(state.copies_seen.empty());
    EXPECT_TRUE(state.soft_copies.empty());
    EXPECT_EQ(state.emitted, (std::set<int>{2, 5, 7, 9}));
    EXPECT_EQ(state.locked_offset_hz, 3.0);
    EXPECT_EQ(state.permutation_hint, 8);
    EXPECT_TRUE(drain_decoder_state(state).empty());

    // The final call's early result is the same drain.
    DecoderState final_state;
    final_state.pending = {{1, {'a'}}};
    final_state.held = {{4, {'b'}}};
    const ModemConfig cfg = config(4, 300);
    EXPECT_EQ(decode(std::vector<float>(18000, 0.0f), cfg, false, &final_state).bytes,
              (std::vector<uint8_t>{'a', 'b'}));
}

// A receiver as a user writes one: every call's buffer starts at the previous resume_sample
// and is extended by the next piece that arrived; a final call ends the stream.
struct Reception {
    std::vector<uint8_t> bytes;
    size_t calls = 0;
    size_t longest_buffer = 0;  // samples handed to one call
};

template <class NextPiece>
Reception receive_with(const std::vector<float>& signal, const ModemConfig& cfg, NextPiece&& next_piece) {
    Reception rx;
    DecoderState state;
    std::vector<float> buffer;
    size_t next = 0;
    while (next < signal.size()) {
        const size_t take = std::min(next_piece(), signal.size() - next);
        buffer.insert(buffer.end(), signal.begin() + static_cast<std::ptrdiff_t>(next),
                      signal.begin() + static_cast<std::ptrdiff_t>(next + take));
        next += take;
        rx.longest_buffer = std::max(rx.longest_buffer, buffer.size());
        ++rx.calls;
        const DecodeResult r = decode(buffer, cfg, true, &state);
        rx.bytes.insert(rx.bytes.end(), r.bytes.begin(), r.bytes.end());
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.resume_sample));
    }
    const DecodeResult r = decode(buffer, cfg, false, &state);
    rx.bytes.insert(rx.bytes.end(), r.bytes.begin(), r.bytes.end());
    return rx;
}

// Pieces of a fixed number of samples, or of random sizes from 1 to 4000 when piece is 0.
Reception receive(const std::vector<float>& signal, const ModemConfig& cfg, size_t piece, uint32_t seed = 1) {
    Pcg64 rng(seed);
    return receive_with(signal, cfg,
                        [&] { return piece > 0 ? piece : 1 + static_cast<size_t>(rng.next_u64() % 4000); });
}

// Uneven pieces of a few bursts each.
std::vector<uint8_t> receive_in_pieces(const std::vector<float>& signal, const ModemConfig& cfg) {
    static const size_t kPieces[] = {41003, 77011, 52999, 100009, 60777, 35011};
    size_t i = 0;
    return receive_with(signal, cfg, [&] { return kPieces[i++ % std::size(kPieces)]; }).bytes;
}

// Pieces as a sound card or a socket hands them over: 10, 20 and 100 ms, and random sizes.
const size_t kPieceSizes[] = {180, 360, 1800, 0};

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

TEST(Streaming, ReceiverLoopAt45BaudKeepsABoundedBufferThroughLongNoise) {
    // 15 s of noise, a message and 15 s of noise in 10 ms pieces: more than two bursts of noise on
    // either side, so that without the bound the buffer would outgrow them. The loop gives what
    // batch decoding gives and never holds more than the horizon and a piece.
    const ModemConfig cfg = config(4, 45);  // bursts of 288 symbols of 400 samples: 6.4 s
    const std::vector<uint8_t> message = payload(13);
    const size_t n = symbol_samples(cfg);
    const size_t noise = 15 * 18000 / n * n;
    std::vector<float> signal(noise, 0.0f);
    append(signal, encode(message, cfg));
    signal.insert(signal.end(), noise, 0.0f);
    signal = with_noise(signal, cfg.sample_rate, 10.0, 4515);
    ASSERT_EQ(decode_batch(signal, cfg).bytes, message);
    const Reception rx = receive(signal, cfg, 180);
    EXPECT_EQ(rx.bytes, message);
    const size_t horizon = 2 * 288 + 32 + 3;
    EXPECT_GT(noise, 2 * 288 * n);
    EXPECT_LE(rx.longest_buffer, horizon * n + n + 180);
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
    // A beacon: the same message, 5 s of noise, the same message. The pause ends the first
    // message in the receiver loop as it does in batch decoding, so the second is not taken for
    // copies of blocks already emitted.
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

TEST(Streaming, FinalCallLeavesAStateForTheNextStream) {
    // After the final call the state is a new one: a second stream with the same payload on the
    // same state comes out whole.
    const ModemConfig cfg = config(4, 300, 16, 8, 2);
    const std::vector<uint8_t> message = letters(39);
    const std::vector<float> signal = with_room(encode(message, cfg), cfg);
    DecoderState state;
    for (int stream = 0; stream < 2; ++stream) {
        SCOPED_TRACE(stream);
        DecodeResult r = decode(signal, cfg, true, &state);
        const std::vector<float> rest(signal.begin() + static_cast<std::ptrdiff_t>(r.resume_sample), signal.end());
        const std::vector<uint8_t> last = decode(rest, cfg, false, &state).bytes;
        r.bytes.insert(r.bytes.end(), last.begin(), last.end());
        EXPECT_EQ(r.bytes, message);
        EXPECT_TRUE(state.emitted.empty());
        EXPECT_FALSE(state.locked_offset_hz.has_value());
        EXPECT_EQ(state.permutation_hint, 0);
    }
}

TEST(Streaming, MissedPreambleIsNoMessageBoundary) {
    // One tone with 16-byte blocks and eight copies: some preambles of the benchmark payload's
    // bursts are not found. A buffer whose rhythm search saw no later peak took each for a
    // boundary and emitted a block twice; the horizon now shows the next preamble on the rhythm.
    const ModemConfig cfg = config(1, 300, 16, 8, 8);
    const std::vector<uint8_t> message = payload(16);
    const std::vector<float> signal = encode(message, cfg);
    ASSERT_EQ(decode_batch(signal, cfg).bytes, message);
    for (size_t piece : kPieceSizes) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(receive(signal, cfg, piece).bytes, message);
    }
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
    // In bursts of silence, and 256 symbols: about a burst's data, which the span rule takes for a
    // slot between the first message's closing preamble and the next message.
    for (size_t gap : {size_t{0}, burst, 2 * burst, 3 * burst, 10 * burst, size_t{256}}) {
        for (size_t count : {2, 3}) {
            SCOPED_TRACE(testing::Message() << "gap " << gap << ", " << count << " messages");
            std::vector<float> signal;
            std::vector<uint8_t> expected;
            for (size_t m = 0; m < count; ++m) {
                if (m > 0) append(signal, silence(cfg, gap));
                append(signal, encode(messages[m], cfg));
                // Without a gap a closing preamble lies 32 symbols before the next message's first
                // preamble, too close for the detector to tell the two apart; the last burst before
                // it still ends before that preamble and is decoded.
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

// A receiver that listens for a long time before anything is sent keeps a bounded buffer.
TEST(Streaming, BufferStaysBoundedWhileNothingIsReceived) {
    const ModemConfig cfg = config(4, 300);
    const size_t n = symbol_samples(cfg);
    const std::vector<uint8_t> message = payload(100);
    std::vector<float> signal(30 * 18000, 0.0f);  // 30 s before the message
    append(signal, encode(message, cfg));
    signal = with_noise(signal, cfg.sample_rate, 10.0, 30);

    const Reception rx = receive(signal, cfg, 360);
    EXPECT_EQ(rx.bytes, message);
    // At most the horizon, the part of a symbol left over and one piece.
    EXPECT_LE(rx.longest_buffer, kHorizon * n + n + 360);

    // Without a preamble a call keeps the horizon's worth of rows, and no fewer.
    const std::vector<float> noise(signal.begin(), signal.begin() + static_cast<std::ptrdiff_t>(1000 * n + 17));
    for (const bool with_state : {false, true}) {
        DecoderState state;
        EXPECT_EQ(decode(noise, cfg, true, with_state ? &state : nullptr).resume_sample, (1000 - kHorizon) * n);
        EXPECT_EQ(decode(noise.data(), 500 * n, cfg, true, with_state ? &state : nullptr).resume_sample, 0u);
    }
}

TEST(Streaming, LockHoldsThroughLessThanABurstWithoutPreamble) {
    const ModemConfig cfg = config(4, 300);  // bursts of 288 symbols
    for (const size_t rows : {size_t{40}, size_t{287}, size_t{288}}) {
        SCOPED_TRACE(rows);
        DecoderState state;
        state.locked_offset_hz = 12.0;
        state.pending = {{7, {'p', '7'}}};
        state.copies_seen = {{7, 1}};
        state.permutation_hint = 5;
        const DecodeResult r = decode(silence(cfg, rows), cfg, true, &state);
        EXPECT_EQ(r.resume_sample, 0u);
        const bool lost = rows >= 288;
        EXPECT_EQ(state.locked_offset_hz.has_value(), !lost);
        EXPECT_EQ(state.lock_lost, lost);
        const std::vector<uint8_t> drained = {'p', '7'};
        EXPECT_EQ(r.bytes, lost ? drained : std::vector<uint8_t>());
        EXPECT_EQ(state.pending.empty(), lost);
        EXPECT_EQ(state.permutation_hint, lost ? 0 : 5);
    }
}

}  // namespace
}  // namespace corvane::codec
