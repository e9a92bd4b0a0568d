#include "modem/codec/decision_horizon.hpp"

#include <cstdint>

namespace corvane::codec {

size_t saturating_add(size_t a, size_t b) { return b > SIZE_MAX - a ? SIZE_MAX : a + b; }

size_t saturating_mul(size_t a, size_t b) { return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b; }

DecisionHorizon::DecisionHorizon(size_t preamble_length, size_t data_symbols)
    : burst_(saturating_add(preamble_length, data_symbols)),
      // The latest row a peak on the rhythm two bursts on may start at is four rows late.
      horizon_(saturating_add(saturating_add(burst_, burst_), saturating_add(preamble_length, 3))) {}

}  // namespace corvane::codec
