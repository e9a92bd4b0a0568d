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
                    DecoderState* state) {
    const std::string& name = decode_logger_name();
    // The final call of a stream hands back what the state still holds.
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

    if (count == 0) {
        log_at(name, kDebug, "empty sample buffer; nothing to decode");
        return early_result();
    }
    const int64_t n = config.samples_per_symbol();
    if (log_enabled(kDebug)) log_input_levels(samples, count, config.sample_rate);

    double coarse = 0.0;
    bool estimated = false;
    if (state != nullptr && streaming && state->locked_offset_hz) {
        coarse = *state->locked_offset_hz;
    } else if (config.coarse_search_hz > 0.0) {
        coarse = estimate_coarse_offset(samples, count, config, config.coarse_search_hz);
        estimated = true;
    }
    log_at(name, kDebug, "coarse frequency offset: ", coarse, " Hz");

    SymbolEnergies energies = demodulate(samples, count, config, coarse);
    if (energies.num_symbols == 0) {
        log_at(name, kDebug, "demodulator returned no symbols; sample count below one symbol");
        return early_result();
    }

    const std::vector<int>& preamble = preamble_symbols(config.num_tones);
    std::vector<size_t> peaks = find_preamble_peaks(energies, preamble);
    if (log_enabled(kDebug)) log_peaks(peaks);

    const size_t rows = energies.num_symbols;
    const size_t l = preamble.size();
    const size_t d = data_symbols_per_block(config);
    const size_t burst = burst_rows(l, d);
    const size_t decide_after = decision_rows(burst, l);
    // The last call resumed at a burst whose preamble had been missed: unless a preamble was found
    // there after all, a virtual peak stands for it.
    const bool virtual_first =
        state != nullptr && streaming && state->burst_at_start && (peaks.empty() || peaks.front() >= 5);

    if (peaks.empty() && !virtual_first) {
        log_at(name, kDebug, "no preambles above threshold");
        if (!streaming) return early_result();
        DecodeResult result;
        // Only a preamble within the horizon of the last row could still begin a burst that
        // is not yet whole; older samples are of no use to the next call.
        result.resume_sample = static_cast<size_t>(n) * undecided_from(rows, decide_after);
        // Less than a burst since the last decided one is no gap yet: the lock holds. A longer
        // pause ends the message, as a batch decode of the recording would end it there, so
        // that the same message sent again (a beacon) is received again.
        if (state != nullptr && state->locked_offset_hz && rows >= burst) {
            state->locked_offset_hz.reset();
            state->lock_lost = true;
            result.bytes = end_paused_message(*state);
        }
        return result;
    }

    // The offset is locked only once the buffer shows a whole burst after its first preamble: an
    // estimate from a buffer that ends little after a preamble can be off by a tone spacing.
    const size_t first_peak = virtual_first ? 0 : peaks.front();
    if (state != nullptr && streaming && estimated && rows - first_peak >= burst) {
        state->locked_offset_hz = coarse;
    }
    if (streaming && peaks.size() + (virtual_first ? 1 : 0) == 1 && rows - first_peak <= decide_after) {
        // A lone preamble whose burst may still be arriving. The next buffer keeps what lies
        // before it too: in so short a buffer the peak may be a symbol or two off, or a burst's
        // own preamble may not have been found yet. (With more than the horizon after it, the
        // slot loop decides its burst.)
        DecodeResult result;
        result.resume_sample = static_cast<size_t>(n) * undecided_from(rows, decide_after);
        return result;
    }

    std::vector<double> offsets;
    offsets.reserve(peaks.size() + 2);
    const size_t preamble_samples = static_cast<size_t>(n) * l;
    // Built at the first burst that is searched: its sine and cosine tables serve every burst.
    std::optional<FineOffsetSearch> fine;
    bool unsearched = false;
    for (size_t p : peaks) {
        const size_t first = static_cast<size_t>(n) * p;
        if (first + preamble_samples > count || !(config.fine_search_hz > 0.0)) {
            offsets.push_back(coarse);
            continue;
        }
        if (streaming && rows - p <= decide_after) {
            // No burst this close to the end is decided in this call, so its offset is never
            // read; a receiver fed in short pieces would otherwise search it again every call.
            offsets.push_back(coarse);
            unsearched = true;
            continue;
        }
        if (!fine) fine.emplace(config, preamble, config.fine_search_hz, config.fine_step_hz, coarse);
        offsets.push_back(fine->refine(samples + first, preamble_samples));
    }
    // A step the search cannot use fails here as the search of those bursts would have failed.
    if (unsearched && !fine) {
        refine_offset(samples, 0, config, preamble, config.fine_search_hz, config.fine_step_hz, coarse);
    }

    if (virtual_first) {
        peaks.insert(peaks.begin(), 0);
        offsets.insert(offsets.begin(), coarse);
    }

    std::vector<float> padded;
    if (!streaming) {
        // Virtual bursts before the first and after the last preamble, where the buffer
        // has room for one; both paddings are worked out first and made in one copy. A
        // geometry may make D larger than any buffer, so the sizes are checked, not wrapped.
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
            offsets.insert(offsets.begin(), coarse);
        }
        size_t back = 0;
        const size_t padded_rows = checked_add(rows, front);
        const size_t last = peaks.back();  // a detected peak, so last + L <= padded_rows
        if (padded_rows - (last + l) > d / 2) {
            const size_t e = checked_add(last + l, d);
            if (e > padded_rows) back = e - padded_rows;
            peaks.push_back(e);
            offsets.push_back(coarse);
        }
        if (front > 0 || back > 0) {
            const size_t step = static_cast<size_t>(n);
            const size_t shift = checked_mul(front, step);
            padded.assign(checked_add(count, checked_mul(checked_add(front, back), step)), 0.0f);
            std::copy(samples, samples + count, padded.begin() + static_cast<std::ptrdiff_t>(shift));
            samples = padded.data();
            count = padded.size();
            energies = pad_rows(energies, front, back);
        }
    }

    SlotLoopInput input;
    input.samples_per_symbol = n;
    input.preamble_length = l;
    input.data_symbols = d;
    input.coarse_hz = coarse;
    input.energies = &energies;
    input.samples = samples;
    input.count = count;
    input.peaks = std::move(peaks);
    input.offsets = std::move(offsets);
    input.first_peak_virtual = virtual_first;
    DecodeResult result = decode_slots(std::move(input), config, streaming, state);
    if (state != nullptr && !streaming) *state = DecoderState();
    return result;
}

}  // namespace corvane::codec
