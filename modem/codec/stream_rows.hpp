#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "modem/codec/config.hpp"
#include "modem/codec/decoder_state.hpp"
#include "modem/codec/mfsk.hpp"

namespace corvane::codec {

// Where the samples the stream asked its caller to keep, those from the last resume_sample on, begin
// in the caller's next buffer. The caller may keep them alone, a margin before them, its whole buffer
// or a ring of its own, and appends what arrived since; so they are found by their content, not by
// where they should be. A place fits where the buffer holds their first symbol, the samples spread
// evenly over them, and the end of the last buffer where they end (StreamJoint). The places the
// caller's habit predicts are tried first (the margin it kept last time, the last resume_sample for a
// caller that keeps its whole buffer, the buffer's start), then every place. Where several fit, which
// only audio that repeats itself (digital silence) allows, the one that leaves about as many new
// samples as the last buffer brought is taken, the earlier of two. None fits: the buffer does not
// continue the stream (none is returned). A stream that has not begun continues at the first sample.
std::optional<size_t> find_kept_rows(const StreamJoint& joint, const float* samples, size_t count,
                                     size_t samples_per_symbol);

// Remembers how the buffer just decoded ends, for the next one: its kept samples (from `resume`
// on), where the previous ones were found in it (`kept_at`), and its last samples.
void remember_kept(StreamJoint& joint, const float* samples, size_t count, size_t kept_at, size_t resume,
                   size_t samples_per_symbol);

// The kept rows whose samples the caller's buffer holds, from samples_row on.
size_t rows_with_samples(const StreamRows& kept);

// Brings the kept rows up to this buffer, in place, at offset_hz. Where the buffer continues them
// (`continuing`), the rows of its samples that were measured at offset_hz are used again and only
// the rows after them are measured now; at another offset, the rows from redo_row on are measured
// again and those before it are left as they are. Otherwise the rows are the buffer's alone, from
// stream row `samples_row` on. Every row is measured on its own samples, so the rows hold the same
// values, bit for bit, as demodulating the buffer whole.
void update_rows(StreamRows& kept, bool continuing, const float* samples, size_t count, int64_t samples_row,
                 const ModemConfig& config, double offset_hz, int64_t redo_row);

// Keeps the rows from stream row `rows_from` on for the next call, whose buffer starts at stream row
// `samples_from`. Rows are dropped from the front only a good many at a time, so that a stream fed
// in small pieces does not move its rows on every call.
void keep_rows(StreamRows& kept, int64_t rows_from, int64_t samples_from);

}  // namespace corvane::codec
