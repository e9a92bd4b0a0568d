// The slot loop: key order, block payloads, the span rule with spurious peaks and message
// boundaries, re-demodulation, acceptance by copy key, pending copies and soft combining.

#include "modem/codec/slot_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "tests/codec/decoder_fixtures.hpp"

namespace corvane::codec {
namespace {

using namespace testing_support;

TEST(PermutationCandidates, NearestKeysFirstUpperBeforeLower) {
    const std::vector<size_t> from0 = permutation_candidates(0);
    std::vector<size_t> expected = {0};
    for (size_t d = 1; d <= 15; ++d) {
        expected.push_back(d);
        expected.push_back(32 - d);
    }
    expected.push_back(16);
    EXPECT_EQ(from0, expected);

    const std::vector<size_t> from_minus1 = permutation_candidates(-1);
    EXPECT_EQ(std::vector<size_t>(from_minus1.begin(), from_minus1.begin() + 5),
              (std::vector<size_t>{31, 0, 30, 1, 29}));

    const std::vector<size_t> from37 = permutation_candidates(37);
    EXPECT_EQ(from37, permutation_candidates(5));
    EXPECT_EQ(std::vector<size_t>(from37.end() - 3, from37.end()), (std::vector<size_t>{20, 22, 21}));

    for (int hint : {0, -1, 37, -33, 65535, -2147483647 - 1}) {
        std::vector<size_t> keys = permutation_candidates(hint);
        std::sort(keys.begin(), keys.end());
        std::vector<size_t> all(32);
        std::iota(all.begin(), all.end(), size_t{0});
        EXPECT_EQ(keys, all) << hint;
    }
}

TEST(BlockPayload, LengthByteBoundedByTheData) {
    struct Case {
        std::vector<uint8_t> data;
        std::vector<uint8_t> payload;
    };
    std::vector<uint8_t> short_block = {200, 0, 4};
    for (uint8_t i = 0; i < 13; ++i) short_block.push_back(static_cast<uint8_t>('a' + i));
    const std::vector<Case> cases = {
        {short_block, std::vector<uint8_t>(short_block.begin() + 3, short_block.end())},
        {{0, 0, 1, 9, 9, 9}, {}},
        {{2, 0, 1, 7, 8, 9}, {7, 8}},
        {{3, 0, 0, 7, 8, 9}, {7, 8, 9}},
        {{5, 1, 2}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(block_payload(c.data), c.payload);
}

// The slot loop fed directly with peaks of a test's choosing over a clean one-block signal.
class SlotLoop : public testing::Test {
protected:
    SlotLoop() : cfg(config(4, 300)), message(letters(13)) {
        signal = encode(message, cfg);  // burst at 0, closing preamble at 288
        energies = demodulate(signal, cfg, 0.0);
    }

    DecodeResult run(std::vector<size_t> peaks, std::vector<double> offsets = {}) {
        SlotLoopInput in;
        in.samples_per_symbol = cfg.samples_per_symbol();
        in.preamble_length = kPreambleLength;
        in.data_symbols = data_symbols_per_block(cfg);
        in.coarse_hz = 0.0;
        in.energies = &energies;
        in.samples = signal.data();
        in.count = signal.size();
        if (offsets.empty()) offsets.assign(peaks.size(), 0.0);
        in.peaks = std::move(peaks);
        in.offsets = std::move(offsets);
        return decode_slots(std::move(in), cfg, false, nullptr).result;
    }

    ModemConfig cfg;
    std::vector<uint8_t> message;
    std::vector<float> signal;
    SymbolEnergies energies;
    LogCapture log;
};

TEST_F(SlotLoop, SpuriousPeakInsideABurstIsDropped) {
    // 0 to 100 is no slot, but 288 keeps the rhythm, so 100 is spurious.
    EXPECT_EQ(run({0, 100, 288}).bytes, message);
    EXPECT_TRUE(log.has("slot 0: dropping spurious peak 100")) << log.all();
    EXPECT_EQ(log.level_of("slot 0: dropping spurious peak 100"), 10);
    EXPECT_TRUE(log.has("slots: 1 attempted, 1 decoded; 13 bytes emitted"));
}

TEST_F(SlotLoop, SpanWithinFourSymbolsOfTheBurstIsASlot) {
    struct Case {
        int miss;  // symbols by which the next peak misses the burst length
        bool slot;
    };
    for (const Case& c : std::vector<Case>{{-5, false}, {-4, true}, {0, true}, {4, true}, {5, false}}) {
        SCOPED_TRACE(c.miss);
        log.clear();
        // The next peak starts a burst of its own, so it is no spurious peak either.
        const size_t next = static_cast<size_t>(288 + c.miss);
        const DecodeResult r = run({0, next, next + 288});
        if (c.slot) {
            EXPECT_EQ(r.bytes, message);
            EXPECT_FALSE(log.mentions("message boundary")) << log.all();
        } else {
            EXPECT_TRUE(log.has("slot 0 span " + std::to_string(256 + c.miss) + ": message boundary")) << log.all();
        }
    }
}

TEST_F(SlotLoop, BurstBeforeABoundaryIsDecodedWhenItsRowsEndBeforeTheNextPeak) {
    // Five symbols too far for a slot, and no rhythm: still a boundary, but the burst's D rows
    // all lie before the next peak, so they are decoded first.
    EXPECT_EQ(run({0, 293}).bytes, message);
    EXPECT_TRUE(log.has("slot 0 span 261: message boundary")) << log.all();
    EXPECT_TRUE(log.has("slots: 1 attempted, 1 decoded; 13 bytes emitted")) << log.all();
    // Five symbols too close, the burst's last rows lie beyond the next peak, which starts a burst
    // of its own: a boundary without a slot.
    log.clear();
    EXPECT_TRUE(run({0, 283, 571}).bytes.empty());
    EXPECT_TRUE(log.has("slot 0 span 251: message boundary")) << log.all();
    EXPECT_TRUE(log.has_prefix("slots: 0 attempted")) << log.all();
}

TEST_F(SlotLoop, PeakOnTheRhythmBeyondABurstMarksAMissedPreamble) {
    // The next peak two bursts on: the preamble between was missed, so a virtual peak stands in
    // for it and this burst is a slot. Before, the rhythm search began one peak later and every
    // later true preamble was dropped in turn as spurious.
    std::vector<float> two = encode(letters(26), cfg);  // bursts at 0 and 288, closing at 576
    signal = two;
    energies = demodulate(signal, cfg, 0.0);
    EXPECT_EQ(run({0, 576}).bytes, letters(26));
    EXPECT_TRUE(log.has("slot 0: missed preamble, virtual peak at 288")) << log.all();
    EXPECT_EQ(log.level_of("slot 0: missed preamble, virtual peak at 288"), 10);
    EXPECT_TRUE(log.has("slots: 2 attempted, 2 decoded; 26 bytes emitted")) << log.all();
    // Two missed in a row, with a spurious peak in the first burst's data.
    log.clear();
    signal = encode(letters(39), cfg);  // bursts at 0, 288, 576, closing at 864
    energies = demodulate(signal, cfg, 0.0);
    EXPECT_EQ(run({0, 150, 864}).bytes, letters(39));
    EXPECT_TRUE(log.has("slot 0: dropping spurious peak 150")) << log.all();
    EXPECT_TRUE(log.has("slot 1: missed preamble, virtual peak at 576")) << log.all();
}

TEST_F(SlotLoop, PeakInsideABurstWithoutABurstAfterItIsToldByTheData) {
    // No rhythm and no burst after the peak at 100: a spurious peak, or the lone burst of a message
    // whose closing preamble is hidden. The burst at 0 decodes over it, so 100 was spurious.
    EXPECT_EQ(run({0, 100}).bytes, message);
    EXPECT_TRUE(log.has("slot 0: dropping spurious peak 100")) << log.all();
    EXPECT_TRUE(log.has("slots: 1 attempted, 1 decoded; 13 bytes emitted")) << log.all();
    // The closing preamble at 288 is followed by a peak that no burst follows: the rows after the
    // closing preamble do not decode, so 400 stays, as the start of another message.
    log.clear();
    EXPECT_EQ(run({0, 288, 400}).bytes, message);
    EXPECT_TRUE(log.has("slot 1 span 80: message boundary")) << log.all();
}

TEST_F(SlotLoop, BurstOffBySomeHertzIsDemodulatedAgain) {
    // Tones one spacing above the plan: at the coarse offset every symbol reads as its
    // neighbour; at the burst's own offset it reads right.
    signal = encode(message, shifted(cfg, 300.0));
    energies = demodulate(signal, cfg, 0.0);
    EXPECT_TRUE(run({0, 288}, {0.4, 0.0}).bytes.empty());
    EXPECT_TRUE(log.has("slots: 1 attempted, 0 decoded; 0 bytes emitted")) << log.all();
    log.clear();
    EXPECT_EQ(run({0, 288}, {300.0, 0.0}).bytes, message);
    EXPECT_TRUE(log.has("slots: 1 attempted, 1 decoded; 13 bytes emitted")) << log.all();
}

TEST_F(SlotLoop, BurstDemodulatedAgainReadsItsOwnRowsWhenTheNextPeakIsEarly) {
    // The next peak found 4 symbols early is still the next burst. Read again at the burst's own
    // offset, the burst's D rows are read all the same, as they are at the coarse offset; before,
    // the rows stopped at the next peak and the slot was skipped uncounted.
    EXPECT_EQ(run({0, 284}, {0.0, 0.0}).bytes, message);
    log.clear();
    EXPECT_EQ(run({0, 284}, {2.0, 0.0}).bytes, message);
    EXPECT_TRUE(log.has("slots: 1 attempted, 1 decoded; 13 bytes emitted")) << log.all();
}

// Whole streams built burst by burst, so single copies can be damaged or mis-keyed.
class SlotStream : public testing::Test {
protected:
    // The bursts of a payload cut into 13-byte blocks, every copy under its own key.
    static std::vector<std::vector<float>> bursts_of(const ModemConfig& cfg, const std::vector<uint8_t>& message) {
        std::vector<std::vector<float>> out;
        for (size_t start = 0, index = 0; start < message.size(); start += 13, ++index) {
            const std::vector<uint8_t> piece(message.begin() + static_cast<std::ptrdiff_t>(start),
                                             message.begin() + static_cast<std::ptrdiff_t>(std::min(start + 13, message.size())));
            for (int j = 0; j < cfg.block_repeats; ++j)
                out.push_back(burst(cfg, static_cast<int>(index), piece, copy_key(cfg, static_cast<int>(index), j)));
        }
        return out;
    }
    static std::vector<float> stream_of(const ModemConfig& cfg, const std::vector<std::vector<float>>& bursts) {
        std::vector<float> out;
        for (const auto& b : bursts) append(out, b);
        append(out, closing_preamble(cfg));
        return out;
    }

    // Streaming: one call that decides every burst, with silence enough after the stream, then
    // the final call.
    static std::vector<uint8_t> two_streaming_calls(const std::vector<float>& samples, const ModemConfig& cfg) {
        std::vector<float> with_room = samples;
        append(with_room, silence(cfg, 3 * burst_symbols(cfg)));
        DecoderState state;
        DecodeResult first = decode(with_room, cfg, true, &state);
        const std::vector<float> rest(with_room.begin() + static_cast<std::ptrdiff_t>(first.resume_sample),
                                      with_room.end());
        const std::vector<uint8_t> last = decode(rest, cfg, false, &state).bytes;
        first.bytes.insert(first.bytes.end(), last.begin(), last.end());
        return first.bytes;
    }

    LogCapture log;
};

TEST_F(SlotStream, BurstBuilderMatchesTheEncoder) {
    const ModemConfig cfg = config(8, 300, 16, 8, 2);
    const std::vector<uint8_t> message = letters(30);
    EXPECT_EQ(stream_of(cfg, bursts_of(cfg, message)), encode(message, cfg));
}

TEST_F(SlotStream, MessageBoundaryLetsTheNextMessageRestartAtBlockZero) {
    const ModemConfig cfg = config(4, 300);
    const std::vector<uint8_t> first = letters(26, 'a');
    const std::vector<uint8_t> second = letters(13, 'A');
    std::vector<float> samples = encode(first, cfg);
    append(samples, silence(cfg, 100));
    append(samples, encode(second, cfg));

    std::vector<uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(decode_batch(samples, cfg).bytes, both);
    // The closing preamble of the first message is peak 2; the next burst starts 100 symbols after it.
    EXPECT_TRUE(log.has("slot 2 span 100: message boundary")) << log.all();
    EXPECT_TRUE(log.has("slots: 3 attempted, 3 decoded; 39 bytes emitted"));
}

TEST_F(SlotStream, BoundaryFlushesPendingBlocksOfTheFirstMessage) {
    // Copy 1 of the first message's only block is silent: the block is still pending at the
    // boundary and goes out with the first message.
    const ModemConfig cfg = config(4, 300, 16, 8, 2);
    const std::vector<uint8_t> first = letters(13, 'a');
    const std::vector<uint8_t> second = letters(13, 'A');
    std::vector<std::vector<float>> bursts = bursts_of(cfg, first);
    silence_data(cfg, bursts[1], 0, data_symbols_per_block(cfg));
    std::vector<float> samples = stream_of(cfg, bursts);
    append(samples, silence(cfg, 100));
    append(samples, encode(second, cfg));

    std::vector<uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(decode_batch(samples, cfg).bytes, both);
    EXPECT_TRUE(log.has("flushing 1 unfinalised block(s) (message boundary)")) << log.all();
    EXPECT_FALSE(log.mentions("batch mode end"));
}

// Two messages sent back to back without a gap that the span rule can see: the second one's
// bursts follow the first one's in the burst rhythm and reuse its block indices.
TEST_F(SlotStream, BlockIndexReturningWithAnotherPayloadStartsANewMessage) {
    struct Case {
        const char* label;
        int repeats;
        std::vector<uint8_t> first;
        std::vector<uint8_t> second;
        std::vector<uint8_t> output;
        std::string boundary;  // the log line of the new message, "" for none
    };
    const std::vector<uint8_t> a = letters(26, 'a');
    const std::vector<uint8_t> b = letters(26, 'A');
    std::vector<uint8_t> alike = a;  // begins as the first message, then goes its own way
    std::copy(b.begin() + 13, b.end(), alike.begin() + 13);
    const auto cat = [](std::vector<uint8_t> x, const std::vector<uint8_t>& y) {
        x.insert(x.end(), y.begin(), y.end());
        return x;
    };
    const std::vector<Case> cases = {
        {"another message", 1, a, b, cat(a, b), "slot 2: block 0 decoded again with another payload: message boundary"},
        {"another message, two copies", 2, a, b, cat(a, b),
         "slot 4: block 0 decoded again with another payload: message boundary"},
        // Its first block repeated the first message's: it belongs to the new message all the same.
        {"a message that begins alike", 1, a, alike, cat(a, alike),
         "slot 3: block 1 decoded again with another payload: message boundary"},
        // Identical repeats of the same blocks stay duplicates.
        {"the same message again", 1, a, a, a, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ModemConfig cfg = config(4, 300, 16, 8, c.repeats);
        std::vector<std::vector<float>> bursts = bursts_of(cfg, c.first);
        for (std::vector<float>& burst : bursts_of(cfg, c.second)) bursts.push_back(std::move(burst));
        const std::vector<float> samples = stream_of(cfg, bursts);

        log.clear();
        EXPECT_EQ(decode_batch(samples, cfg).bytes, c.output);
        EXPECT_EQ(c.boundary.empty(), !log.mentions("message boundary")) << log.all();
        if (!c.boundary.empty()) {
            EXPECT_TRUE(log.has(c.boundary)) << log.all();
        }

        EXPECT_EQ(two_streaming_calls(samples, cfg), c.output);
    }
}

TEST_F(SlotStream, RepeatsAreCreditedToANewMessageOnlyWhenTheyCanBeItsFirstBlocks) {
    // A, A again, then B whose block 0 is lost and whose block 1 differs from A's. The repeats of
    // A's blocks 0 and 1 came before B's block 1; block 1 shows that A was sent again whole
    // before B began, so B is its block 1 alone, not A's block 0 with it.
    const ModemConfig cfg = config(4, 300);
    const std::vector<uint8_t> a = letters(26, 'a');
    const std::vector<uint8_t> b = letters(26, 'A');
    std::vector<std::vector<float>> bursts = bursts_of(cfg, a);
    for (std::vector<float>& burst : bursts_of(cfg, a)) bursts.push_back(std::move(burst));
    std::vector<std::vector<float>> second = bursts_of(cfg, b);
    silence_data(cfg, second[0], 0, data_symbols_per_block(cfg));
    for (std::vector<float>& burst : second) bursts.push_back(std::move(burst));
    const std::vector<float> samples = stream_of(cfg, bursts);

    std::vector<uint8_t> expected = a;
    expected.insert(expected.end(), b.begin() + 13, b.end());
    EXPECT_EQ(decode_batch(samples, cfg).bytes, expected);
    EXPECT_TRUE(log.has("slot 5: block 1 decoded again with another payload: message boundary")) << log.all();

    EXPECT_EQ(two_streaming_calls(samples, cfg), expected);
}

TEST_F(SlotStream, OneFailingCopyLeavesTheBlockPendingUntilTheEnd) {
    const ModemConfig cfg = config(4, 300, 16, 8, 2);
    const std::vector<uint8_t> message = letters(26);
    std::vector<std::vector<float>> bursts = bursts_of(cfg, message);
    silence_data(cfg, bursts[1], 0, data_symbols_per_block(cfg));  // copy 1 of block 0

    EXPECT_EQ(decode_batch(stream_of(cfg, bursts), cfg).bytes, message);
    EXPECT_TRUE(log.has("flushing 1 unfinalised block(s) (batch mode end)")) << log.all();
    const std::string failed = "1 slot(s) failed CRC/RS -- copies elsewhere may recover";
    EXPECT_TRUE(log.has(failed));
    EXPECT_EQ(log.level_of(failed), 40);
    EXPECT_TRUE(log.has("slots: 4 attempted, 3 decoded; 26 bytes emitted"));
}

TEST_F(SlotStream, TwoFailingCopiesAreRestoredByCombining) {
    const ModemConfig cfg = config(4, 300, 16, 8, 2);
    const size_t d = data_symbols_per_block(cfg);
    const std::vector<uint8_t> message = letters(13);
    std::vector<std::vector<float>> bursts = bursts_of(cfg, message);
    silence_data(cfg, bursts[0], 0, d / 2);      // copy 0 keeps only its second half
    silence_data(cfg, bursts[1], d / 2, d - d / 2);  // copy 1 keeps only its first half

    // Neither copy decodes on its own ...
    for (size_t copy : {0, 1}) {
        log.clear();
        EXPECT_TRUE(decode_batch(stream_of(cfg, {bursts[copy]}), cfg).bytes.empty());
        EXPECT_TRUE(log.has("slots: 1 attempted, 0 decoded; 0 bytes emitted")) << log.all();
    }
    // ... together they do, as one decoded slot for the two.
    log.clear();
    EXPECT_EQ(decode_batch(stream_of(cfg, bursts), cfg).bytes, message);
    EXPECT_TRUE(log.has("slots: 2 attempted, 1 decoded; 13 bytes emitted")) << log.all();
    EXPECT_TRUE(log.has("1 slot(s) failed CRC/RS -- copies elsewhere may recover"));
    EXPECT_FALSE(log.has_prefix("flushing"));

    // Sent in the wrong order the first stored copy is not copy 0: no combination is accepted.
    log.clear();
    EXPECT_TRUE(decode_batch(stream_of(cfg, {bursts[1], bursts[0]}), cfg).bytes.empty());
    EXPECT_TRUE(log.has("slots: 2 attempted, 0 decoded; 0 bytes emitted")) << log.all();
}

TEST_F(SlotStream, HeaderIndexMustFitACopyKey) {
    struct Case {
        int repeats;
        uint32_t key;
        bool accepted;
    };
    const std::vector<uint8_t> piece = letters(13);
    for (const Case& c : std::vector<Case>{{1, 5, true}, {1, 9, false}, {2, 21, true}, {2, 13, false}}) {
        SCOPED_TRACE(testing::Message() << "repeats " << c.repeats << " key " << c.key);
        const ModemConfig cfg = config(4, 300, 16, 8, c.repeats);
        log.clear();
        const DecodeResult r = decode_batch(stream_of(cfg, {burst(cfg, 5, piece, c.key)}), cfg);
        EXPECT_EQ(r.bytes, c.accepted ? piece : std::vector<uint8_t>{});
        EXPECT_TRUE(log.has_prefix(std::string("slots: 1 attempted, ") + (c.accepted ? "1" : "0") + " decoded;"))
            << log.all();
    }
}

}  // namespace
}  // namespace corvane::codec
