#include "modem/codec/encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "modem/codec/block_frame.hpp"
#include "modem/codec/frequency.hpp"
#include "modem/codec/mfsk.hpp"
#include "modem/codec/preamble.hpp"
#include "modem/fec/block_codec.hpp"
#include "modem/fec/convolutional.hpp"
#include "modem/fec/interleaver.hpp"
#include "modem/support/errors.hpp"

namespace corvane::codec {
namespace {

constexpr size_t kL = kPreambleLength;

ModemConfig worked_config(int repeats) {
    ModemParams p;  // 4 tones at 300 baud, 18000 Hz, 16 data and 8 parity bytes, CRC, 8 x 32
    p.block_repeats = repeats;
    return ModemConfig(p);
}

// Block data of one block: length, big-endian index, payload, zero fill up to k bytes.
std::vector<uint8_t> block_data(const ModemConfig& cfg, uint16_t index, const std::vector<uint8_t>& piece) {
    std::vector<uint8_t> d(static_cast<size_t>(cfg.codec->data_bytes), 0);
    d[0] = static_cast<uint8_t>(piece.size());
    d[1] = static_cast<uint8_t>(index >> 8);
    d[2] = static_cast<uint8_t>(index & 0xFF);
    std::copy(piece.begin(), piece.end(), d.begin() + 3);
    return d;
}

// One burst built from its parts: preamble, then the coded and interleaved block data.
std::vector<float> expected_burst(const ModemConfig& cfg, const std::vector<uint8_t>& data, uint32_t key) {
    const auto coded = fec::convolutional_encode(rs::bytes_to_bits(cfg.codec->encode(data)));
    const auto il = fec::interleave(coded, {cfg.interleave_rows, cfg.interleave_cols}, key);
    const auto symbols = bits_to_symbols(rs::pad_to_multiple(il, static_cast<size_t>(cfg.bits_per_symbol())),
                                         cfg.num_tones);
    std::vector<int> burst = preamble_symbols(cfg.num_tones);
    burst.insert(burst.end(), symbols.begin(), symbols.end());
    return modulate(burst, cfg);
}

// Every sink call of one stream, kept separately.
std::vector<std::vector<float>> collect(const std::vector<uint8_t>& payload, const ModemConfig& cfg) {
    std::vector<std::vector<float>> calls;
    bool done = false;
    encode_stream(
        [&](std::vector<uint8_t>& chunk) {
            if (done) return false;
            chunk = payload;
            done = true;
            return true;
        },
        cfg, [&](const std::vector<float>& s) { calls.push_back(s); });
    return calls;
}

std::vector<uint8_t> counting_payload(size_t n) {
    std::vector<uint8_t> p(n);
    std::iota(p.begin(), p.end(), uint8_t{0});
    return p;
}

// Burst sizes and the closing preamble: every call but the last is one burst, the last the bare preamble.
void expect_layout(const std::vector<std::vector<float>>& calls, const ModemConfig& cfg, size_t bursts) {
    const size_t n = static_cast<size_t>(cfg.samples_per_symbol());
    const size_t d = data_symbols_per_block(cfg);
    ASSERT_EQ(calls.size(), bursts + 1);
    for (size_t i = 0; i < bursts; ++i) EXPECT_EQ(calls[i].size(), (kL + d) * n) << i;
    EXPECT_EQ(calls.back(), modulate(preamble_symbols(cfg.num_tones), cfg));
}

TEST(Encoder, WorkedHundredBytePayload) {
    const ModemConfig cfg = worked_config(2);
    const std::vector<uint8_t> payload = counting_payload(100);
    const auto calls = collect(payload, cfg);

    // 8 blocks of 2 copies, bursts of 32 + 256 symbols of 60 samples.
    ASSERT_EQ(data_symbols_per_block(cfg), 256u);
    expect_layout(calls, cfg, 16);
    EXPECT_EQ(calls[0].size(), 288u * 60u);

    // The last block carries payload bytes 91 to 99; its copies use keys 7 and 23.
    const std::vector<uint8_t> last(payload.begin() + 91, payload.end());
    const std::vector<uint8_t> data = block_data(cfg, 7, last);
    const std::vector<uint8_t> head = {0x09, 0x00, 0x07};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), data.begin()));
    EXPECT_EQ(calls[14], expected_burst(cfg, data, 7));
    EXPECT_EQ(calls[15], expected_burst(cfg, data, 23));
    // A full block: bytes 0 to 12 in block 0, keys 0 and 16.
    const std::vector<uint8_t> first(payload.begin(), payload.begin() + 13);
    EXPECT_EQ(calls[0], expected_burst(cfg, block_data(cfg, 0, first), 0));
    EXPECT_EQ(calls[1], expected_burst(cfg, block_data(cfg, 0, first), 16));

    // encode() is the concatenation: 4640 symbols of 60 samples.
    const std::vector<float> whole = encode(payload, cfg);
    ASSERT_EQ(whole.size(), 4640u * 60u);
    std::vector<float> joined;
    for (const auto& c : calls) joined.insert(joined.end(), c.begin(), c.end());
    EXPECT_EQ(whole, joined);
}

TEST(Encoder, CopySymbolsCodeOneCopyOfADecodedBlockAgain) {
    // A receiver that decoded a block codes any copy of it again, preamble first, exactly as sent.
    const ModemConfig cfg = worked_config(2);
    const std::vector<uint8_t> payload = counting_payload(100);
    const auto calls = collect(payload, cfg);
    const std::vector<uint8_t> last(payload.begin() + 91, payload.end());
    const std::vector<uint8_t> data = block_data(cfg, 7, last);
    EXPECT_EQ(copy_key(7, 0, 2), 7u);
    EXPECT_EQ(copy_key(7, 1, 2), 23u);
    EXPECT_EQ(modulate(copy_symbols(data, cfg, copy_key(7, 1, 2)), cfg), calls[15]);
    EXPECT_EQ(modulate(copy_symbols(block_data(cfg, 0, {payload.begin(), payload.begin() + 13}), cfg,
                                    copy_key(0, 0, 2)),
                       cfg),
              calls[0]);
}

TEST(Encoder, EmptyPayloadSendsOneEmptyBlock) {
    // Three copies: step 32 / 3 = 10, keys 0, 10 and 20.
    const ModemConfig cfg = worked_config(3);
    const auto calls = collect({}, cfg);
    expect_layout(calls, cfg, 3);
    const std::vector<uint8_t> data = block_data(cfg, 0, {});
    EXPECT_EQ(data, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(calls[0], expected_burst(cfg, data, 0));
    EXPECT_EQ(calls[1], expected_burst(cfg, data, 10));
    EXPECT_EQ(calls[2], expected_burst(cfg, data, 20));
    EXPECT_EQ(encode({}, cfg).size(), (3 * (kL + 256) + kL) * 60);
}

TEST(Encoder, BlockBoundaries) {
    const ModemConfig cfg = worked_config(1);
    // Exactly k - 3 bytes: one block and no empty second block.
    const auto full = collect(counting_payload(13), cfg);
    expect_layout(full, cfg, 1);
    EXPECT_EQ(full[0], expected_burst(cfg, block_data(cfg, 0, counting_payload(13)), 0));
    // k - 2 bytes: the second block carries the one byte left.
    const auto over = collect(counting_payload(14), cfg);
    expect_layout(over, cfg, 2);
    EXPECT_EQ(over[1], expected_burst(cfg, block_data(cfg, 1, {13}), 1));
}

TEST(Encoder, KeysRepeatEveryThirtyTwoBlocks) {
    // One copy per block: block i uses key i mod 32, so blocks 0 and 32 share a permutation.
    ModemParams p;
    p.rs_data_bytes = 4;  // one payload byte per block
    p.rs_parity_bytes = 2;
    p.crc = false;
    const ModemConfig cfg(p);
    const std::vector<uint8_t> payload(33, 0xAB);
    const auto calls = collect(payload, cfg);
    expect_layout(calls, cfg, 33);
    EXPECT_EQ(calls[32], expected_burst(cfg, block_data(cfg, 32, {0xAB}), 0));
    EXPECT_EQ(calls[31], expected_burst(cfg, block_data(cfg, 31, {0xAB}), 31));
}

TEST(Encoder, SignalDoesNotDependOnChunking) {
    const ModemConfig cfg = worked_config(2);
    const std::vector<uint8_t> payload = counting_payload(61);
    const std::vector<float> reference = encode(payload, cfg);

    auto run = [&](const std::vector<std::vector<uint8_t>>& chunks, const std::vector<uint8_t>& with_false) {
        size_t next = 0;
        std::vector<float> out;
        encode_stream(
            [&](std::vector<uint8_t>& chunk) {
                EXPECT_TRUE(chunk.empty());
                if (next == chunks.size()) {
                    chunk = with_false;  // delivered together with the end: ignored
                    return false;
                }
                chunk = chunks[next++];
                return true;
            },
            cfg, [&](const std::vector<float>& s) { out.insert(out.end(), s.begin(), s.end()); });
        return out;
    };

    std::vector<std::vector<uint8_t>> bytewise;
    for (uint8_t b : payload) bytewise.push_back({b});
    std::vector<std::vector<uint8_t>> uneven = {{}, {}};
    for (size_t pos = 0, len = 1; pos < payload.size(); pos += len, len = len * 3 % 17 + 1) {
        const size_t end = std::min(payload.size(), pos + len);
        uneven.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(pos),
                            payload.begin() + static_cast<std::ptrdiff_t>(end));
        uneven.emplace_back();
    }

    EXPECT_EQ(run({payload}, {}), reference);
    EXPECT_EQ(run(bytewise, {}), reference);
    EXPECT_EQ(run(uneven, {}), reference);
    EXPECT_EQ(run({payload}, {1, 2, 3, 4, 5}), reference);
    // A source that ends at once gives the empty payload's signal.
    EXPECT_EQ(run({}, {9, 9}), encode({}, cfg));
}

TEST(Encoder, RejectsBlockSizesOutsideTheHeaderRangeBeforeReading) {
    ModemParams p;
    p.rs_data_bytes = 3;  // accepted by the configuration, not by the stream format
    const ModemConfig small(p);

    ModemConfig large = worked_config(1);
    auto codec = std::make_shared<rs::BlockCodec>(*large.codec);
    codec->data_bytes = 257;
    large.codec = codec;

    struct Case {
        const ModemConfig* cfg;
        const char* message;
    };
    const Case cases[] = {{&small, "rs_data_bytes must be >= 4 (header + 1 payload byte)"},
                          {&large, "rs_data_bytes must be <= 256 (length header is 1 byte)"}};
    for (const Case& c : cases) {
        int source_calls = 0, sink_calls = 0;
        try {
            encode_stream(
                [&](std::vector<uint8_t>&) {
                    ++source_calls;
                    return false;
                },
                *c.cfg, [&](const std::vector<float>&) { ++sink_calls; });
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const ConfigError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(source_calls, 0);
        EXPECT_EQ(sink_calls, 0);
        EXPECT_THROW(encode({1, 2, 3}, *c.cfg), ConfigError);
    }
}

TEST(Encoder, StreamHoldsAtMost65536Blocks) {
    // Small bursts keep this fast: one payload byte per block, 16 tones carry the 76 coded bits in
    // 19 symbols, and 8 samples per symbol.
    ModemParams p;
    p.tone_plan() = MfskParams(16, 2250.0, 18000.0, 1500.0, 100.0, 0.25);
    p.rs_data_bytes = 4;
    p.rs_parity_bytes = 0;
    p.crc = false;
    p.interleave_rows = 1;
    p.interleave_cols = 1;
    const ModemConfig cfg(p);
    ASSERT_EQ(data_symbols_per_block(cfg), 19u);
    const size_t burst_len = (kL + 19) * 8;
    const std::vector<float> closing = modulate(preamble_symbols(16), cfg);

    struct Count {
        size_t bursts = 0;
        bool closed = false;
        std::vector<float> last;
    };
    auto run = [&](size_t bytes, Count& count) {
        std::vector<uint8_t> payload(bytes, 0x5C);
        bool done = false;
        encode_stream(
            [&](std::vector<uint8_t>& chunk) {
                if (done) return false;
                chunk.swap(payload);
                done = true;
                return true;
            },
            cfg,
            [&](const std::vector<float>& s) {
                if (s.size() == burst_len) {
                    ++count.bursts;
                    count.last = s;
                } else {
                    count.closed = s == closing;
                }
            });
    };

    Count ok;
    run(65536, ok);
    EXPECT_EQ(ok.bursts, 65536u);
    EXPECT_TRUE(ok.closed);
    // Header bytes FF FF, key 65535 mod 32.
    ASSERT_EQ(ok.last, expected_burst(cfg, block_data(cfg, 65535, {0x5C}), 31));

    Count over;
    try {
        run(65537, over);
        ADD_FAILURE() << "no error";
    } catch (const EncodeError& e) {
        EXPECT_STREQ(e.what(), "stream too long: block_index exceeded 65535");
    }
    EXPECT_EQ(over.bursts, 65536u);
    EXPECT_FALSE(over.closed);
}

TEST(EncoderConcurrency, ParallelStreamsMatchSerialOnes) {
    // Threads that start together fill the shared preamble, Gray and permutation caches at once; each
    // must still produce the serial signal, and the offset searches must agree on it.
    ModemParams p;
    p.tone_plan() = MfskParams(8, 300.0, 18000.0, 1600.0, 300.0, 0.25);
    p.block_repeats = 4;
    const ModemConfig cfg(p);
    const std::vector<uint8_t> payload = counting_payload(50);

    constexpr int kThreads = 4;
    std::vector<std::vector<float>> signals(kThreads);
    std::vector<double> coarse(kThreads), fine(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            signals[t] = encode(payload, cfg);
            coarse[t] = estimate_coarse_offset(signals[t].data(), signals[t].size(), cfg, 200.0);
            fine[t] = refine_offset(signals[t].data(), kL * 60, cfg, preamble_symbols(8), 20.0, 1.0, coarse[t]);
        });
    }
    for (auto& th : threads) th.join();

    const std::vector<float> serial = encode(payload, cfg);
    const double serial_coarse = estimate_coarse_offset(serial.data(), serial.size(), cfg, 200.0);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(signals[t], serial) << t;
        EXPECT_EQ(coarse[t], serial_coarse) << t;
        EXPECT_EQ(fine[t], refine_offset(serial.data(), kL * 60, cfg, preamble_symbols(8), 20.0, 1.0, serial_coarse));
    }
}

}  // namespace
}  // namespace corvane::codec
