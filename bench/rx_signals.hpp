#pragma once

// Signals for the receiving benchmarks: the sweep's tone plans, the payload text and the
// benchmark's noisy channel.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "modem/codec/config.hpp"
#include "modem/support/pcg64.hpp"

namespace rx_bench {

inline const std::string kPayload =
    "1VAqGzXtEK5FrVMp59Z4tT4RDgBM58E2qYIaTzZQaF2pu2mJp8YCfuG6gISIZI8MLCLyKsllMPEfV36146IySrZ14L7KCP 5XfME";

// A sweep configuration: tones spaced by the baud rate around 1500 Hz, amplitude 0.25, 18 kHz.
inline corvane::codec::ModemConfig sweep_config(int baud, int tones, int data, int parity, int repeats) {
    corvane::codec::ModemParams p;
    p.tone_plan() = corvane::codec::MfskParams(tones, baud, 18000.0, 1500.0, baud, 0.25);
    p.rs_data_bytes = data;
    p.rs_parity_bytes = parity;
    p.block_repeats = repeats;
    return corvane::codec::ModemConfig(p);
}

// The benchmark's channel: noise power in 3 kHz = the clean signal's power / SNR.
inline double noise_sigma(const std::vector<float>& clean, double sample_rate, double snr_db) {
    double sum = 0.0;
    for (float s : clean) {
        const double x = s;
        sum += x * x;
    }
    const double power = sum / static_cast<double>(clean.size());
    return std::sqrt(((sample_rate * power) / 6000.0) / std::pow(10.0, snr_db / 10.0));
}

inline std::vector<float> with_noise(std::vector<float> samples, double sigma, uint64_t seed) {
    corvane::Pcg64 rng(seed);
    for (float& s : samples) s = s + static_cast<float>(rng.standard_normal() * sigma);
    return samples;
}

}  // namespace rx_bench
