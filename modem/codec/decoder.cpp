#include "modem/codec/decoder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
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

// Zero rows in front of and behind the energies, in one copy.
SymbolEnergies pad_rows(const SymbolEnergies& energies, size_t front, size_t back) {
    SymbolEnergies out;
    out.num_symbols = energies.num_symbols + front + back;
    out.num_tones = energies.num_tones;
    out.energy.assign(out.num_symbols * out.num_tones, 0.0);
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
    const auto early_result = [&] {
        DecodeResult result;
        if (state != nullptr && !streaming) result.bytes = drain_decoder_state(*state);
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
    const int64_t l = static_cast<int64_t>(preamble.size());
    std::vector<size_t> peaks = find_preamble_peaks(energies, preamble);
    if (log_enabled(kDebug)) log_peaks(peaks);

    if (peaks.empty()) {
        log_at(name, kDebug, "no preambles above threshold");
        if (state != nullptr && streaming && state->locked_offset_hz) {
            state->locked_offset_hz.reset();
            state->lock_lost = true;
            DecodeResult result;
            result.bytes = drain_decoder_state(*state);
            state->permutation_hint = 0;
            return result;
        }
        return early_result();
    }

    const int64_t d = static_cast<int64_t>(data_symbols_per_block(config));
    if (state != nullptr && streaming && estimated) state->locked_offset_hz = coarse;
    if (streaming && peaks.size() == 1) {
        // A lone preamble: its burst is still arriving, unless the buffer already holds more
        // than two bursts beyond it without another preamble.
        const int64_t p0 = static_cast<int64_t>(peaks.front());
        const int64_t rows = static_cast<int64_t>(energies.num_symbols);
        DecodeResult result;
        result.resume_sample = static_cast<size_t>(rows - p0 > 2 * (l + d) ? (p0 + l) * n : p0 * n);
        return result;
    }

    std::vector<double> offsets;
    offsets.reserve(peaks.size() + 2);
    const size_t preamble_samples = static_cast<size_t>(n * l);
    // Built at the first burst that is searched: its sine and cosine tables serve every burst.
    std::optional<FineOffsetSearch> fine;
    for (size_t p : peaks) {
        const size_t first = static_cast<size_t>(n) * p;
        if (first + preamble_samples > count || !(config.fine_search_hz > 0.0)) {
            offsets.push_back(coarse);
            continue;
        }
        if (!fine) fine.emplace(config, preamble, config.fine_search_hz, config.fine_step_hz, coarse);
        offsets.push_back(fine->refine(samples + first, preamble_samples));
    }

    SlotLoopInput input;
    std::vector<float> padded;
    if (!streaming) {
        // Virtual bursts before the first and after the last preamble, where the buffer
        // has room for one; both paddings are worked out first and made in one copy.
        size_t front = 0;
        const int64_t first_peak = static_cast<int64_t>(peaks.front());
        if (first_peak > l) {
            int64_t v = first_peak - l - d;
            if (v < 0) {
                front = static_cast<size_t>(-v);
                for (size_t& p : peaks) p += front;
                v = 0;
            }
            peaks.insert(peaks.begin(), static_cast<size_t>(v));
            offsets.insert(offsets.begin(), coarse);
        }
        size_t back = 0;
        const int64_t rows = static_cast<int64_t>(energies.num_symbols + front);
        const int64_t last = static_cast<int64_t>(peaks.back());
        if (rows - (last + l) > d / 2) {
            const int64_t e = last + l + d;
            if (e > rows) back = static_cast<size_t>(e - rows);
            peaks.push_back(static_cast<size_t>(e));
            offsets.push_back(coarse);
        }
        if (front > 0 || back > 0) {
            const size_t step = static_cast<size_t>(n);
            padded.assign(count + (front + back) * step, 0.0f);
            std::copy(samples, samples + count, padded.begin() + static_cast<std::ptrdiff_t>(front * step));
            samples = padded.data();
            count = padded.size();
            energies = pad_rows(energies, front, back);
        }
    }

    input.samples_per_symbol = n;
    input.preamble_length = l;
    input.data_symbols = d;
    input.coarse_hz = coarse;
    input.energies = &energies;
    input.samples = samples;
    input.count = count;
    input.peaks = std::move(peaks);
    input.offsets = std::move(offsets);
    return decode_slots(std::move(input), config, streaming, state);
}

}  // namespace corvane::codec
