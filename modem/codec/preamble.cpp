/*
 * Builds the fixed preamble symbol sequence for each tone count and the detector's peak sidelobe
 * level for it, caching both per tone count behind separate mutexes. The preamble comes from a
 * 16-bit shift register seeded with kPreambleLfsrInit. The sidelobe is found by scoring a
 * noise-free preamble shifted 1 to L-1 symbols, with the same metric the detector applies.
 */
#include "modem/codec/preamble.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "modem/codec/config.hpp"

namespace corvane::codec {

namespace {

// Each symbol takes b bits from the register, the first bit out as its most significant, masked to
// the alphabet; with zero bits every symbol is 0.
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
            // Feedback is the XOR of bits 15, 13, 12 and 10; it enters at the top as the low bit
            // leaves.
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

    // With one tone a row's weight is +1 where the preamble is on and -1 where it is off, and the
    // shifted-out tail carries energy 0.5.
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
        // For a perfectly aligned one-hot preamble A = W = L, so (L*T - L)/(T-1)/L = 1.
        if (W > 0.0) level = std::max(level, std::fabs(((A * Td - W) / (Td - 1.0)) / W));
    }
    return level;
}

}  // namespace

const std::vector<int>& preamble_symbols(int num_tones) {
    static std::mutex mutex;
    static std::map<int, std::vector<int>> preamble_cache;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = preamble_cache.find(num_tones);
    // std::map never moves stored elements on insertion, so the returned reference outlives the
    // lock.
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
    // Two threads may both compute a missing level; the second store writes the same value.
    std::lock_guard<std::mutex> lock(mutex);
    sidelobe_cache[num_tones] = level;
    return level;
}

}  // namespace corvane::codec
