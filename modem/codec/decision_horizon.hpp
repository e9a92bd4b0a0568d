#pragma once

#include <cstddef>

namespace corvane::codec {

// When a streaming call decides a burst and where it resumes, in rows of its buffer. Rows are
// counted unsigned and saturate rather than wrap: an interleaver geometry may make a burst longer
// than any buffer.
//
// - A burst is decided (decoded, or taken for a message boundary) only once the buffer holds more
//   than the horizon from its peak on: two bursts, so that the detector has seen past it with the
//   statistics of a long enough buffer, and the preamble of a peak up to four rows late on the
//   rhythm after a missed one (a peak is found only with all its rows). Within the horizon a call
//   sees every peak a batch decode would weigh for that burst.
// - A call that decided nothing resumes no earlier than the horizon before its last row: only a
//   preamble there could still begin a burst that is not yet decided.
// - A locked call that finds no preamble keeps the lock while its buffer is shorter than a burst,
//   and otherwise has heard a pause.
class DecisionHorizon {
public:
    DecisionHorizon(size_t preamble_length, size_t data_symbols);

    size_t burst() const { return burst_; }
    size_t rows() const { return horizon_; }

    // Whether a buffer of `rows` rows decides the burst whose preamble starts at `peak`.
    bool decides(size_t rows, size_t peak) const { return rows - peak > horizon_; }
    // The row a call resumes at when it decided nothing: as far back as a burst could begin
    // that a later call must still decide.
    size_t undecided_from(size_t rows) const { return rows > horizon_ ? rows - horizon_ : 0; }
    // Whether a locked call of `rows` rows without a preamble has heard a pause.
    bool pause(size_t rows) const { return rows >= burst_; }

private:
    size_t burst_;
    size_t horizon_;
};

// a + b and a * b, or the largest size_t where they do not fit: a row count no buffer reaches.
size_t saturating_add(size_t a, size_t b);
size_t saturating_mul(size_t a, size_t b);

}  // namespace corvane::codec
