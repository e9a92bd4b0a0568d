#include "modem/codec/decoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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
    size_t front = 0;
    if (peaks.front() > l) {
        const size_t room = peaks.front() - l;  // rows before the first preamble
        size_t v = 0;
        if (room < d) {
            front = d - room;
            for (size_t& p : peaks) p = checked_add(p, front);
        } else {
            v = room - d;
        }
        peaks.insert(peaks.begin(), v);
        offsets.insert(offsets.begin(), coarse_hz);
    }
    size_t back = 0;
    const size_t padded_rows = checked_add(rows, front);
    const size_t last = peaks.back();  // a detected peak, so last + L <= padded_rows
    if (padded_rows - (last + l) > d / 2) {
        const size_t e = checked_add(last + l, d);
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

// A stream that has not locked its offset estimates it from the newest audio of its buffer, over
// a length that transforms fast and whose plan serves the calls after it.
double stream_estimate(const float* samples, size_t count, const ModemConfig& config) {
    const size_t length = smooth_length_at_most(count);
    return coarse_estimate(samples + (count - length), length, config);
}

// The rows of new audio after which a stream that has not locked its offset estimates it again.
// The estimate only steers the search for preambles: with a stale one, the first preamble of a
// signal is found at most this late, long before its burst can be decided (the horizon is over
// two bursts) or the offset may lock, which always takes a fresh estimate.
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

}  // namespace

DecodeResult decode(const float* samples, size_t count, const ModemConfig& config, bool streaming,
                    DecoderState* state) {
    const std::string& name = decode_logger_name();
    // The final call of a stream hands back what the state still holds, and leaves the state as a
    // new one, so that it can serve another stream.
    const auto early_result = [&] {
        DecodeResult result;
        if (state != nullptr && !streaming) {
            result.bytes = drain_decoder_state(*state);
            *state = DecoderState();
        }
        return result;
    };
    // A streaming call with a state continues the stream: it keeps its lock, the rows it has
    // demodulated and its bookkeeping in the state.
    DecoderState* const stream = streaming ? state : nullptr;

    if (count == 0) {
        log_at(name, kDebug, "empty sample buffer; nothing to decode");
        return early_result();
    }
    const int64_t n = config.samples_per_symbol();
    const size_t step = static_cast<size_t>(n);
    if (log_enabled(kDebug)) log_input_levels(samples, count, config.sample_rate);

    const std::vector<int>& preamble = preamble_symbols(config.num_tones);
    const size_t l = preamble.size();
    const size_t d = data_symbols_per_block(config);
    const DecisionHorizon horizon(l, d);

    // 1. Coarse offset and symbol energies; a stream demodulates only the rows that are new.
    const bool kept_match = stream != nullptr && kept_rows_match(stream->rows, samples, count, step);
    const size_t kept_rows = kept_match ? stream->rows.num_rows : 0;
    const size_t new_rows = count / step - std::min(count / step, kept_rows);
    Coarse coarse = choose_coarse(samples, count, config, stream, kept_match, new_rows, horizon);
    log_at(name, kDebug, "coarse frequency offset: ", coarse.hz, " Hz");
    SymbolEnergies energies = stream != nullptr
                                  ? energies_with_kept(stream->rows, kept_match, samples, count, config, coarse.hz)
                                  : demodulate(samples, count, config, coarse.hz);
    if (energies.num_symbols == 0) {
        log_at(name, kDebug, "demodulator returned no symbols; sample count below one symbol");
        return early_result();
    }
    const size_t rows = energies.num_symbols;

    // 2. Preamble peaks. The last call may have resumed at a burst whose preamble was missed:
    // unless a preamble was found there after all, a virtual peak stands for it.
    std::vector<size_t> peaks;
    bool virtual_first = false;
    const auto find_peaks = [&] {
        peaks = find_preamble_peaks(energies, preamble);
        if (log_enabled(kDebug)) log_peaks(peaks);
        virtual_first = stream != nullptr && stream->burst_at_start && (peaks.empty() || peaks.front() >= 5);
    };
    find_peaks();
    const auto first_peak = [&] { return virtual_first ? size_t{0} : peaks.front(); };
    const auto found = [&] { return virtual_first || !peaks.empty(); };
    // A stream locks only an offset estimated from this very buffer.
    if (stream != nullptr && !stream->locked_offset_hz && !coarse.fresh && config.coarse_search_hz > 0.0 &&
        found() && horizon.may_lock(rows, first_peak())) {
        const double hz = stream_estimate(samples, count, config);
        const bool moved = std::memcmp(&hz, &coarse.hz, sizeof hz) != 0;
        coarse = {hz, true};
        if (moved) {
            log_at(name, kDebug, "coarse frequency offset: ", coarse.hz, " Hz");
            energies = energies_with_kept(stream->rows, kept_match, samples, count, config, coarse.hz);
            find_peaks();
        }
    }
    // What a stream keeps for its next call, whose buffer begins at resume_row.
    const auto keep_for_next_call = [&](size_t resume_row) {
        if (stream == nullptr) return;
        StreamRows& kept = stream->rows;
        const size_t since = coarse.fresh ? new_rows : kept.rows_since_estimate + new_rows;
        keep_rows(kept, energies, resume_row, samples, step, coarse.hz);
        kept.estimate_hz = stream->locked_offset_hz ? std::optional<double>() : std::optional<double>(coarse.hz);
        if (!(config.coarse_search_hz > 0.0)) kept.estimate_hz.reset();
        kept.rows_since_estimate = since;
    };

    if (!found()) {
        log_at(name, kDebug, "no preambles above threshold");
        if (!streaming) return early_result();
        DecodeResult result;
        const size_t resume_row = horizon.undecided_from(rows);
        result.resume_sample = step * resume_row;
        // Less than a burst since the last decided one is no gap yet: the lock holds. A longer
        // pause ends the message, as a batch decode of the recording would end it there, so
        // that the same message sent again (a beacon) is received again.
        if (stream != nullptr && stream->locked_offset_hz && horizon.pause(rows)) {
            stream->locked_offset_hz.reset();
            stream->lock_lost = true;
            result.bytes = end_paused_message(*stream);
            keep_for_next_call(resume_row);
            // The next call estimates the offset afresh.
            stream->rows.estimate_hz.reset();
            return result;
        }
        keep_for_next_call(resume_row);
        return result;
    }

    if (stream != nullptr && coarse.fresh && horizon.may_lock(rows, first_peak())) {
        stream->locked_offset_hz = coarse.hz;
    }
    if (streaming && peaks.size() + (virtual_first ? 1 : 0) == 1 && !horizon.decides(rows, first_peak())) {
        // A lone preamble whose burst may still be arriving. The next buffer keeps what lies
        // before it too: in so short a buffer the peak may be a symbol or two off, or a burst's
        // own preamble may not have been found yet. (Past the horizon, the slot loop decides it.)
        DecodeResult result;
        const size_t resume_row = horizon.undecided_from(rows);
        result.resume_sample = step * resume_row;
        keep_for_next_call(resume_row);
        return result;
    }

    // 3. The frequency offset of every burst the call may decide.
    std::vector<double> offsets;
    offsets.reserve(peaks.size() + 3);
    const size_t preamble_samples = step * l;
    // Built at the first burst that is searched: its sine and cosine tables serve every burst.
    std::optional<FineOffsetSearch> fine;
    bool unsearched = false;
    for (size_t p : peaks) {
        const size_t first = step * p;
        if (first + preamble_samples > count || !(config.fine_search_hz > 0.0)) {
            offsets.push_back(coarse.hz);
            continue;
        }
        if (streaming && !horizon.decides(rows, p)) {
            // No burst this close to the end is decided in this call, so its offset is never
            // read; a receiver fed in short pieces would otherwise search it again every call.
            offsets.push_back(coarse.hz);
            unsearched = true;
            continue;
        }
        if (!fine) fine.emplace(config, preamble, config.fine_search_hz, config.fine_step_hz, coarse.hz);
        offsets.push_back(fine->refine(samples + first, preamble_samples));
    }
    // A step the search cannot use fails here as the search of those bursts would have failed.
    if (unsearched && !fine) {
        refine_offset(samples, 0, config, preamble, config.fine_search_hz, config.fine_step_hz, coarse.hz);
    }
    if (virtual_first) {
        peaks.insert(peaks.begin(), 0);
        offsets.insert(offsets.begin(), coarse.hz);
    }

    // 4. Batch mode reads a burst before the first and after the last preamble too.
    std::vector<float> padded;
    if (!streaming) add_edge_bursts(peaks, offsets, coarse.hz, l, d, samples, count, step, energies, padded);

    // 5. The slot loop.
    SlotLoopInput input;
    input.samples_per_symbol = n;
    input.preamble_length = l;
    input.data_symbols = d;
    input.coarse_hz = coarse.hz;
    input.energies = &energies;
    input.samples = samples;
    input.count = count;
    input.peaks = std::move(peaks);
    input.offsets = std::move(offsets);
    input.first_peak_virtual = virtual_first;
    DecodeResult result = decode_slots(std::move(input), config, streaming, state);
    keep_for_next_call(result.resume_sample / step);
    if (state != nullptr && !streaming) *state = DecoderState();
    return result;
}

}  // namespace corvane::codec
