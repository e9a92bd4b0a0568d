#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::codec {

inline constexpr int kPreambleLength = 32;
inline constexpr uint16_t kPreambleLfsrInit = 0xC05A;

// Cached per tone count; the reference stays valid for the life of the process.
const std::vector<int>& preamble_symbols(int num_tones);
// Peak sidelobe level of the preamble's detector metric, cached per tone count.
double preamble_sidelobe(int num_tones);

}  // namespace corvane::codec
