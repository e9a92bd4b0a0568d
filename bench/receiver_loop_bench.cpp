// What a live receiver costs: a receiver loop over 60 s of audio at 18 kHz (noise, then a message,
// then noise), fed in pieces of 1, 10 or 100 ms as a sound card or a socket hands them over.
//
// The loop is the one a user writes: each call's buffer starts at the previous call's
// resume_sample and is extended by the next piece; a last call with streaming = false ends the
// stream. Each measured call's decode is timed in thread CPU time, and the counters give CPU
// seconds per second of audio (1.0 = one whole core just to keep up), separately for
//   noise_core    the calls while only noise is heard, once the stream is longer than the decision
//                 horizon (from there on a receiver hearing nothing has nothing more to keep, so
//                 this is the steady state of a receiver that waits for a message);
//   message_core  the calls whose piece holds part of the message;
//   after_core    the calls after the message (the full stream only): the last bursts are
//                 decided here.
// Only the decode calls are timed, not the loop's own copying of samples.
//
// The last argument caps the work. With cap 0 every piece of the full stream is a call of its
// own and every call of a phase is measured. With a cap C > 0 only C calls of each phase are
// measured: the last C calls of the steady noise (all of them where it has fewer), and C calls of
// the message in sixteen windows of consecutive calls spread evenly from its first piece to its
// last (all of them where it has fewer). The pieces between the measured ones are handed over
// together, as one longer piece, in calls that are not timed; a receiver that falls behind does
// the same. The pieces keep their places in the stream, so a measured call gets the same piece
// at the same point of the stream as in the full run, with the decoder in its steady state:
// - while only noise is heard, a decoder that keeps nothing but the buffer gets the same buffer
//   too, so the figure is the full run's;
// - during the message the longer pieces before a window may move the lock or the decision on a
//   burst by a call or so, and the windows sample the rare calls that decide a burst, so the
//   figure is an estimate of the full run's, close where the work per call follows the buffer.
// The cap lets code whose work grows with the buffer be measured at all (at 45 baud such a call
// can take a third of a second, whatever its piece). Where a decoder spreads work over many calls
// (say, something done once per second of audio), a window must span that period to be fair, and
// the full stream is the measure to trust.
//
// bytes_ok is 1 when the loop's output equals the message; with a cap the loop's pieces are
// uneven, which a receiver must handle all the same.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bench/rx_signals.hpp"
#include "benchmark/sweep.hpp"
#include "modem/codec/burst_lattice.hpp"
#include "modem/codec/config.hpp"
#include "modem/codec/decoder.hpp"
#include "modem/codec/encoder.hpp"
#include "modem/codec/preamble.hpp"

namespace {

using corvane::codec::ModemConfig;

constexpr double kSampleRate = 18000.0;
constexpr size_t kStreamSamples = 60 * 18000;
// Noise alone before the message: longer than the horizon of the longest burst measured by the
// main variants (2 tones at 45 baud), so that the noise reaches its steady state there. On the
// symbol grid of both symbol rates (400 and 60 samples). Configurations with longer bursts start
// their message later.
constexpr size_t kMessageStart = 26 * 18000;
// The message lasts at most this long where one block allows, which leaves at least 8 s of noise
// after it.
constexpr size_t kLongestMessage = 26 * 18000;
constexpr size_t kNoiseAfter = 8 * 18000;
constexpr double kSnrDb = 10.0;
constexpr size_t kMessageWindows = 16;

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Stream {
    std::vector<uint8_t> message;
    std::vector<float> samples;
    size_t message_start = 0;
    size_t message_end = 0;
    size_t horizon = 0;  // samples a call needs after a preamble before it decides its burst
};

// 60 s at 10 dB in the benchmark's channel (its noise measured against the message): noise until
// the message, the message, noise to the end. The message is the longest prefix of the payload
// whose signal lasts at most kLongestMessage (whole blocks), or one block where none does; a
// configuration whose horizon is longer than the noise before or after gets a longer stream.
Stream make_stream(const ModemConfig& cfg) {
    const size_t block_payload = static_cast<size_t>(cfg.codec->data_bytes) - 3;
    const size_t n = static_cast<size_t>(cfg.samples_per_symbol());
    Stream s;
    const corvane::codec::BurstGeometry geometry = corvane::codec::BurstGeometry::of(
        corvane::codec::kPreambleLength, corvane::codec::data_symbols_per_block(cfg), cfg.block_repeats);
    s.horizon = static_cast<size_t>(corvane::codec::stream_span_rows(geometry)) * n;
    std::vector<float> clean;
    for (size_t bytes = rx_bench::kPayload.size(); bytes > 0; bytes = (bytes - 1) / block_payload * block_payload) {
        s.message.assign(rx_bench::kPayload.begin(), rx_bench::kPayload.begin() + static_cast<std::ptrdiff_t>(bytes));
        clean = corvane::codec::encode(s.message, cfg);
        if (clean.size() <= kLongestMessage || bytes <= block_payload) break;
    }
    const size_t margin = 2 * 18000 / n * n;
    s.message_start = std::max(kMessageStart, (s.horizon + margin) / n * n);
    s.message_end = s.message_start + clean.size();
    const size_t total = std::max(kStreamSamples, s.message_end + std::max(kNoiseAfter, s.horizon + margin));
    s.samples.assign(total, 0.0f);
    std::copy(clean.begin(), clean.end(), s.samples.begin() + static_cast<std::ptrdiff_t>(s.message_start));
    s.samples = rx_bench::with_noise(std::move(s.samples), rx_bench::noise_sigma(clean, cfg.sample_rate, kSnrDb), 1760);
    return s;
}

enum Phase { kEarlyNoise, kNoise, kMessage, kAfter, kPhases };

struct Tally {
    double cpu_s = 0.0;
    size_t audio = 0;  // samples of the measured pieces
    size_t calls = 0;
    size_t longest = 0;
};

void run_loop(benchmark::State& state, size_t piece, const ModemConfig& cfg, size_t cap) {
    const Stream s = make_stream(cfg);

    // Piece i covers samples [i * piece, (i + 1) * piece) of the stream.
    const size_t pieces = (s.samples.size() + piece - 1) / piece;
    std::vector<Phase> phase(pieces);
    std::vector<size_t> first(kPhases, pieces), count(kPhases, 0);
    for (size_t i = 0; i < pieces; ++i) {
        const size_t begin = i * piece;
        const size_t end = std::min(begin + piece, s.samples.size());
        Phase p = kAfter;
        if (end <= s.message_start) {
            p = begin >= s.horizon ? kNoise : kEarlyNoise;
        } else if (begin < s.message_end) {
            p = kMessage;
        }
        phase[i] = p;
        first[p] = std::min(first[p], i);
        ++count[p];
    }
    std::vector<bool> measured(pieces, false);
    if (cap == 0) {
        for (size_t i = 0; i < pieces; ++i) measured[i] = phase[i] != kEarlyNoise;
    } else {
        const size_t noise = std::min(cap, count[kNoise]);
        const size_t noise_end = first[kNoise] + count[kNoise];
        for (size_t i = noise_end - noise; i < noise_end; ++i) measured[i] = true;
        if (count[kMessage] <= cap) {
            for (size_t i = 0; i < count[kMessage]; ++i) measured[first[kMessage] + i] = true;
        } else {
            const size_t width = std::max<size_t>(1, cap / kMessageWindows);
            const size_t windows = cap / width;
            for (size_t w = 0; w < windows; ++w) {
                const size_t start = windows == 1 ? 0 : w * (count[kMessage] - width) / (windows - 1);
                for (size_t i = 0; i < width; ++i) measured[first[kMessage] + start + i] = true;
            }
        }
    }

    Tally tally[kPhases];
    size_t calls = 0;
    bool ok = false;
    for (auto _ : state) {
        for (Tally& t : tally) t = Tally{};
        corvane::codec::DecoderState decoder_state;
        std::vector<float> buffer;
        std::vector<uint8_t> out;
        calls = 0;
        for (size_t i = 0; i < pieces;) {
            // One piece, or with a cap the run of unmeasured pieces up to the next measured one.
            size_t next = i + 1;
            if (cap > 0 && !measured[i]) {
                while (next < pieces && !measured[next]) ++next;
            }
            const size_t begin = i * piece;
            const size_t end = std::min(next * piece, s.samples.size());
            buffer.insert(buffer.end(), s.samples.begin() + static_cast<std::ptrdiff_t>(begin),
                          s.samples.begin() + static_cast<std::ptrdiff_t>(end));
            const double before = thread_cpu_seconds();
            const corvane::codec::DecodeResult r = corvane::codec::decode(buffer, cfg, true, &decoder_state);
            const double cpu = thread_cpu_seconds() - before;
            if (measured[i]) {
                Tally& t = tally[phase[i]];
                t.cpu_s += cpu;
                t.audio += end - begin;
                ++t.calls;
                t.longest = std::max(t.longest, buffer.size());
            }
            out.insert(out.end(), r.bytes.begin(), r.bytes.end());
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.resume_sample));
            ++calls;
            i = next;
        }
        const corvane::codec::DecodeResult r = corvane::codec::decode(buffer, cfg, false, &decoder_state);
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
        ++calls;
        ok = out == s.message;
        benchmark::DoNotOptimize(out.data());
    }

    const auto core = [](const Tally& t) {
        return t.audio == 0 ? 0.0 : t.cpu_s / (static_cast<double>(t.audio) / kSampleRate);
    };
    state.counters["noise_core"] = core(tally[kNoise]);
    state.counters["message_core"] = core(tally[kMessage]);
    if (cap == 0) state.counters["after_core"] = core(tally[kAfter]);
    state.counters["noise_calls"] = static_cast<double>(tally[kNoise].calls);
    state.counters["message_calls"] = static_cast<double>(tally[kMessage].calls);
    state.counters["noise_buffer"] = static_cast<double>(tally[kNoise].longest);
    state.counters["message_buffer"] = static_cast<double>(tally[kMessage].longest);
    size_t longest = 0;
    for (const Tally& t : tally) longest = std::max(longest, t.longest);
    state.counters["longest_buffer"] = static_cast<double>(longest);
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["message_bytes"] = static_cast<double>(s.message.size());
    state.counters["bytes_ok"] = ok ? 1.0 : 0.0;
}

void BM_ReceiverLoop(benchmark::State& state) {
    const ModemConfig cfg = rx_bench::sweep_config(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)),
                                                   16, 8, 1);
    run_loop(state, static_cast<size_t>(state.range(0)), cfg, static_cast<size_t>(state.range(3)));
}

// Every configuration of the benchmark sweep, by its index in the sweep, over the full stream.
void BM_ReceiverLoopSweep(benchmark::State& state) {
    static const std::vector<corvane::bench::SweepConfig> configs = corvane::bench::enumerate_sweep();
    const corvane::bench::SweepConfig& c = configs.at(static_cast<size_t>(state.range(1)));
    const ModemConfig cfg(corvane::bench::modem_params_for(c));
    state.SetLabel(std::to_string(c.baud) + " baud, " + std::to_string(c.num_tones) + " tones, " +
                   std::to_string(c.rs_data_bytes) + "/" + std::to_string(c.rs_parity_bytes) + " x" +
                   std::to_string(c.block_repeats));
    run_loop(state, static_cast<size_t>(state.range(0)), cfg, 0);
}

// A receiver that hears only noise, as it does most of its life, against one batch decode of the
// same audio, in one run: 60 s of the benchmark's unit noise fed in 10 ms pieces (the loop the
// README shows, with a last call that ends the stream), then the whole 60 s decoded at once. Only
// the decode calls are timed (thread CPU time), each way the least of five runs, since a batch
// decode of a minute of noise takes only tens of milliseconds. loop_per_batch is the loop's CPU
// over the batch decode's; idle_core the loop's CPU per second of audio.
void BM_IdleLoopVersusBatch(benchmark::State& state) {
    static const std::vector<corvane::bench::SweepConfig> configs = corvane::bench::enumerate_sweep();
    const corvane::bench::SweepConfig& c = configs.at(static_cast<size_t>(state.range(0)));
    const ModemConfig cfg(corvane::bench::modem_params_for(c));
    state.SetLabel(std::to_string(c.baud) + "-" + std::to_string(c.num_tones) + "t-" + std::to_string(c.rs_data_bytes) +
                   "/" + std::to_string(c.rs_parity_bytes) + "-x" + std::to_string(c.block_repeats));
    const std::vector<float> noise = rx_bench::with_noise(std::vector<float>(kStreamSamples, 0.0f), 1.0, 1761);
    constexpr size_t kPiece = 180;
    constexpr int kRuns = 5;
    double loop_s = 0.0;
    double batch_s = 0.0;
    size_t bytes = 0;
    for (auto _ : state) {
        loop_s = batch_s = std::numeric_limits<double>::infinity();
        for (int run = 0; run < kRuns; ++run) {
            double cpu = 0.0;
            bytes = 0;
            corvane::codec::DecoderState decoder_state;
            std::vector<float> buffer;
            for (size_t at = 0; at < noise.size(); at += kPiece) {
                const size_t end = std::min(at + kPiece, noise.size());
                buffer.insert(buffer.end(), noise.begin() + static_cast<std::ptrdiff_t>(at),
                              noise.begin() + static_cast<std::ptrdiff_t>(end));
                const double before = thread_cpu_seconds();
                const corvane::codec::DecodeResult r = corvane::codec::decode(buffer, cfg, true, &decoder_state);
                cpu += thread_cpu_seconds() - before;
                bytes += r.bytes.size();
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.resume_sample));
            }
            const double before = thread_cpu_seconds();
            bytes += corvane::codec::decode(buffer, cfg, false, &decoder_state).bytes.size();
            cpu += thread_cpu_seconds() - before;
            loop_s = std::min(loop_s, cpu);
        }
        for (int run = 0; run < kRuns; ++run) {
            const double before = thread_cpu_seconds();
            const corvane::codec::DecodeResult batch = corvane::codec::decode(noise, cfg, false, nullptr);
            batch_s = std::min(batch_s, thread_cpu_seconds() - before);
            benchmark::DoNotOptimize(batch.bytes.data());
        }
    }
    state.counters["loop_cpu_s"] = loop_s;
    state.counters["batch_cpu_s"] = batch_s;
    state.counters["loop_per_batch"] = batch_s > 0.0 ? loop_s / batch_s : 0.0;
    state.counters["idle_core"] = loop_s / (static_cast<double>(noise.size()) / kSampleRate);
    state.counters["loop_bytes"] = static_cast<double>(bytes);
}

// Pieces of 10, 100 and 1 ms at both symbol rates and 2, 4 and 16 tones (16/8 Reed-Solomon, one
// copy of each block).
void variants(benchmark::internal::Benchmark* b, int64_t cap) {
    b->ArgNames({"piece", "baud", "tones", "cap"});
    for (int64_t piece : {180, 1800, 18}) {
        for (int64_t baud : {45, 300}) {
            for (int64_t tones : {2, 4, 16}) b->Args({piece, baud, tones, cap});
        }
    }
    b->Unit(benchmark::kSecond)->Iterations(1);
}

// 64 calls of each phase: minutes for all variants even where a call takes a third of a second.
BENCHMARK(BM_ReceiverLoop)->Apply([](benchmark::internal::Benchmark* b) { variants(b, 64); });
// The full stream, every call measured: 6,000 calls for 10 ms pieces, 60,000 for 1 ms. Quick
// only where the work per call does not grow with the buffer: at a third of a second a call, a
// variant takes hours.
BENCHMARK(BM_ReceiverLoop)->Apply([](benchmark::internal::Benchmark* b) { variants(b, 0); });
// All 120 configurations with 10 and 100 ms pieces: a few minutes in all.
BENCHMARK(BM_ReceiverLoopSweep)->Apply([](benchmark::internal::Benchmark* b) {
    b->ArgNames({"piece", "config"});
    for (int64_t piece : {180, 1800}) {
        for (int64_t i = 0; i < 120; ++i) b->Args({piece, i});
    }
    b->Unit(benchmark::kSecond)->Iterations(1);
});

// Every configuration of the sweep, by its index: a few minutes in all.
BENCHMARK(BM_IdleLoopVersusBatch)->DenseRange(0, 119)->ArgName("config")->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
