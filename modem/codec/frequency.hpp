#pragma once

#include <cstddef>
#include <vector>

#include "modem/codec/config.hpp"

namespace corvane::codec {

// Common frequency offset of a buffer in Hz, from one real FFT.
double estimate_coarse_offset(const float* samples, size_t count, const ModemConfig& config, double search_hz);

// Offset of one burst, searched around coarse_hz on its preamble symbols.
double refine_offset(const float* samples, size_t available, const ModemConfig& config,
                     const std::vector<int>& preamble, double span_hz, double step_hz, double coarse_hz);

}  // namespace corvane::codec
