/*
 * Frames a fixed-size payload as one Reed-Solomon codeword and back. encode appends a big-endian
 * CRC-32 when crc is set and lets rs add parity. decode lets rs correct the codeword, then checks
 * and strips the CRC. The bit helpers unpack and repack bytes most significant bit first, and
 * round_up also gives the interleaver its padded length.
 */
#include "modem/fec/block_codec.hpp"

#include <array>
#include <stdexcept>
#include <string>

namespace corvane::rs {

namespace {

// Reflected (least significant bit first) CRC-32 table: entry n is byte n shifted through eight
// rounds of the division.
std::array<uint32_t, 256> build_crc32_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
        table[n] = c;
    }
    return table;
}

const std::array<uint32_t, 256>& crc32_table() {
    static const std::array<uint32_t, 256> table = build_crc32_table();
    return table;
}

}  // namespace

// rs is built before the size check runs, so a parity count outside 0..254 throws from ReedSolomon
// first. At the limit, data 223, parity 28 and CRC 4 give 255 and pass, while one more data byte
// gives 256 and throws. A wrapped total prints as a negative number.
BlockCodec::BlockCodec(const BlockCodecParams& params)
    : data_bytes(params.data_bytes),
      parity_bytes(params.parity_bytes),
      crc(params.crc),
      rs(params.parity_bytes) {
    // Wrapping 32-bit sum: a negative or overflowing total is rejected too.
    const uint32_t sum = static_cast<uint32_t>(data_bytes) + static_cast<uint32_t>(parity_bytes) +
                         (crc ? 4u : 0u);
    if (sum >= 256u) {
        throw std::invalid_argument("block_size " + std::to_string(static_cast<int32_t>(sum)) +
                                    " exceeds the 255-byte RS codeword limit; lower rs_data_bytes "
                                    "or rs_parity_bytes");
    }
}

std::vector<uint8_t> BlockCodec::encode(const std::vector<uint8_t>& data) const {
    // Compared as int64_t, so a negative data_bytes matches no payload and always throws.
    if (static_cast<int64_t>(data.size()) != static_cast<int64_t>(data_bytes)) {
        throw std::invalid_argument("payload must be exactly " + std::to_string(data_bytes) +
                                    " bytes, got " + std::to_string(data.size()));
    }
    std::vector<uint8_t> message = data;
    if (crc) {
        const uint32_t c = crc32(data);
        message.push_back(static_cast<uint8_t>(c >> 24));
        message.push_back(static_cast<uint8_t>((c >> 16) & 0xFF));
        message.push_back(static_cast<uint8_t>((c >> 8) & 0xFF));
        message.push_back(static_cast<uint8_t>(c & 0xFF));
    }
    return rs.encode(message);
}

std::optional<DecodedBlock> BlockCodec::decode(const std::vector<uint8_t>& codeword) const {
    std::optional<DecodedBlock> r = rs.decode(codeword);
    if (!r) return std::nullopt;
    if (!crc) return r;
    std::vector<uint8_t>& msg = r->data;
    // Fewer than four bytes cannot hold the CRC and are rejected. Exactly four leaves an empty
    // payload, whose CRC is still checked.
    if (msg.size() <= 3) return std::nullopt;
    const size_t k = msg.size() - 4;
    const uint32_t stored = (static_cast<uint32_t>(msg[k]) << 24) |
                            (static_cast<uint32_t>(msg[k + 1]) << 16) |
                            (static_cast<uint32_t>(msg[k + 2]) << 8) | static_cast<uint32_t>(msg[k + 3]);
    // A mismatch drops the block even when rs reported success, which catches a miscorrection. On
    // a match only the payload is kept, and rs's corrected count passes through.
    if (stored != crc32(msg.data(), k)) return std::nullopt;
    msg.resize(k);
    return r;
}

uint32_t crc32(const std::vector<uint8_t>& data) { return crc32(data.data(), data.size()); }

uint32_t crc32(const uint8_t* data, size_t length) {
    const std::array<uint32_t, 256>& table = crc32_table();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) c = table[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> bytes_to_bits(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> bits(bytes.size() * 8);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint8_t b = bytes[i];
        for (int k = 0; k < 8; ++k) bits[8 * i + k] = static_cast<uint8_t>((b >> (7 - k)) & 1u);
    }
    return bits;
}

std::vector<uint8_t> bits_to_bytes(const std::vector<uint8_t>& bits) {
    if (bits.size() % 8 != 0) {
        throw std::invalid_argument("bit length " + std::to_string(bits.size()) + " not a multiple of 8");
    }
    std::vector<uint8_t> bytes(bits.size() / 8);
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint8_t v = 0;
        // Only bit 0 of each element counts.
        for (int k = 0; k < 8; ++k) v |= static_cast<uint8_t>((bits[8 * i + k] & 1u) << (7 - k));
        bytes[i] = v;
    }
    return bytes;
}

std::vector<uint8_t> pad_to_multiple(const std::vector<uint8_t>& v, size_t m) {
    std::vector<uint8_t> out = v;
    out.resize(round_up(v.size(), m), 0);
    return out;
}

size_t round_up(size_t a, size_t m) {
    const uint64_t a64 = a;
    const uint64_t m64 = m;
    // m = 0 leaves a unchanged; otherwise a = 10, m = 4 gives 10 + 4 - 2 = 12.
    if (m64 == 0 || a64 % m64 == 0) return a;
    return static_cast<size_t>(a64 + m64 - (a64 % m64));
}

}  // namespace corvane::rs
