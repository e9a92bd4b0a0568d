/*
 * Times the two error-correcting decoders on blocks of the largest size. Viterbi decodes soft
 * values of a noisy convolutional code. Reed-Solomon decodes one codeword with as many byte errors
 * as it can correct, and one with none. Fixed seeds build every input before its loop, so each run
 * decodes the same data.
 */
#include "modem/fec/block_codec.hpp"
#include "modem/fec/convolutional.hpp"
#include "modem/fec/reed_solomon.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// The largest block: 164 bytes, so 8 x 164 message bits per Viterbi call.
constexpr size_t kBlockBytes = 164;

void BM_ViterbiDecodeNoisy(benchmark::State& st) {
    const size_t n = 8 * kBlockBytes;
    std::mt19937 rng(1);
    std::vector<uint8_t> bits(n);
    for (auto& b : bits) b = static_cast<uint8_t>(rng() & 1u);
    const std::vector<uint8_t> code = corvane::fec::convolutional_encode(bits);
    std::normal_distribution<double> noise(0.0, 0.8);
    std::vector<double> soft(code.size());
    // Bit 0 becomes +1 and bit 1 becomes -1, then Gaussian noise with standard deviation 0.8 is
    // added.
    for (size_t i = 0; i < code.size(); ++i) soft[i] = 1.0 - 2.0 * code[i] + noise(rng);
    for (auto _ : st) benchmark::DoNotOptimize(corvane::fec::viterbi_decode(soft, n));
    // Counts message bits: 8 × 164 = 1312 per decode.
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_ViterbiDecodeNoisy)->Unit(benchmark::kMicrosecond);

// A 164-byte codeword with 32 parity bytes and the 16 byte errors it can just correct.
void BM_ReedSolomonDecode16Errors(benchmark::State& st) {
    const corvane::rs::ReedSolomon rs(32);
    std::mt19937 rng(2);
    std::vector<uint8_t> msg(kBlockBytes - 32);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> rx = rs.encode(msg);
    // Bytes 0, 10, ..., 150 all lie within the 164. The XOR mask runs from 1 to 255 and is never
    // 0, so each of the 16 bytes really changes.
    for (size_t k = 0; k < 16; ++k) rx[k * 10] ^= static_cast<uint8_t>(1 + rng() % 255);
    if (!rs.decode(rx)) st.SkipWithError("test word did not decode");
    for (auto _ : st) benchmark::DoNotOptimize(rs.decode(rx));
}
BENCHMARK(BM_ReedSolomonDecode16Errors)->Unit(benchmark::kMicrosecond);

void BM_ReedSolomonDecodeClean(benchmark::State& st) {
    const corvane::rs::ReedSolomon rs(32);
    std::vector<uint8_t> msg(kBlockBytes - 32, 0x5A);
    const std::vector<uint8_t> cw = rs.encode(msg);
    for (auto _ : st) benchmark::DoNotOptimize(rs.decode(cw));
}
BENCHMARK(BM_ReedSolomonDecodeClean)->Unit(benchmark::kMicrosecond);

}  // namespace
