#include "modem/codec/stream_rows.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace corvane::codec {

namespace {

bool same_samples(const std::vector<float>& kept, const float* samples) {
    // An empty vector's data may be null, which memcmp must not be given even for no bytes.
    return kept.empty() || std::memcmp(kept.data(), samples, kept.size() * sizeof(float)) == 0;
}

// Whether the kept samples can begin at `at`, and how many samples say so.
struct Fit {
    bool fits = false;
    size_t evidence = 0;
};

// Samples spread evenly over the kept ones: a signal's symbols recur (every burst begins with the
// same preamble, and a tone sent twice gives the same samples), so the first and last symbols alone
// could fit where a like symbol begins and another ends.
constexpr size_t kSpreadSamples = 64;

size_t spread_offset(size_t kept, size_t j) { return kept <= kSpreadSamples ? j : j * kept / kSpreadSamples; }

Fit fit_at(const StreamJoint& joint, const float* samples, size_t count, size_t at) {
    Fit f;
    if (at > count || count - at < joint.kept) return f;
    if (!same_samples(joint.head, samples + at)) return f;
    for (size_t j = 0; j < joint.spread.size(); ++j)
        if (std::memcmp(&joint.spread[j], samples + at + spread_offset(joint.kept, j), sizeof(float)) != 0) return f;
    // The last buffer ended `kept` samples on; its tail reaches back before that, into a margin the
    // caller may hold.
    const size_t end = at + joint.kept;
    const size_t have = std::min(joint.tail.size(), end);
    const float* tail = joint.tail.data() + (joint.tail.size() - have);
    if (have > 0 && std::memcmp(tail, samples + (end - have), have * sizeof(float)) != 0) return f;
    f.fits = true;
    f.evidence = joint.head.size() + joint.spread.size() + have;
    return f;
}

}  // namespace

std::optional<size_t> find_kept_rows(const StreamJoint& joint, const float* samples, size_t count,
                                     size_t samples_per_symbol) {
    if (!joint.started || samples_per_symbol == 0) return size_t{0};
    // Where several places fit, the audio repeats itself (digital silence) and cannot tell: the place
    // whose new samples come nearest in number to the last call's is taken, the earlier of two.
    std::optional<size_t> best;
    size_t best_gap = 0;
    const auto consider = [&](size_t at) {
        const size_t fresh = count - at - joint.kept;
        const size_t gap = fresh > joint.fresh ? fresh - joint.fresh : joint.fresh - fresh;
        if (!best || gap < best_gap) {
            best = at;
            best_gap = gap;
        }
    };
    // The caller's habit first: the same margin as last time, or the same first sample; then where
    // it was told to begin.
    const std::array<size_t, 3> predicted = joint.keeps_whole ? std::array<size_t, 3>{joint.resume, joint.margin, 0}
                                                              : std::array<size_t, 3>{joint.margin, joint.resume, 0};
    for (size_t at : predicted)
        if (fit_at(joint, samples, count, at).fits) consider(at);
    if (best || count < joint.kept) return best;
    // A caller of some other habit: anywhere, by the samples that speak for a place.
    for (size_t at = 0; at + joint.kept <= count; ++at) {
        if (!joint.head.empty() && std::memcmp(joint.head.data(), samples + at, sizeof(float)) != 0) continue;
        const Fit f = fit_at(joint, samples, count, at);
        if (f.fits && f.evidence > 0) consider(at);
    }
    return best;
}

void remember_kept(StreamJoint& joint, const float* samples, size_t count, size_t kept_at, size_t resume,
                   size_t samples_per_symbol) {
    const size_t n = samples_per_symbol;
    resume = std::min(resume, count);
    // Where the two habits foretold different places, the place found tells which the caller has.
    if (joint.started && joint.margin != joint.resume) {
        if (kept_at == joint.resume) joint.keeps_whole = true;
        if (kept_at == joint.margin) joint.keeps_whole = false;
    }
    joint.fresh = joint.started ? count - std::min(count, kept_at + joint.kept) : count;
    joint.started = true;
    joint.kept = count - resume;
    joint.head.assign(samples + resume, samples + resume + std::min(joint.kept, n));
    joint.spread.clear();
    for (size_t j = 0; j < std::min(joint.kept, kSpreadSamples); ++j)
        joint.spread.push_back(samples[resume + spread_offset(joint.kept, j)]);
    joint.tail.assign(samples + (count - std::min(count, n)), samples + count);
    joint.margin = kept_at;
    joint.resume = resume;
}

size_t rows_with_samples(const StreamRows& kept) {
    const int64_t end = kept.first_row + static_cast<int64_t>(kept.energy.num_symbols);
    return end > kept.samples_row ? static_cast<size_t>(end - kept.samples_row) : 0;
}

void update_rows(StreamRows& kept, bool continuing, const float* samples, size_t count, int64_t samples_row,
                 const ModemConfig& config, double offset_hz, int64_t redo_row) {
    if (kept.reference == nullptr || !kept.reference->is_for(config, offset_hz))
        kept.reference = std::make_shared<const ToneReference>(config, offset_hz);
    const auto demodulate = [&](const float* from, size_t length) { return kept.reference->demodulate(from, length); };
    SymbolEnergies& e = kept.energy;
    const size_t n = static_cast<size_t>(config.samples_per_symbol());
    const size_t tones = static_cast<size_t>(std::max(config.num_tones, 0));
    if (!continuing || e.num_tones != tones) {
        e = demodulate(samples, count);
        kept.first_row = samples_row;
        kept.samples_row = samples_row;
        kept.offset_hz = offset_hz;
        kept.offset_row = samples_row;
        return;
    }
    const size_t before = static_cast<size_t>(kept.samples_row - kept.first_row);
    const size_t with_samples = rows_with_samples(kept);
    size_t reused = with_samples;
    if (std::memcmp(&kept.offset_hz, &offset_hz, sizeof offset_hz) != 0) {
        const int64_t from = std::clamp(redo_row, kept.samples_row, kept.samples_row + static_cast<int64_t>(with_samples));
        reused = static_cast<size_t>(from - kept.samples_row);
        kept.offset_row = from;
    }
    const SymbolEnergies fresh = demodulate(samples + reused * n, count - std::min(count, reused * n));
    e.num_symbols = before + reused + fresh.num_symbols;
    e.energy.resize((before + reused) * tones);
    e.energy.insert(e.energy.end(), fresh.energy.begin(), fresh.energy.end());
    kept.offset_hz = offset_hz;
}

void keep_rows(StreamRows& kept, int64_t rows_from, int64_t samples_from) {
    SymbolEnergies& e = kept.energy;
    const size_t wanted = std::min(static_cast<size_t>(std::max<int64_t>(0, rows_from - kept.first_row)), e.num_symbols);
    // Moving the rows costs as much as all of them: only once the rows to drop are many, so that the
    // cost of a row's move is shared by many rows.
    const size_t drop = wanted >= std::max<size_t>(64, e.num_symbols / 4) ? wanted : 0;
    e.energy.erase(e.energy.begin(), e.energy.begin() + static_cast<std::ptrdiff_t>(drop * e.num_tones));
    e.num_symbols -= drop;
    kept.first_row += static_cast<int64_t>(drop);
    kept.samples_row = samples_from;
    kept.offset_row = std::max(kept.offset_row, kept.first_row);
}

}  // namespace corvane::codec
