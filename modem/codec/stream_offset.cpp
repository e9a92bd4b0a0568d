#include "modem/codec/stream_offset.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "modem/codec/frequency.hpp"
#include "modem/codec/stream_rows.hpp"

namespace corvane::codec {

namespace {

// How far back a stream that has not locked its offset may make its decisions again, at least two
// bursts: long enough for the estimate to settle on a weak signal.
constexpr double kRewindSeconds = 30.0;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

StreamOffset::StreamOffset(DecoderState& state, const ModemConfig& config, const BurstGeometry& geometry)
    : st_(state), config_(config), geometry_(geometry) {}

int64_t StreamOffset::rewind_rows(const ModemConfig& config, const BurstGeometry& geometry) {
    const double n = static_cast<double>(config.samples_per_symbol());
    return std::max(static_cast<int64_t>(kRewindSeconds * config.sample_rate / n), 2 * geometry.burst);
}

// A stream that has not locked its offset estimates it again after a quarter burst of new rows, or
// a second where that is shorter: its first preamble is then found at most that late, long before
// its burst is decided, and the transform of the audio it holds costs little.
bool StreamOffset::estimate_due(bool kept_match, size_t new_rows) const {
    if (st_.locked_offset_hz || !(config_.coarse_search_hz > 0.0)) return false;
    const int64_t second = static_cast<int64_t>(config_.sample_rate / static_cast<double>(config_.samples_per_symbol()));
    const size_t period = static_cast<size_t>(std::max<int64_t>({1, geometry_.burst / kDetectorBlocksPerBurst, second}));
    return !kept_match || !st_.estimate.offset_hz || st_.estimate.rows_since + new_rows >= period;
}

bool StreamOffset::unchanged(bool kept_match, size_t new_rows) const {
    return kept_match && new_rows == 0 && !estimate_due(kept_match, new_rows);
}

double StreamOffset::choose(const float* samples, size_t count, bool kept_match, size_t new_rows) {
    if (st_.locked_offset_hz) {
        coarse_hz_ = *st_.locked_offset_hz;
    } else if (!(config_.coarse_search_hz > 0.0)) {
        coarse_hz_ = 0.0;
    } else if (!estimate_due(kept_match, new_rows)) {
        coarse_hz_ = *st_.estimate.offset_hz;
    } else {
        // Over the newest part of the buffer whose length transforms fast and whose plan serves
        // the calls after it (nearly all of the buffer).
        const size_t length = smooth_length_at_most(count);
        coarse_hz_ = estimate_coarse_offset(samples + (count - length), length, config_, config_.coarse_search_hz);
        estimated_ = true;
    }
    return coarse_hz_;
}

bool StreamOffset::settle_lock(int32_t decoded, int32_t messages_ended) {
    if (messages_ended > 0 && st_.locked_offset_hz) {
        st_.locked_offset_hz.reset();
        st_.lock_lost = true;
    }
    const LatticeState& l = st_.lattice;
    if (decoded > 0 && !st_.locked_offset_hz && (l.reading || l.reading_open)) {
        st_.locked_offset_hz = coarse_hz_;
        return true;
    }
    return false;
}

bool StreamOffset::rewind_due() const {
    const StreamRewind& r = st_.rewind;
    return st_.locked_offset_hz && r.point != nullptr && r.has_offset &&
           (r.offset_moved || !same_bits(r.offset_hz, *st_.locked_offset_hz));
}

bool StreamOffset::rewind_point_due(bool decoded, int64_t rows_end) const {
    if (st_.locked_offset_hz) return false;
    const StreamRewind& r = st_.rewind;
    return r.point == nullptr || decoded || rows_end - r.taken_at_row > rewind_rows(config_, geometry_);
}

int64_t StreamOffset::rewind_samples_row(bool new_point) const {
    if (st_.locked_offset_hz || st_.rewind.point == nullptr || new_point) return std::numeric_limits<int64_t>::max();
    return st_.rewind.point->rows.samples_row;
}

void StreamOffset::settle(bool new_point, int64_t rows_end, size_t new_rows) {
    if (!st_.locked_offset_hz && config_.coarse_search_hz > 0.0) {
        st_.estimate.offset_hz = coarse_hz_;
        st_.estimate.rows_since = estimated_ ? new_rows : st_.estimate.rows_since + new_rows;
    } else {
        st_.estimate = StreamEstimate();
    }
    StreamRewind& r = st_.rewind;
    if (st_.locked_offset_hz) {
        r = StreamRewind();
        return;
    }
    if (new_point) {
        auto point = std::make_shared<DecoderState>(st_);
        point->rewind = StreamRewind();
        r = StreamRewind();
        r.point = std::move(point);
        r.taken_at_row = rows_end;
        return;
    }
    if (!r.has_offset) {
        r.offset_hz = coarse_hz_;
        r.has_offset = true;
    } else if (!same_bits(r.offset_hz, coarse_hz_)) {
        r.offset_moved = true;
    }
}

}  // namespace corvane::codec
