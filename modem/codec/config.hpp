#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "modem/fec/block_codec.hpp"
#include "modem/support/errors.hpp"

namespace corvane::codec {

inline constexpr double kMinToneHz = 500.0;
inline constexpr int kMinSamplesPerSymbol = 8;

// Throws ConfigError unless num_tones is 1 or a power of two >= 2.
void validate_num_tones(int num_tones);
// 2 for on-off keying (one tone), else num_tones.
int alphabet_size(int num_tones);
// floor(log2(alphabet_size)), 0 below an alphabet of 2.
int bits_for_tones(int num_tones);

// The tone plan. Only the validating constructor makes one.
struct MfskParams {
    MfskParams(int num_tones, double baud, double sample_rate, double center_hz,
               double tone_spacing_hz, double amplitude);

    int samples_per_symbol() const;
    int alphabet_size() const;
    int bits_per_symbol() const;

    double baud;
    double sample_rate;
    double center_hz;
    double tone_spacing_hz;
    double amplitude;
    int32_t num_tones;
    std::vector<double> tones;
};

// The plain parameter record; default-constructed it holds the modem's defaults.
// Replace the tone plan with `params.tone_plan() = MfskParams(...)`.
struct ModemParams : MfskParams {
    ModemParams();

    MfskParams& tone_plan() { return *this; }
    const MfskParams& tone_plan() const { return *this; }

    int32_t interleave_rows = 8;
    int32_t interleave_cols = 32;
    int32_t rs_data_bytes = 16;
    int32_t rs_parity_bytes = 8;
    bool crc = true;
    int32_t sync_every_blocks = 4;
    int32_t block_repeats = 1;
    double coarse_search_hz = 500.0;
    double fine_search_hz = 20.0;
    double fine_step_hz = 1.0;
};

// A validated configuration with its block codec.
struct ModemConfig : ModemParams {
    explicit ModemConfig(const ModemParams& params);

    std::shared_ptr<const rs::BlockCodec> codec;
};

// Data symbols that follow each preamble in a burst.
uint64_t data_symbols_per_block(const ModemConfig& config);

}  // namespace corvane::codec
