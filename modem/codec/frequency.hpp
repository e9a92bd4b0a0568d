#pragma once

#include <cstddef>
#include <vector>

#include "modem/codec/config.hpp"

namespace corvane::codec {

// Common frequency offset of a buffer in Hz, from one real FFT.
double estimate_coarse_offset(const float* samples, size_t count, const ModemConfig& config, double search_hz);

// Offset of one burst, searched around coarse_hz on its preamble symbols.
// Throws ConfigError unless step_hz is positive and finite.
double refine_offset(const float* samples, size_t available, const ModemConfig& config,
                     const std::vector<int>& preamble, double span_hz, double step_hz, double coarse_hz);

// One scored shift of a search, for inspecting what a search compared.
struct OffsetCandidate {
    double offset_hz;
    double score;
};

// Every candidate the coarse search scores, in search order. The list stops early only where no
// later candidate could win (a shift that no longer moves, or every tone window above the spectrum).
std::vector<OffsetCandidate> coarse_offset_candidates(const float* samples, size_t count, const ModemConfig& config,
                                                      double search_hz);

// Every candidate the fine search scores, in search order; empty where refine_offset returns coarse_hz
// without scoring. Throws like refine_offset.
std::vector<OffsetCandidate> fine_offset_candidates(const float* samples, size_t available, const ModemConfig& config,
                                                    const std::vector<int>& preamble, double span_hz, double step_hz,
                                                    double coarse_hz);

}  // namespace corvane::codec
