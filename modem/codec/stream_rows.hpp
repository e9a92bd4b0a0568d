#pragma once

#include <cstddef>

#include "modem/codec/config.hpp"
#include "modem/codec/decoder.hpp"
#include "modem/codec/mfsk.hpp"
#include "modem/codec/preamble.hpp"

namespace corvane::codec {

// Whether the rows a streaming call kept belong to this buffer: the caller resumed where it was
// told to, so the buffer begins with the kept rows' samples.
bool kept_rows_match(const StreamRows& kept, const float* samples, size_t count, size_t samples_per_symbol);

// The energies of the buffer at offset_hz: the kept rows where they match the buffer and were
// demodulated at that offset, and only the rows after them demodulated now. The same values,
// bit for bit, as demodulating the whole buffer, since every row is measured on its own samples.
SymbolEnergies energies_with_kept(const StreamRows& kept, bool kept_match, const float* samples, size_t count,
                                  const ModemConfig& config, double offset_hz);

// Whether the kept rows serve a call at offset_hz: they match its buffer and were demodulated at
// that offset (compared bit for bit: rows at any other offset hold other values).
bool kept_rows_serve(const StreamRows& kept, bool kept_match, double offset_hz, size_t tones);

// Keeps the rows from `from_row` on for the next call, whose buffer starts there, and the
// detector's sums of the windows among them.
void keep_rows(StreamRows& kept, const SymbolEnergies& energies, const PreambleWindows& windows, size_t from_row,
               const float* samples, size_t samples_per_symbol, double offset_hz);

// The longest length of at most n whose only prime factors are 2, 3 and 5: a transform of it
// is fast and its plan serves every buffer of about that length (n >= 1).
size_t smooth_length_at_most(size_t n);

}  // namespace corvane::codec
