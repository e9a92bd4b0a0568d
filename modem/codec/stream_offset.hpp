#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "modem/codec/burst_lattice.hpp"
#include "modem/codec/config.hpp"
#include "modem/codec/decoder_state.hpp"

namespace corvane::codec {

// The first burst a call decoded while no offset was locked, as the offset needs it: its block's
// data bytes (header included), so that its copies can be coded again, and where its message began.
struct DecodedBurst {
    int64_t block = 0;
    std::vector<uint8_t> data;
    int64_t message_start = 0;
    double read_offset_hz = 0.0;  // the offset its data were read at
};

// The coarse frequency offset of a stream, over its calls.
//
// - While no offset is locked the stream listens (StreamListening): its new samples go into the
//   segment spectra, and as each segment completes the offset is estimated again where due (every
//   segment while a period's worth or less is held, then once a period, a quarter burst or a
//   segment, has passed), whatever the size of the caller's pieces. The estimate is of the audio
//   heard since listening began, at most its last minute; before a segment is whole, of the audio
//   there is.
// - An estimate moves the offset only once the next one repeats it, within the fine search's reach.
//   The stream's first estimate sets it.
// - A burst that decodes locks the offset its own symbols show: the copies of its block that the
//   caller still holds are coded again and searched over the whole coarse range
//   (known_bursts_offset), since an estimate from the first seconds of a weak message can be tens
//   of hertz or a tone spacing off. Without those samples, it locks the offset the burst was read
//   at.
// - The lock is let go where the reading of its message stops, and listening begins again there, so
//   that the next message is found at its own offset, from audio that does not hold the last one;
//   and it listens over two bursts or eight seconds, whichever is longer, so that the audio of a
//   long pause does not outweigh the next message's. The lock let go stays the offset until an
//   estimate repeats another, and wherever an estimate lies within the fine search's reach of it:
//   a message from the same transmitter lies there to within a step, nearer than an estimate from
//   its first seconds would put it.
// - Whenever the offset moves, the judgements of the detector that no decision has acted on, over
//   reopen_rows() rows at most, are made again at the new offset, and a preamble found at the old
//   one that is not found again is still read, at the offset it was found at too (the decode call
//   and BurstLattice::withdraw_peaks do this).
// - The rewind points (StreamRewind) let the decisions made at estimates be made again at a lock.
class StreamOffset {
public:
    StreamOffset(DecoderState& state, const ModemConfig& config, const BurstGeometry& geometry);

    // The offset the call measures its rows at: the lock; while listening, the offset its estimates
    // give once the buffer's new samples are taken in (the buffer begins at stream sample
    // buffer_sample); 0 where the search is off.
    double choose(const float* buffer, size_t count, int64_t buffer_sample);
    // Whether a call whose buffer holds no new row would take in nothing that could move the offset.
    bool unchanged(size_t count, int64_t buffer_sample) const;

    // A burst decoded with no offset locked: locks the offset its symbols show.
    void lock_on(const DecodedBurst& burst, const float* buffer, size_t count, int64_t buffer_sample);
    // The reading of a locked message stopped before stream row `row`: the lock is let go and
    // listening begins there, with the samples the buffer holds from there on.
    void release(int64_t row, const float* buffer, size_t count, int64_t buffer_sample);

    // At the start of a call of a stream that listens and keeps no rewind point (its first call, or
    // the first since a lock was let go): the state as it stands, before the call decides anything,
    // is the point. rows_end: the end of the rows the stream holds.
    void begin_call(int64_t rows_end);
    // Whether decisions since the rewind point, this call's at call_offset_hz among them, were made at
    // another offset than the one locked.
    bool rewind_due(double call_offset_hz) const;
    // The point a rewind goes back to.
    const RewindPoint& rewind_point() const { return st_.rewind.point; }
    // The first sample row the caller must keep for the rewind points.
    int64_t rewind_samples_row() const;
    // The end of a call that ended at stream row rows_end and made its decisions at offset_hz; where it
    // decoded or emitted something, nothing before it is decided again. The rewind points are taken,
    // moved on or told the offset; a point taken now needs the samples from needed_samples_row on.
    void settle(int64_t rows_end, double offset_hz, bool decided, int64_t needed_samples_row);

    // At most the rows a rewind point lies behind the newest row.
    static int64_t rewind_rows(const ModemConfig& config, const BurstGeometry& geometry);
    // At most the rows behind the newest whose judgements a moved offset takes back.
    static int64_t reopen_rows(const BurstGeometry& geometry);

private:
    RewindPoint point_now(int64_t rows_end, int64_t needed_samples_row);
    void take_in(const float* buffer, size_t count, int64_t buffer_sample);
    bool estimate_due() const;
    void renew(const float* buffer, int64_t buffer_sample);
    size_t held_segments() const;
    void listen_from(int64_t sample);
    size_t period_segments() const;

    DecoderState& st_;
    const ModemConfig& config_;
    const BurstGeometry& geometry_;
};

}  // namespace corvane::codec
