#include "modem/codec/encoder.hpp"

#include <algorithm>
#include <string>

#include "modem/codec/block_frame.hpp"
#include "modem/codec/mfsk.hpp"
#include "modem/codec/preamble.hpp"
#include "modem/fec/block_codec.hpp"
#include "modem/fec/convolutional.hpp"
#include "modem/fec/interleaver.hpp"
#include "modem/support/errors.hpp"

namespace corvane::codec {
namespace {

// block_index is carried in two header bytes.
constexpr uint32_t kMaxBlocks = 65536;

// What every block of one stream shares.
struct StreamContext {
    int32_t k;        // block data bytes, header included
    size_t m;         // payload bytes of a full block
    const ModemConfig& config;
    const std::vector<int>& preamble;
    const SampleSink& sink;
};

void check_block_index(uint32_t index) {
    if (index >= kMaxBlocks) {
        throw EncodeError("stream too long: block_index exceeded " + std::to_string(kMaxBlocks - 1));
    }
}

// The preamble and the data symbols of one copy of a block, from its convolutionally coded bits.
std::vector<int> burst_of(const std::vector<uint8_t>& coded, const ModemConfig& cfg, const std::vector<int>& preamble,
                          uint32_t key) {
    const fec::InterleaveGeometry geometry{cfg.interleave_rows, cfg.interleave_cols};
    const std::vector<uint8_t> padded =
        rs::pad_to_multiple(fec::interleave(coded, geometry, key), static_cast<size_t>(cfg.bits_per_symbol()));
    const std::vector<int> symbols = bits_to_symbols(padded, cfg.num_tones);
    std::vector<int> burst;
    burst.reserve(preamble.size() + symbols.size());
    burst.insert(burst.end(), preamble.begin(), preamble.end());
    burst.insert(burst.end(), symbols.begin(), symbols.end());
    return burst;
}

// Frames, codes and sends every copy of one block.
void encode_block(const StreamContext& ctx, const uint8_t* piece, size_t length, uint32_t block_index) {
    const ModemConfig& cfg = ctx.config;
    std::vector<uint8_t> data(static_cast<size_t>(ctx.k), 0);
    write_block_header(data, length, block_index);
    std::copy(piece, piece + length, data.begin() + kBlockHeaderBytes);

    // Codeword, bits and convolutional code are the same for every copy; only the interleaver key
    // differs, so they are computed once.
    const std::vector<uint8_t> coded = fec::convolutional_encode(rs::bytes_to_bits(cfg.codec->encode(data)));

    for (int32_t j = 0; j < cfg.block_repeats; ++j)
        ctx.sink(modulate(burst_of(coded, cfg, ctx.preamble, copy_key(block_index, j, cfg.block_repeats)), cfg));
}

// Length of the whole signal, so the result grows only once; 0 where encode_stream will refuse the
// payload or the figure would be unreasonably large to reserve up front.
size_t expected_samples(size_t payload_bytes, const ModemConfig& config) {
    const int32_t k = config.codec->data_bytes;
    if (k <= kBlockHeaderBytes || k >= 257) return 0;
    const uint64_t m = static_cast<uint64_t>(k - kBlockHeaderBytes);
    const uint64_t blocks = payload_bytes == 0 ? 1 : (payload_bytes + m - 1) / m;
    if (blocks > kMaxBlocks) return 0;
    const uint64_t burst = static_cast<uint64_t>(kPreambleLength) + data_symbols_per_block(config);
    const uint64_t repeats = static_cast<uint64_t>(config.block_repeats);
    const uint64_t n = static_cast<uint64_t>(config.samples_per_symbol());
    const uint64_t limit = uint64_t{1} << 31;
    if (burst > limit || repeats > limit || n > limit) return 0;
    if (repeats * burst > limit) return 0;
    const uint64_t symbols = blocks * (repeats * burst) + static_cast<uint64_t>(kPreambleLength);
    if (symbols > limit / n) return 0;
    return static_cast<size_t>(symbols * n);
}

}  // namespace

void encode_stream(const ChunkSource& source, const ModemConfig& config, const SampleSink& sink) {
    const int32_t k = config.codec->data_bytes;
    if (k <= kBlockHeaderBytes) {
        throw ConfigError("rs_data_bytes must be >= " + std::to_string(kBlockHeaderBytes + 1) +
                          " (header + 1 payload byte)");
    }
    if (k >= 257) throw ConfigError("rs_data_bytes must be <= 256 (length header is 1 byte)");

    const std::vector<int>& preamble = preamble_symbols(config.num_tones);
    const std::vector<float> closing = modulate(preamble, config);
    const StreamContext ctx{k, static_cast<size_t>(k - kBlockHeaderBytes), config, preamble, sink};

    std::vector<uint8_t> pending;
    std::vector<uint8_t> chunk;
    uint32_t block_index = 0;
    bool block_sent = false;

    while (true) {
        chunk.clear();
        if (!source(chunk)) break;
        pending.insert(pending.end(), chunk.begin(), chunk.end());
        // Full blocks are cut from the front; the consumed bytes are dropped once per chunk, so a
        // large chunk is not shifted block by block.
        size_t used = 0;
        while (pending.size() - used >= ctx.m) {
            check_block_index(block_index);
            encode_block(ctx, pending.data() + used, ctx.m, block_index);
            used += ctx.m;
            ++block_index;
        }
        if (used > 0) {
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
            block_sent = true;
        }
    }
    if (!pending.empty() || !block_sent) {
        check_block_index(block_index);
        encode_block(ctx, pending.data(), pending.size(), block_index);
    }
    sink(closing);
}

std::vector<int> copy_symbols(const std::vector<uint8_t>& data, const ModemConfig& config, uint32_t key) {
    const std::vector<uint8_t> coded = fec::convolutional_encode(rs::bytes_to_bits(config.codec->encode(data)));
    return burst_of(coded, config, preamble_symbols(config.num_tones), key);
}

std::vector<float> encode(const std::vector<uint8_t>& payload, const ModemConfig& config) {
    std::vector<float> result;
    result.reserve(expected_samples(payload.size(), config));
    bool delivered = false;
    const ChunkSource whole_payload_source = [&](std::vector<uint8_t>& chunk) {
        if (delivered) return false;
        chunk = payload;
        delivered = true;
        return true;
    };
    const SampleSink append_samples_sink = [&](const std::vector<float>& samples) {
        result.insert(result.end(), samples.begin(), samples.end());
    };
    encode_stream(whole_payload_source, config, append_samples_sink);
    return result;
}

}  // namespace corvane::codec
