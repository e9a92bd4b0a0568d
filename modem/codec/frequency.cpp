#include "modem/codec/frequency.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>

#include "modem/codec/mfsk.hpp"
#include "modem/codec/pocketfft.hpp"
#include "modem/codec/preamble.hpp"
#include "modem/support/errors.hpp"

namespace corvane::codec {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kEmptyWindowFloor = 1e-12;
// Half the width of the window summed around each tone.
constexpr double kWindowHalfWidthHz = 10.0;

// ---- coarse search -------------------------------------------------------

// A run of bins summed for one tone of one candidate.
struct Window {
    const double* first;
    int64_t length;  // 0 for a window that misses the spectrum
};

// Bin positions beyond this are treated as off the spectrum, which keeps lround and the window
// arithmetic defined for absurd offsets.
constexpr double kBinLimit = 4611686018427387904.0;  // 2^62

// Independent window sums computed side by side. Each sum still runs in ascending bin order on its
// own accumulator; interleaving several only hides the latency of the additions.
constexpr int kLanes = 8;

void sum_windows(const Window* windows, int count, double* sums) {
    int64_t common = windows[0].length;
    for (int l = 1; l < count; ++l) common = std::min(common, windows[l].length);

    double s[kLanes];
    const double* p[kLanes];
    for (int l = 0; l < kLanes; ++l) {
        s[l] = 0.0;
        // Spare lanes read the first window again; their sums are never used. Every used window is
        // at least `common` bins long, so those reads stay inside bins already computed.
        p[l] = l < count ? windows[l].first : windows[0].first;
    }
    for (int64_t j = 0; j < common; ++j) {
        for (int l = 0; l < kLanes; ++l) s[l] += p[l][j];
    }
    for (int l = 0; l < count; ++l) {
        double acc = s[l];
        const double* q = p[l];
        for (int64_t j = common; j < windows[l].length; ++j) acc += q[j];
        sums[l] = acc;
    }
}

// Transform plans built on this thread, and the keepers alive on it.
thread_local uint64_t plans_built_on_thread = 0;
thread_local int keepers_on_thread = 0;

// The magnitudes of the real FFT of one buffer, bins 0 to count / 2.
//
// This is the library's real-to-complex transform without its per-call set-up: r2c of one line
// copies the input into a scratch line, runs the same plan's forward exec on it and reads the
// result off in halfcomplex order (r0, r1, i1, r2, i2, ...). Running exec on the widened samples
// gives the same bins bit for bit.
//
// A magnitude is computed only when a window first needs its block of bins: the search looks at a
// few hundred Hz around the tones, a small part of the spectrum of a long buffer. The line and the
// magnitudes are left uninitialised when allocated, so pages of the magnitudes that no window needs
// are never touched.
class Spectrum {
public:
    void transform(const float* samples, size_t count) {
        if (length_ != count || !plan_) build(count);
        std::fill(done_.begin(), done_.end(), uint8_t{0});
        double* d = line_.get();
        for (size_t i = 0; i < count; ++i) d[i] = samples[i];
        plan_->exec(d, 1.0, true);
    }

    // Makes bins lo .. hi (within 0 .. count / 2) valid in magnitudes().
    void ensure(size_t lo, size_t hi) {
        for (size_t b = lo / kBlock; b <= hi / kBlock; ++b) {
            if (done_[b]) continue;
            const size_t end = std::min(bins(), (b + 1) * kBlock);
            for (size_t k = b * kBlock; k < end; ++k) mag_[k] = magnitude(k);
            done_[b] = 1;
        }
    }

    const double* magnitudes() const { return mag_.get(); }

    size_t length() const { return length_; }

    // The line, the magnitudes and the block flags; the plan's own tables come on top.
    size_t buffer_bytes() const {
        return length_ == 0 ? 0 : (length_ + bins()) * sizeof(double) + done_.capacity() * sizeof(uint8_t);
    }

    void release() {
        length_ = 0;
        plan_.reset();
        line_.reset();
        mag_.reset();
        done_ = std::vector<uint8_t>();
    }

private:
    static constexpr size_t kBlock = 4096;

    size_t bins() const { return length_ / 2 + 1; }

    // A new plan and buffers for count samples. The old ones go first, keeping the peak footprint
    // down; should an allocation fail, the workspace is left empty.
    void build(size_t count) {
        release();
        auto line = std::make_unique_for_overwrite<double[]>(count);
        auto mag = std::make_unique_for_overwrite<double[]>(count / 2 + 1);
        std::vector<uint8_t> done((count / 2 + kBlock) / kBlock, 0);
        auto plan = std::make_unique<pocketfft::detail::pocketfft_r<double>>(count);
        ++plans_built_on_thread;
        plan_ = std::move(plan);
        line_ = std::move(line);
        mag_ = std::move(mag);
        done_ = std::move(done);
        length_ = count;
    }

    // Bin k sits at line[2k - 1], line[2k]; bin 0, and for an even length the last bin, have no
    // imaginary part.
    double magnitude(size_t k) const {
        const double* d = line_.get();
        if (k == 0) return std::hypot(d[0], 0.0);
        const size_t i = 2 * k - 1;
        return i + 1 < length_ ? std::hypot(d[i], d[i + 1]) : std::hypot(d[i], 0.0);
    }

    size_t length_ = 0;
    std::unique_ptr<pocketfft::detail::pocketfft_r<double>> plan_;
    std::unique_ptr<double[]> line_;
    std::unique_ptr<double[]> mag_;
    std::vector<uint8_t> done_;
};

// A decoder is usually handed buffers of one length again and again (a receiver's blocks, the
// benchmark's trials): rebuilding the plan's twiddles and touching fresh buffers of the whole
// signal on every call cost more than the transform itself. So each thread keeps the plan and
// buffers of its last length, as long as that length is within the kept bound or a keeper is alive
// on the thread; nothing here is shared between threads.
//
// kept_spectrum points at the thread's workspace while it exists: null before its first use and
// again once thread exit has destroyed it, so that a keeper that outlives it (a thread_local one)
// and the accessor neither touch a destroyed object nor build one only to inspect it.
thread_local Spectrum* kept_spectrum = nullptr;

struct KeptSpectrum {
    Spectrum spectrum;
    KeptSpectrum() { kept_spectrum = &spectrum; }
    ~KeptSpectrum() { kept_spectrum = nullptr; }
    KeptSpectrum(const KeptSpectrum&) = delete;
    KeptSpectrum& operator=(const KeptSpectrum&) = delete;
};

Spectrum& thread_spectrum() {
    thread_local KeptSpectrum kept;
    return kept.spectrum;
}

// A tone that the signal never uses (a sparse block, a tone missing from the preamble) has next
// to no energy at the right shift in a clean recording, and its logarithm alone could let a wrong
// shift win. So no window counts for less than this share of the strongest window of its shift,
// a level that noise reaches in any real recording anyway.
constexpr double kWeakestWindowShare = 0.05;

// The score of one shift from its tones' window sums, added in tone order.
double candidate_score(const double* sums, size_t count) {
    double strongest = 0.0;
    for (size_t k = 0; k < count; ++k)
        if (sums[k] > strongest) strongest = sums[k];
    const double weakest = kWeakestWindowShare * strongest;
    double score = 0.0;
    for (size_t k = 0; k < count; ++k) score += std::log(std::max(sums[k], weakest) + kEmptyWindowFloor);
    return score;
}

// The candidate shifts advance by at least 2 Hz and at least one bin.
double coarse_step(double df) { return df < 2.0 ? 2.0 : df; }

// Calls visit(u, score) for every candidate shift in search order.
template <class SpectrumT, class Visit>
void scan_coarse(SpectrumT& spectrum, size_t half_size, double df, const std::vector<double>& tones, double search_hz,
                 Visit&& visit) {
    const double* mag = spectrum.magnitudes();
    const double step = coarse_step(df);
    int64_t w = std::lround(kWindowHalfWidthHz / df);
    if (w < 1) w = 1;
    const double bound = 0.5 * step + search_hz;
    const int64_t half = static_cast<int64_t>(half_size);

    double u = -search_hz;
    if (!(u <= bound)) return;
    if (tones.empty()) {
        // Nothing to measure: every candidate ties at 0 and the first one wins.
        visit(u, 0.0);
        return;
    }

    Window windows[kLanes];
    double window_u[kLanes];
    bool closes_candidate[kLanes];
    double sums[kLanes];
    int pending = 0;
    std::vector<double> candidate_sums(tones.size());
    size_t filled = 0;
    size_t tone = 0;
    bool all_above = true;
    bool more = true;

    while (more) {
        const double x = (tones[tone] + u) / df;
        Window win{mag, 0};
        if (x > -kBinLimit && x < kBinLimit) {
            const int64_t c = std::lround(x);
            const int64_t lo = std::max<int64_t>(c - w, 0);
            const int64_t hi = std::min<int64_t>(c + w, half);
            if (lo <= hi) {
                spectrum.ensure(static_cast<size_t>(lo), static_cast<size_t>(hi));
                win = Window{mag + lo, hi - lo + 1};
            }
            all_above = all_above && c - w > half;
        } else {
            all_above = all_above && x >= kBinLimit;
        }
        windows[pending] = win;
        window_u[pending] = u;
        closes_candidate[pending] = tone + 1 == tones.size();
        ++pending;

        if (tone + 1 == tones.size()) {
            tone = 0;
            if (all_above) {
                // Every later shift also misses the spectrum and scores this same floor value, which
                // can never be strictly greater than the best so far.
                more = false;
            } else {
                const double next = u + step;
                // A shift too large to move any more would only repeat this candidate's score.
                more = next != u && next <= bound;
                u = next;
            }
            all_above = true;
        } else {
            ++tone;
        }

        if (pending == kLanes || !more) {
            sum_windows(windows, pending, sums);
            for (int l = 0; l < pending; ++l) {
                candidate_sums[filled++] = sums[l];
                if (closes_candidate[l]) {
                    visit(window_u[l], candidate_score(candidate_sums.data(), filled));
                    filled = 0;
                }
            }
            pending = 0;
        }
    }
}

// Scans every candidate shift, then hands the spectrum to finish while it is still valid.
template <class Visit, class Finish>
void run_coarse(const float* samples, size_t count, const ModemConfig& config, double search_hz, Visit&& visit,
                Finish&& finish) {
    if (count == 0) return;
    const double df = config.sample_rate / static_cast<double>(count);
    // Too long to keep: this call's own workspace, released on the way out whichever way it leaves.
    // The thread's kept workspace of a shorter length stays as it is.
    Spectrum own;
    Spectrum& spectrum = count <= kCoarseWorkspaceKeptLength || keepers_on_thread > 0 ? thread_spectrum() : own;
    spectrum.transform(samples, count);
    scan_coarse(spectrum, count / 2, df, config.tones, search_hz, visit);
    finish(spectrum, df);
}

// ---- checks of the first choice ------------------------------------------
//
// The product of the window sums is sound where a signal uses its tones about evenly. A short
// payload leaves its block mostly zeros, so the data sit on a few tones and most windows hold little
// but the spread of the neighbouring tones' symbols: a shift that puts every window between two
// tones then gathers more evenly spread energy and can score higher than the right one, and a shift
// a whole spacing off differs from the right one only at an edge tone that carries little more than
// the preambles. Two checks follow the first choice, and each moves it only where another shift is
// clearly better. On evenly used tones the first choice holds the strongest lines within its reach
// and the second check is not asked, so what the first step finds there stands.

// Lines: how peaked the spectrum is at the tones against between them, judged from the spectrum
// already computed, since a check that needs no burst positions can test every shift for little.
// With tones spaced a whole number of symbol rates apart, every symbol starts in the phase of one
// unbroken carrier at its tone, so each tone in use leaves a narrow line in the spectrum of the
// buffer, however seldom it is sent, while between the tones lies only the spread of the symbols. A
// shift is weighed by the strongest bin within half a step of each tone; the first choice moves only
// where the best shift's lines are several times stronger than any within reach of it and than those
// of the median shift (noise, whose bins are alike everywhere, moves nothing).
constexpr double kClearlyStrongerLines = 4.0;

// Whole spacings: by the preambles, since the spectrum cannot tell these shifts apart. Their lines
// differ only at an edge tone, and in noise the windows at the edges of a lopsided tone set hold
// noise either way, so that the first step scores them alike; but at the right shift 32 symbols in
// a row each sit on the tone the preamble names, and a whole spacing off none does. The preambles
// are asked only where the first step's score a spacing away comes within this much of its
// choice's (a factor of 1.6 in the product of the window sums) and one tone carries far more than
// its share (a signal that uses its tones about evenly is left to the first step); they must then
// stand out from the typical window this many times more than at the choice.
constexpr double kCloseFirstStepScore = 0.5;
constexpr double kLopsidedToneUse = 2.5;  // the strongest tone's power against the mean tone's
constexpr double kClearlyStrongerPreambles = 2.0;

// Rows demodulated at a time by the preamble check, so that a long buffer needs no matrix of its own.
constexpr size_t kPreambleCheckRows = 4096;

// At most this many candidates are kept for the checks; a wider search keeps its first choice.
constexpr size_t kMaxCheckedCandidates = size_t{1} << 20;

struct CheckedCandidate {
    double offset_hz;
    double score;
    double lines;  // strongest bin power near each tone, summed in tone order
};

// The lines of the tone set shifted by u, in spectrum bins within w of each tone.
template <class SpectrumT>
double line_strength(SpectrumT& spectrum, size_t half_size, double df, int64_t w, const std::vector<double>& tones,
                     double u) {
    const double* mag = spectrum.magnitudes();
    const int64_t half = static_cast<int64_t>(half_size);
    double sum = 0.0;
    for (double f : tones) {
        const double x = (f + u) / df;
        if (!(x > -kBinLimit && x < kBinLimit)) continue;
        const int64_t c = std::lround(x);
        const int64_t lo = std::max<int64_t>(c - w, 0);
        const int64_t hi = std::min<int64_t>(c + w, half);
        if (lo > hi) continue;
        spectrum.ensure(static_cast<size_t>(lo), static_cast<size_t>(hi));
        double peak = 0.0;
        for (int64_t k = lo; k <= hi; ++k)
            if (mag[k] > peak) peak = mag[k];
        sum += peak * peak;
    }
    return sum;
}

// The first choice, or the shift with the best first-step score among those whose lines are clearly
// stronger than any near the first choice; as an index into the candidates.
size_t check_lines(const std::vector<CheckedCandidate>& candidates, size_t first, double radius_hz) {
    const double first_hz = candidates[first].offset_hz;
    double strongest = 0.0;
    double near = 0.0;
    for (const CheckedCandidate& c : candidates) {
        if (c.lines > strongest) strongest = c.lines;
        if (std::fabs(c.offset_hz - first_hz) <= radius_hz && c.lines > near) near = c.lines;
    }
    std::vector<double> lines(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) lines[i] = candidates[i].lines;
    const double median = quantile_of(lines, 0.5);
    if (!(strongest > kClearlyStrongerLines * near && strongest > kClearlyStrongerLines * median)) return first;
    double best_score = -std::numeric_limits<double>::infinity();
    size_t best = first;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const CheckedCandidate& c = candidates[i];
        if (!(c.lines * kClearlyStrongerLines >= strongest)) continue;
        if (c.score > best_score) {
            best_score = c.score;
            best = i;
        }
    }
    return best;
}

// The first-step score of the candidate nearest hz (the candidates ascend).
double score_near(const std::vector<CheckedCandidate>& candidates, double hz) {
    const auto after = std::lower_bound(candidates.begin(), candidates.end(), hz,
                                        [](const CheckedCandidate& c, double v) { return c.offset_hz < v; });
    if (after == candidates.begin()) return after->score;
    const auto before = after - 1;
    if (after == candidates.end() || hz - before->offset_hz <= after->offset_hz - hz) return before->score;
    return after->score;
}

// Whether one tone of the set shifted by u holds far more than its share of the spectrum's power,
// each tone's share being the bins within half a spacing of it.
template <class SpectrumT>
bool lopsided_tone_use(SpectrumT& spectrum, size_t half_size, double df, const std::vector<double>& tones, double u,
                       double spacing_hz) {
    const double* mag = spectrum.magnitudes();
    const double half_spacing = 0.5 * std::fabs(spacing_hz);
    double strongest = 0.0;
    double total = 0.0;
    for (double f : tones) {
        const double lo = (f + u - half_spacing) / df;
        const double hi = (f + u + half_spacing) / df;
        if (!(lo > -kBinLimit && hi < kBinLimit)) return false;
        const int64_t first = std::max<int64_t>(std::lround(lo), 0);
        const int64_t end = std::min<int64_t>(std::lround(hi), static_cast<int64_t>(half_size) + 1);
        double power = 0.0;
        if (first < end) {
            spectrum.ensure(static_cast<size_t>(first), static_cast<size_t>(end - 1));
            for (int64_t k = first; k < end; ++k) power += mag[k] * mag[k];
        }
        if (power > strongest) strongest = power;
        total += power;
    }
    return strongest * static_cast<double>(tones.size()) > kLopsidedToneUse * total;
}

// What the preambles say of the shifts u - d, u and u + d, d being the tone spacing: how far the
// best window's correlation stands above the mean window's.
struct PreambleEvidence {
    double excess[3] = {0.0, 0.0, 0.0};
};

// One pass over the buffer demodulated at the tones shifted by u and at one tone more on either
// side, a piece of rows at a time.
PreambleEvidence weigh_preambles(const float* samples, size_t count, const ModemConfig& config, double u,
                                 double spacing_hz) {
    PreambleEvidence out;
    const std::vector<int>& preamble = preamble_symbols(config.num_tones);
    const size_t L = preamble.size();
    const size_t M = config.tones.size();
    const size_t C = M + 2;
    const int32_t n_symbol = config.samples_per_symbol();
    if (L == 0 || n_symbol <= 0) return out;
    const size_t N = static_cast<size_t>(n_symbol);
    const size_t rows = count / N;
    if (rows < L) return out;

    std::vector<double> frequencies(C);
    frequencies[0] = (config.tones.front() - spacing_hz) + u;
    for (size_t k = 0; k < M; ++k) frequencies[k + 1] = config.tones[k] + u;
    frequencies[C - 1] = (config.tones.back() + spacing_hz) + u;

    const size_t windows = rows - L + 1;
    double best[3], sum[3];
    for (int j = 0; j < 3; ++j) {
        best[j] = -std::numeric_limits<double>::infinity();
        sum[j] = 0.0;
    }
    for (size_t r0 = 0; r0 < windows; r0 += kPreambleCheckRows) {
        const size_t w1 = std::min(windows, r0 + kPreambleCheckRows);
        // The windows that start in this piece read L - 1 rows beyond it.
        const SymbolEnergies e = demodulate_at(samples + r0 * N, (w1 + L - 1 - r0) * N, frequencies, n_symbol,
                                               config.sample_rate);
        const double* energy = e.energy.data();
        for (size_t t = r0; t < w1; ++t) {
            const double* window = energy + (t - r0) * C;
            double corr[3] = {0.0, 0.0, 0.0};
            for (size_t i = 0; i < L; ++i) {
                const double* row = window + i * C + static_cast<size_t>(preamble[i]);
                corr[0] += row[0];
                corr[1] += row[1];
                corr[2] += row[2];
            }
            for (int j = 0; j < 3; ++j) {
                if (corr[j] > best[j]) best[j] = corr[j];
                sum[j] += corr[j];
            }
        }
    }
    for (int j = 0; j < 3; ++j) out.excess[j] = best[j] - sum[j] / static_cast<double>(windows);
    return out;
}

// The chosen candidate's shift u, or u moved by a whole spacing where the first step scores that
// shift nearly as well and the preambles clearly prefer it, within the search range.
template <class SpectrumT>
double check_whole_spacings(const float* samples, size_t count, const ModemConfig& config, SpectrumT& spectrum,
                            size_t half_size, double df, const std::vector<CheckedCandidate>& candidates, size_t chosen,
                            double spacing_hz, double search_hz) {
    const double u = candidates[chosen].offset_hz;
    const double close = candidates[chosen].score - kCloseFirstStepScore;
    const auto open = [&](double v) {
        return v != u && v >= -search_hz && v <= search_hz && score_near(candidates, v) > close;
    };
    const double below = u - spacing_hz;
    const double above = u + spacing_hz;
    const bool below_ok = open(below);
    const bool above_ok = open(above);
    if (!below_ok && !above_ok) return u;
    if (!lopsided_tone_use(spectrum, half_size, df, config.tones, u, spacing_hz)) return u;
    const PreambleEvidence p = weigh_preambles(samples, count, config, u, spacing_hz);
    const double bar = kClearlyStrongerPreambles * p.excess[1];
    double moved = u;
    if (below_ok && p.excess[0] > bar) moved = below;
    if (above_ok && p.excess[2] > bar && (moved == u || p.excess[2] > p.excess[0])) moved = above;
    return moved;
}

// The search and its checks over the spectrum of `length` samples (bins 0 .. length / 2); the
// preamble check demodulates samples .. samples + count.
template <class SpectrumT>
double coarse_offset_of(SpectrumT& spectrum, size_t length, const float* samples, size_t count,
                        const ModemConfig& config, double search_hz) {
    double best_score = -std::numeric_limits<double>::infinity();
    double best_u = 0.0;
    size_t best_index = 0;  // among the kept candidates
    // One tone has no spacing to be misled by, and its single window holds the whole signal. (A plan
    // whose tone list does not match its tone count is not checked: the preambles name the tones.)
    const size_t M = config.tones.size();
    const double spacing = M >= 2 ? config.tones[1] - config.tones[0] : 0.0;
    bool checked = M >= 2 && static_cast<size_t>(config.num_tones) == M && std::isfinite(spacing) && spacing != 0.0;
    std::vector<CheckedCandidate> candidates;
    const auto visit = [&](double u, double score) {
        if (score > best_score) {
            best_score = score;
            best_u = u;
            best_index = candidates.size();
        }
        if (!checked) return;
        if (candidates.size() == kMaxCheckedCandidates) {
            checked = false;
            candidates = std::vector<CheckedCandidate>();
            return;
        }
        candidates.push_back({u, score, 0.0});
    };
    const double df = config.sample_rate / static_cast<double>(length);
    const size_t half = length / 2;
    scan_coarse(spectrum, half, df, config.tones, search_hz, visit);
    if (!checked || candidates.empty() || !(best_score > -std::numeric_limits<double>::infinity())) return best_u;
    if (!std::isfinite(best_u)) return best_u;
    const int64_t line_bins = std::max<int64_t>(1, std::lround(0.5 * coarse_step(df) / df));
    for (CheckedCandidate& c : candidates)
        c.lines = line_strength(spectrum, half, df, line_bins, config.tones, c.offset_hz);
    // Within reach of the fine search, and nearer the first choice than a quarter spacing.
    const double reach = config.fine_search_hz > 0.0 ? config.fine_search_hz : kWindowHalfWidthHz;
    const double radius = std::min(reach, 0.25 * std::fabs(spacing));
    const size_t chosen = check_lines(candidates, best_index, radius);
    return check_whole_spacings(samples, count, config, spectrum, half, df, candidates, chosen, spacing, search_hz);
}


// The magnitudes of a stream's segments added up, bin by bin: every bin the search may read is
// held, so nothing is computed on demand.
struct SummedSpectrum {
    std::vector<double> mag;
    void ensure(size_t, size_t) {}
    const double* magnitudes() const { return mag.data(); }
};

// ---- fine search ---------------------------------------------------------

// Energies of up to four symbols against one tone table; each correlation runs in ascending sample
// order on its own accumulators.
void correlate(const double* x, size_t n, const size_t* idx, size_t count, const double* cos_t, const double* sin_t,
               double* energy) {
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const double* x0 = x + idx[i] * n;
        const double* x1 = x + idx[i + 1] * n;
        const double* x2 = x + idx[i + 2] * n;
        const double* x3 = x + idx[i + 3] * n;
        double r0 = 0.0, r1 = 0.0, r2 = 0.0, r3 = 0.0;
        double q0 = 0.0, q1 = 0.0, q2 = 0.0, q3 = 0.0;
        for (size_t m = 0; m < n; ++m) {
            const double c = cos_t[m];
            const double s = sin_t[m];
            r0 += x0[m] * c;
            q0 += x0[m] * s;
            r1 += x1[m] * c;
            q1 += x1[m] * s;
            r2 += x2[m] * c;
            q2 += x2[m] * s;
            r3 += x3[m] * c;
            q3 += x3[m] * s;
        }
        energy[idx[i]] = r0 * r0 + q0 * q0;
        energy[idx[i + 1]] = r1 * r1 + q1 * q1;
        energy[idx[i + 2]] = r2 * r2 + q2 * q2;
        energy[idx[i + 3]] = r3 * r3 + q3 * q3;
    }
    for (; i < count; ++i) {
        const double* x0 = x + idx[i] * n;
        double r0 = 0.0, q0 = 0.0;
        for (size_t m = 0; m < n; ++m) {
            r0 += x0[m] * cos_t[m];
            q0 += x0[m] * sin_t[m];
        }
        energy[idx[i]] = r0 * r0 + q0 * q0;
    }
}

// The reference phase of the correlation restarts at every symbol, so cos((m / sample_rate) * omega)
// depends only on m and the candidate's tone: one table per (candidate, tone) gives exactly the
// values a per-symbol evaluation would.
void fill_table(const std::vector<double>& sample_time, double tone_hz, double u, double* cos_t, double* sin_t) {
    const double omega = (tone_hz + u) * kTwoPi;
    for (size_t m = 0; m < sample_time.size(); ++m) {
        const double arg = sample_time[m] * omega;
        cos_t[m] = std::cos(arg);
        sin_t[m] = std::sin(arg);
    }
}

bool burst_too_short(const ModemConfig& config, size_t preamble_length, size_t available) {
    const int32_t n = config.samples_per_symbol();
    return n <= 0 || preamble_length > available / static_cast<size_t>(n);
}

}  // namespace

void check_fine_step(double step_hz) {
    if (!(std::isfinite(step_hz) && step_hz > 0.0)) {
        throw ConfigError("frequency resolution must be positive and finite");
    }
}

double estimate_coarse_offset(const float* samples, size_t count, const ModemConfig& config, double search_hz) {
    if (count == 0) return 0.0;
    // Too long to keep: this call's own workspace, released on the way out whichever way it leaves.
    // The thread's kept workspace of a shorter length stays as it is.
    Spectrum own;
    Spectrum& spectrum = count <= kCoarseWorkspaceKeptLength || keepers_on_thread > 0 ? thread_spectrum() : own;
    spectrum.transform(samples, count);
    return coarse_offset_of(spectrum, count, samples, count, config, search_hz);
}

CoarseWorkspaceUse coarse_workspace_use() {
    if (kept_spectrum == nullptr) return {0, 0, plans_built_on_thread};
    return {kept_spectrum->length(), kept_spectrum->buffer_bytes(), plans_built_on_thread};
}

CoarseWorkspaceKeeper::CoarseWorkspaceKeeper() { ++keepers_on_thread; }

CoarseWorkspaceKeeper::~CoarseWorkspaceKeeper() {
    if (keepers_on_thread > 0) --keepers_on_thread;
    if (keepers_on_thread == 0 && kept_spectrum != nullptr && kept_spectrum->length() > kCoarseWorkspaceKeptLength) {
        kept_spectrum->release();
    }
}

std::vector<OffsetCandidate> coarse_offset_candidates(const float* samples, size_t count, const ModemConfig& config,
                                                      double search_hz) {
    std::vector<OffsetCandidate> out;
    run_coarse(
        samples, count, config, search_hz, [&](double u, double score) { out.push_back({u, score}); },
        [](Spectrum&, double) {});
    return out;
}

namespace {

// The widest window any shift reads around a tone, in Hz: the search's window, the line check's
// half step and the tone-use check's half spacing.
double read_reach_hz(const ModemConfig& config, double df) {
    const size_t M = config.tones.size();
    const double spacing = M >= 2 ? std::fabs(config.tones[1] - config.tones[0]) : 0.0;
    return std::max({kWindowHalfWidthHz, 0.5 * coarse_step(df), 0.5 * spacing}) + coarse_step(df) + 2.0 * df;
}

}  // namespace

SegmentSpectra::SegmentSpectra(const ModemConfig& config, double search_hz) {
    const long rounded = std::lround(config.sample_rate);
    length_ = rounded > 1 ? static_cast<size_t>(rounded) : 2;
    const double df = config.sample_rate / static_cast<double>(length_);
    const size_t half = length_ / 2;
    if (config.tones.empty() || !(df > 0.0) || !std::isfinite(search_hz)) {
        band_lo_ = 0;
        band_hi_ = half;
        return;
    }
    const auto [lowest, highest] = std::minmax_element(config.tones.begin(), config.tones.end());
    const double reach = std::fabs(search_hz) + read_reach_hz(config, df);
    const double lo = (*lowest - reach) / df;
    const double hi = (*highest + reach) / df;
    band_lo_ = lo > 0.0 ? static_cast<size_t>(std::min(lo, static_cast<double>(half))) : 0;
    band_hi_ = hi > 0.0 ? static_cast<size_t>(std::min(std::ceil(hi), static_cast<double>(half))) : 0;
    if (band_hi_ < band_lo_) band_hi_ = band_lo_;
}

std::vector<double> SegmentSpectra::band_of(const float* samples, size_t count) const {
    std::vector<float> padded;
    if (count < length_) {
        padded.assign(length_, 0.0f);
        std::copy(samples, samples + count, padded.begin());
        samples = padded.data();
    }
    Spectrum own;
    Spectrum& spectrum = length_ <= kCoarseWorkspaceKeptLength || keepers_on_thread > 0 ? thread_spectrum() : own;
    spectrum.transform(samples, length_);
    spectrum.ensure(band_lo_, band_hi_);
    const double* mag = spectrum.magnitudes();
    return std::vector<double>(mag + band_lo_, mag + band_hi_ + 1);
}

void SegmentSpectra::push(const float* samples) { bands_.push_back(band_of(samples, length_)); }

void SegmentSpectra::pop_front() {
    if (!bands_.empty()) bands_.pop_front();
}

void SegmentSpectra::clear() { bands_.clear(); }

double SegmentSpectra::estimate(const ModemConfig& config, double search_hz, const float* tail, size_t tail_count,
                                const float* samples, size_t count) const {
    if (length_ == 0) return 0.0;
    SummedSpectrum summed;
    summed.mag.assign(length_ / 2 + 1, 0.0);
    double* sum = summed.mag.data() + band_lo_;
    // Oldest segment first, each bin on its own.
    for (const std::vector<double>& band : bands_)
        for (size_t k = 0; k < band.size(); ++k) sum[k] += band[k];
    if (tail_count > 0) {
        const std::vector<double> band = band_of(tail, std::min(tail_count, length_));
        for (size_t k = 0; k < band.size(); ++k) sum[k] += band[k];
    }
    return coarse_offset_of(summed, length_, samples, count, config, search_hz);
}

double known_bursts_offset(const std::vector<KnownBurst>& bursts, const ModemConfig& config, double search_hz,
                           double step_hz) {
    check_fine_step(step_hz);
    const int32_t n_symbol = config.samples_per_symbol();
    if (n_symbol <= 0 || bursts.empty() || config.tones.empty() || !(std::fabs(search_hz) < kBinLimit)) return 0.0;
    const size_t n = static_cast<size_t>(n_symbol);
    const size_t tone_count = config.tones.size();
    const bool on_off = config.num_tones == 1;
    // Each burst's samples, and its rows grouped by the tone they carry (with one tone, the rows that
    // carry it).
    struct Groups {
        std::vector<double> x;
        std::vector<std::vector<size_t>> rows;  // per tone
        std::vector<double> energy;
    };
    std::vector<Groups> groups;
    for (const KnownBurst& b : bursts) {
        Groups g{std::vector<double>(b.samples, b.samples + b.symbols.size() * n),
                 std::vector<std::vector<size_t>>(tone_count), std::vector<double>(b.symbols.size())};
        for (size_t i = 0; i < b.symbols.size(); ++i) {
            const int sym = b.symbols[i];
            if (on_off) {
                if (sym != 0) g.rows[0].push_back(i);
            } else if (sym >= 0 && static_cast<size_t>(sym) < tone_count) {
                g.rows[static_cast<size_t>(sym)].push_back(i);
            }
        }
        groups.push_back(std::move(g));
    }
    std::vector<double> sample_time(n);
    for (size_t m = 0; m < n; ++m) sample_time[m] = static_cast<double>(m) / config.sample_rate;
    std::vector<double> table(2 * n);
    // The bursts' energy at their symbols' tones shifted by u, added burst by burst in row order.
    const auto score = [&](double u) {
        for (size_t t = 0; t < tone_count; ++t) {
            fill_table(sample_time, config.tones[t], u, table.data(), table.data() + n);
            for (Groups& g : groups) {
                if (!g.rows[t].empty())
                    correlate(g.x.data(), n, g.rows[t].data(), g.rows[t].size(), table.data(), table.data() + n,
                              g.energy.data());
            }
        }
        double total = 0.0;
        for (const Groups& g : groups)
            for (size_t t = 0; t < tone_count; ++t)
                for (size_t i : g.rows[t]) total += g.energy[i];
        return total;
    };
    // The best of the shifts first .. bound in steps of `step`, the first of equal scores.
    const auto best_of = [&](double first, double bound, double step) {
        double best_u = first;
        double best_score = -std::numeric_limits<double>::infinity();
        for (double u = first; u <= bound;) {
            const double s = score(u);
            if (s > best_score) {
                best_score = s;
                best_u = u;
            }
            const double next = u + step;
            if (next == u) break;
            u = next;
        }
        return best_u;
    };
    // A symbol's energy falls off over a symbol rate either side of its tone, so a grid of a quarter
    // of it lands within an eighth of the peak; the fine steps then search around that point.
    const double span = std::fabs(search_hz);
    const double grid = std::max(step_hz, 0.25 * config.baud);
    const double coarse = best_of(-span, span + 0.5 * grid, grid);
    return best_of(coarse - grid, coarse + grid + 0.5 * step_hz, step_hz);
}

double refine_offset(const float* samples, size_t available, const ModemConfig& config,
                     const std::vector<int>& preamble, double span_hz, double step_hz, double coarse_hz) {
    check_fine_step(step_hz);
    if (burst_too_short(config, preamble.size(), available)) return coarse_hz;
    return FineOffsetSearch(config, preamble, span_hz, step_hz, coarse_hz).refine(samples, available);
}

std::vector<OffsetCandidate> fine_offset_candidates(const float* samples, size_t available, const ModemConfig& config,
                                                    const std::vector<int>& preamble, double span_hz, double step_hz,
                                                    double coarse_hz) {
    check_fine_step(step_hz);
    if (burst_too_short(config, preamble.size(), available)) return {};
    return FineOffsetSearch(config, preamble, span_hz, step_hz, coarse_hz).candidates(samples, available);
}

FineOffsetSearch::FineOffsetSearch(const ModemConfig& config, const std::vector<int>& preamble, double span_hz,
                                   double step_hz, double coarse_hz, size_t max_table_values) {
    check_fine_step(step_hz);
    coarse_hz_ = coarse_hz;
    step_hz_ = step_hz;
    first_hz_ = coarse_hz - span_hz;
    bound_hz_ = 0.5 * step_hz + (span_hz + coarse_hz);
    const int32_t n_symbol = config.samples_per_symbol();
    if (n_symbol <= 0) return;
    const size_t n = static_cast<size_t>(n_symbol);
    samples_per_symbol_ = n;
    preamble_length_ = preamble.size();

    // Group the symbols by tone. With one tone, silent symbols carry nothing; an index outside the
    // tone plan, which no valid preamble holds, is passed over as well.
    const size_t tone_count = config.tones.size();
    const bool on_off = config.num_tones == 1;
    std::vector<size_t> tone_of(preamble.size(), tone_count);
    std::vector<size_t> per_tone(tone_count, 0);
    for (size_t i = 0; i < preamble.size(); ++i) {
        const int sym = preamble[i];
        size_t t = tone_count;
        if (on_off) {
            if (sym != 0 && tone_count > 0) t = 0;
        } else if (sym >= 0 && static_cast<size_t>(sym) < tone_count) {
            t = static_cast<size_t>(sym);
        }
        tone_of[i] = t;
        if (t < tone_count) {
            ++per_tone[t];
            scored_.push_back(i);
        }
    }
    group_first_.push_back(0);
    std::vector<size_t> slot(tone_count, 0);
    for (size_t t = 0; t < tone_count; ++t) {
        if (per_tone[t] == 0) continue;
        slot[t] = group_first_.back();
        group_hz_.push_back(config.tones[t]);
        group_first_.push_back(group_first_.back() + per_tone[t]);
    }
    group_symbols_.resize(group_first_.back());
    for (size_t i = 0; i < preamble.size(); ++i) {
        if (tone_of[i] < tone_count) group_symbols_[slot[tone_of[i]]++] = i;
    }

    sample_time_.resize(n);
    for (size_t m = 0; m < n; ++m) sample_time_[m] = static_cast<double>(m) / config.sample_rate;

    // Candidate list and tables, unless they would be too large to hold.
    const size_t per_candidate = group_hz_.size() * 2 * n;
    if (per_candidate == 0 || !(first_hz_ <= bound_hz_)) return;
    const size_t max_candidates = max_table_values / per_candidate;
    std::vector<double> offsets;
    for (double u = first_hz_;;) {
        if (offsets.size() == max_candidates) return;
        offsets.push_back(u);
        const double next = u + step_hz_;
        // A step too small to move u would only repeat this candidate, which can never win again.
        if (next == u || !(next <= bound_hz_)) break;
        u = next;
    }
    offsets_ = std::move(offsets);
    tables_.resize(offsets_.size() * per_candidate);
    double* t = tables_.data();
    for (double u : offsets_) {
        for (double hz : group_hz_) {
            fill_table(sample_time_, hz, u, t, t + n);
            t += 2 * n;
        }
    }
}

template <class Visit>
void FineOffsetSearch::scan(const float* samples, size_t available, Visit&& visit) const {
    const size_t n = samples_per_symbol_;
    const size_t p = preamble_length_;
    if (n == 0 || p > available / n) return;
    if (!(first_hz_ <= bound_hz_)) return;

    const std::vector<double> x(samples, samples + p * n);
    std::vector<double> energy(p, 0.0);
    // Score of one candidate, given where each group's cosine and sine tables are.
    auto score = [&](auto&& table_of) {
        for (size_t g = 0; g < group_hz_.size(); ++g) {
            const double* t = table_of(g);
            correlate(x.data(), n, group_symbols_.data() + group_first_[g], group_first_[g + 1] - group_first_[g],
                      t, t + n, energy.data());
        }
        double sum = 0.0;
        for (size_t i : scored_) sum += energy[i];
        return sum;
    };

    if (!tables_.empty()) {
        const size_t per_candidate = group_hz_.size() * 2 * n;
        for (size_t c = 0; c < offsets_.size(); ++c) {
            const double* base = tables_.data() + c * per_candidate;
            visit(offsets_[c], score([&](size_t g) { return base + g * 2 * n; }));
        }
        return;
    }
    std::vector<double> table(2 * n);
    for (double u = first_hz_;;) {
        visit(u, score([&](size_t g) {
                  fill_table(sample_time_, group_hz_[g], u, table.data(), table.data() + n);
                  return static_cast<const double*>(table.data());
              }));
        const double next = u + step_hz_;
        if (next == u || !(next <= bound_hz_)) break;
        u = next;
    }
}

double FineOffsetSearch::refine(const float* samples, size_t available) const {
    double best_score = -std::numeric_limits<double>::infinity();
    double best_u = coarse_hz_;
    scan(samples, available, [&](double u, double score) {
        if (score > best_score) {
            best_score = score;
            best_u = u;
        }
    });
    return best_u;
}

std::vector<OffsetCandidate> FineOffsetSearch::candidates(const float* samples, size_t available) const {
    std::vector<OffsetCandidate> out;
    scan(samples, available, [&](double u, double score) { out.push_back({u, score}); });
    return out;
}

}  // namespace corvane::codec
