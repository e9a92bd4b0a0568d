#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modem/codec/config.hpp"

namespace corvane::codec {

// Per-symbol, per-tone squared correlation magnitudes, row-major.
struct SymbolEnergies {
    size_t num_symbols = 0;
    size_t num_tones = 0;
    std::vector<double> energy;

    SymbolEnergies slice(size_t first, size_t count) const;
    SymbolEnergies padded(size_t count, bool at_front) const;
};

struct GrayTables {
    std::vector<int> gray;                     // tone index sent for data value d
    std::vector<std::vector<uint8_t>> tone_bits;  // bits carried by each tone index, MSB first
};

// Cached per tone count; the reference stays valid for the life of the process.
const GrayTables& gray_tables(int num_tones);

std::vector<int> bits_to_symbols(const std::vector<uint8_t>& bits, int num_tones);
std::vector<uint8_t> symbols_to_bits(const std::vector<int>& symbols, int num_tones);

std::vector<float> modulate(const std::vector<int>& symbols, const ModemConfig& config);

SymbolEnergies demodulate(const float* samples, size_t count, const ModemConfig& config, double offset_hz);
SymbolEnergies demodulate(const std::vector<float>& samples, const ModemConfig& config, double offset_hz);
// The same measure at any frequencies, one column per frequency in the order given.
SymbolEnergies demodulate_at(const float* samples, size_t count, const std::vector<double>& frequencies_hz,
                             int samples_per_symbol, double sample_rate);

// The reference phasors demodulate correlates each symbol with, one cosine/sine table per tone
// over a symbol's samples, built once so that a stream measuring a few rows per call at one offset
// does not build them on every call. Its energies equal demodulate's bit for bit.
class ToneReference {
public:
    ToneReference() = default;
    ToneReference(const ModemConfig& config, double offset_hz);

    // Whether it is the reference demodulate(.., config, offset_hz) builds.
    bool is_for(const ModemConfig& config, double offset_hz) const;
    SymbolEnergies demodulate(const float* samples, size_t count) const;

private:
    std::vector<double> frequencies_hz_;
    size_t samples_per_symbol_ = 0;
    double sample_rate_ = 0.0;
    std::vector<double> cos_;  // tone k: N values from k * N
    std::vector<double> sin_;
};

std::vector<double> demap_soft(const SymbolEnergies& energies, int num_tones);

// Throws std::invalid_argument when the matrix's storage disagrees with its shape, so that no
// reader can run past its end.
void check_energy_shape(const SymbolEnergies& energies);

// q-quantile with linear interpolation of an ascending-sorted sequence (n >= 1).
double quantile(const std::vector<double>& sorted, double q);
// Sorts ascending with NaN placed after every other value, so the ordering stays valid.
void sort_values(std::vector<double>& values);
// The same q-quantile of unsorted values (NaN counted as the largest), found by selection
// in linear time; reorders values. Equal to quantile() of the sort_values() result.
double quantile_of(std::vector<double>& values, double q);

}  // namespace corvane::codec
