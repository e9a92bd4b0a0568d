#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modem/codec/mfsk.hpp"

namespace corvane::codec {

inline constexpr int kPreambleLength = 32;
inline constexpr uint16_t kPreambleLfsrInit = 0xC05A;

// Cached per tone count; the reference stays valid for the life of the process.
const std::vector<int>& preamble_symbols(int num_tones);
// Peak sidelobe level of the preamble's detector metric, cached per tone count.
double preamble_sidelobe(int num_tones);
// Row offsets at which a preamble starts, ascending.
std::vector<size_t> find_preamble_peaks(const SymbolEnergies& energies, const std::vector<int>& preamble);

// The detector's energy and correlation sum of each window, in window order.
struct PreambleWindows {
    std::vector<double> energy;
    std::vector<double> correlation;
};

// The same, where the sums of the first windows of these very rows are known already: a stream
// that keeps its rows between calls keeps their sums too, and only new windows are summed. On
// return `windows` holds the sums of every window.
std::vector<size_t> find_preamble_peaks(const SymbolEnergies& energies, const std::vector<int>& preamble,
                                        PreambleWindows& windows);

}  // namespace corvane::codec
