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

constexpr int kDebug = 10;
constexpr int kWarning = 30;
constexpr int kError = 40;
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
    log_at(name, kDebug, "input: ", count, " samples, ", duration, " s, peak ", peak, " (", level_db(peak),
           " dBFS), rms ", rms, " (", level_db(rms), " dBFS)");
    if (!(peak > 0.0) || 20.0 * std::log10(peak) < -40.0) log_at(name, kDebug, "peak level below -40 dBFS");
    if (!(rms > 0.0) || 20.0 * std::log10(rms) < -60.0) log_at(name, kDebug, "rms level below -60 dBFS");
}

void log_peaks(const std::vector<int64_t>& peaks, int64_t buffer_row) {
    std::ostringstream list;
    for (size_t i = 0; i < peaks.size() && i < kLoggedPeaks; ++i) {
        if (i > 0) list << ", ";
        list << peaks[i] - buffer_row;
    }
    log_at(decode_logger_name(), kDebug, "preamble peaks found: ", peaks.size(), " at symbol offsets [", list.str(),
           "]");
}

double coarse_estimate(const float* samples, size_t count, const ModemConfig& config) {
    return estimate_coarse_offset(samples, count, config, config.coarse_search_hz);
}

BurstGeometry geometry_of(const ModemConfig& config) {
    return BurstGeometry::of(preamble_symbols(config.num_tones).size(), data_symbols_per_block(config),
                             config.block_repeats);
}


int64_t as_row(size_t row) {
    return row >= static_cast<size_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(row);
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

// One decode call: find where the buffer lies in its stream, measure it (coarse offset, symbol
// energies), feed the detector, let the lattice decide what the rows allow, and end the call.
class DecodeCall {
public:
    DecodeCall(const float* samples, size_t count, const ModemConfig& config, bool streaming, DecoderState* state,
               DecodeTrace* trace)
        : buffer_(samples),
          buffer_count_(count),
          samples_(samples),
          count_(count),
          config_(config),
          mode_(call_mode(streaming, state)),
          streaming_(mode_ == CallMode::kStream || mode_ == CallMode::kLoneStream),
          st_(state != nullptr ? *state : own_state_),
          stream_(mode_ == CallMode::kStream || mode_ == CallMode::kFinalCall),
          trace_(trace),
          n_(static_cast<size_t>(config.samples_per_symbol())),
          geometry_(geometry_of(config)),
          offset_(st_, config, geometry_) {}

    DecodeResult run() {
        if (count_ == 0) {
            log_at(name_, kDebug, "empty sample buffer; nothing to decode");
            return early_result();
        }
        if (log_enabled(kDebug)) log_input_levels(samples_, count_, config_.sample_rate);
        locate();
        if (nothing_new()) {
            DecodeResult unchanged;
            unchanged.resume_sample = kept_at_;
            return unchanged;
        }
        measure();
        if (energies().num_symbols == 0) {
            log_at(name_, kDebug, "demodulator returned no symbols; sample count below one symbol");
            return early_result();
        }
        const bool any = detect();
        if (!any) {
            log_at(name_, kDebug, "no preambles above threshold");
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

    // Where the kept rows of the stream are in this buffer. A buffer that does not hold them is
    // decoded as the start of a new stream of rows (its bookkeeping goes on).
    void locate() {
        if (!stream_) return;
        const std::optional<size_t> at = find_kept_rows(st_.rows, samples_, count_, n_);
        if (at) {
            kept_at_ = *at;
            kept_match_ = true;
            samples_ += kept_at_;
            count_ -= kept_at_;
        } else {
            restart_rows(st_);
        }
        samples_row_ = st_.rows.samples_row;
        new_rows_ = count_ / n_ - std::min(count_ / n_, kept_match_ ? rows_with_samples(st_.rows) : 0);
    }

    // A stream call with no new row would decide nothing new. (Where the log is on, the call runs
    // through, so that every call logs what it found.)
    bool nothing_new() const {
        return mode_ == CallMode::kStream && offset_.unchanged(kept_match_, new_rows_) && !log_enabled(kDebug);
    }

    void measure() {
        if (stream_) {
            coarse_hz_ = offset_.choose(samples_, count_, kept_match_, new_rows_);
        } else {
            coarse_hz_ = config_.coarse_search_hz > 0.0 ? coarse_estimate(samples_, count_, config_) : 0.0;
        }
        log_at(name_, kDebug, "coarse frequency offset: ", coarse_hz_, " Hz");
        update_rows(st_.rows, kept_match_, samples_, count_, samples_row_, config_, coarse_hz_);
        first_row_ = st_.rows.first_row;
    }

    // Feeds the new rows to the detector; whether there is anything for the lattice to read.
    bool detect() {
        if (!st_.detector) {
            st_.detector.emplace(preamble_symbols(config_.num_tones), energies().num_tones, detector_reach(geometry_));
        }
        st_.detector->feed(energies(), static_cast<size_t>(first_row_), coarse_hz_);
        if (!streaming_) st_.detector->finish();
        std::vector<int64_t> found;
        for (size_t p : st_.detector->take_peaks()) found.push_back(as_row(p));
        const int64_t buffer_row = samples_row_ - static_cast<int64_t>(kept_at_ / n_);
        if (trace_ != nullptr) {
            trace_->first_row = buffer_row;
            trace_->peaks = found;
        }
        if (log_enabled(kDebug)) log_peaks(found, buffer_row);
        st_.lattice.peaks.insert(st_.lattice.peaks.end(), found.begin(), found.end());
        const LatticeState& l = st_.lattice;
        return !l.peaks.empty() || l.anchor || l.reading || !l.lookback.empty();
    }

    DecodeResult decide() {
        LatticeView view;
        view.final_before = as_row(st_.detector->final_before());
        view.rows_end = first_row_ + static_cast<int64_t>(energies().num_symbols);
        view.ended = !streaming_;

        MessageBook book(st_, mode_ == CallMode::kStream, config_.block_repeats);
        SlotLoop loop(config_, st_, book, trace_);
        CallRows rows;
        rows.samples = samples_;
        rows.count = count_;
        rows.samples_per_symbol = n_;
        rows.samples_row = samples_row_;
        rows.energies = &energies();
        rows.energies_row = first_row_;
        rows.coarse_hz = coarse_hz_;
        loop.run(rows, view);
        const bool locked_now = mode_ == CallMode::kStream && offset_.settle_lock(loop.decoded(), loop.messages_ended());

        book.end_call();
        if (loop.corrected() > 0) log_at(name_, kWarning, "RS corrected ", loop.corrected(), " byte-symbol(s) total");
        const int32_t failed = loop.attempted() - loop.decoded();
        if (failed > 0) log_at(name_, kError, failed, " slot(s) failed CRC/RS -- copies elsewhere may recover");
        log_at(name_, kDebug, "slots: ", loop.attempted(), " attempted, ", loop.decoded(), " decoded; ",
               book.output().size(), " bytes emitted");

        DecodeResult result;
        result.bytes = std::move(book.output());
        if (locked_now && offset_.rewind_due()) return rewound();
        if (streaming_) {
            const int64_t rows_end = first_row_ + static_cast<int64_t>(energies().num_symbols);
            const bool new_point =
                mode_ == CallMode::kStream && offset_.rewind_point_due(loop.decoded() > 0 || !result.bytes.empty(), rows_end);
            result.resume_sample = keep_for_next_call(loop.lattice().needs(view), new_point);
            if (mode_ == CallMode::kStream) {
                st_.permutation_hint = loop.permutation_hint();
                offset_.settle(new_point, rows_end, new_rows_);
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
        DecoderState restored = *st_.rewind.point;
        restored.locked_offset_hz = st_.locked_offset_hz;
        restored.lock_lost = st_.lock_lost;
        const int64_t buffer_row = samples_row_ - static_cast<int64_t>(kept_at_ / n_);
        const size_t skip = static_cast<size_t>(restored.rows.samples_row - buffer_row) * n_;
        restored.rows.resume_sample = 0;
        st_ = std::move(restored);
        if (trace_ != nullptr) *trace_ = DecodeTrace();
        DecodeResult again = DecodeCall(buffer_ + skip, buffer_count_ - skip, config_, true, &st_, trace_).run();
        again.resume_sample += skip;
        return again;
    }

    // The next buffer begins at the first row whose samples a later decision needs; a stream keeps
    // the rows from the first any decision or the detector needs.
    size_t keep_for_next_call(const BurstLattice::Needs& needs, bool new_rewind_point) {
        const int64_t rows_end = first_row_ + static_cast<int64_t>(energies().num_symbols);
        // Also the samples from the rewind point on, to which a locking burst may send the stream back.
        const int64_t wanted =
            mode_ == CallMode::kStream ? std::min(needs.samples, offset_.rewind_samples_row(new_rewind_point)) : needs.samples;
        const int64_t samples_from = std::clamp(wanted, samples_row_, rows_end);
        const int64_t rows_from =
            std::clamp(std::min(needs.rows, as_row(st_.detector->needed_from())), first_row_, samples_from);
        const size_t resume = kept_at_ + static_cast<size_t>(samples_from - samples_row_) * n_;
        if (stream_) {
            keep_rows(st_.rows, rows_from, samples_from, samples_, n_);
            st_.rows.resume_sample = resume;
        }
        return resume;
    }

    // The rows of the call: the stream's kept rows and the buffer's, in place in the state.
    const SymbolEnergies& energies() const { return st_.rows.energy; }

    const std::string& name_ = decode_logger_name();
    const float* const buffer_;  // the caller's buffer
    const size_t buffer_count_;
    const float* samples_;  // from the kept rows on, where the buffer holds them
    size_t count_;
    const ModemConfig& config_;
    const CallMode mode_;
    const bool streaming_;  // the stream goes on after this call
    DecoderState own_state_;  // a call without a state is a stream of its own
    DecoderState& st_;
    const bool stream_;  // the call goes on with the caller's stream
    DecodeTrace* const trace_;
    const size_t n_;
    const BurstGeometry geometry_;
    StreamOffset offset_;

    size_t kept_at_ = 0;
    bool kept_match_ = false;
    int64_t first_row_ = 0;    // stream row of the energies' first row
    int64_t samples_row_ = 0;  // stream row of samples_[0]
    size_t new_rows_ = 0;
    double coarse_hz_ = 0.0;
};

}  // namespace

const std::string& decode_logger_name() {
    static const std::string name = "corvane.decode";
    return name;
}

DecodeResult decode(const std::vector<float>& samples, const ModemConfig& config, bool streaming,
                    DecoderState* state) {
    return decode(samples.data(), samples.size(), config, streaming, state);
}

DecodeResult decode(const float* samples, size_t count, const ModemConfig& config, bool streaming,
                    DecoderState* state, DecodeTrace* trace) {
    return DecodeCall(samples, count, config, streaming, state, trace).run();
}

size_t stream_buffer_bound(const ModemConfig& config) {
    const BurstGeometry g = geometry_of(config);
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
