#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "modem/codec/config.hpp"

namespace corvane::codec {

// Called with an emptied chunk; returns true with the next chunk (possibly empty), false at the end.
using ChunkSource = std::function<bool(std::vector<uint8_t>&)>;
// Receives each burst's samples in stream order, then the closing preamble.
using SampleSink = std::function<void(const std::vector<float>&)>;

void encode_stream(const ChunkSource& source, const ModemConfig& config, const SampleSink& sink);

// The whole signal of one payload.
std::vector<float> encode(const std::vector<uint8_t>& payload, const ModemConfig& config);

// The symbols of one copy of a block as the stream carries it, preamble first: `data` is the block's
// data bytes (rs_data_bytes of them, header included), `key` the copy's interleaver key.
std::vector<int> copy_symbols(const std::vector<uint8_t>& data, const ModemConfig& config, uint32_t key);

}  // namespace corvane::codec
