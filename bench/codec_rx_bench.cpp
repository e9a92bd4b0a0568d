// Full batch decodes of noisy signals: the sweep's trials, and what a buffer's length costs; and a
// streaming receiver fed in short pieces.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "bench/rx_signals.hpp"
#include "modem/codec/config.hpp"
#include "modem/codec/decoder.hpp"
#include "modem/codec/encoder.hpp"
#include "modem/codec/frequency.hpp"

namespace {

using corvane::codec::ModemConfig;

using rx_bench::kPayload;
using rx_bench::noise_sigma;
using rx_bench::sweep_config;
using rx_bench::with_noise;

std::vector<uint8_t> test_message(int tones) {
    return std::vector<uint8_t>(kPayload.begin(), kPayload.begin() + (tones == 1 ? 16 : 100));
}

void time_decode(benchmark::State& state, const std::vector<float>& samples, const ModemConfig& cfg) {
    size_t bytes = 0;
    for (auto _ : state) {
        const corvane::codec::DecodeResult r = corvane::codec::decode(samples, cfg, false, nullptr);
        bytes = r.bytes.size();
        benchmark::DoNotOptimize(r.bytes.data());
    }
    state.counters["samples"] = static_cast<double>(samples.size());
    state.counters["bytes_out"] = static_cast<double>(bytes);
}

void run_decode(benchmark::State& state, int baud, int tones, int data, int parity, int repeats) {
    const ModemConfig cfg = sweep_config(baud, tones, data, parity, repeats);
    const std::vector<float> clean = corvane::codec::encode(test_message(tones), cfg);
    time_decode(state, with_noise(clean, noise_sigma(clean, cfg.sample_rate, 0.0), 2024), cfg);
}

// The sweep's longest signal: 13.9 million samples. Above the length whose transform a thread keeps,
// so each decode builds its plan and buffers anew.
void BM_Decode45Baud2Tones16_8x8(benchmark::State& state) { run_decode(state, 45, 2, 16, 8, 8); }
BENCHMARK(BM_Decode45Baud2Tones16_8x8)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same on a thread that keeps its transform whatever the length, as the sweep's workers do.
void BM_Decode45Baud2Tones16_8x8Kept(benchmark::State& state) {
    const corvane::codec::CoarseWorkspaceKeeper keep;
    run_decode(state, 45, 2, 16, 8, 8);
}
BENCHMARK(BM_Decode45Baud2Tones16_8x8Kept)->Unit(benchmark::kMillisecond)->Iterations(3);

// Long blocks over many tones: 2.4 million samples.
void BM_Decode45Baud16Tones128_32x8(benchmark::State& state) { run_decode(state, 45, 16, 128, 32, 8); }
BENCHMARK(BM_Decode45Baud16Tones128_32x8)->Unit(benchmark::kMillisecond)->Iterations(5);

// A short fast signal.
void BM_Decode300Baud4Tones16_8x1(benchmark::State& state) { run_decode(state, 300, 4, 16, 8, 1); }
BENCHMARK(BM_Decode300Baud4Tones16_8x1)->Unit(benchmark::kMillisecond);

// What a buffer's length costs: the transform of the whole buffer follows the length's prime factors.
// A 300-baud signal at 0 dB in the middle of a noisy buffer of about 4 million samples, of a smooth
// length (2^8 x 5^6) and of a prime one.
void BM_DecodeBufferLength(benchmark::State& state) {
    const ModemConfig cfg = sweep_config(300, 4, 16, 8, 1);
    const std::vector<float> signal = corvane::codec::encode(test_message(4), cfg);
    const size_t length = static_cast<size_t>(state.range(0));
    // Near the middle, on the symbol grid that the decoder counts from the buffer's first sample.
    const size_t n = static_cast<size_t>(cfg.samples_per_symbol());
    const size_t start = (length - signal.size()) / 2 / n * n;
    std::vector<float> buffer(length, 0.0f);
    std::copy(signal.begin(), signal.end(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
    time_decode(state, with_noise(std::move(buffer), noise_sigma(signal, cfg.sample_rate, 0.0), 7), cfg);
}
BENCHMARK(BM_DecodeBufferLength)->Arg(4000000)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_DecodeBufferLength)->Arg(4000037)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DecodeBufferLength)->Arg(3996001)->Unit(benchmark::kMillisecond)->Iterations(1);

// A receiver fed 10 ms pieces (180 samples) of a stream at 10 dB: a third of it noise alone, then
// a message that fills the rest. Each call keeps at most two bursts' worth of audio, so the cost
// per second of audio is the same for a stream of 30 s and one of 60 s.
void BM_ReceiverLoop10ms(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    const ModemConfig cfg = sweep_config(300, 4, 16, 8, 1);
    // 13 payload bytes per burst of 288 symbols, 0.96 s.
    const size_t bursts = static_cast<size_t>(seconds * 2.0 / 3.0 / 0.96);
    std::vector<uint8_t> message(13 * bursts);
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(kPayload[i % kPayload.size()]);
    const std::vector<float> clean = corvane::codec::encode(message, cfg);
    std::vector<float> stream(static_cast<size_t>(seconds * 18000.0) - clean.size(), 0.0f);
    stream.insert(stream.end(), clean.begin(), clean.end());
    stream = with_noise(std::move(stream), noise_sigma(clean, cfg.sample_rate, 10.0), 60);

    constexpr size_t kPiece = 180;
    size_t calls = 0;
    size_t longest = 0;
    size_t received = 0;
    for (auto _ : state) {
        corvane::codec::DecoderState decoder_state;
        std::vector<float> buffer;
        std::vector<uint8_t> out;
        calls = 0;
        for (size_t next = 0; next < stream.size(); next += kPiece) {
            const size_t take = std::min(kPiece, stream.size() - next);
            buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(next),
                          stream.begin() + static_cast<std::ptrdiff_t>(next + take));
            const corvane::codec::DecodeResult r = corvane::codec::decode(buffer, cfg, true, &decoder_state);
            out.insert(out.end(), r.bytes.begin(), r.bytes.end());
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.resume_sample));
            longest = std::max(longest, buffer.size());
            ++calls;
        }
        const corvane::codec::DecodeResult r = corvane::codec::decode(buffer, cfg, false, &decoder_state);
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
        received = out == message ? out.size() : 0;
        benchmark::DoNotOptimize(out.data());
    }
    const double audio_s = static_cast<double>(stream.size()) / 18000.0;
    // Seconds of audio handled per second of time: its inverse is the share of real time used.
    state.counters["audio_s_per_s"] = benchmark::Counter(audio_s, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["longest_buffer"] = static_cast<double>(longest);
    state.counters["bytes_ok"] = static_cast<double>(received);
}
BENCHMARK(BM_ReceiverLoop10ms)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
