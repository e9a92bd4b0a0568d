#include "modem/codec/stream_rows.hpp"

#include <algorithm>
#include <cstring>

namespace corvane::codec {

size_t rows_with_samples(const StreamRows& kept) {
    const int64_t end = kept.first_row + static_cast<int64_t>(kept.energy.num_symbols);
    return end > kept.samples_row ? static_cast<size_t>(end - kept.samples_row) : 0;
}

void restart_rows(DecoderState& state) {
    state.lattice = LatticeState();
    state.detector.reset();
    state.rows = StreamRows();
    state.estimate = StreamEstimate();
    state.rewind = StreamRewind();
    state.soft_copies.clear();
    state.soft_copy_rows.clear();
}

namespace {

bool same_samples(const std::vector<float>& kept, const float* samples) {
    return std::memcmp(kept.data(), samples, kept.size() * sizeof(float)) == 0;
}

bool kept_rows_at(const StreamRows& kept, const float* samples, size_t count, size_t n, size_t at) {
    const size_t rows = rows_with_samples(kept);
    if (at > count || (count - at) / n < rows) return false;
    return same_samples(kept.first_symbol, samples + at) &&
           same_samples(kept.last_symbol, samples + at + (rows - 1) * n);
}

}  // namespace

std::optional<size_t> find_kept_rows(const StreamRows& kept, const float* samples, size_t count,
                                     size_t samples_per_symbol) {
    const size_t n = samples_per_symbol;
    if (n == 0) return std::nullopt;
    // No row with samples kept: nothing to compare, the buffer is taken to begin where it should.
    if (rows_with_samples(kept) == 0) return size_t{0};
    if (kept.first_symbol.size() != n || kept.last_symbol.size() != n) return std::nullopt;
    if (kept_rows_at(kept, samples, count, n, 0)) return size_t{0};
    if (kept.resume_sample > 0 && kept_rows_at(kept, samples, count, n, kept.resume_sample)) return kept.resume_sample;
    return std::nullopt;
}

void update_rows(StreamRows& kept, bool kept_match, const float* samples, size_t count, int64_t samples_row,
                 const ModemConfig& config, double offset_hz) {
    SymbolEnergies& e = kept.energy;
    const size_t n = static_cast<size_t>(config.samples_per_symbol());
    const size_t tones = static_cast<size_t>(std::max(config.num_tones, 0));
    if (!kept_match || e.num_tones != tones) {
        e = demodulate(samples, count, config, offset_hz);
        kept.first_row = samples_row;
        kept.samples_row = samples_row;
        kept.offset_hz = offset_hz;
        return;
    }
    const size_t before = static_cast<size_t>(kept.samples_row - kept.first_row);
    const bool same = std::memcmp(&kept.offset_hz, &offset_hz, sizeof offset_hz) == 0;
    const size_t reused = same ? rows_with_samples(kept) : 0;
    const SymbolEnergies fresh = demodulate(samples + reused * n, count - reused * n, config, offset_hz);
    e.num_symbols = before + reused + fresh.num_symbols;
    e.energy.resize((before + reused) * tones);
    e.energy.insert(e.energy.end(), fresh.energy.begin(), fresh.energy.end());
    kept.offset_hz = offset_hz;
}

void keep_rows(StreamRows& kept, int64_t rows_from, int64_t samples_from, const float* samples,
               size_t samples_per_symbol) {
    const size_t n = samples_per_symbol;
    SymbolEnergies& e = kept.energy;
    const size_t drop = std::min(static_cast<size_t>(rows_from - kept.first_row), e.num_symbols);
    e.energy.erase(e.energy.begin(), e.energy.begin() + static_cast<std::ptrdiff_t>(drop * e.num_tones));
    e.num_symbols -= drop;
    const int64_t end = kept.first_row + static_cast<int64_t>(drop + e.num_symbols);
    const float* buffer = samples;
    const int64_t buffer_row = kept.samples_row;
    kept.first_row = rows_from;
    kept.samples_row = samples_from;
    if (samples_from >= end) {
        kept.first_symbol.clear();
        kept.last_symbol.clear();
        return;
    }
    const float* first = buffer + static_cast<size_t>(samples_from - buffer_row) * n;
    const float* last = buffer + static_cast<size_t>(end - 1 - buffer_row) * n;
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
