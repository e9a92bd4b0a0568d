#include "modem/codec/decoder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "modem/codec/frequency.hpp"
#include "modem/codec/mfsk.hpp"
#include "modem/codec/preamble.hpp"
#include "modem/codec/slot_decoder.hpp"
#include "modem/codec/stream_rows.hpp"
#include "modem/support/logger.hpp"

namespace corvane::codec {

namespace {

constexpr int kDebug = 10;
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

void log_peaks(const std::vector<size_t>& peaks) {
    std::ostringstream list;
    for (size_t i = 0; i < peaks.size() && i < kLoggedPeaks; ++i) {
        if (i > 0) list << ", ";
        list << peaks[i];
    }
    log_at(decode_logger_name(), kDebug, "preamble peaks found: ", peaks.size(), " at symbol offsets [", list.str(),
           "]");
}

// Sizes of the padded copies. One that does not fit in a size_t fails as a vector larger than
// max_size() would, before anything is allocated or written.
size_t checked_add(size_t a, size_t b) {
    if (b > SIZE_MAX - a) throw std::length_error("decode buffer too large to pad");
    return a + b;
}
size_t checked_mul(size_t a, size_t b) {
    if (b != 0 && a > SIZE_MAX / b) throw std::length_error("decode buffer too large to pad");
    return a * b;
}

// Zero rows in front of and behind the energies, in one copy.
SymbolEnergies pad_rows(const SymbolEnergies& energies, size_t front, size_t back) {
    SymbolEnergies out;
    out.num_symbols = checked_add(energies.num_symbols, checked_add(front, back));
    out.num_tones = energies.num_tones;
    out.energy.assign(checked_mul(out.num_symbols, out.num_tones), 0.0);
    std::copy(energies.energy.begin(), energies.energy.end(),
              out.energy.begin() + static_cast<std::ptrdiff_t>(front * energies.num_tones));
    return out;
}

// Virtual bursts before the first and after the last preamble of a batch buffer, where it has
// room for one; both paddings are worked out first and made in one copy, which then serves as the
// working samples. A geometry may make D larger than any buffer, so the sizes are checked, not
// wrapped.
void add_edge_bursts(std::vector<size_t>& peaks, std::vector<double>& offsets, double coarse_hz, size_t l, size_t d,
                     const float*& samples, size_t& count, size_t step, SymbolEnergies& energies,
                     std::vector<float>& padded) {
    const size_t rows = energies.num_symbols;
    // As many bursts as the rows before the first preamble hold: the first preambles of a
    // recording may all have been missed, and a block's first copies are where combining starts.
    std::vector<size_t> leading;
    size_t front = 0;
    for (size_t first = peaks.front(); first > l;) {
        const size_t room = first - l;  // rows before this burst's preamble
        if (room < d) {
            front = d - room;
            leading.push_back(0);
            break;
        }
        first = room - d;
        leading.push_back(first);
    }
    if (front > 0) {
        // Every peak moves with the padding but the last leading one, which starts it.
        for (size_t& p : peaks) p = checked_add(p, front);
        for (size_t i = 0; i + 1 < leading.size(); ++i) leading[i] = checked_add(leading[i], front);
    }
    peaks.insert(peaks.begin(), leading.rbegin(), leading.rend());
    offsets.insert(offsets.begin(), leading.size(), coarse_hz);
    // Likewise bursts after the last preamble, while the rows there hold more than half a burst.
    size_t back = 0;
    const size_t padded_rows = checked_add(rows, front);
    while (padded_rows - std::min(padded_rows, peaks.back() + l) > d / 2) {
        const size_t e = checked_add(peaks.back() + l, d);
        if (e > padded_rows) back = e - padded_rows;
        peaks.push_back(e);
        offsets.push_back(coarse_hz);
    }
    if (front > 0 || back > 0) {
        const size_t shift = checked_mul(front, step);
        padded.assign(checked_add(count, checked_mul(checked_add(front, back), step)), 0.0f);
        std::copy(samples, samples + count, padded.begin() + static_cast<std::ptrdiff_t>(shift));
        samples = padded.data();
        count = padded.size();
        energies = pad_rows(energies, front, back);
    }
}

}  // namespace

const std::string& decode_logger_name() {
    static const std::string name = "corvane.decode";
    return name;
}

DecodeResult decode(const std::vector<float>& samples, const ModemConfig& config, bool streaming,
                    DecoderState* state) {
    return decode(samples.data(), samples.size(), config, streaming, state);
}

namespace {

// The coarse offset of a call, and whether it was estimated from this call's buffer.
struct Coarse {
    double hz = 0.0;
    bool fresh = false;
};

double coarse_estimate(const float* samples, size_t count, const ModemConfig& config) {
    return estimate_coarse_offset(samples, count, config, config.coarse_search_hz);
}

// A stream that has not locked its offset estimates it from its buffer, which holds every burst
// still to be decided, over the newest part of it whose length transforms fast and whose plan
// serves the calls after it (nearly all of the buffer).
double stream_estimate(const float* samples, size_t count, const ModemConfig& config) {
    const size_t length = smooth_length_at_most(count);
    return coarse_estimate(samples + (count - length), length, config);
}

// The rows of new audio after which a stream that has not locked its offset estimates it again.
// With an estimate this old, the first preamble of a signal is found at most this late, long
// before its burst can be decided (the horizon is over two bursts); and a burst is decided with
// an estimate from a buffer that held it and at least 1.75 bursts after its preamble.
size_t estimate_period(const DecisionHorizon& horizon) { return std::max<size_t>(1, horizon.burst() / 4); }

// The coarse offset of a call: the lock, the stream's estimate while it is recent, or a new one.
Coarse choose_coarse(const float* samples, size_t count, const ModemConfig& config, const DecoderState* stream,
                     bool kept_match, size_t new_rows, const DecisionHorizon& horizon) {
    if (stream != nullptr && stream->locked_offset_hz) return {*stream->locked_offset_hz, false};
    if (!(config.coarse_search_hz > 0.0)) return {0.0, false};
    if (stream == nullptr) return {coarse_estimate(samples, count, config), true};
    const StreamRows& kept = stream->rows;
    if (kept_match && kept.estimate_hz && kept.rows_since_estimate + new_rows < estimate_period(horizon)) {
        return {*kept.estimate_hz, false};
    }
    return {stream_estimate(samples, count, config), true};
}

// One decode call, stage by stage: measure the buffer (coarse offset and symbol energies), find
// the preambles, decide whether a streaming call waits, find each burst's offset, add batch
// mode's edge bursts, run the slot loop, and settle a stream's lock.
class DecodeCall {
public:
    DecodeCall(const float* samples, size_t count, const ModemConfig& config, bool streaming, DecoderState* state)
        : samples_(samples),
          count_(count),
          config_(config),
          streaming_(streaming),
          state_(state),
          stream_(streaming ? state : nullptr),
          n_(static_cast<size_t>(config.samples_per_symbol())),
          preamble_(preamble_symbols(config.num_tones)),
          l_(preamble_.size()),
          d_(data_symbols_per_block(config)),
          horizon_(l_, d_) {}

    DecodeResult run() {
        if (count_ == 0) {
            log_at(name_, kDebug, "empty sample buffer; nothing to decode");
            return early_result();
        }
        if (log_enabled(kDebug)) log_input_levels(samples_, count_, config_.sample_rate);
        measure();
        if (nothing_new()) return DecodeResult();
        if (energies_.num_symbols == 0) {
            log_at(name_, kDebug, "demodulator returned no symbols; sample count below one symbol");
            return early_result();
        }
        find_peaks();
        if (!found()) return without_preamble();
        if (streaming_ && peaks_.size() + (virtual_first_ ? 1 : 0) == 1 && !horizon_.decides(rows(), first_peak())) {
            // A lone preamble whose burst may still be arriving. The next buffer keeps what lies
            // before it too: in so short a buffer the peak may be a symbol or two off, or a burst's
            // own preamble may not have been found yet. (Past the horizon, the slot loop decides it.)
            return waiting(DecodeResult());
        }
        burst_offsets();
        std::vector<float> padded;
        if (!streaming_) add_edge_bursts(peaks_, offsets_, coarse_.hz, l_, d_, samples_, count_, n_, energies_, padded);
        return slot_loop();
    }

private:
    // The final call of a stream hands back what the state still holds, and leaves the state as a
    // new one, so that it can serve another stream.
    DecodeResult early_result() {
        DecodeResult result;
        if (state_ != nullptr && !streaming_) {
            result.bytes = drain_decoder_state(*state_);
            *state_ = DecoderState();
        }
        return result;
    }

    size_t rows() const { return energies_.num_symbols; }
    size_t first_peak() const { return virtual_first_ ? 0 : peaks_.front(); }
    bool found() const { return virtual_first_ || !peaks_.empty(); }

    // The coarse offset and the symbol energies; a stream demodulates only the rows that are new.
    void measure() {
        kept_match_ = stream_ != nullptr && kept_rows_match(stream_->rows, samples_, count_, n_);
        const size_t kept_rows = kept_match_ ? stream_->rows.num_rows : 0;
        new_rows_ = count_ / n_ - std::min(count_ / n_, kept_rows);
        coarse_ = choose_coarse(samples_, count_, config_, stream_, kept_match_, new_rows_, horizon_);
        demodulate_at_coarse();
    }

    // A stream call that sees the very rows its last call saw, which decided nothing and kept them
    // all, would find what that call found and decide nothing either: it resumes at 0 at once.
    // (Where the log is on, the call runs through, so that every call logs what it found.)
    bool nothing_new() const {
        return stream_ != nullptr && kept_match_ && new_rows_ == 0 && stream_->rows.all_rows_kept &&
               !coarse_.fresh && !log_enabled(kDebug);
    }

    void demodulate_at_coarse() {
        log_at(name_, kDebug, "coarse frequency offset: ", coarse_.hz, " Hz");
        energies_ = stream_ != nullptr
                        ? energies_with_kept(stream_->rows, kept_match_, samples_, count_, config_, coarse_.hz)
                        : demodulate(samples_, count_, config_, coarse_.hz);
    }

    // The last call may have resumed at a burst whose preamble was missed: unless a preamble was
    // found there after all, a virtual peak stands for it.
    void find_peaks() {
        windows_ = PreambleWindows();
        if (stream_ != nullptr &&
            kept_rows_serve(stream_->rows, kept_match_, coarse_.hz, energies_.num_tones)) {
            // The kept sums are kept anew at the end of the call.
            windows_.energy = std::move(stream_->rows.window_energy);
            windows_.correlation = std::move(stream_->rows.window_correlation);
        }
        peaks_ = find_preamble_peaks(energies_, preamble_, windows_);
        if (log_enabled(kDebug)) log_peaks(peaks_);
        virtual_first_ =
            stream_ != nullptr && stream_->burst_at_start && (peaks_.empty() || peaks_.front() >= 5);
    }

    DecodeResult without_preamble() {
        log_at(name_, kDebug, "no preambles above threshold");
        if (!streaming_) return early_result();
        DecodeResult result;
        // Less than a burst since the last decided one is no gap yet: the lock holds. A longer
        // pause ends the message, as a batch decode of the recording would end it there, so
        // that the same message sent again (a beacon) is received again.
        const bool pause = stream_ != nullptr && stream_->locked_offset_hz && horizon_.pause(rows());
        if (pause) {
            stream_->locked_offset_hz.reset();
            stream_->lock_lost = true;
            result.bytes = end_paused_message(*stream_);
        }
        result = waiting(std::move(result));
        // After a pause the next call estimates the offset afresh.
        if (pause) stream_->rows.estimate_hz.reset();
        return result;
    }

    // A streaming call that decided nothing keeps what may still hold a preamble of a burst that
    // a later call must decide.
    DecodeResult waiting(DecodeResult result) {
        const size_t resume_row = horizon_.undecided_from(rows());
        result.resume_sample = n_ * resume_row;
        keep_for_next_call(resume_row);
        return result;
    }

    // The frequency offset of every burst the call may decide.
    void burst_offsets() {
        offsets_.reserve(peaks_.size() + 3);
        const size_t preamble_samples = n_ * l_;
        // Built at the first burst that is searched: its sine and cosine tables serve every burst.
        std::optional<FineOffsetSearch> fine;
        bool unsearched = false;
        for (size_t p : peaks_) {
            const size_t first = n_ * p;
            if (first + preamble_samples > count_ || !(config_.fine_search_hz > 0.0)) {
                offsets_.push_back(coarse_.hz);
                continue;
            }
            if (streaming_ && !horizon_.decides(rows(), p)) {
                // No burst this close to the end is decided in this call, so its offset is never
                // read; a receiver fed in short pieces would otherwise search it again every call.
                offsets_.push_back(coarse_.hz);
                unsearched = true;
                continue;
            }
            if (!fine) fine.emplace(config_, preamble_, config_.fine_search_hz, config_.fine_step_hz, coarse_.hz);
            offsets_.push_back(fine->refine(samples_ + first, preamble_samples));
        }
        // A step the search cannot use fails here as the search of those bursts would have failed.
        if (unsearched && !fine) {
            refine_offset(samples_, 0, config_, preamble_, config_.fine_search_hz, config_.fine_step_hz, coarse_.hz);
        }
        if (virtual_first_) {
            peaks_.insert(peaks_.begin(), 0);
            offsets_.insert(offsets_.begin(), coarse_.hz);
        }
    }

    DecodeResult slot_loop() {
        SlotLoopInput input;
        input.samples_per_symbol = static_cast<int64_t>(n_);
        input.preamble_length = l_;
        input.data_symbols = d_;
        input.coarse_hz = coarse_.hz;
        input.energies = &energies_;
        input.samples = samples_;
        input.count = count_;
        input.peaks = std::move(peaks_);
        input.offsets = std::move(offsets_);
        input.first_peak_virtual = virtual_first_;
        SlotLoopOutput out = decode_slots(std::move(input), config_, streaming_, state_);
        if (stream_ != nullptr) {
            // The offset locks once a burst has decoded with it: preambles alone are no proof of a
            // signal (with one tone, noise always shows some). It is let go where a message ends,
            // so that the next one, perhaps from another transmitter, gets its own.
            if (out.message_ended && stream_->locked_offset_hz) {
                stream_->locked_offset_hz.reset();
                stream_->lock_lost = true;
            }
            if (out.decoded > 0 && !stream_->locked_offset_hz) stream_->locked_offset_hz = coarse_.hz;
        }
        keep_for_next_call(out.result.resume_sample / n_);
        if (state_ != nullptr && !streaming_) *state_ = DecoderState();
        return std::move(out.result);
    }

    // What a stream keeps for its next call, whose buffer begins at resume_row.
    void keep_for_next_call(size_t resume_row) {
        if (stream_ == nullptr) return;
        StreamRows& kept = stream_->rows;
        const size_t since = coarse_.fresh ? new_rows_ : kept.rows_since_estimate + new_rows_;
        keep_rows(kept, energies_, windows_, resume_row, samples_, n_, coarse_.hz);
        kept.estimate_hz.reset();
        if (!stream_->locked_offset_hz && config_.coarse_search_hz > 0.0) kept.estimate_hz = coarse_.hz;
        kept.rows_since_estimate = since;
    }

    const std::string& name_ = decode_logger_name();
    const float* samples_;  // the working samples: the caller's, or batch mode's padded copy
    size_t count_;
    const ModemConfig& config_;
    const bool streaming_;
    DecoderState* const state_;
    // A streaming call with a state continues the stream: it keeps its lock, the rows it has
    // demodulated and its bookkeeping in the state.
    DecoderState* const stream_;
    const size_t n_;
    const std::vector<int>& preamble_;
    const size_t l_;
    const size_t d_;
    const DecisionHorizon horizon_;

    bool kept_match_ = false;
    size_t new_rows_ = 0;
    Coarse coarse_;
    SymbolEnergies energies_;
    PreambleWindows windows_;  // the detector's window sums, kept by a stream with its rows
    std::vector<size_t> peaks_;
    std::vector<double> offsets_;
    bool virtual_first_ = false;
};

}  // namespace

DecodeResult decode(const float* samples, size_t count, const ModemConfig& config, bool streaming,
                    DecoderState* state) {
    return DecodeCall(samples, count, config, streaming, state).run();
}

}  // namespace corvane::codec
