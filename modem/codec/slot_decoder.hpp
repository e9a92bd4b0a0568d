#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modem/codec/config.hpp"
#include "modem/codec/decoder.hpp"
#include "modem/codec/mfsk.hpp"

namespace corvane::codec {

// What the front end of one decode call hands to the slot loop: the symbol grid, the
// energies at the coarse offset, the burst starts with their offsets, and the working
// samples (the caller's buffer, or the call's padded copy).
struct SlotLoopInput {
    int64_t samples_per_symbol = 0;  // N
    int64_t preamble_length = 0;     // L
    int64_t data_symbols = 0;        // D
    double coarse_hz = 0.0;
    const SymbolEnergies* energies = nullptr;
    const float* samples = nullptr;
    size_t count = 0;
    std::vector<size_t> peaks;    // ascending burst starts, in rows
    std::vector<double> offsets;  // frequency offset of each peak
};

// Decodes the slots between consecutive peaks, combines failed copies, reassembles the
// blocks and ends the call. With a state the block bookkeeping is the state's.
DecodeResult decode_slots(SlotLoopInput input, const ModemConfig& config, bool streaming, DecoderState* state);

}  // namespace corvane::codec
