#pragma once

// The receiver loop a user writes: every call's buffer starts at the previous resume_sample and is
// extended by the next piece that arrived; a final call ends the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "modem/codec/config.hpp"
#include "modem/codec/decoder.hpp"
#include "modem/support/pcg64.hpp"

namespace corvane::codec::testing_support {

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
inline Reception receive(const std::vector<float>& signal, const ModemConfig& cfg, size_t piece, uint32_t seed = 1) {
    Pcg64 rng(seed);
    return receive_with(signal, cfg,
                        [&] { return piece > 0 ? piece : 1 + static_cast<size_t>(rng.next_u64() % 4000); });
}

// Uneven pieces of a few bursts each.
inline std::vector<uint8_t> receive_in_pieces(const std::vector<float>& signal, const ModemConfig& cfg) {
    static const size_t kPieces[] = {41003, 77011, 52999, 100009, 60777, 35011};
    size_t i = 0;
    return receive_with(signal, cfg, [&] { return kPieces[i++ % std::size(kPieces)]; }).bytes;
}

// Pieces as a sound card or a socket hands them over: 10, 20 and 100 ms, and random sizes.
inline constexpr size_t kPieceSizes[] = {180, 360, 1800, 0};

}  // namespace corvane::codec::testing_support
