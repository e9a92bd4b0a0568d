#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modem/codec/config.hpp"
#include "modem/codec/decision_horizon.hpp"
#include "modem/codec/decoder.hpp"
#include "modem/codec/mfsk.hpp"

namespace corvane::codec {

// What the front end of one decode call hands to the slot loop: the symbol grid, the
// energies at the coarse offset, the burst starts with their offsets, and the working
// samples (the caller's buffer, or the call's padded copy).
struct SlotLoopInput {
    int64_t samples_per_symbol = 0;  // N
    size_t preamble_length = 0;      // L
    size_t data_symbols = 0;         // D
    double coarse_hz = 0.0;
    const SymbolEnergies* energies = nullptr;
    const float* samples = nullptr;
    size_t count = 0;
    std::vector<size_t> peaks;    // ascending burst starts, in rows
    std::vector<double> offsets;  // frequency offset of each peak
    bool first_peak_virtual = false;  // streaming: the first peak stands for a missed preamble
};

// Ends the current message of a stream that paused: the payloads of its held and pending blocks
// not yet emitted, ascending, and a state whose next block starts a new message.
std::vector<uint8_t> end_paused_message(DecoderState& state);

// What the slot loop gives the call: its result, and what a stream's lock depends on.
struct SlotLoopOutput {
    DecodeResult result;
    int32_t decoded = 0;          // slots whose block was accepted, alone or by combining
    bool message_ended = false;   // the spans showed a boundary between messages
};

// Decodes the slots between consecutive peaks, combines failed copies, reassembles the
// blocks and ends the call. With a state the block bookkeeping is the state's. A streaming
// call decides only the bursts the horizon lets it, and says where its next buffer begins.
SlotLoopOutput decode_slots(SlotLoopInput input, const ModemConfig& config, bool streaming, DecoderState* state);

}  // namespace corvane::codec
