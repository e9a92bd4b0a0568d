/*
 * Measures the speed of two random generators with Google Benchmark: raw 64-bit draws and normal
 * deviates from Pcg64, a scaled noise fill over a sample buffer, a permutation of range(0)
 * elements, and Mt19937 choices from a fixed alphabet. Each benchmark reports items per second
 * through SetItemsProcessed.
 */
#include "modem/support/mt19937.hpp"
#include "modem/support/pcg64.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

void BM_Pcg64NextU64(benchmark::State& st) {
    corvane::Pcg64 g(0);
    for (auto _ : st) benchmark::DoNotOptimize(g.next_u64());
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Pcg64NextU64);

void BM_Pcg64StandardNormal(benchmark::State& st) {
    corvane::Pcg64 g(300002285);
    for (auto _ : st) benchmark::DoNotOptimize(g.standard_normal());
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Pcg64StandardNormal);

// The channel's use: one scaled deviate added to every sample of a buffer.
void BM_Pcg64NoiseFill(benchmark::State& st) {
    std::vector<float> samples(static_cast<size_t>(st.range(0)), 0.25f);
    for (auto _ : st) {
        // Reseeded inside the loop so every iteration draws the same sequence; the constructor's
        // cost is timed along with the draws.
        corvane::Pcg64 g(300002285);
        for (float& s : samples) s += static_cast<float>(0.1 * g.standard_normal());
        // Keeps the stores to samples from being dropped, since the buffer is never read
        // afterwards.
        benchmark::ClobberMemory();
    }
    // Items are samples, so with Arg(1 << 16) each iteration counts 65,536.
    st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_Pcg64NoiseFill)->Arg(1 << 16);

void BM_Pcg64Permutation(benchmark::State& st) {
    for (auto _ : st) {
        corvane::Pcg64 g(0xC0DEC0DE);
        benchmark::DoNotOptimize(g.permutation(static_cast<size_t>(st.range(0))));
    }
    // One item per call, not per element, so the rate counts whole permutations.
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Pcg64Permutation)->Arg(2816);

void BM_Mt19937Choices(benchmark::State& st) {
    std::vector<uint8_t> alphabet;
    for (char c = 'a'; c <= 'z'; ++c) alphabet.push_back(static_cast<uint8_t>(c));
    for (char c = 'A'; c <= 'Z'; ++c) alphabet.push_back(static_cast<uint8_t>(c));
    for (char c = '0'; c <= '9'; ++c) alphabet.push_back(static_cast<uint8_t>(c));
    // The alphabet ends with 26 + 26 + 10 + 1 = 63 symbols.
    alphabet.push_back(' ');
    for (auto _ : st) {
        corvane::Mt19937 g(0);
        benchmark::DoNotOptimize(g.choices(alphabet, 100));
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Mt19937Choices);

}  // namespace
