// Reading a burst: key order, block payloads, acceptance by copy key, combining copies; and what the
// decoder makes of whole streams built burst by burst, so that single copies can be damaged or
// mis-keyed.

#include "modem/codec/slot_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "modem/codec/message_book.hpp"
#include "modem/codec/slot_loop.hpp"
#include "tests/codec/decoder_fixtures.hpp"

namespace corvane::codec {
namespace {

using namespace testing_support;
using Kind = BurstStep::Kind;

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

// The soft values of one burst built by the fixtures.
std::vector<double> soft_of(const ModemConfig& cfg, const std::vector<float>& one_burst) {
    const SymbolEnergies e = demodulate(one_burst, cfg, 0.0);
    return demap_soft(e.slice(kPreambleLength, data_symbols_per_block(cfg)), cfg.num_tones);
}

TEST(SlotDecoder, CopyIsAcceptedWhenItsKeyIsOneOfItsBlocksCopyKeys) {
    struct Case {
        int repeats;
        uint32_t key;
        bool accepted;
        int64_t copy;
    };
    const std::vector<uint8_t> piece = letters(13);
    for (const Case& c : std::vector<Case>{{1, 5, true, 0}, {1, 9, false, 0}, {2, 21, true, 1}, {2, 13, false, 0}}) {
        SCOPED_TRACE(testing::Message() << "repeats " << c.repeats << " key " << c.key);
        const ModemConfig cfg = config(4, 300, 16, 8, c.repeats);
        SlotDecoder decoder(cfg);
        const std::optional<SlotDecoder::Accepted> a =
            decoder.decode_copy(soft_of(cfg, burst(cfg, 5, piece, c.key)), permutation_candidates(5));
        ASSERT_EQ(a.has_value(), c.accepted);
        if (a) {
            EXPECT_EQ(a->block, 5);
            EXPECT_EQ(a->copy, c.copy);
            EXPECT_EQ(block_payload(a->result.data), piece);
        }
    }
}

TEST(SlotDecoder, CopiesThatFailAloneDecodeTogether) {
    const ModemConfig cfg = config(4, 300, 16, 8, 2);
    const size_t d = data_symbols_per_block(cfg);
    const std::vector<uint8_t> piece = letters(13);
    std::vector<float> first = burst(cfg, 3, piece, copy_key(cfg, 3, 0));
    std::vector<float> second = burst(cfg, 3, piece, copy_key(cfg, 3, 1));
    silence_data(cfg, first, 0, d / 2);       // copy 0 keeps only its second half
    silence_data(cfg, second, d / 2, d - d / 2);  // copy 1 keeps only its first half
    const std::vector<double> a = soft_of(cfg, first);
    const std::vector<double> b = soft_of(cfg, second);

    SlotDecoder decoder(cfg);
    EXPECT_FALSE(decoder.decode_copy(a, permutation_candidates(3)));
    EXPECT_FALSE(decoder.decode_copy(b, permutation_candidates(3)));
    // With their places known: block 3, copies 0 and 1.
    const std::optional<SlotDecoder::Accepted> placed = decoder.decode_block({&a, &b}, {0, 1}, 3);
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(block_payload(placed->result.data), piece);
    EXPECT_FALSE(decoder.decode_block({&a, &b}, {0, 1}, 4));  // another block's keys
    // Unplaced: every base key is tried, and the one that maps to the decoded index wins.
    const std::optional<SlotDecoder::Accepted> run = decoder.decode_run({&a, &b}, permutation_candidates(0));
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->block, 3);
    // Taken in the wrong order, the first is no copy 0: nothing is accepted.
    EXPECT_FALSE(decoder.decode_run({&b, &a}, permutation_candidates(0)));
}

// Whole streams built burst by burst.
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
    static DecodeResult traced(const std::vector<float>& samples, const ModemConfig& cfg, DecodeTrace& trace) {
        return decode(samples.data(), samples.size(), cfg, false, nullptr, &trace);
    }
    static size_t count(const DecodeTrace& t, Kind kind) {
        return static_cast<size_t>(std::count_if(t.decisions.begin(), t.decisions.end(),
                                                 [&](const DecodeDecision& d) { return d.step.kind == kind; }));
    }
    static size_t new_messages(const DecodeTrace& t) {
        return static_cast<size_t>(std::count_if(t.decisions.begin(), t.decisions.end(),
                                                 [](const DecodeDecision& d) { return d.new_message; }));
    }

    LogCapture log;
};

TEST_F(SlotStream, BurstBuilderMatchesTheEncoder) {
    const ModemConfig cfg = config(8, 300, 16, 8, 2);
    const std::vector<uint8_t> message = letters(30);
    EXPECT_EQ(stream_of(cfg, bursts_of(cfg, message)), encode(message, cfg));
}

TEST_F(SlotStream, NextMessageMayStartAgainAtBlockZero) {
    const ModemConfig cfg = config(4, 300);
    const std::vector<uint8_t> first = letters(26, 'a');
    const std::vector<uint8_t> second = letters(13, 'A');
    std::vector<float> samples = encode(first, cfg);
    append(samples, silence(cfg, 100));
    append(samples, encode(second, cfg));

    std::vector<uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    DecodeTrace trace;
    EXPECT_EQ(traced(samples, cfg, trace).bytes, both);
    // The first message's last block is full, so the burst after its closing preamble is read too
    // (it might have been a next block) and fails; the second message's first burst places it.
    EXPECT_EQ(new_messages(trace), 2u);
    EXPECT_TRUE(log.has("slots: 4 attempted, 3 decoded; 39 bytes emitted")) << log.all();
}

TEST_F(SlotStream, MessagesBackToBackOnOneRhythmAreTwoMessages) {
    // The second message's bursts follow the first's without a closing preamble between, in its
    // rhythm, and reuse its block indices: each burst tells where its own message began. The same
    // message sent twice so is received twice.
    struct Case {
        const char* label;
        int repeats;
        std::vector<uint8_t> first;
        std::vector<uint8_t> second;
    };
    const std::vector<uint8_t> a = letters(26, 'a');
    const std::vector<uint8_t> b = letters(26, 'A');
    std::vector<uint8_t> alike = a;  // begins as the first message, then goes its own way
    std::copy(b.begin() + 13, b.end(), alike.begin() + 13);
    const std::vector<Case> cases = {
        {"another message", 1, a, b},
        {"another message, two copies", 2, a, b},
        {"a message that begins alike", 1, a, alike},
        {"the same message again", 1, a, a},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ModemConfig cfg = config(4, 300, 16, 8, c.repeats);
        std::vector<std::vector<float>> bursts = bursts_of(cfg, c.first);
        for (std::vector<float>& burst : bursts_of(cfg, c.second)) bursts.push_back(std::move(burst));
        std::vector<uint8_t> both = c.first;
        both.insert(both.end(), c.second.begin(), c.second.end());
        DecodeTrace trace;
        EXPECT_EQ(traced(stream_of(cfg, bursts), cfg, trace).bytes, both);
        EXPECT_EQ(new_messages(trace), 2u);
    }
}

TEST_F(SlotStream, BlockWithAFailingCopyIsFinalisedOnceItsCopiesHaveBeenRead) {
    const ModemConfig cfg = config(4, 300, 16, 8, 2);
    const std::vector<uint8_t> message = letters(26);
    std::vector<std::vector<float>> bursts = bursts_of(cfg, message);
    silence_data(cfg, bursts[1], 0, data_symbols_per_block(cfg));  // copy 1 of block 0

    EXPECT_EQ(decode_batch(stream_of(cfg, bursts), cfg).bytes, message);
    EXPECT_FALSE(log.has_prefix("flushing")) << log.all();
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
    silence_data(cfg, bursts[0], 0, d / 2);          // copy 0 keeps only its second half
    silence_data(cfg, bursts[1], d / 2, d - d / 2);  // copy 1 keeps only its first half

    // Neither copy decodes on its own ...
    for (size_t copy : {0, 1}) {
        log.clear();
        EXPECT_TRUE(decode_batch(stream_of(cfg, {bursts[copy]}), cfg).bytes.empty());
        EXPECT_TRUE(log.has("slots: 1 attempted, 0 decoded; 0 bytes emitted")) << log.all();
    }
    // ... together they do, as one decoded slot for the two.
    log.clear();
    DecodeTrace trace;
    EXPECT_EQ(traced(stream_of(cfg, bursts), cfg, trace).bytes, message);
    EXPECT_TRUE(log.has("slots: 2 attempted, 1 decoded; 13 bytes emitted")) << log.all();
    EXPECT_TRUE(log.has("1 slot(s) failed CRC/RS -- copies elsewhere may recover"));
    ASSERT_EQ(std::count_if(trace.decisions.begin(), trace.decisions.end(),
                            [](const DecodeDecision& x) { return x.decoded && x.combined && x.block == 0; }),
              1);

    // Sent in the wrong order the first copy is no copy 0: nothing is accepted.
    log.clear();
    EXPECT_TRUE(decode_batch(stream_of(cfg, {bursts[1], bursts[0]}), cfg).bytes.empty());
    EXPECT_TRUE(log.has("slots: 2 attempted, 0 decoded; 0 bytes emitted")) << log.all();
}

TEST_F(SlotStream, CopiesOfABlockAreCombinedByTheirPlaceOnceTheMessageIsPlaced) {
    // Four copies. Block 0 decodes and places the message. Block 1's preambles are silenced and each
    // of its copies keeps only a third of its data, so that none decodes alone: the reading stops,
    // the closing preamble on the message's grid takes it up again, and block 1's copies are read
    // where the grid puts them and combined with the keys of their places.
    const ModemConfig cfg = config(4, 300, 16, 8, 4);
    const size_t d = data_symbols_per_block(cfg);
    const size_t n = symbol_samples(cfg);
    const std::vector<uint8_t> message = letters(26);
    std::vector<std::vector<float>> bursts = bursts_of(cfg, message);
    for (size_t j = 0; j < 4; ++j) {
        std::vector<float>& b = bursts[4 + j];
        const std::vector<float> whole = b;
        std::fill(b.begin(), b.end(), 0.0f);
        const size_t kept = kPreambleLength + (j % 3) * d / 3;
        std::copy(whole.begin() + static_cast<std::ptrdiff_t>(kept * n),
                  whole.begin() + static_cast<std::ptrdiff_t>((kept + d / 3) * n),
                  b.begin() + static_cast<std::ptrdiff_t>(kept * n));
    }
    DecodeTrace trace;
    EXPECT_EQ(traced(stream_of(cfg, bursts), cfg, trace).bytes, message);
    std::vector<int64_t> placed;
    for (const DecodeDecision& x : trace.decisions)
        if (x.step.kind == Kind::kMissedPreamble && x.step.ordinal && !x.combined) placed.push_back(x.step.row);
    EXPECT_EQ(placed, (std::vector<int64_t>{4 * 288, 5 * 288, 6 * 288, 7 * 288}));
    EXPECT_EQ(std::count_if(trace.decisions.begin(), trace.decisions.end(),
                            [](const DecodeDecision& x) { return x.decoded && x.combined && x.block == 1; }),
              1);
}

TEST(SlotLoop, BurstIsReadAtTheOffsetItsPreambleGives) {
    // Tones one spacing above the plan, measured at the plan: every symbol reads as its neighbour.
    // A fine search that reaches that far gives the found burst its own offset, and its data are
    // demodulated again there.
    for (double fine : {0.0, 310.0}) {
        SCOPED_TRACE(fine);
        ModemParams p = params(4, 300);
        p.fine_search_hz = fine;
        p.fine_step_hz = 5.0;
        const ModemConfig cfg(p);
        const std::vector<uint8_t> message = letters(13);
        const std::vector<float> signal = encode(message, shifted(cfg, 300.0));
        const SymbolEnergies energies = demodulate(signal, cfg, 0.0);

        DecoderState state;
        state.lattice.peaks = {0};
        MessageBook book(state, false, cfg.block_repeats);
        SlotLoop loop(cfg, state, book, nullptr, state.permutation_hint);
        CallRows rows;
        rows.samples = signal.data();
        rows.count = signal.size();
        rows.samples_per_symbol = symbol_samples(cfg);
        rows.energies = &energies;
        loop.run(rows, {std::numeric_limits<int64_t>::max(), static_cast<int64_t>(energies.num_symbols), true}, false);
        book.end_call();
        EXPECT_EQ(loop.attempted(), 1);
        EXPECT_EQ(book.output() == message, fine > 0.0);
    }
}

}  // namespace
}  // namespace corvane::codec
