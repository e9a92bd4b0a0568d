#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "modem/fec/reed_solomon.hpp"

namespace corvane::rs {

struct BlockCodecParams {
    int32_t data_bytes = 0;
    int32_t parity_bytes = 0;
    bool crc = true;
};

// Frames one block: data, optional big-endian CRC-32, Reed-Solomon parity.
// Immutable after construction, so it is shared freely between threads.
class BlockCodec {
public:
    explicit BlockCodec(const BlockCodecParams& params);

    std::vector<uint8_t> encode(const std::vector<uint8_t>& data) const;
    std::optional<DecodedBlock> decode(const std::vector<uint8_t>& codeword) const;

    int32_t data_bytes;
    int32_t parity_bytes;
    bool crc;
    ReedSolomon rs;
};

uint32_t crc32(const std::vector<uint8_t>& data);
uint32_t crc32(const uint8_t* data, size_t length);

// One bit per element, most significant bit of each byte first.
std::vector<uint8_t> bytes_to_bits(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> bits_to_bytes(const std::vector<uint8_t>& bits);

std::vector<uint8_t> pad_to_multiple(const std::vector<uint8_t>& v, size_t m);
size_t round_up(size_t a, size_t m);

}  // namespace corvane::rs
