#include "modem/codec/stream_offset.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "modem/codec/block_frame.hpp"
#include "modem/codec/encoder.hpp"
#include "modem/codec/frequency.hpp"

namespace corvane::codec {

namespace {

// How much audio a stream listens to at most, and how far back it may make its decisions again once
// an offset locks: long enough for the estimate to settle on a weak signal, as long as the few
// seconds around a short message that a batch decode of it would hear are not outweighed.
constexpr double kListenSeconds = 60.0;
// Once a lock is let go the next message is listened for over the last two bursts or eight seconds,
// whichever is longer: its own audio, not the silence or noise of the pause before it, must rule the
// estimate, however long that pause.
constexpr int64_t kNextMessageBursts = 2;
constexpr double kNextMessageSeconds = 8.0;
// The copies of a decoded block whose symbols the lock is searched on, at most.
constexpr int64_t kLockCopies = 8;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

StreamOffset::StreamOffset(DecoderState& state, const ModemConfig& config, const BurstGeometry& geometry)
    : st_(state), config_(config), geometry_(geometry) {}

int64_t StreamOffset::reopen_rows(const BurstGeometry& geometry) {
    // A preamble found further back would have been acted on by now.
    return decision_lookahead_rows(geometry);
}

int64_t StreamOffset::rewind_rows(const ModemConfig& config, const BurstGeometry& geometry) {
    const double n = static_cast<double>(config.samples_per_symbol());
    const int64_t listen = static_cast<int64_t>(kListenSeconds * config.sample_rate / n);
    return std::max(listen, reopen_rows(geometry) + geometry.burst);
}

size_t StreamOffset::period_segments() const {
    // A quarter burst or a segment, whichever is longer: the first preamble of a message is then
    // found at most that late, long before its burst is decided.
    const size_t segment = st_.listening.spectra.segment_length();
    if (segment == 0) return 1;
    const double quarter = static_cast<double>(geometry_.burst / kDetectorBlocksPerBurst) *
                           static_cast<double>(config_.samples_per_symbol());
    return std::max<size_t>(1, static_cast<size_t>(std::ceil(quarter / static_cast<double>(segment))));
}

void StreamOffset::listen_from(int64_t sample) {
    StreamListening& l = st_.listening;
    if (l.spectra.segment_length() == 0) {
        l.spectra = SegmentSpectra(config_, config_.coarse_search_hz);
    } else {
        l.spectra.clear();
    }
    l.on = true;
    l.from_sample = sample;
    l.window_sample = sample;
    l.fed_to = sample;
    l.partial.clear();
    l.offset_hz.reset();
    l.heard_hz.reset();
    l.segments_since = 0;
}

size_t StreamOffset::held_segments() const {
    const double segment = static_cast<double>(std::max<size_t>(st_.listening.spectra.segment_length(), 1));
    double seconds = kListenSeconds;
    if (st_.listening.prior_hz) {
        const double burst = static_cast<double>(geometry_.burst) * static_cast<double>(config_.samples_per_symbol()) /
                             config_.sample_rate;
        seconds = std::min(seconds, std::max(static_cast<double>(kNextMessageBursts) * burst, kNextMessageSeconds));
    }
    return std::max<size_t>(1, static_cast<size_t>(std::ceil(seconds * config_.sample_rate / segment)));
}

void StreamOffset::take_in(const float* buffer, size_t count, int64_t buffer_sample) {
    StreamListening& l = st_.listening;
    // Samples that were never taken in (the buffer begins after them) leave a gap that no spectrum
    // could bridge: listening begins again with the buffer.
    if (l.fed_to < buffer_sample) listen_from(buffer_sample);
    const int64_t end = buffer_sample + static_cast<int64_t>(count);
    const size_t length = l.spectra.segment_length();
    const size_t held = held_segments();
    while (l.fed_to < end) {
        const size_t take = std::min(length - l.partial.size(), static_cast<size_t>(end - l.fed_to));
        const float* from = buffer + (l.fed_to - buffer_sample);
        l.partial.insert(l.partial.end(), from, from + take);
        l.fed_to += static_cast<int64_t>(take);
        if (l.partial.size() < length) break;
        l.spectra.push(l.partial.data());
        l.partial.clear();
        ++l.segments_since;
        if (l.spectra.segments() > held) {
            l.spectra.pop_front();
            l.window_sample += static_cast<int64_t>(length);
        }
        // Estimated segment by segment, so that the offset moves where it would have had the
        // buffer come in pieces of any size.
        if (estimate_due()) renew(buffer, buffer_sample);
    }
}

bool StreamOffset::estimate_due() const {
    const StreamListening& l = st_.listening;
    if (!l.offset_hz) return true;
    if (l.segments_since == 0) return false;
    const size_t period = period_segments();
    return l.segments_since >= period || l.spectra.segments() <= period;
}

void StreamOffset::renew(const float* buffer, int64_t buffer_sample) {
    StreamListening& l = st_.listening;
    // The check that demodulates the audio reads what the caller holds of the audio heard.
    const int64_t first = std::max(l.window_sample, buffer_sample);
    const float* samples = first < l.fed_to ? buffer + (first - buffer_sample) : nullptr;
    const size_t count = first < l.fed_to ? static_cast<size_t>(l.fed_to - first) : 0;
    const bool partial_only = l.spectra.segments() == 0;
    const double heard = l.spectra.estimate(config_, config_.coarse_search_hz, partial_only ? l.partial.data() : nullptr,
                                            partial_only ? l.partial.size() : 0, samples, count);
    const double reach = config_.fine_search_hz;
    if (l.prior_hz && std::fabs(heard - *l.prior_hz) <= reach) {
        // Within reach of the offset the last message was locked at, the lock, which that message's
        // own symbols gave to within a step, is the better estimate of it.
        l.offset_hz = *l.prior_hz;
    } else if (!l.offset_hz || (l.heard_hz && std::fabs(heard - *l.heard_hz) <= reach)) {
        // An estimate moves the offset once the next one repeats it: one from a few more seconds of
        // noise seldom does, and each move makes the detector judge its recent rows again.
        l.offset_hz = heard;
    }
    l.heard_hz = heard;
    l.segments_since = 0;
}

double StreamOffset::choose(const float* buffer, size_t count, int64_t buffer_sample) {
    if (st_.locked_offset_hz) return *st_.locked_offset_hz;
    if (!(config_.coarse_search_hz > 0.0)) return 0.0;
    StreamListening& l = st_.listening;
    if (!l.on) listen_from(buffer_sample);
    take_in(buffer, count, buffer_sample);
    // Before a segment is whole, the estimate is of the audio there is.
    if (!l.offset_hz) renew(buffer, buffer_sample);
    return *l.offset_hz;
}

bool StreamOffset::unchanged(size_t count, int64_t buffer_sample) const {
    if (st_.locked_offset_hz || !(config_.coarse_search_hz > 0.0)) return true;
    const StreamListening& l = st_.listening;
    if (!l.on || !l.offset_hz || l.fed_to < buffer_sample) return false;
    const int64_t end = buffer_sample + static_cast<int64_t>(count);
    const int64_t fresh = std::max<int64_t>(0, end - l.fed_to);
    return l.partial.size() + static_cast<size_t>(fresh) < l.spectra.segment_length();
}

void StreamOffset::lock_on(const DecodedBurst& burst, const float* buffer, size_t count, int64_t buffer_sample) {
    if (!(config_.coarse_search_hz > 0.0)) return;
    double lock = burst.read_offset_hz;
    if (config_.fine_search_hz > 0.0) {
        const int64_t n = config_.samples_per_symbol();
        const int64_t burst_samples = geometry_.burst * n;
        std::vector<KnownBurst> known;
        for (int64_t c = 0; c < std::min(geometry_.repeats, kLockCopies); ++c) {
            const int64_t row = geometry_.position(burst.message_start, geometry_.ordinal(burst.block, c));
            const int64_t local = row * n - buffer_sample;
            if (local < 0 || local > static_cast<int64_t>(count) - burst_samples) continue;
            known.push_back({buffer + local, copy_symbols(burst.data, config_,
                                                          copy_key(burst.block, c, config_.block_repeats))});
        }
        if (!known.empty())
            lock = known_bursts_offset(known, config_, config_.coarse_search_hz, config_.fine_step_hz);
    }
    st_.locked_offset_hz = lock;
    st_.listening.on = false;
}

void StreamOffset::release(int64_t row, const float* buffer, size_t count, int64_t buffer_sample) {
    if (!st_.locked_offset_hz) return;
    const double lock = *st_.locked_offset_hz;
    st_.locked_offset_hz.reset();
    st_.lock_lost = true;
    if (!(config_.coarse_search_hz > 0.0)) return;
    listen_from(std::max(row * config_.samples_per_symbol(), buffer_sample));
    // Until the audio since the stop tells more, the lock's value stands.
    StreamListening& l = st_.listening;
    l.prior_hz = lock;
    l.offset_hz = lock;
    take_in(buffer, count, buffer_sample);
}

RewindPoint StreamOffset::point_now(int64_t rows_end, int64_t needed_samples_row) {
    // Neither the listening, which is measurement and goes on as it is, nor the points themselves.
    StreamListening listening = std::move(st_.listening);
    StreamRewind points = std::move(st_.rewind);
    auto copy = std::make_shared<DecoderState>(st_);
    // Going back to it needs only the samples its own decisions need.
    copy->rows.samples_row = std::clamp(needed_samples_row, copy->rows.samples_row,
                                        copy->rows.first_row + static_cast<int64_t>(copy->rows.energy.num_symbols));
    st_.listening = std::move(listening);
    st_.rewind = std::move(points);
    RewindPoint p;
    p.state = std::move(copy);
    p.taken_at_row = rows_end;
    return p;
}

void StreamOffset::begin_call(int64_t rows_end) {
    if (st_.locked_offset_hz || st_.rewind.point.state != nullptr) return;
    st_.rewind.point = point_now(rows_end, st_.rows.samples_row);
}

bool StreamOffset::rewind_due(double call_offset_hz) const {
    const RewindPoint& p = st_.rewind.point;
    if (!st_.locked_offset_hz || p.state == nullptr) return false;
    const double lock = *st_.locked_offset_hz;
    return !same_bits(call_offset_hz, lock) || (p.has_offset && (p.offset_moved || !same_bits(p.offset_hz, lock)));
}

int64_t StreamOffset::rewind_samples_row() const {
    const RewindPoint& p = st_.rewind.point;
    if (st_.locked_offset_hz || p.state == nullptr) return std::numeric_limits<int64_t>::max();
    return p.state->rows.samples_row;
}

void StreamOffset::settle(int64_t rows_end, double offset_hz, bool decided, int64_t needed_samples_row) {
    StreamRewind& r = st_.rewind;
    if (st_.locked_offset_hz) {
        r = StreamRewind();
        return;
    }
    // This call's decisions came after the points already taken.
    for (RewindPoint* p : {&r.point, &r.newer}) {
        if (p->state == nullptr) continue;
        if (!p->has_offset) {
            p->offset_hz = offset_hz;
            p->has_offset = true;
        } else if (!same_bits(p->offset_hz, offset_hz)) {
            p->offset_moved = true;
        }
    }
    const auto take = [&] { return point_now(rows_end, needed_samples_row); };
    if (r.point.state == nullptr || decided) {
        RewindPoint p = take();
        r = StreamRewind();
        r.point = std::move(p);
        return;
    }
    // The newer point is taken so that, once it takes the older one's place, it lies about as far
    // back as a moved offset may judge again.
    const int64_t span = rewind_rows(config_, geometry_);
    const int64_t age = rows_end - r.point.taken_at_row;
    if (r.newer.state == nullptr && age >= span - reopen_rows(geometry_)) {
        r.newer = take();
    } else if (age > span && r.newer.state != nullptr) {
        r.point = std::move(r.newer);
        r.newer = take();
    }
}

}  // namespace corvane::codec
