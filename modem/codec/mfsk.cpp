#include "modem/codec/mfsk.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace corvane::codec {

namespace {

constexpr double kTwoPi = 6.283185307179586;

GrayTables build_gray_tables(int num_tones) {
    const int a = alphabet_size(num_tones);
    const int b = bits_for_tones(num_tones);
    GrayTables t;
    t.gray.assign(static_cast<size_t>(a), 0);
    t.tone_bits.assign(static_cast<size_t>(a), std::vector<uint8_t>(static_cast<size_t>(b), 0));
    for (int d = 0; d < a; ++d) {
        const int g = d ^ (d >> 1);
        t.gray[static_cast<size_t>(d)] = g;
        for (int j = 0; j < b; ++j)
            t.tone_bits[static_cast<size_t>(g)][static_cast<size_t>(j)] = static_cast<uint8_t>((d >> (b - 1 - j)) & 1);
    }
    return t;
}

void check_symbols(const std::vector<int>& symbols, int alphabet) {
    for (int s : symbols) {
        if (s < 0 || s >= alphabet) {
            throw std::invalid_argument("symbol value " + std::to_string(s) + " outside 0.." +
                                        std::to_string(alphabet - 1));
        }
    }
}

// Two doubles processed side by side; each lane is an independent sum, so the lane
// arithmetic is exactly the scalar arithmetic (the build forbids contraction).
typedef double Pair __attribute__((vector_size(16)));

inline Pair load_pair(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Symbols demodulated together: eight lanes in four pairs keep the accumulators in registers.
constexpr size_t kLanes = 8;

}  // namespace

// Rejects a matrix whose storage disagrees with its shape, so no caller can make us read
// past the end of it.
void check_energy_shape(const SymbolEnergies& e) {
    if (e.num_tones != 0 && e.num_symbols > std::numeric_limits<size_t>::max() / e.num_tones)
        throw std::invalid_argument("energy matrix shape overflows");
    if (e.energy.size() != e.num_symbols * e.num_tones) {
        throw std::invalid_argument("energy matrix holds " + std::to_string(e.energy.size()) +
                                    " values, expected " + std::to_string(e.num_symbols) + " x " +
                                    std::to_string(e.num_tones));
    }
}

SymbolEnergies SymbolEnergies::slice(size_t first, size_t count) const {
    check_energy_shape(*this);
    const size_t start = std::min(first, num_symbols);
    const size_t rows = std::min(num_symbols - start, count);
    SymbolEnergies out;
    out.num_symbols = rows;
    out.num_tones = num_tones;
    const auto begin = energy.begin() + static_cast<std::ptrdiff_t>(start * num_tones);
    out.energy.assign(begin, begin + static_cast<std::ptrdiff_t>(rows * num_tones));
    return out;
}

SymbolEnergies SymbolEnergies::padded(size_t count, bool at_front) const {
    check_energy_shape(*this);
    if (count > std::numeric_limits<size_t>::max() - num_symbols)
        throw std::length_error("padded energy matrix too large");
    SymbolEnergies out;
    out.num_symbols = num_symbols + count;
    out.num_tones = num_tones;
    if (num_tones != 0 && out.num_symbols > out.energy.max_size() / num_tones)
        throw std::length_error("padded energy matrix too large");
    out.energy.assign(out.num_symbols * num_tones, 0.0);
    const size_t offset = at_front ? count * num_tones : 0;
    std::copy(energy.begin(), energy.end(), out.energy.begin() + static_cast<std::ptrdiff_t>(offset));
    return out;
}

const GrayTables& gray_tables(int num_tones) {
    static std::mutex mutex;
    static std::map<int, GrayTables> gray_cache;
    validate_num_tones(num_tones);
    std::lock_guard<std::mutex> lock(mutex);
    auto it = gray_cache.find(num_tones);
    if (it == gray_cache.end()) it = gray_cache.emplace(num_tones, build_gray_tables(num_tones)).first;
    return it->second;
}

std::vector<int> bits_to_symbols(const std::vector<uint8_t>& bits, int num_tones) {
    const int b = bits_for_tones(num_tones);
    if (b == 0) gray_tables(num_tones);  // throws: below one tone there is no alphabet
    const size_t bs = static_cast<size_t>(b);
    if (bits.size() % bs != 0) {
        throw std::invalid_argument("bit count " + std::to_string(bits.size()) + " not a multiple of " +
                                    std::to_string(b));
    }
    const GrayTables& tables = gray_tables(num_tones);
    std::vector<int> symbols(bits.size() / bs);
    const uint8_t* p = bits.data();
    for (size_t j = 0; j < symbols.size(); ++j) {
        unsigned d = 0;
        for (size_t i = 0; i < bs; ++i) d = (d << 1) | (p[i] & 1u);
        p += bs;
        symbols[j] = tables.gray[d];
    }
    return symbols;
}

std::vector<uint8_t> symbols_to_bits(const std::vector<int>& symbols, int num_tones) {
    const GrayTables& tables = gray_tables(num_tones);
    check_symbols(symbols, alphabet_size(num_tones));
    const size_t b = static_cast<size_t>(bits_for_tones(num_tones));
    std::vector<uint8_t> bits;
    bits.reserve(b * symbols.size());
    for (int s : symbols) {
        const std::vector<uint8_t>& tb = tables.tone_bits[static_cast<size_t>(s)];
        bits.insert(bits.end(), tb.begin(), tb.end());
    }
    return bits;
}

std::vector<float> modulate(const std::vector<int>& symbols, const ModemConfig& config) {
    if (symbols.empty()) return {};
    const int T = config.num_tones;
    if (T < 1 || config.tones.size() < static_cast<size_t>(T))
        throw std::invalid_argument("tone plan shorter than num_tones");
    check_symbols(symbols, alphabet_size(T));
    const int n_per = config.samples_per_symbol();
    if (n_per <= 0) return {};
    const size_t N = static_cast<size_t>(n_per);
    std::vector<float> x(N * symbols.size(), 0.0f);
    const double r = 1.0 / config.sample_rate;
    const double amplitude = config.amplitude;

    if (T == 1) {
        // On-off keying: the carrier runs on through silence, so its phase follows the sample index.
        const double w0 = (config.tones[0] * kTwoPi) * r;
        size_t n = 0;
        for (int s : symbols) {
            const double gain = static_cast<double>(s) * amplitude;
            for (size_t m = 0; m < N; ++m, ++n)
                x[n] = static_cast<float>(std::sin(static_cast<double>(n + 1) * w0) * gain);
        }
        return x;
    }

    // Continuous phase: each symbol continues from the phase the previous one reached.
    // The phase is never reduced, so the signal matches the receiver's expectation bit for bit.
    double phi = 0.0;
    const double n_double = static_cast<double>(N);
    float* out = x.data();
    for (int s : symbols) {
        const double h = (config.tones[static_cast<size_t>(s)] * kTwoPi) * r;
        for (size_t m = 0; m < N; ++m)
            out[m] = static_cast<float>(std::sin(static_cast<double>(m + 1) * h + phi) * amplitude);
        out += N;
        phi = phi + h * n_double;
    }
    return x;
}

namespace {

std::vector<double> tone_frequencies(const ModemConfig& config, double offset_hz) {
    const size_t T = config.num_tones > 0 ? static_cast<size_t>(config.num_tones) : 0;
    if (config.tones.size() < T) throw std::invalid_argument("tone plan shorter than num_tones");
    std::vector<double> frequencies(T);
    for (size_t k = 0; k < T; ++k) frequencies[k] = config.tones[k] + offset_hz;
    return frequencies;
}

// One cosine/sine table pair per tone serves every symbol, because the reference phase restarts at
// each symbol's first sample.
void build_tables(const std::vector<double>& frequencies_hz, size_t N, double sample_rate, std::vector<double>& cos_tab,
                  std::vector<double>& sin_tab) {
    const size_t T = frequencies_hz.size();
    cos_tab.assign(T * N, 0.0);
    sin_tab.assign(T * N, 0.0);
    for (size_t k = 0; k < T; ++k) {
        const double omega = frequencies_hz[k] * kTwoPi;
        double* c = cos_tab.data() + k * N;
        double* s = sin_tab.data() + k * N;
        for (size_t m = 0; m < N; ++m) ::sincos((static_cast<double>(m) / sample_rate) * omega, &s[m], &c[m]);
    }
}

SymbolEnergies correlate_symbols(const float* samples, size_t count, size_t T, size_t N, const double* cos_tab,
                                 const double* sin_tab) {
    SymbolEnergies out;
    out.num_tones = T;
    if (N == 0 || count < N || T == 0) return out;
    const size_t S = count / N;
    out.num_symbols = S;
    out.energy.assign(S * T, 0.0);

    // Samples of kLanes consecutive symbols, transposed so that sample m of every lane is
    // contiguous. Each lane accumulates its own sums in ascending m, exactly like a scalar loop;
    // lanes past the last symbol hold zeros and are not stored.
    std::vector<double> block(N * kLanes);
    double* energy = out.energy.data();
    for (size_t t0 = 0; t0 < S; t0 += kLanes) {
        const size_t lanes = std::min(kLanes, S - t0);
        if (lanes < kLanes) std::fill(block.begin(), block.end(), 0.0);
        for (size_t l = 0; l < lanes; ++l) {
            const float* x = samples + (t0 + l) * N;
            for (size_t m = 0; m < N; ++m) block[m * kLanes + l] = static_cast<double>(x[m]);
        }
        for (size_t k = 0; k < T; ++k) {
            const double* c = cos_tab + k * N;
            const double* s = sin_tab + k * N;
            Pair re0 = {0.0, 0.0}, re1 = re0, re2 = re0, re3 = re0;
            Pair im0 = re0, im1 = re0, im2 = re0, im3 = re0;
            const double* xb = block.data();
            for (size_t m = 0; m < N; ++m, xb += kLanes) {
                const Pair cm = {c[m], c[m]};
                const Pair sm = {s[m], s[m]};
                const Pair x0 = load_pair(xb), x1 = load_pair(xb + 2), x2 = load_pair(xb + 4),
                           x3 = load_pair(xb + 6);
                re0 = re0 + x0 * cm;
                re1 = re1 + x1 * cm;
                re2 = re2 + x2 * cm;
                re3 = re3 + x3 * cm;
                im0 = im0 + x0 * sm;
                im1 = im1 + x1 * sm;
                im2 = im2 + x2 * sm;
                im3 = im3 + x3 * sm;
            }
            const Pair e[4] = {re0 * re0 + im0 * im0, re1 * re1 + im1 * im1, re2 * re2 + im2 * im2,
                               re3 * re3 + im3 * im3};
            for (size_t l = 0; l < lanes; ++l) energy[(t0 + l) * T + k] = e[l / 2][l % 2];
        }
    }
    return out;
}

}  // namespace

SymbolEnergies demodulate(const float* samples, size_t count, const ModemConfig& config, double offset_hz) {
    return demodulate_at(samples, count, tone_frequencies(config, offset_hz), config.samples_per_symbol(),
                         config.sample_rate);
}


SymbolEnergies demodulate_at(const float* samples, size_t count, const std::vector<double>& frequencies_hz,
                             int samples_per_symbol, double sample_rate) {
    const size_t T = frequencies_hz.size();
    if (samples_per_symbol <= 0 || count < static_cast<size_t>(samples_per_symbol) || T == 0) {
        SymbolEnergies out;
        out.num_tones = T;
        return out;
    }
    const size_t N = static_cast<size_t>(samples_per_symbol);
    std::vector<double> cos_tab, sin_tab;
    build_tables(frequencies_hz, N, sample_rate, cos_tab, sin_tab);
    return correlate_symbols(samples, count, T, N, cos_tab.data(), sin_tab.data());
}

ToneReference::ToneReference(const ModemConfig& config, double offset_hz)
    : frequencies_hz_(tone_frequencies(config, offset_hz)),
      samples_per_symbol_(static_cast<size_t>(std::max(config.samples_per_symbol(), 0))),
      sample_rate_(config.sample_rate) {
    build_tables(frequencies_hz_, samples_per_symbol_, sample_rate_, cos_, sin_);
}

bool ToneReference::is_for(const ModemConfig& config, double offset_hz) const {
    if (static_cast<int64_t>(samples_per_symbol_) != std::max(config.samples_per_symbol(), 0) ||
        std::memcmp(&sample_rate_, &config.sample_rate, sizeof sample_rate_) != 0)
        return false;
    const size_t T = config.num_tones > 0 ? static_cast<size_t>(config.num_tones) : 0;
    if (frequencies_hz_.size() != T || config.tones.size() < T) return false;
    for (size_t k = 0; k < T; ++k) {
        const double f = config.tones[k] + offset_hz;
        if (std::memcmp(&f, &frequencies_hz_[k], sizeof f) != 0) return false;
    }
    return true;
}

SymbolEnergies ToneReference::demodulate(const float* samples, size_t count) const {
    return correlate_symbols(samples, count, frequencies_hz_.size(), samples_per_symbol_, cos_.data(), sin_.data());
}

SymbolEnergies demodulate(const std::vector<float>& samples, const ModemConfig& config, double offset_hz) {
    return demodulate(samples.data(), samples.size(), config, offset_hz);
}

namespace {

// Where the q-quantile of n ascending values lies: pos = q (n - 1) between indices lo and hi.
struct QuantilePoint {
    bool valid;
    size_t lo, hi;
    double pos, lo_d;
};

QuantilePoint quantile_point(size_t n, double q) {
    QuantilePoint p{false, 0, 0, 0.0, 0.0};
    if (n == 0) return p;
    p.pos = q * static_cast<double>(n - 1);
    p.lo_d = std::floor(p.pos);
    const double hi_d = std::ceil(p.pos);
    if (!(p.lo_d >= 0.0) || !(hi_d <= static_cast<double>(n - 1))) return p;  // q outside [0, 1]
    p.valid = true;
    p.lo = static_cast<size_t>(p.lo_d);
    p.hi = static_cast<size_t>(hi_d);
    return p;
}

double interpolate(const QuantilePoint& p, double at_lo, double at_hi) {
    if (p.lo == p.hi) return at_lo;
    return at_lo + (at_hi - at_lo) * (p.pos - p.lo_d);
}

constexpr double kQuietNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

void sort_values(std::vector<double>& values) {
    // NaN is not ordered by <, so it goes to the end first and the rest is sorted normally.
    const auto finite_end =
        std::partition(values.begin(), values.end(), [](double v) { return !std::isnan(v); });
    std::sort(values.begin(), finite_end);
}

double quantile(const std::vector<double>& sorted, double q) {
    const QuantilePoint p = quantile_point(sorted.size(), q);
    if (!p.valid) return kQuietNaN;
    return interpolate(p, sorted[p.lo], sorted[p.hi]);
}

namespace {

// Moves the values of [first, last) that are less than (or, with `or_equal`, not greater than)
// the pivot to the front, and returns how many there are. Branch-free: a detector call ranks
// thousands of noisy values, whose comparisons no branch predictor can guess.
size_t partition_below(double* first, double* last, double pivot, bool or_equal) {
    size_t kept = 0;
    for (double* p = first; p != last; ++p) {
        const double v = *p;
        const bool below = or_equal ? !(v > pivot) : v < pivot;
        *p = first[kept];
        first[kept] = v;
        kept += below ? 1 : 0;
    }
    return kept;
}

// The k-th smallest of n values (no NaN among them, k < n). Reorders them as std::nth_element
// does: it ends at a[k], with none greater before it and none smaller after it. A quickselect
// with a median-of-three pivot, which splits off the values equal to the pivot so that many
// equal values cannot stall it.
double select_kth(double* a, size_t n, size_t k) {
    while (n > 16) {
        const double x = a[0], y = a[n / 2], z = a[n - 1];
        const double pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
        const size_t less = partition_below(a, a + n, pivot, false);
        if (k < less) {
            n = less;
            continue;
        }
        const size_t equal = partition_below(a + less, a + n, pivot, true);
        if (k < less + equal) return pivot;
        a += less + equal;
        k -= less + equal;
        n -= less + equal;
    }
    std::sort(a, a + n);
    return a[k];
}

}  // namespace

double quantile_of(std::vector<double>& values, double q) {
    const QuantilePoint p = quantile_point(values.size(), q);
    if (!p.valid) return kQuietNaN;
    // The same two order statistics a full sort_values would put at lo and hi, found by selection.
    const auto finite_end =
        std::partition(values.begin(), values.end(), [](double v) { return !std::isnan(v); });
    const size_t finite = static_cast<size_t>(finite_end - values.begin());
    if (p.lo >= finite) return kQuietNaN;
    const double at_lo = select_kth(values.data(), finite, p.lo);
    if (p.lo == p.hi) return at_lo;
    const auto lo_it = values.begin() + static_cast<std::ptrdiff_t>(p.lo);
    const double at_hi = p.hi >= finite ? kQuietNaN : *std::min_element(lo_it + 1, finite_end);
    return interpolate(p, at_lo, at_hi);
}

std::vector<double> demap_soft(const SymbolEnergies& energies, int num_tones) {
    const size_t S = energies.num_symbols;
    if (S == 0) return {};
    check_energy_shape(energies);
    const size_t cols = energies.num_tones;
    const double* e = energies.energy.data();

    if (num_tones == 1) {
        if (cols == 0) throw std::invalid_argument("energy matrix has no tone column");
        std::vector<double> values(S);
        for (size_t t = 0; t < S; ++t) values[t] = e[t * cols];
        const double q20 = quantile_of(values, 0.2);
        double q80 = quantile_of(values, 0.8);
        const double q99 = quantile_of(values, 0.99);
        q80 = std::max(q80, 0.5 * q99);
        const double threshold = (q20 + q80) * 0.5;
        std::vector<double> soft(S);
        for (size_t t = 0; t < S; ++t) soft[t] = threshold - e[t * cols];
        return soft;
    }

    const GrayTables& tables = gray_tables(num_tones);
    if (cols != static_cast<size_t>(num_tones)) {
        throw std::invalid_argument("energy matrix has " + std::to_string(cols) + " tone columns, expected " +
                                    std::to_string(num_tones));
    }
    const size_t A = static_cast<size_t>(alphabet_size(num_tones));
    const size_t b = static_cast<size_t>(bits_for_tones(num_tones));

    // Per bit position, the tones carrying 0 and those carrying 1, ascending.
    std::vector<std::vector<size_t>> zeros(b), ones(b);
    for (size_t k = 0; k < b; ++k) {
        for (size_t n = 0; n < A; ++n) (tables.tone_bits[n][k] ? ones[k] : zeros[k]).push_back(n);
    }

    constexpr double kNegInf = -std::numeric_limits<double>::infinity();
    std::vector<double> soft(S * b);
    for (size_t t = 0; t < S; ++t) {
        const double* row = e + t * cols;
        for (size_t k = 0; k < b; ++k) {
            // Only a strictly greater energy replaces the maximum, so NaN is passed over.
            double best0 = kNegInf, best1 = kNegInf;
            for (size_t n : zeros[k])
                if (row[n] > best0) best0 = row[n];
            for (size_t n : ones[k])
                if (row[n] > best1) best1 = row[n];
            soft[t * b + k] = best0 - best1;
        }
    }
    return soft;
}

}  // namespace corvane::codec
