#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "modem/codec/config.hpp"
#include "modem/codec/decoder_state.hpp"
#include "modem/codec/mfsk.hpp"

namespace corvane::codec {

// Where the samples of the rows a stream kept begin in the caller's buffer: at its first sample,
// where a caller resumed as told, or where it was told to resume in the last buffer, where a caller
// keeps more of its audio than asked. Compared bit for bit with the kept first and last symbols.
std::optional<size_t> find_kept_rows(const StreamRows& kept, const float* samples, size_t count,
                                     size_t samples_per_symbol);

// The kept rows whose samples the caller's buffer holds, from samples_row on.
size_t rows_with_samples(const StreamRows& kept);

// A buffer that is not the stream's continuation starts a new stream of rows: the reading, the
// detector, the kept rows, the estimate and the kept copies go; the bookkeeping of blocks stays.
void restart_rows(DecoderState& state);

// Brings the kept rows up to this buffer, in place, at offset_hz: the rows of the buffer's samples
// that were kept are used again where they match (kept_match) and were demodulated at that offset,
// and only the rows after them are demodulated now; the rows kept before the buffer stay as they
// are. Without a match the rows are the buffer's alone, from stream row `samples_row` on. The
// buffer's rows hold the same values, bit for bit, as demodulating it whole, since every row is
// measured on its own samples.
void update_rows(StreamRows& kept, bool kept_match, const float* samples, size_t count, int64_t samples_row,
                 const ModemConfig& config, double offset_hz);

// Keeps the rows from stream row `rows_from` on for the next call, whose buffer starts at stream row
// `samples_from`; `samples` begin at stream row kept.samples_row.
void keep_rows(StreamRows& kept, int64_t rows_from, int64_t samples_from, const float* samples,
               size_t samples_per_symbol);

// The longest length of at most n whose only prime factors are 2, 3 and 5: a transform of it
// is fast and its plan serves every buffer of about that length (n >= 1).
size_t smooth_length_at_most(size_t n);

}  // namespace corvane::codec
