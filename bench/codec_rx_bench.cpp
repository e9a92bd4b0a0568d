// One full batch decode of a noisy benchmark signal, as one trial of the SNR sweep runs it.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "modem/codec/config.hpp"
#include "modem/codec/decoder.hpp"
#include "modem/codec/encoder.hpp"
#include "modem/support/pcg64.hpp"

namespace {

using corvane::codec::ModemConfig;

const std::string kPayload =
    "1VAqGzXtEK5FrVMp59Z4tT4RDgBM58E2qYIaTzZQaF2pu2mJp8YCfuG6gISIZI8MLCLyKsllMPEfV36146IySrZ14L7KCP 5XfME";

ModemConfig sweep_config(int baud, int tones, int data, int parity, int repeats) {
    corvane::codec::ModemParams p;
    p.tone_plan() = corvane::codec::MfskParams(tones, baud, 18000.0, 1500.0, baud, 0.25);
    p.rs_data_bytes = data;
    p.rs_parity_bytes = parity;
    p.block_repeats = repeats;
    return ModemConfig(p);
}

// The benchmark's channel: noise power in 3 kHz = signal power / SNR.
std::vector<float> noisy(const std::vector<float>& samples, double sample_rate, double snr_db, uint64_t seed) {
    double sum = 0.0;
    for (float s : samples) {
        const double x = s;
        sum += x * x;
    }
    const double power = sum / static_cast<double>(samples.size());
    const double sigma = std::sqrt(((sample_rate * power) / 6000.0) / std::pow(10.0, snr_db / 10.0));
    corvane::Pcg64 rng(seed);
    std::vector<float> out(samples.size());
    for (size_t j = 0; j < samples.size(); ++j) out[j] = samples[j] + static_cast<float>(rng.standard_normal() * sigma);
    return out;
}

void run_decode(benchmark::State& state, int baud, int tones, int data, int parity, int repeats) {
    const ModemConfig cfg = sweep_config(baud, tones, data, parity, repeats);
    const std::vector<uint8_t> message(kPayload.begin(), kPayload.begin() + (tones == 1 ? 16 : 100));
    const std::vector<float> samples = noisy(corvane::codec::encode(message, cfg), cfg.sample_rate, 0.0, 2024);
    size_t bytes = 0;
    for (auto _ : state) {
        const corvane::codec::DecodeResult r = corvane::codec::decode(samples, cfg, false, nullptr);
        bytes = r.bytes.size();
        benchmark::DoNotOptimize(r.bytes.data());
    }
    state.counters["samples"] = static_cast<double>(samples.size());
    state.counters["bytes_out"] = static_cast<double>(bytes);
}

// The sweep's longest signal: 13.9 million samples.
void BM_Decode45Baud2Tones16_8x8(benchmark::State& state) { run_decode(state, 45, 2, 16, 8, 8); }
BENCHMARK(BM_Decode45Baud2Tones16_8x8)->Unit(benchmark::kMillisecond)->Iterations(3);

// Long blocks over many tones: 2.4 million samples.
void BM_Decode45Baud16Tones128_32x8(benchmark::State& state) { run_decode(state, 45, 16, 128, 32, 8); }
BENCHMARK(BM_Decode45Baud16Tones128_32x8)->Unit(benchmark::kMillisecond)->Iterations(5);

// A short fast signal.
void BM_Decode300Baud4Tones16_8x1(benchmark::State& state) { run_decode(state, 300, 4, 16, 8, 1); }
BENCHMARK(BM_Decode300Baud4Tones16_8x1)->Unit(benchmark::kMillisecond);

}  // namespace
