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
// samples (the caller's buffer, or the call's padded copy). Row counts are unsigned and
// saturate rather than wrap: an interleaver geometry may give a burst longer than any buffer.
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

// a + b and a * b, or the largest size_t where they do not fit: a row count no buffer reaches.
inline size_t saturating_add(size_t a, size_t b) { return b > SIZE_MAX - a ? SIZE_MAX : a + b; }
inline size_t saturating_mul(size_t a, size_t b) { return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b; }

// The rows of a burst, L + D, saturated.
inline size_t burst_rows(size_t preamble_length, size_t data_symbols) {
    return saturating_add(preamble_length, data_symbols);
}
// The rows a streaming call needs from a peak on before it decides on the burst there: two
// bursts, so that the detector has seen past it with the statistics of a long enough buffer, and
// the preamble of a peak up to four rows late on the rhythm after a missed one (a peak is found
// only with all its rows), so that the call decides as a batch decode of the whole recording.
inline size_t decision_rows(size_t burst, size_t preamble_length) {
    return saturating_add(saturating_add(burst, burst), saturating_add(preamble_length, 3));
}
// The oldest row of a streaming buffer of `rows` rows at which a preamble could still begin a
// burst that the call may not decide: where a call that decided nothing resumes.
inline size_t undecided_from(size_t rows, size_t decide_after) {
    return rows > decide_after ? rows - decide_after : 0;
}

// Ends the current message of a stream that paused: the payloads of its held and pending blocks
// not yet emitted, ascending, and a state whose next block starts a new message.
std::vector<uint8_t> end_paused_message(DecoderState& state);

// Decodes the slots between consecutive peaks, combines failed copies, reassembles the
// blocks and ends the call. With a state the block bookkeeping is the state's.
DecodeResult decode_slots(SlotLoopInput input, const ModemConfig& config, bool streaming, DecoderState* state);

}  // namespace corvane::codec
