#include "modem/codec/stream_rows.hpp"

#include <algorithm>
#include <cstring>

namespace corvane::codec {

namespace {

bool same_samples(const std::vector<float>& kept, const float* samples) {
    return std::memcmp(kept.data(), samples, kept.size() * sizeof(float)) == 0;
}

}  // namespace

bool kept_rows_match(const StreamRows& kept, const float* samples, size_t count, size_t samples_per_symbol) {
    const size_t n = samples_per_symbol;
    if (kept.num_rows == 0 || n == 0 || count / n < kept.num_rows) return false;
    if (kept.first_symbol.size() != n || kept.last_symbol.size() != n) return false;
    return same_samples(kept.first_symbol, samples) &&
           same_samples(kept.last_symbol, samples + (kept.num_rows - 1) * n);
}

bool kept_rows_serve(const StreamRows& kept, bool kept_match, double offset_hz, size_t tones) {
    return kept_match && std::memcmp(&kept.offset_hz, &offset_hz, sizeof offset_hz) == 0 && kept.num_tones == tones;
}

SymbolEnergies energies_with_kept(const StreamRows& kept, bool kept_match, const float* samples, size_t count,
                                  const ModemConfig& config, double offset_hz) {
    const size_t n = static_cast<size_t>(config.samples_per_symbol());
    const size_t tones = static_cast<size_t>(std::max(config.num_tones, 0));
    if (!kept_rows_serve(kept, kept_match, offset_hz, tones)) return demodulate(samples, count, config, offset_hz);
    const size_t first_new = kept.num_rows * n;
    const SymbolEnergies fresh = demodulate(samples + first_new, count - first_new, config, offset_hz);
    SymbolEnergies out;
    out.num_tones = tones;
    out.num_symbols = kept.num_rows + fresh.num_symbols;
    out.energy.reserve(out.num_symbols * tones);
    out.energy.assign(kept.energy.begin(), kept.energy.end());
    out.energy.insert(out.energy.end(), fresh.energy.begin(), fresh.energy.end());
    return out;
}

void keep_rows(StreamRows& kept, const SymbolEnergies& energies, const PreambleWindows& windows, size_t from_row,
               const float* samples, size_t samples_per_symbol, double offset_hz) {
    const size_t n = samples_per_symbol;
    const size_t from = std::min(from_row, energies.num_symbols);
    kept.all_rows_kept = from == 0;
    // Window i of these rows is window from + i of the call's; the detector summed them all.
    const auto kept_windows = [&](const std::vector<double>& sums) {
        return from < sums.size() ? std::vector<double>(sums.begin() + static_cast<std::ptrdiff_t>(from), sums.end())
                                  : std::vector<double>();
    };
    kept.window_energy = kept_windows(windows.energy);
    kept.window_correlation = kept_windows(windows.correlation);
    kept.offset_hz = offset_hz;
    kept.num_tones = energies.num_tones;
    kept.num_rows = energies.num_symbols - from;
    kept.energy.assign(energies.energy.begin() + static_cast<std::ptrdiff_t>(from * energies.num_tones),
                       energies.energy.end());
    if (kept.num_rows == 0) {
        kept.first_symbol.clear();
        kept.last_symbol.clear();
        return;
    }
    const float* first = samples + from * n;
    const float* last = samples + (energies.num_symbols - 1) * n;
    kept.first_symbol.assign(first, first + n);
    kept.last_symbol.assign(last, last + n);
}

size_t smooth_length_at_most(size_t n) {
    size_t best = 1;
    for (size_t p2 = 1; p2 <= n; p2 *= 2) {
        for (size_t p3 = p2; p3 <= n; p3 *= 3) {
            size_t p5 = p3;
            while (p5 <= n / 5) p5 *= 5;
            best = std::max(best, p5);
            if (p3 > n / 3) break;
        }
        if (p2 > n / 2) break;
    }
    return best;
}

}  // namespace corvane::codec
