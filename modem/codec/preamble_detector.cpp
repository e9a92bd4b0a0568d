#include "modem/codec/preamble_detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "modem/codec/preamble.hpp"

namespace corvane::codec {

namespace {

// Larger metric first, equal metrics larger offset first; NaN metrics never become candidates.
bool stronger(double metric_a, size_t window_a, double metric_b, size_t window_b) {
    if (metric_a != metric_b) return metric_a > metric_b;
    return window_a > window_b;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

PreambleDetector::PreambleDetector(const std::vector<int>& preamble, size_t num_tones, DetectorReach reach)
    : preamble_(preamble), tones_(num_tones), reach_(reach) {}

void PreambleDetector::feed(const SymbolEnergies& energies, size_t first_row, double offset_hz) {
    const size_t L = preamble_.size();
    if (L == 0 || tones_ == 0 || energies.num_tones == 0) return;
    check_energy_shape(energies);
    if (energies.num_tones != tones_) {
        throw std::invalid_argument("energy matrix has " + std::to_string(energies.num_tones) +
                                    " tone columns, expected " + std::to_string(tones_));
    }
    if (tones_ != 1) {
        for (int p : preamble_) {
            if (p < 0 || static_cast<size_t>(p) >= tones_)
                throw std::invalid_argument("preamble symbol " + std::to_string(p) + " outside the " +
                                            std::to_string(tones_) + " tone columns");
        }
    }
    const size_t summed_end = window_base_ + energy_.size();
    if (first_row > (has_sums_ ? window_base_ : summed_end)) {
        throw std::invalid_argument("energies begin after the rows the preamble detector still needs");
    }
    const size_t rows_end = first_row + energies.num_symbols;
    const size_t windows_end = rows_end >= L ? rows_end - L + 1 : 0;
    if (has_sums_ && !same_bits(offset_hz, sums_offset_hz_)) {
        // Rows measured at another offset hold other energies: the windows still to be weighed are
        // summed again from these.
        sum_windows(energies, first_row, window_base_, std::min(summed_end, windows_end));
    }
    if (windows_end > summed_end) sum_windows(energies, first_row, summed_end, windows_end);
    if (!energy_.empty()) {
        has_sums_ = true;
        sums_offset_hz_ = offset_hz;
    }
    while (decidable(next_block_)) decide(next_block_);
    drop_unreferenced();
}

// Every window's sums are added afresh in ascending row order, as one window at a time would add
// them; the windows advance side by side only to keep the additions independent.
void PreambleDetector::sum_windows(const SymbolEnergies& energies, size_t first_row, size_t from, size_t to) {
    if (to <= from) return;
    const size_t L = preamble_.size();
    const size_t T = tones_;
    const size_t count = to - from;
    const size_t local = from - first_row;
    const double* e = energies.energy.data();
    std::vector<double> row_energy(count + L - 1);
    for (size_t t = 0; t < row_energy.size(); ++t) {
        double sum = 0.0;
        const double* row = e + (local + t) * T;
        for (size_t k = 0; k < T; ++k) sum += row[k];
        row_energy[t] = sum;
    }
    const size_t at = from - window_base_;
    if (energy_.size() < at + count) {
        energy_.resize(at + count);
        correlation_.resize(at + count);
    }
    double* wf = energy_.data() + at;
    double* cf = correlation_.data() + at;
    std::fill(wf, wf + count, 0.0);
    std::fill(cf, cf + count, 0.0);
    for (size_t j = 0; j < L; ++j) {
        const double* rj = row_energy.data() + j;
        for (size_t i = 0; i < count; ++i) wf[i] += rj[i];
    }
    const double* ef = e + local * T;
    if (T != 1) {
        for (size_t j = 0; j < L; ++j) {
            const double* ej = ef + j * T + static_cast<size_t>(preamble_[j]);
            for (size_t i = 0; i < count; ++i) cf[i] += ej[i * T];
        }
    } else {
        for (size_t j = 0; j < L; ++j) {
            const double* ej = ef + j;
            if (preamble_[j] == 1) {
                for (size_t i = 0; i < count; ++i) cf[i] += ej[i];
            } else {
                for (size_t i = 0; i < count; ++i) cf[i] += -ej[i];
            }
        }
    }
}

bool PreambleDetector::decidable(size_t block) const {
    const size_t windows_end = window_base_ + energy_.size();
    if (reach_.block == 0) return finished_ && block == 0 && windows_end > 0;
    if (block * reach_.block >= windows_end) return false;
    return finished_ || (block + 1 + reach_.blocks_after) * reach_.block <= windows_end;
}

void PreambleDetector::decide(size_t block) {
    const size_t L = preamble_.size();
    const size_t T = tones_;
    const size_t windows_end = window_base_ + energy_.size();
    const size_t B = reach_.block == 0 ? windows_end : reach_.block;
    const size_t first = block * B;
    const size_t last = std::min(windows_end, first + B);
    const size_t lo = block > reach_.blocks_before ? (block - reach_.blocks_before) * B : 0;
    const size_t hi = reach_.block == 0 ? windows_end : std::min(windows_end, (block + 1 + reach_.blocks_after) * B);
    next_block_ = block + 1;

    const size_t K = hi - lo;
    const double* window = energy_.data() + (lo - window_base_);
    const double* corr = correlation_.data() + (lo - window_base_);
    const double Td = static_cast<double>(T);
    const double Tm1 = Td - 1.0;
    // A window that holds little energy can score as well as a whole preamble: with on-off keying
    // one whose few "on" rows all fall where the preamble is on, and next to silence one that
    // holds only the preamble's first or last rows. So each window is measured against at least
    // half the densest window of the reference (an infinite window, which scores nothing, aside).
    double densest = 0.0;
    for (size_t i = 0; i < K; ++i)
        if (std::isfinite(window[i]) && window[i] > densest) densest = window[i];
    const double floor_w = 0.5 * densest;
    std::vector<double> metric(K);
    double max_metric = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < K; ++i) {
        const double W = std::max(window[i], floor_w);
        const double R = T != 1 ? (corr[i] * Td - W) / Tm1 : corr[i];
        const double m = W > 1e-12 ? R / W : 0.0;
        metric[i] = m;
        if (m > max_metric) max_metric = m;
    }

    // Noise sample: the metrics at or below a quantile, in offset order.
    std::vector<double> scratch(K);
    std::vector<double> sample;
    sample.reserve(K);
    if (T != 1) {
        const double q = std::max(1.0 - 2.0 / Td, 0.25);
        std::copy(metric.begin(), metric.end(), scratch.begin());
        const double Q = quantile_of(scratch, q);
        for (double m : metric)
            if (m <= Q) sample.push_back(m);
    } else {
        for (size_t i = 0; i < K; ++i) scratch[i] = std::fabs(metric[i]);
        const double Q = quantile_of(scratch, 0.75);
        for (double m : metric)
            if (std::fabs(m) <= Q) sample.push_back(m);
    }
    if (sample.size() < 4) return;

    const double med = quantile_of(sample, 0.5);
    for (double& x : sample) x = std::fabs(x - med);  // the median ignores the order
    const double mad = quantile_of(sample, 0.5);
    double sigma = std::max(1e-9, 2.9652 * mad);
    // Noise-free metrics move in coarse steps, which can spread the sample so far that the gate
    // would lie above 1, the metric of a perfect preamble: the spread is capped so that a
    // perfect preamble always passes.
    if (T != 1) sigma = std::min(sigma, std::max(1e-9, (1.0 - med) / 8.0));
    // The strength gate weighs the best window of the whole matrix. Near the noise floor a
    // reference of a few bursts seldom holds a preamble that strong, while the threshold's 5 sigma
    // below already keeps noise out; so a bounded reference has none.
    if (T != 1 && reach_.block == 0 && med + 6.0 * sigma > max_metric) return;

    const size_t Kc = K >= 3 ? K : 2;
    const double D = T != 1 ? Tm1 : 1.0;
    const double z = std::sqrt(2.0 * std::log(static_cast<double>(Kc))) / std::sqrt(D * static_cast<double>(L));
    const double factor = std::max(preamble_sidelobe(static_cast<int>(T)), z);
    const double threshold = T == 1 ? max_metric * factor : std::max(max_metric * factor, med + 5.0 * sigma);

    for (size_t w = first; w < last; ++w) {
        const double m = metric[w - lo];
        // A preamble correlates with itself: a window that does not (digital silence scores 0
        // everywhere) holds none, whatever the threshold.
        if (threshold > m || std::isnan(m) || !(m > 0.0)) continue;
        if (!cluster_.empty() && w - cluster_.back().window > 2 * L) close_cluster();
        cluster_.push_back({m, w});
    }
    const size_t decided_end = finished_ && next_block_ * B >= windows_end ? SIZE_MAX : next_block_ * B;
    if (!cluster_.empty() && decided_end - cluster_.back().window > 2 * L) close_cluster();
}

// The greedy pick of a whole-matrix detector: the strongest candidate first, each claiming the
// windows within L of it, so that two peaks are at least 2L + 1 apart. Candidates further apart
// than 2L do not interact, so a cluster picks alone what the whole matrix would pick there.
void PreambleDetector::close_cluster() {
    const size_t L = preamble_.size();
    std::vector<Candidate> order = cluster_;
    std::sort(order.begin(), order.end(),
              [](const Candidate& a, const Candidate& b) { return stronger(a.metric, a.window, b.metric, b.window); });
    std::vector<size_t> taken;
    for (const Candidate& c : order) {
        const bool claimed = std::any_of(taken.begin(), taken.end(), [&](size_t p) {
            return (p > c.window ? p - c.window : c.window - p) <= 2 * L;
        });
        if (!claimed) taken.push_back(c.window);
    }
    std::sort(taken.begin(), taken.end());
    peaks_.insert(peaks_.end(), taken.begin(), taken.end());
    cluster_.clear();
}

void PreambleDetector::finish() {
    finished_ = true;
    while (decidable(next_block_)) decide(next_block_);
    if (!cluster_.empty()) close_cluster();
}

size_t PreambleDetector::block_start(size_t row) const {
    return reach_.block == 0 ? 0 : row / reach_.block * reach_.block;
}

size_t PreambleDetector::reference_start(size_t row) const {
    if (reach_.block == 0) return 0;
    const size_t b = row / reach_.block;
    return b > reach_.blocks_before ? (b - reach_.blocks_before) * reach_.block : 0;
}

size_t PreambleDetector::referenced_after(size_t row) const {
    if (reach_.block == 0 || row == 0) return row == 0 ? 0 : SIZE_MAX;
    const size_t first_block = (row + reach_.block - 1) / reach_.block;
    return (first_block + reach_.blocks_before) * reach_.block;
}

size_t PreambleDetector::reopen(size_t row) {
    if (reach_.block == 0) return row;
    const size_t b = row / reach_.block;
    if (b >= next_block_ && !finished_) return row;
    const size_t first = b * reach_.block;
    // A finished stream is finished again once the rows are fed anew.
    finished_ = false;
    next_block_ = std::min(next_block_, b);
    std::erase_if(cluster_, [&](const Candidate& c) { return c.window >= first; });
    std::erase_if(peaks_, [&](size_t p) { return p >= first; });
    // Sums at one offset throughout: the reference is summed again from the energies of the next feed.
    window_base_ = reference_start(row);
    energy_.clear();
    correlation_.clear();
    has_sums_ = false;
    return first;
}

void PreambleDetector::drop_unreferenced() {
    if (reach_.block == 0) return;
    const size_t keep_from =
        next_block_ > reach_.blocks_before ? (next_block_ - reach_.blocks_before) * reach_.block : 0;
    if (keep_from <= window_base_) return;
    const size_t drop = std::min(keep_from - window_base_, energy_.size());
    energy_.erase(energy_.begin(), energy_.begin() + static_cast<std::ptrdiff_t>(drop));
    correlation_.erase(correlation_.begin(), correlation_.begin() + static_cast<std::ptrdiff_t>(drop));
    window_base_ += drop;
}

std::vector<size_t> PreambleDetector::take_peaks() {
    std::vector<size_t> out = std::move(peaks_);
    peaks_.clear();
    return out;
}

size_t PreambleDetector::final_before() const {
    if (!cluster_.empty()) return cluster_.front().window;
    if (finished_) return SIZE_MAX;
    const size_t B = reach_.block == 0 ? 0 : reach_.block;
    return next_block_ * B;
}

size_t PreambleDetector::needed_from() const { return window_base_; }

std::vector<size_t> find_preamble_peaks(const SymbolEnergies& energies, const std::vector<int>& preamble) {
    PreambleDetector detector(preamble, energies.num_tones, DetectorReach::whole());
    detector.feed(energies, 0, 0.0);
    detector.finish();
    return detector.take_peaks();
}

}  // namespace corvane::codec
