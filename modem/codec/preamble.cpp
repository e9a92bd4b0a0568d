#include "modem/codec/preamble.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace corvane::codec {

namespace {

std::vector<int> build_preamble(int num_tones) {
    const int b = bits_for_tones(num_tones);
    const int mask = alphabet_size(num_tones) - 1;
    std::vector<int> pre(kPreambleLength, 0);
    if (b == 0) return pre;
    uint16_t s = kPreambleLfsrInit;
    for (int& symbol : pre) {
        int v = 0;
        for (int i = 0; i < b; ++i) {
            const int out = s & 1;
            const unsigned f = ((s >> 15) ^ (s >> 13) ^ (s >> 12) ^ (s >> 10)) & 1u;
            s = static_cast<uint16_t>((s >> 1) | (f << 15));
            v = (v << 1) | out;
        }
        symbol = v & mask;
    }
    return pre;
}

// The largest |metric| the detector scores on a noise-free preamble seen 1 .. L-1 symbols late,
// the tail of the window filled with data of uniform expected energy.
double compute_sidelobe(int num_tones) {
    if (num_tones < 1) return 0.0;
    const std::vector<int>& pre = preamble_symbols(num_tones);
    const size_t L = pre.size();
    double level = 0.0;

    if (num_tones == 1) {
        for (size_t i = 1; i < L; ++i) {
            double R = 0.0, W = 0.0;
            for (size_t j = 0; j < L; ++j) {
                const double x = j < L - i ? static_cast<double>(pre[j + i]) : 0.5;
                const double w = pre[j] == 1 ? 1.0 : -1.0;
                R += w * x;
                W += x;
            }
            if (W > 0.0) level = std::max(level, std::fabs(R / W));
        }
        return level;
    }

    const size_t T = static_cast<size_t>(num_tones);
    const double Td = static_cast<double>(T);
    const double uniform = 1.0 / Td;
    std::vector<double> row(T);
    for (size_t i = 1; i < L; ++i) {
        double A = 0.0, W = 0.0;
        for (size_t j = 0; j < L; ++j) {
            if (j < L - i) {
                std::fill(row.begin(), row.end(), 0.0);
                row[static_cast<size_t>(pre[j + i])] = 1.0;
            } else {
                std::fill(row.begin(), row.end(), uniform);
            }
            A += row[static_cast<size_t>(pre[j])];
            double E = 0.0;
            for (double v : row) E += v;
            W += E;
        }
        if (W > 0.0) level = std::max(level, std::fabs(((A * Td - W) / (Td - 1.0)) / W));
    }
    return level;
}

struct Candidate {
    double metric;
    size_t offset;
};

// Larger metric first, equal metrics larger offset first; NaN metrics go last so that the
// ordering stays strict and weak whatever the input.
bool candidate_before(const Candidate& a, const Candidate& b) {
    const bool a_nan = std::isnan(a.metric), b_nan = std::isnan(b.metric);
    if (a_nan || b_nan) {
        if (a_nan != b_nan) return b_nan;
        return a.offset > b.offset;
    }
    if (a.metric != b.metric) return a.metric > b.metric;
    return a.offset > b.offset;
}


}  // namespace

const std::vector<int>& preamble_symbols(int num_tones) {
    static std::mutex mutex;
    static std::map<int, std::vector<int>> preamble_cache;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = preamble_cache.find(num_tones);
    if (it == preamble_cache.end()) it = preamble_cache.emplace(num_tones, build_preamble(num_tones)).first;
    return it->second;
}

double preamble_sidelobe(int num_tones) {
    static std::mutex mutex;
    static std::map<int, double> sidelobe_cache;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = sidelobe_cache.find(num_tones);
        if (it != sidelobe_cache.end()) return it->second;
    }
    // Computed without the lock: it takes the preamble cache's lock, and no two cache locks
    // are ever held together.
    const double level = compute_sidelobe(num_tones);
    std::lock_guard<std::mutex> lock(mutex);
    sidelobe_cache[num_tones] = level;
    return level;
}

std::vector<size_t> find_preamble_peaks(const SymbolEnergies& energies, const std::vector<int>& preamble) {
    PreambleWindows windows;
    return find_preamble_peaks(energies, preamble, windows);
}

std::vector<size_t> find_preamble_peaks(const SymbolEnergies& energies, const std::vector<int>& preamble,
                                        PreambleWindows& windows) {
    const size_t S = energies.num_symbols;
    const size_t T = energies.num_tones;
    const size_t L = preamble.size();
    if (L == 0 || S < L || T == 0) {
        windows = PreambleWindows();
        return {};
    }
    check_energy_shape(energies);
    if (T != 1) {
        for (int p : preamble) {
            if (p < 0 || static_cast<size_t>(p) >= T)
                throw std::invalid_argument("preamble symbol " + std::to_string(p) + " outside the " +
                                            std::to_string(T) + " tone columns");
        }
    }
    const double* e = energies.energy.data();
    const size_t K = S - L + 1;
    // Windows whose sums the caller knows already; the rest are summed here.
    const size_t known = std::min({windows.energy.size(), windows.correlation.size(), K});
    const size_t fresh = K - known;

    std::vector<double> row_energy(S - known);
    for (size_t t = known; t < S; ++t) {
        double sum = 0.0;
        const double* row = e + t * T;
        for (size_t k = 0; k < T; ++k) sum += row[k];
        row_energy[t - known] = sum;
    }

    const double Td = static_cast<double>(T);
    const double Tm1 = Td - 1.0;
    // Every offset's window sum and correlation is summed afresh in ascending row order (a
    // running sum would round differently). The row loop is outermost so that the K sums
    // advance side by side, each still adding its rows in ascending order.
    std::vector<double> window(windows.energy.begin(), windows.energy.begin() + static_cast<std::ptrdiff_t>(known));
    std::vector<double> corr(windows.correlation.begin(),
                             windows.correlation.begin() + static_cast<std::ptrdiff_t>(known));
    window.resize(K, 0.0);
    corr.resize(K, 0.0);
    double* wf = window.data() + known;
    double* cf = corr.data() + known;
    for (size_t j = 0; j < L; ++j) {
        const double* rj = row_energy.data() + j;
        for (size_t i = 0; i < fresh; ++i) wf[i] += rj[i];
    }
    const double* ef = e + known * T;
    if (T != 1) {
        for (size_t j = 0; j < L; ++j) {
            const double* ej = ef + j * T + static_cast<size_t>(preamble[j]);
            for (size_t i = 0; i < fresh; ++i) cf[i] += ej[i * T];
        }
    } else {
        for (size_t j = 0; j < L; ++j) {
            const double* ej = ef + j;
            if (preamble[j] == 1) {
                for (size_t i = 0; i < fresh; ++i) cf[i] += ej[i];
            } else {
                for (size_t i = 0; i < fresh; ++i) cf[i] += -ej[i];
            }
        }
    }
    // A window that holds little energy can score as well as a whole preamble: with on-off keying
    // one whose few "on" rows all fall where the preamble is on, and next to silence one that
    // holds only the preamble's first or last rows. So each window is measured against at least
    // half the densest window of the buffer (an infinite window, which scores nothing, aside).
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
    windows.energy = std::move(window);
    windows.correlation = std::move(corr);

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
    if (sample.size() < 4) return {};

    const double med = quantile_of(sample, 0.5);
    for (double& x : sample) x = std::fabs(x - med);  // the median ignores the order
    const double mad = quantile_of(sample, 0.5);
    double sigma = std::max(1e-9, 2.9652 * mad);
    // Noise-free metrics move in coarse steps, which can spread the sample so far that the gate
    // would lie above 1, the metric of a perfect preamble: the spread is capped so that a
    // perfect preamble always passes.
    if (T != 1) sigma = std::min(sigma, std::max(1e-9, (1.0 - med) / 8.0));

    if (T != 1 && med + 6.0 * sigma > max_metric) return {};

    const size_t Kc = K >= 3 ? K : 2;
    const double D = T != 1 ? Tm1 : 1.0;
    const double z = std::sqrt(2.0 * std::log(static_cast<double>(Kc))) / std::sqrt(D * static_cast<double>(L));
    const double factor = std::max(preamble_sidelobe(static_cast<int>(T)), z);
    const double threshold =
        T == 1 ? max_metric * factor : std::max(max_metric * factor, med + 5.0 * sigma);

    // The greedy walk stops at the first candidate below the threshold, so only the candidates
    // at or above it are ever visited: rank just those. NaN metrics are never taken.
    std::vector<Candidate> order;
    for (size_t i = 0; i < K; ++i)
        if (!(threshold > metric[i]) && !std::isnan(metric[i])) order.push_back({metric[i], i});
    std::sort(order.begin(), order.end(), candidate_before);

    std::vector<uint8_t> claimed(K, 0);
    std::vector<size_t> peaks;
    for (const Candidate& c : order) {
        const size_t lo = c.offset >= L ? c.offset - L : 0;
        const size_t hi = std::min(K - 1, c.offset + L);
        if (std::any_of(claimed.begin() + static_cast<std::ptrdiff_t>(lo),
                        claimed.begin() + static_cast<std::ptrdiff_t>(hi) + 1, [](uint8_t f) { return f != 0; }))
            continue;
        std::fill(claimed.begin() + static_cast<std::ptrdiff_t>(lo), claimed.begin() + static_cast<std::ptrdiff_t>(hi) + 1,
                  uint8_t{1});
        peaks.push_back(c.offset);
    }
    std::sort(peaks.begin(), peaks.end());
    return peaks;
}

}  // namespace corvane::codec
