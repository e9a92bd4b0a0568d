#include "modem/codec/decoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "modem/codec/frequency.hpp"
#include "modem/codec/message_book.hpp"
#include "modem/codec/mfsk.hpp"
#include "modem/codec/preamble.hpp"
#include "modem/codec/slot_loop.hpp"
#include "modem/codec/stream_offset.hpp"
#include "modem/codec/stream_rows.hpp"
#include "modem/support/logger.hpp"

namespace corvane::codec {

namespace {

// The peak list in the log shows at most this many offsets.
constexpr size_t kLoggedPeaks = 8;

double level_db(double level) {
    return level > 0.0 ? 20.0 * std::log10(level) : -std::numeric_limits<double>::infinity();
}

void log_input_levels(const float* samples, size_t count, double sample_rate) {
    double peak = 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double x = samples[i];
        const double a = std::fabs(x);
        if (a > peak) peak = a;
        sum += x * x;
    }
    const double rms = std::sqrt(sum / static_cast<double>(count));
    const double duration = static_cast<double>(count) / sample_rate;
    const std::string& name = decode_logger_name();
    log_at(name, kLogDebug, "input: ", count, " samples, ", duration, " s, peak ", peak, " (", level_db(peak),
           " dBFS), rms ", rms, " (", level_db(rms), " dBFS)");
    if (!(peak > 0.0) || 20.0 * std::log10(peak) < -40.0) log_at(name, kLogDebug, "peak level below -40 dBFS");
    if (!(rms > 0.0) || 20.0 * std::log10(rms) < -60.0) log_at(name, kLogDebug, "rms level below -60 dBFS");
}

void log_peaks(const std::vector<int64_t>& peaks, int64_t buffer_row) {
    std::ostringstream list;
    for (size_t i = 0; i < peaks.size() && i < kLoggedPeaks; ++i) {
        if (i > 0) list << ", ";
        list << peaks[i] - buffer_row;
    }
    log_at(decode_logger_name(), kLogDebug, "preamble peaks found: ", peaks.size(), " at symbol offsets [", list.str(),
           "]");
}

double coarse_estimate(const float* samples, size_t count, const ModemConfig& config) {
    return estimate_coarse_offset(samples, count, config, config.coarse_search_hz);
}

int64_t as_row(size_t row) {
    return row >= static_cast<size_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(row);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The first field in which the call's configuration differs from the stream's, as "name stream's,
// this call's"; empty when none does.
std::string first_difference(const ModemParams& stream, const ModemParams& call) {
    // Every call of a stream asks, so nothing is formatted unless a field differs.
    std::optional<std::string> found;
    const auto number = [&](const char* name, double a, double b) {
        if (found || same_bits(a, b)) return;
        std::ostringstream out;
        out << name << " " << a << ", this call's " << b;
        found = out.str();
    };
    number("num_tones", stream.num_tones, call.num_tones);
    number("baud", stream.baud, call.baud);
    number("sample_rate", stream.sample_rate, call.sample_rate);
    number("center_hz", stream.center_hz, call.center_hz);
    number("tone_spacing_hz", stream.tone_spacing_hz, call.tone_spacing_hz);
    number("amplitude", stream.amplitude, call.amplitude);
    number("interleave_rows", stream.interleave_rows, call.interleave_rows);
    number("interleave_cols", stream.interleave_cols, call.interleave_cols);
    number("rs_data_bytes", stream.rs_data_bytes, call.rs_data_bytes);
    number("rs_parity_bytes", stream.rs_parity_bytes, call.rs_parity_bytes);
    number("crc", stream.crc, call.crc);
    number("sync_every_blocks", stream.sync_every_blocks, call.sync_every_blocks);
    number("block_repeats", stream.block_repeats, call.block_repeats);
    number("coarse_search_hz", stream.coarse_search_hz, call.coarse_search_hz);
    number("fine_search_hz", stream.fine_search_hz, call.fine_search_hz);
    number("fine_step_hz", stream.fine_step_hz, call.fine_step_hz);
    if (!found && stream.tones.size() != call.tones.size()) found = "the number of tones in the plan";
    for (size_t i = 0; !found && i < stream.tones.size() && i < call.tones.size(); ++i) {
        if (same_bits(stream.tones[i], call.tones[i])) continue;
        std::ostringstream out;
        out << "tone " << i << " " << stream.tones[i] << " Hz, this call's " << call.tones[i] << " Hz";
        found = out.str();
    }
    return found.value_or(std::string());
}

// A state belongs to the configuration its stream began with until the final call ends the stream.
void check_stream_config(const DecoderState& state, const ModemConfig& config) {
    if (!state.config) return;
    const std::string differs = first_difference(*state.config, config);
    if (differs.empty()) return;
    throw ConfigError("decoder state belongs to a stream of another configuration (the stream's " + differs +
                      "); end that stream with a final call (streaming = false) or use a new DecoderState");
}

// What a call is to its stream.
enum class CallMode {
    kBatch,       // a stream of one buffer, decided and ended in this call
    kStream,      // one more buffer of the caller's stream
    kFinalCall,   // the last buffer of the caller's stream
    kLoneStream,  // a streaming call without a state: a stream of its own that ends undecided
};

CallMode call_mode(bool streaming, const DecoderState* state) {
    if (state == nullptr) return streaming ? CallMode::kLoneStream : CallMode::kBatch;
    return streaming ? CallMode::kStream : CallMode::kFinalCall;
}

// One decode call on the buffer from the samples the stream kept on: measure it (coarse offset,
// symbol energies), feed the detector, let the lattice decide what the rows allow, and end the call.
// Where the reading of a message stops, the call lets its offset go, measures the rest again at the
// offset heard since, and decides on.
class DecodeCall {
public:
    // continuing: the samples begin where the state's kept rows do. redo_all: a rewound call, whose
    // kept rows are all measured again at the offset now locked.
    DecodeCall(const float* samples, size_t count, const ModemConfig& config, CallMode mode, DecoderState& state,
               bool continuing, DecodeTrace* trace, bool redo_all = false)
        : samples_(samples),
          count_(count),
          config_(config),
          mode_(mode),
          goes_on_(mode_ == CallMode::kStream || mode_ == CallMode::kLoneStream),
          st_(state),
          with_state_(mode_ == CallMode::kStream || mode_ == CallMode::kFinalCall),
          continuing_(continuing),
          redo_all_(redo_all),
          trace_(trace),
          n_(static_cast<size_t>(config.samples_per_symbol())),
          geometry_(BurstGeometry::of(config)),
          offset_(st_, config, geometry_) {}

    DecodeResult run() {
        if (count_ == 0) {
            log_at(name_, kLogDebug, "empty sample buffer; nothing to decode");
            return early_result();
        }
        if (log_enabled(kLogDebug)) log_input_levels(samples_, count_, config_.sample_rate);
        samples_row_ = continuing_ ? st_.rows.samples_row : 0;
        if (nothing_new()) return DecodeResult();
        if (mode_ == CallMode::kStream) {
            if (!continuing_) st_.rows = StreamRows();
            offset_.begin_call(st_.rows.first_row + static_cast<int64_t>(st_.rows.energy.num_symbols));
        }
        measure();
        if (energies().num_symbols == 0) {
            log_at(name_, kLogDebug, "demodulator returned no symbols; sample count below one symbol");
            return early_result();
        }
        const bool any = detect();
        if (!any) {
            log_at(name_, kLogDebug, "no preambles above threshold");
            if (mode_ == CallMode::kBatch) return DecodeResult();
        } else if (config_.fine_search_hz > 0.0) {
            // A step the fine search cannot use fails once there is a preamble to search.
            check_fine_step(config_.fine_step_hz);
        }
        return decide();
    }

private:
    // The final call hands back what the state still holds and leaves the state as a new one, so
    // that it can serve another stream.
    DecodeResult early_result() {
        DecodeResult result;
        if (mode_ == CallMode::kFinalCall) {
            result.bytes = drain_decoder_state(st_);
            st_ = DecoderState();
        }
        return result;
    }

    // A stream call with no new row, and nothing that could move the offset, would decide nothing
    // new. (Where the log is on, the call runs through, so that every call logs what it found.)
    bool nothing_new() const {
        if (mode_ != CallMode::kStream || !continuing_ || redo_all_ || log_enabled(kLogDebug)) return false;
        const size_t rows = count_ / n_;
        return rows <= rows_with_samples(st_.rows) && offset_.unchanged(count_, sample_of(samples_row_));
    }

    int64_t sample_of(int64_t row) const { return row * static_cast<int64_t>(n_); }

    // The offset of the call's rows, and the rows. Where a stream's offset moved, the judgements the
    // detector made on rows no decision has acted on are taken back, and those rows measured again.
    void measure() {
        int64_t redo_row = redo_all_ ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        if (with_state_) {
            const bool had_rows = continuing_ && st_.rows.energy.num_symbols > 0;
            const double before = st_.rows.offset_hz;
            coarse_hz_ = offset_.choose(samples_, count_, sample_of(samples_row_));
            if (had_rows && !same_bits(coarse_hz_, before)) redo_row = std::min(redo_row, reopen());
        } else {
            coarse_hz_ = config_.coarse_search_hz > 0.0 ? coarse_estimate(samples_, count_, config_) : 0.0;
        }
        log_at(name_, kLogDebug, "coarse frequency offset: ", coarse_hz_, " Hz");
        update_rows(st_.rows, continuing_, samples_, count_, samples_row_, config_, coarse_hz_, redo_row);
        continuing_ = true;
        first_row_ = st_.rows.first_row;
    }

    // Takes back the detector's judgements from the first row no decision has acted on, within
    // StreamOffset::reopen_rows of the newest row; the first row to measure again.
    int64_t reopen() {
        if (!st_.detector) return std::numeric_limits<int64_t>::min();
        PreambleDetector& detector = *st_.detector;
        const StreamRows& rows = st_.rows;
        const int64_t rows_end = rows.first_row + static_cast<int64_t>(rows.energy.num_symbols);
        BurstLattice lattice(st_.lattice, geometry_);
        // The rows measured again need their samples, and the reference before them their rows.
        const size_t referenced = detector.referenced_after(static_cast<size_t>(std::max<int64_t>(rows.first_row, 0)));
        const int64_t reference = referenced == SIZE_MAX ? rows_end : static_cast<int64_t>(referenced);
        const int64_t reach = std::max({rows_end - StreamOffset::reopen_rows(geometry_), rows.samples_row, reference, int64_t{0}});
        lattice.drop_unread_anchor(reach);
        int64_t open = std::max(lattice.open_from(), reach);
        if (open >= rows_end) return static_cast<int64_t>(detector.needed_from());
        // The block is judged again from its first row; what it finds again before `open` was acted on.
        const int64_t judged_again = as_row(detector.reopen(static_cast<size_t>(open)));
        if (judged_again < open) acted_on_ = {judged_again, open};
        lattice.withdraw_peaks(open);
        return std::min(as_row(detector.reference_start(static_cast<size_t>(open))), as_row(detector.needed_from()));
    }

    // Feeds the rows the detector has not judged to it; whether there is anything for the lattice to
    // read.
    bool detect() {
        if (!st_.detector) {
            st_.detector.emplace(preamble_symbols(config_.num_tones), energies().num_tones, detector_reach(geometry_));
        }
        st_.detector->feed(energies(), static_cast<size_t>(first_row_), coarse_hz_);
        if (!goes_on_) st_.detector->finish();
        std::vector<int64_t> found;
        for (size_t p : st_.detector->take_peaks())
            if (as_row(p) < acted_on_.first || as_row(p) >= acted_on_.second) found.push_back(as_row(p));
        if (trace_ != nullptr) {
            trace_->first_row = samples_row_;
            trace_->peaks.insert(trace_->peaks.end(), found.begin(), found.end());
        }
        if (log_enabled(kLogDebug)) log_peaks(found, samples_row_);
        BurstLattice lattice(st_.lattice, geometry_);
        lattice.add_peaks(found, with_state_ ? std::optional<double>(coarse_hz_) : std::nullopt);
        if (with_state_) lattice.restore_unfound(as_row(st_.detector->final_before()));
        const LatticeState& l = st_.lattice;
        return !l.peaks.empty() || l.anchor || l.reading || !l.lookback.empty();
    }

    LatticeView view() const {
        LatticeView v;
        v.final_before = as_row(st_.detector->final_before());
        v.rows_end = first_row_ + static_cast<int64_t>(energies().num_symbols);
        v.ended = !goes_on_;
        return v;
    }

    CallRows call_rows() const {
        CallRows rows;
        rows.samples = samples_;
        rows.count = count_;
        rows.samples_per_symbol = n_;
        rows.samples_row = samples_row_;
        rows.energies = &energies();
        rows.energies_row = first_row_;
        rows.coarse_hz = coarse_hz_;
        return rows;
    }

    DecodeResult decide() {
        MessageBook book(st_, mode_ == CallMode::kStream, config_.block_repeats);
        int32_t hint = st_.permutation_hint;
        int32_t attempted = 0;
        int32_t decoded = 0;
        int32_t corrected = 0;
        for (;;) {
            SlotLoop loop(config_, st_, book, trace_, hint);
            loop.run(call_rows(), view(), with_state_);
            attempted += loop.attempted();
            decoded += loop.decoded();
            corrected += loop.corrected();
            hint = loop.permutation_hint();
            const LatticeState& l = st_.lattice;
            if (mode_ == CallMode::kStream && !st_.locked_offset_hz && loop.unlocked_decode() && (l.reading || l.reading_open)) {
                offset_.lock_on(*loop.unlocked_decode(), samples_, count_, sample_of(samples_row_));
                if (offset_.rewind_due(coarse_hz_)) return rewound();
            }
            if (!loop.stopped_at()) break;
            // The reading of a message stopped: what came after its last decoded burst is measured again
            // at the offset heard since.
            const int64_t heard_from = std::min(*loop.stopped_at(), st_.lattice.front + kSpanTolerance);
            offset_.release(heard_from, samples_, count_, sample_of(samples_row_));
            measure();
            detect();
        }

        book.end_call();
        if (corrected > 0) log_at(name_, kLogWarning, "RS corrected ", corrected, " byte-symbol(s) total");
        const int32_t failed = attempted - decoded;
        if (failed > 0) log_at(name_, kLogError, failed, " slot(s) failed CRC/RS -- copies elsewhere may recover");
        log_at(name_, kLogDebug, "slots: ", attempted, " attempted, ", decoded, " decoded; ", book.output().size(),
               " bytes emitted");

        DecodeResult result;
        result.bytes = std::move(book.output());
        if (goes_on_) {
            const LatticeView v = view();
            const BurstLattice::Needs needs = BurstLattice(st_.lattice, geometry_).needs(v);
            result.resume_sample = keep_for_next_call(needs);
            if (mode_ == CallMode::kStream) {
                st_.permutation_hint = hint;
                offset_.settle(v.rows_end, coarse_hz_, decoded > 0 || !result.bytes.empty(), needs.samples);
            }
        } else if (mode_ == CallMode::kFinalCall) {
            st_ = DecoderState();
        }
        return result;
    }

    // The stream as it stood at the rewind point, with the offset just locked, decides the caller's
    // samples from there on again. This call's own decisions, the first decoded burst's among them,
    // are made again too.
    DecodeResult rewound() {
        DecoderState restored = *offset_.rewind_point().state;
        restored.locked_offset_hz = st_.locked_offset_hz;
        restored.lock_lost = st_.lock_lost;
        // The lock, the listening and how the caller's buffers join the stream are not decisions.
        restored.listening = std::move(st_.listening);
        restored.joint = std::move(st_.joint);
        const size_t skip = static_cast<size_t>(restored.rows.samples_row - samples_row_) * n_;
        st_ = std::move(restored);
        if (trace_ != nullptr) *trace_ = DecodeTrace();
        DecodeResult again =
            DecodeCall(samples_ + skip, count_ - skip, config_, CallMode::kStream, st_, true, trace_, true).run();
        again.resume_sample += skip;
        return again;
    }

    // The next buffer begins at the first row whose samples a later decision needs; a stream keeps
    // the rows from the first any decision or the detector needs, and those a moved offset may judge
    // again. While it listens, it keeps the samples from the rewind point on, to which a locking
    // burst may send it back; while locked, those after the last decoded burst, within the reach of
    // a moved offset.
    size_t keep_for_next_call(const BurstLattice::Needs& needs) {
        const int64_t rows_end = first_row_ + static_cast<int64_t>(energies().num_symbols);
        const int64_t open = std::max<int64_t>(0, rows_end - StreamOffset::reopen_rows(geometry_));
        int64_t wanted = needs.samples;
        int64_t rows_needed = std::min(needs.rows, as_row(st_.detector->needed_from()));
        if (mode_ == CallMode::kStream) {
            if (!st_.locked_offset_hz) {
                wanted = std::min(wanted, offset_.rewind_samples_row());
            } else if (st_.lattice.front > std::numeric_limits<int64_t>::min()) {
                // What follows the last decoded burst may be the next message, to be measured again
                // once the lock is let go.
                wanted = std::min(wanted, std::max(st_.lattice.front, open));
            }
            rows_needed = std::min(rows_needed, as_row(st_.detector->reference_start(static_cast<size_t>(open))));
        }
        const int64_t samples_from = std::clamp(wanted, samples_row_, rows_end);
        const int64_t rows_from = std::clamp(rows_needed, first_row_, samples_from);
        if (with_state_) keep_rows(st_.rows, rows_from, samples_from);
        return static_cast<size_t>(samples_from - samples_row_) * n_;
    }

    // The rows of the call: the stream's kept rows and the buffer's, in place in the state.
    const SymbolEnergies& energies() const { return st_.rows.energy; }

    const std::string& name_ = decode_logger_name();
    const float* const samples_;  // from the kept rows on
    const size_t count_;
    const ModemConfig& config_;
    const CallMode mode_;
    const bool goes_on_;  // more of the stream follows this call
    DecoderState& st_;
    const bool with_state_;  // the stream is the caller's, kept in its state between calls
    bool continuing_;
    const bool redo_all_;
    DecodeTrace* const trace_;
    const size_t n_;
    const BurstGeometry geometry_;
    StreamOffset offset_;

    std::pair<int64_t, int64_t> acted_on_{0, 0};  // rows judged again whose peaks were acted on
    int64_t first_row_ = 0;    // stream row of the energies' first row
    int64_t samples_row_ = 0;  // stream row of samples_[0]
    double coarse_hz_ = 0.0;
};

}  // namespace

DecodeResult decode(const std::vector<float>& samples, const ModemConfig& config, bool streaming,
                    DecoderState* state) {
    return decode(samples.data(), samples.size(), config, streaming, state);
}

DecodeResult decode(const float* samples, size_t count, const ModemConfig& config, bool streaming,
                    DecoderState* state, DecodeTrace* trace) {
    const CallMode mode = call_mode(streaming, state);
    if (state == nullptr) {
        DecoderState own;
        return DecodeCall(samples, count, config, mode, own, false, trace).run();
    }
    check_stream_config(*state, config);
    const size_t n = static_cast<size_t>(std::max(config.samples_per_symbol(), 1));
    DecodeResult result;
    size_t at = 0;
    // An empty buffer holds nothing to place: it neither continues the stream nor begins another.
    bool continuing = state->joint.started;
    if (continuing && count > 0) {
        const std::optional<size_t> kept = find_kept_rows(state->joint, samples, count, n);
        if (kept) {
            at = *kept;
        } else {
            // Not the stream's continuation: the stream ends with what it holds, and the buffer
            // begins a new one.
            log_at(decode_logger_name(), kLogWarning,
                   "buffer does not continue the stream: the samples kept from the last resume_sample are not in "
                   "it; the stream ends and the buffer begins a new one");
            result.bytes = drain_decoder_state(*state);
            result.new_stream = true;
            *state = DecoderState();
            continuing = false;
        }
    }
    if (!state->config) state->config = static_cast<const ModemParams&>(config);
    DecodeResult r = DecodeCall(samples + at, count - at, config, mode, *state, continuing, trace).run();
    result.bytes.insert(result.bytes.end(), r.bytes.begin(), r.bytes.end());
    if (mode == CallMode::kStream && count > 0) {
        result.resume_sample = at + r.resume_sample;
        remember_kept(state->joint, samples, count, at, result.resume_sample, n);
    }
    return result;
}

size_t stream_buffer_bound(const ModemConfig& config) {
    const BurstGeometry g = BurstGeometry::of(config);
    const int64_t rows = decision_lookahead_rows(g) + StreamOffset::rewind_rows(config, g) + 1;
    return static_cast<size_t>(rows) * static_cast<size_t>(std::max(config.samples_per_symbol(), 0));
}

std::vector<uint8_t> drain_decoder_state(DecoderState& state) {
    std::vector<uint8_t> out = MessageBook::drain(state);
    state.soft_copies.clear();
    state.soft_copy_rows.clear();
    return out;
}

}  // namespace corvane::codec
