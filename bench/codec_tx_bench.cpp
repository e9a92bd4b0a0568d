/*
 * Times two early stages of reception on one shared noisy recording: demodulation into per-symbol
 * energies, and the preamble peak search over those energies. ten_seconds builds the recording
 * once, on first use, and both benchmarks reuse it, so encoding and noise stay outside the timed
 * loops. The peak search demodulates before its loop and skips with an error if it finds no
 * preamble.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "modem/codec/config.hpp"
#include "modem/codec/encoder.hpp"
#include "modem/codec/mfsk.hpp"
#include "modem/codec/preamble.hpp"
#include "modem/codec/preamble_detector.hpp"

namespace {

using corvane::codec::ModemConfig;
using corvane::codec::ModemParams;
using corvane::codec::MfskParams;

const std::string kPayload =
    "1VAqGzXtEK5FrVMp59Z4tT4RDgBM58E2qYIaTzZQaF2pu2mJp8YCfuG6gISIZI8MLCLyKsllMPEfV36146IySrZ14L7KCP 5XfME";

ModemConfig make_config(int tones, double baud) {
    ModemParams p;
    p.tone_plan() = MfskParams(tones, baud, 18000.0, 1500.0, baud, 0.25);
    return ModemConfig(p);
}

// 10 s of a noisy 16-tone, 300-baud stream: bursts as the decoder sees them.
struct TenSeconds {
    ModemConfig cfg = make_config(16, 300.0);
    std::vector<float> samples;
    TenSeconds() {
        std::vector<uint8_t> payload;
        while (payload.size() < 300) payload.insert(payload.end(), kPayload.begin(), kPayload.end());
        samples = corvane::codec::encode(payload, cfg);
        // 180000 samples is 10 s at 18000 Hz: zeros fill out a shorter signal, and a longer one is
        // cut.
        samples.resize(180000, 0.0f);
        // A fixed seed, so every run times the same samples.
        std::mt19937 gen(7);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        for (float& x : samples) x += noise(gen);
    }
};

const TenSeconds& ten_seconds() {
    static const TenSeconds signal;
    return signal;
}

void BM_Demodulate16Tones10s(benchmark::State& st) {
    const TenSeconds& s = ten_seconds();
    for (auto _ : st) benchmark::DoNotOptimize(corvane::codec::demodulate(s.samples, s.cfg, 0.0));
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(s.samples.size()));
}
BENCHMARK(BM_Demodulate16Tones10s)->Unit(benchmark::kMicrosecond);

void BM_FindPreamblePeaks16Tones10s(benchmark::State& st) {
    const TenSeconds& s = ten_seconds();
    const corvane::codec::SymbolEnergies e = corvane::codec::demodulate(s.samples, s.cfg, 0.0);
    const std::vector<int>& pre = corvane::codec::preamble_symbols(16);
    if (corvane::codec::find_preamble_peaks(e, pre).empty()) st.SkipWithError("no preamble found");
    for (auto _ : st) benchmark::DoNotOptimize(corvane::codec::find_preamble_peaks(e, pre));
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(e.num_symbols));
}
BENCHMARK(BM_FindPreamblePeaks16Tones10s)->Unit(benchmark::kMicrosecond);

}  // namespace
