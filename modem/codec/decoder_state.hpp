#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "modem/codec/mfsk.hpp"
#include "modem/codec/preamble_detector.hpp"

namespace corvane::codec {

// Stream rows count symbol periods from the first sample of a stream; a batch decode is a stream
// of one buffer. Burst positions and peaks are stream rows, so that what one call decided stays
// in place for the next.

// Where the reading of bursts stands.
//
// Invariants between calls:
// - `peaks` is ascending and holds only rows at or after every burst read so far, except the
//   peaks inside failed bursts of a reading, which stay until the reading passes them or ends;
// - while `reading`, `message_start` is set and burst `next_ordinal` of the message is the next
//   one to be decided; `anchor` is then empty;
// - `lookback` holds ordinals below the burst that placed the message, ascending;
// - `run_rows` lists the bursts read since `anchor` was taken, while no burst of theirs decoded.
struct LatticeState {
    std::deque<int64_t> peaks;  // found preambles not yet read or passed over
    // No burst before this row is read for a message placed later: it ends the last burst that
    // decoded.
    int64_t front = INT64_MIN;

    // The current message, known once one of its bursts decoded: the row where its first burst
    // began, so that every burst of it has a place (its block and copy), and how far it is read.
    std::optional<int64_t> message_start;
    int64_t next_ordinal = 0;
    bool reading = false;
    int64_t last_accepted_block = -1;  // the highest block of the message with a copy accepted
    std::optional<int64_t> last_block;  // the message's last block, once its short payload showed it
    std::deque<int64_t> lookback;       // ordinals behind the placing burst still to read
    // Where a reading that ended stopped: a preamble found later on the grid takes it up again, and
    // the bursts up to `bridge_ordinal` are read.
    int64_t last_read_ordinal = -1;
    std::optional<int64_t> bridge_ordinal;
    bool reading_open = false;  // the reading stopped but may still be taken up again

    // While no burst has placed a message: the next burst to read on the rhythm of found peaks.
    std::optional<int64_t> anchor;
    bool anchor_found = false;  // a found preamble, or a burst whose preamble was missed
    int64_t run_front = 0;      // the front when the run began
    int64_t run_first_row = 0;
    bool run_confirmed = false;  // a second burst kept its rhythm
    std::vector<int64_t> run_rows;  // the bursts read by runs while no message is placed
    // Bursts before a run's first one, read once its rhythm is confirmed: the preambles of a
    // message's first bursts may all have been missed.
    std::deque<int64_t> lead;
    // Runs that ended unplaced, the latest last: a preamble found later on the rhythm of one, within
    // the lookback, takes it up again, and the bursts up to `bridge_to` are read.
    struct EndedRun {
        int64_t first_row = 0;
        int64_t last_row = 0;
        bool confirmed = false;
    };
    std::vector<EndedRun> ended_runs;
    std::optional<int64_t> bridge_to;
};

// What a stream keeps of its audio for the next call. The caller keeps the samples from the resume
// point on; the stream keeps the symbol rows of those samples, demodulated at `offset_hz`, with the
// samples of the first and the last of them, which recognise the caller's next buffer, and the rows
// before them that a later decision may still read (bursts read where no preamble was found need
// only their rows). A call appends its new rows here and works on them in place.
struct StreamRows {
    int64_t first_row = 0;       // stream row of the energies' first row
    int64_t samples_row = 0;     // stream row of the caller's next buffer's first sample
    double offset_hz = 0.0;      // of the rows from samples_row on
    SymbolEnergies energy;
    std::vector<float> first_symbol;  // the samples of row samples_row and of the last row
    std::vector<float> last_symbol;
    // Where, in the last buffer, the caller was told to resume: a caller that keeps its whole
    // buffer hands the kept rows back from there.
    size_t resume_sample = 0;
};

// The coarse offset of a stream that has not locked one: the estimate in use and the rows that
// came since it was made.
struct StreamEstimate {
    std::optional<double> offset_hz;
    size_t rows_since = 0;
};

struct DecoderState;

// While a stream has not locked its offset, its decisions are made at estimates from the audio
// heard so far, which may still be off. So the stream keeps itself as it stood a little while ago
// (at most kRewindSeconds of audio, or two bursts, back): once a burst decodes and locks an offset
// that some of the decisions since were not made at, those decisions are made again at it, from
// the samples the caller still holds. Nothing is emitted before a first burst decodes, so nothing
// emitted is taken back.
struct StreamRewind {
    std::shared_ptr<const DecoderState> point;
    int64_t taken_at_row = 0;  // the stream's rows when it was taken
    bool has_offset = false;    // a decision has been made since
    bool offset_moved = false;  // decisions since were made at more than one offset
    double offset_hz = 0.0;     // the offset they were made at, while it did not move
};

// What a streaming caller keeps between decode calls. The first fields are the record's public
// contract; the rest is grouped by what it serves.
//
// - The lock: `locked_offset_hz`, `lock_lost`.
// - The message book: `emitted`, `pending`, `copies_seen`, `held` (block indices of the current
//   message). `pending` and `copies_seen` have the same keys; no index is both pending and held;
//   an emitted index is neither pending nor held, except a held one that a flush then skips.
// - The combiner: `soft_copies` and `soft_copy_rows`, one row per copy, ascending: the failed
//   copies kept for combining.
// - `permutation_hint`: the key tried first where a burst's place is not known.
// - The lattice, the detector, the kept rows, the estimate and the rewind: where the stream's
//   reading stands.
//
// A message ends in one place, MessageBook::end_message, when a burst of another message decodes
// or the stream ends; where its rhythm ends, only its pending blocks are finalised.
struct DecoderState {
    std::optional<double> locked_offset_hz;
    bool lock_lost = false;
    std::set<int> emitted;
    std::map<int, std::vector<uint8_t>> pending;
    std::map<int, int> copies_seen;
    std::map<int, std::vector<uint8_t>> held;
    std::vector<std::vector<double>> soft_copies;
    int32_t permutation_hint = 0;

    std::vector<int64_t> soft_copy_rows;
    LatticeState lattice;
    std::optional<PreambleDetector> detector;
    StreamRows rows;
    StreamEstimate estimate;
    StreamRewind rewind;
};

}  // namespace corvane::codec
