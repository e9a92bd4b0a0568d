#pragma once

#include <cstddef>
#include <cstdint>

#include "modem/codec/burst_lattice.hpp"
#include "modem/codec/config.hpp"
#include "modem/codec/decoder_state.hpp"

namespace corvane::codec {

// The coarse frequency offset of a stream, over its calls: estimated from the audio it holds while
// nothing is locked, locked once a burst decodes with it, let go where the message ends; and the
// rewind point that lets the decisions made at an estimate be made again at the lock.
class StreamOffset {
public:
    StreamOffset(DecoderState& state, const ModemConfig& config, const BurstGeometry& geometry);

    // The offset a stream call measures its buffer at: the lock, the last estimate while it is
    // recent (the kept rows match and fewer than the estimate period of new rows came since), or a
    // new estimate over the buffer.
    double choose(const float* samples, size_t count, bool kept_match, size_t new_rows);
    // Whether that call has nothing new to measure: no new row and no estimate due.
    bool unchanged(bool kept_match, size_t new_rows) const;

    // After the call's decisions: the lock is let go where a message ended and taken where a burst
    // decoded while its message is still being read. Returns whether the call locked an offset.
    bool settle_lock(int32_t decoded, int32_t messages_ended);
    // Whether decisions since the rewind point were made at another offset than the one locked.
    bool rewind_due() const;
    // Whether the call, ending at stream row rows_end, takes a new rewind point: none is kept yet,
    // the kept one is too old, or a burst decoded (nothing before it is decided again).
    bool rewind_point_due(bool decoded, int64_t rows_end) const;
    // The first sample row the caller must keep for the rewind point (past every row without one).
    int64_t rewind_samples_row(bool new_point) const;
    // The end of the call: its estimate is kept, and the rewind point taken or told the offset.
    void settle(bool new_point, int64_t rows_end, size_t new_rows);

    // At most the rows a rewind point lies behind the newest row.
    static int64_t rewind_rows(const ModemConfig& config, const BurstGeometry& geometry);

private:
    bool estimate_due(bool kept_match, size_t new_rows) const;

    DecoderState& st_;
    const ModemConfig& config_;
    const BurstGeometry& geometry_;
    double coarse_hz_ = 0.0;
    bool estimated_ = false;
};

}  // namespace corvane::codec
