// The stages of one benchmark trial, for the configurations at both ends of the cost range:
// the noisy channel (seeding, one normal draw and one add per sample) and the batch decode.
#include "benchmark/sweep.hpp"
#include "benchmark/worker.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "modem/codec/config.hpp"
#include "modem/codec/decoder.hpp"
#include "modem/codec/encoder.hpp"

namespace {

using corvane::bench::SweepConfig;

const SweepConfig kConfigs[] = {
    {300, 16, 8, 1, 4, 4, 100},    // the worked configuration
    {300, 128, 32, 8, 16, 4, 100},  // many tones, many repeats
    {45, 16, 8, 1, 1, 4, 16},       // on-off keying at 45 baud: the longest symbols
    {45, 128, 32, 8, 2, 4, 100},    // the longest signal of the sweep
};

struct Signal {
    corvane::codec::ModemConfig cfg;
    std::vector<float> samples;
    double sigma;
};

Signal make_signal(const SweepConfig& c, double snr_db) {
    corvane::codec::ModemConfig cfg(corvane::bench::modem_params_for(c));
    std::vector<float> samples = corvane::codec::encode(corvane::bench::test_payload(c.payload_bytes), cfg);
    const double sigma =
        corvane::bench::noise_sigma(cfg.sample_rate, corvane::bench::signal_power(samples), ::exp10(snr_db / 10.0));
    return {std::move(cfg), std::move(samples), sigma};
}

void BM_TrialEncode(benchmark::State& st) {
    const SweepConfig& c = kConfigs[st.range(0)];
    const corvane::codec::ModemConfig cfg(corvane::bench::modem_params_for(c));
    const std::vector<uint8_t> payload = corvane::bench::test_payload(c.payload_bytes);
    for (auto _ : st) benchmark::DoNotOptimize(corvane::codec::encode(payload, cfg));
}
BENCHMARK(BM_TrialEncode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_TrialNoise(benchmark::State& st) {
    const Signal s = make_signal(kConfigs[st.range(0)], 0.0);
    std::vector<float> noisy(s.samples.size());
    for (auto _ : st) {
        corvane::bench::add_noise(s.samples, s.sigma, 300002285, noisy);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(s.samples.size()));
}
BENCHMARK(BM_TrialNoise)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Decoding at an SNR the configuration survives (a success) and one far below (a failure).
void BM_TrialDecode(benchmark::State& st) {
    const Signal s = make_signal(kConfigs[st.range(0)], static_cast<double>(st.range(1)));
    std::vector<float> noisy;
    corvane::bench::add_noise(s.samples, s.sigma, 300002285, noisy);
    for (auto _ : st) benchmark::DoNotOptimize(corvane::codec::decode(noisy, s.cfg, false, nullptr));
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(s.samples.size()));
}
BENCHMARK(BM_TrialDecode)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 3, 1), {10, -20}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
