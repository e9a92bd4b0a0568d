#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "modem/codec/config.hpp"
#include "modem/codec/encoder.hpp"
#include "modem/codec/frequency.hpp"
#include "modem/codec/preamble.hpp"

namespace {

using corvane::codec::ModemConfig;

ModemConfig slow_config(int num_tones, int repeats) {
    corvane::codec::ModemParams p;
    p.tone_plan() = corvane::codec::MfskParams(num_tones, 45.0, 18000.0, 1500.0, 45.0, 0.25);
    p.block_repeats = repeats;
    return ModemConfig(p);
}

std::vector<uint8_t> payload(size_t n) {
    std::vector<uint8_t> p(n);
    std::iota(p.begin(), p.end(), uint8_t{32});
    return p;
}

// The benchmark's slowest-symbol encode: 100 bytes, 4 tones at 45 baud, 8 copies of every block.
void BM_StreamEncode100Bytes45Baud8Repeats(benchmark::State& state) {
    const ModemConfig cfg = slow_config(4, 8);
    const std::vector<uint8_t> data = payload(100);
    size_t samples = 0;
    for (auto _ : state) {
        std::vector<float> out = corvane::codec::encode(data, cfg);
        samples = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_StreamEncode100Bytes45Baud8Repeats)->Unit(benchmark::kMillisecond);

// One burst's fine search: 41 candidates over the 32 preamble symbols.
void BM_RefineOffset45Baud(benchmark::State& state) {
    const int tones = static_cast<int>(state.range(0));
    const ModemConfig cfg = slow_config(tones, 1);
    const std::vector<float> signal = corvane::codec::encode(payload(13), cfg);
    const std::vector<int>& pre = corvane::codec::preamble_symbols(tones);
    const size_t len = static_cast<size_t>(corvane::codec::kPreambleLength) * 400;
    for (auto _ : state) {
        benchmark::DoNotOptimize(corvane::codec::refine_offset(signal.data(), len, cfg, pre, 20.0, 1.0, 0.0));
    }
}
BENCHMARK(BM_RefineOffset45Baud)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

// The same search with its tables built once and shared by the bursts of a stream, per burst.
void BM_SharedFineSearch45Baud(benchmark::State& state) {
    const int tones = static_cast<int>(state.range(0));
    const ModemConfig cfg = slow_config(tones, 1);
    const std::vector<float> signal = corvane::codec::encode(payload(13), cfg);
    const corvane::codec::FineOffsetSearch search(cfg, corvane::codec::preamble_symbols(tones), 20.0, 1.0, 0.0);
    const size_t len = static_cast<size_t>(corvane::codec::kPreambleLength) * 400;
    for (auto _ : state) benchmark::DoNotOptimize(search.refine(signal.data(), len));
}
BENCHMARK(BM_SharedFineSearch45Baud)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

// The coarse search over a whole long signal (the 100-byte, 8-copy stream: 7.4 million samples).
void BM_CoarseOffsetLongBuffer(benchmark::State& state) {
    const ModemConfig cfg = slow_config(4, 8);
    const std::vector<float> signal = corvane::codec::encode(payload(100), cfg);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            corvane::codec::estimate_coarse_offset(signal.data(), signal.size(), cfg, 500.0));
    }
    state.counters["samples"] = static_cast<double>(signal.size());
}
BENCHMARK(BM_CoarseOffsetLongBuffer)->Unit(benchmark::kMillisecond);

// The coarse search over a short signal of many tones, where the transform costs least beside the
// checks that follow the first choice: 16 tones at 300 baud, 128-byte blocks sent twice, 5 s, with a
// 1-byte payload (data on a few tones) and a 100-byte one (every tone in use).
void BM_CoarseOffset16Tones300Baud(benchmark::State& state) {
    corvane::codec::ModemParams p;
    p.tone_plan() = corvane::codec::MfskParams(16, 300.0, 18000.0, 1500.0, 300.0, 0.25);
    p.rs_data_bytes = 128;
    p.rs_parity_bytes = 32;
    p.block_repeats = 2;
    const ModemConfig cfg(p);
    const std::vector<float> signal = corvane::codec::encode(payload(static_cast<size_t>(state.range(0))), cfg);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            corvane::codec::estimate_coarse_offset(signal.data(), signal.size(), cfg, 500.0));
    }
    state.counters["samples"] = static_cast<double>(signal.size());
}
BENCHMARK(BM_CoarseOffset16Tones300Baud)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
