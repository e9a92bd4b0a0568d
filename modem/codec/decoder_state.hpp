#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "modem/codec/config.hpp"
#include "modem/codec/frequency.hpp"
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
    // A stream's: the offset each preamble still to be read was found at, and the peaks taken back
    // when its offset moved, with the offset they had been found at, until the rows around them have
    // been judged again (BurstLattice::withdraw_peaks).
    std::map<int64_t, double> found_at_hz;
    std::map<int64_t, double> set_aside_hz;
    // No burst before this row is read for a message placed later: it ends the last burst that
    // decoded.
    int64_t front = INT64_MIN;
    // The last peak taken from `peaks`, read or passed over.
    int64_t taken_through = INT64_MIN;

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

// How the caller's next buffer joins the stream. The caller keeps the samples from the resume point
// on (`kept` of them, to the end of its last buffer) and appends what arrived since; it may keep more
// before them (a margin, its whole buffer, a ring of its own). The next buffer is placed by its
// content: where it holds `head`, then the `spread` samples at their places over the kept ones, and
// `kept` samples on from its first the end of `tail`, the last samples of the last buffer (compared
// where the buffer reaches back that far). Where
// several places fit, which happens only where the audio repeats itself (digital silence), the one
// that leaves about as many new samples as the last buffer brought is taken. The places the caller's
// habit predicts are tried first (the same margin as last time, the same first sample as a caller
// that keeps its whole buffer, where it was told to begin), the whole buffer only where none fits. A
// buffer that holds no place is not the stream's continuation.
struct StreamJoint {
    bool started = false;  // a buffer of the stream has been decoded
    size_t kept = 0;
    std::vector<float> head;  // the first kept samples, up to a symbol
    std::vector<float> spread;  // kept samples spread evenly over them
    std::vector<float> tail;  // the last samples of the last buffer, up to a symbol, kept or not
    size_t margin = 0;        // where the kept samples began in the last buffer
    size_t resume = 0;        // the resume_sample the last call gave
    size_t fresh = 0;         // the new samples the last buffer brought
    bool keeps_whole = false;  // the caller was last seen keeping its whole buffer
};

// The rows of a stream that later decisions may read, and where the caller's samples begin. A call
// appends its new rows here and works on them in place. The rows from `offset_row` on were measured
// at `offset_hz`; earlier ones, at offsets no longer in use, are read as they are.
struct StreamRows {
    int64_t first_row = 0;    // stream row of the energies' first row
    int64_t samples_row = 0;  // stream row of the caller's next buffer's kept samples
    double offset_hz = 0.0;
    int64_t offset_row = 0;
    SymbolEnergies energy;
    // The tone tables of the offset last measured at, shared with the state's copies.
    std::shared_ptr<const ToneReference> reference;
};

// The coarse offset of a stream while none is locked: estimates of the audio heard since listening
// began (the stream's start, or where the last locked message's reading stopped), of its last
// minute at most (after a lock, of its last two bursts or eight seconds), from the magnitudes of
// its whole segments (SegmentSpectra), made as segments complete; the offset in use moves once an
// estimate repeats (StreamOffset). While an offset is locked the stream does not listen.
struct StreamListening {
    bool on = false;
    int64_t from_sample = 0;      // stream sample where the segments' grid begins
    int64_t window_sample = 0;    // the first sample of the oldest segment held
    int64_t fed_to = 0;           // stream samples taken in so far
    SegmentSpectra spectra;
    std::vector<float> partial;   // the samples of the segment being filled
    std::optional<double> offset_hz;  // the offset in use
    std::optional<double> heard_hz;   // the last estimate made
    size_t segments_since = 0;    // whole segments since it was made
    // The offset the last message was locked at: an estimate within the fine search's reach of it
    // gives way to it (StreamOffset).
    std::optional<double> prior_hz;
};

struct DecoderState;

// While a stream has not locked its offset, its decisions are made at estimates from the audio
// heard so far, which may still be off. So the stream keeps itself as it stood a while ago: once a
// burst decodes and locks an offset that some of the decisions since were not made at, those
// decisions are made again at it, from the samples the caller still holds. Nothing is emitted before
// a first burst decodes, so nothing emitted is taken back. Two points are kept, so that the one in
// use, once the stream is that long, is about as old as the decisions a moved estimate may still take
// back (StreamOffset::reopen_rows) or older, and never older than StreamOffset::rewind_rows.
struct RewindPoint {
    std::shared_ptr<const DecoderState> state;
    int64_t taken_at_row = 0;   // the stream's rows when it was taken
    bool has_offset = false;    // a decision has been made since
    bool offset_moved = false;  // decisions since were made at more than one offset
    double offset_hz = 0.0;     // the offset they were made at, while it did not move
};

struct StreamRewind {
    RewindPoint point;
    RewindPoint newer;
};

// What a streaming caller keeps between decode calls. The first fields are the record's public
// contract; the rest is grouped by what it serves.
//
// - The lock: `locked_offset_hz`, `lock_lost`. An offset is locked when a burst decodes while none
//   is, at the offset the burst's own symbols show, and let go where the reading of its message
//   stops: a lock never outlives its message.
// - The message book: `emitted`, `pending`, `copies_seen`, `held` (block indices of the current
//   message). `pending` and `copies_seen` have the same keys; no index is both pending and held;
//   an emitted index is neither pending nor held, except a held one that a flush then skips.
// - The combiner: `soft_copies` and `soft_copy_rows`, one row per copy, ascending: the failed
//   copies kept for combining.
// - `permutation_hint`: the key tried first where a burst's place is not known.
// - The stream: `config`, the configuration it was begun with, which every call until the final
//   one must pass (another throws ConfigError and changes nothing); `joint`, how the next buffer
//   joins it.
// - The lattice, the detector, the kept rows, the listening and the rewind: where the stream's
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
    std::optional<ModemParams> config;
    StreamJoint joint;
    LatticeState lattice;
    std::optional<PreambleDetector> detector;
    StreamRows rows;
    StreamListening listening;
    StreamRewind rewind;
};

}  // namespace corvane::codec
