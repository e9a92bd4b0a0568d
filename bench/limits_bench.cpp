// The limits docs/limits.md and docs/benchmark.md state, measured: hand-run tools that print
// their figures as tables.
//
// BM_CleanShortPayloads: clean signals of every tone count and block size, two copies of each
//   block, with every payload length from one byte to one byte more than a block holds (random
//   printable bytes), at the transmitter offsets given. For each configuration: how often the coarse
//   estimate lies beyond the fine search's reach of the true offset, with the coarse search's first
//   step alone and with the whole search, the largest error, and how often the payload came out
//   exactly, not at all, or wrong.
// BM_ShortTextInNoise: a 10-byte text at 300 baud, 16 tones, 128/32 blocks, one copy, at 0 and -2 dB
//   over 20 noise seeds: decoded with the coarse search and without it (the true offset, 0).
// BM_SymbolTiming: the 60 sweep configurations of a rate, each with the sweep's payload or with a
//   short one (1 to 30 random printable bytes), the recording starting a fraction of a symbol off
//   the decoder's grid (0, N/10, N/4, N/3, N/2 samples before the first symbol), the message
//   starting the buffer, or with 0.5 s of silence at both ends, or with 0.5 s at both ends and noise
//   30 dB below the signal over all of it: how many decode exactly.
// BM_IdenticalMessagesClose: three 1-byte messages, the last two the same, the third sent a gap of
//   silence after the second: from which gap, in symbols, both copies come out, in batch decoding
//   and in a receiver loop of 10 ms pieces.
// BM_MessagesAtDifferentOffsets: the 60 sweep configurations of a rate, clean, each with the sweep's
//   payload length (random printable bytes, another text for each message), in two recordings:
//   three messages sent 0, +15 and -15 Hz off, and two sent 0 and +60 Hz off, 1 s of silence before,
//   between and after them. A recording counts where each of its messages alone, in the same
//   silence, decodes exactly; of those, how many batch decoding gets whole (every message, in order).
//   Plans whose lowest tone is already the lowest allowed cannot be sent lower, so their negative
//   offset is 0; the list of recordings not whole gives the offsets they were sent at. Then, at 45
//   baud, 16 tones, 32/8 blocks, one copy: two messages +180 and -260 Hz off, 2 s apart, decoded as
//   one recording and as two buffers cut in the silence between them.
// BM_OneToneFill: on-off keying sends power only for one bits, so a signal's mean power, from which
//   the benchmark sets the noise, follows how full its blocks are. For each block size, the mean
//   power of the benchmark's 16 characters against that of random bytes (0 to 255) filling the same
//   blocks; then the one-tone configurations with 128/32 blocks at both rates, at their cliff in
//   results.md + 1 and + 2 dB over 10 noise seeds, with the benchmark's 16 characters and with a
//   full block of random bytes: how many decode exactly, to nothing, or wrong.
// BM_CliffSeeds: the benchmark's own trials (its payload, channel, seeds and test of success) at
//   the cliffs of results.md and up to 5 dB above them, with 40 trials in place of 5: how many decode
//   at the cliff, and from how many dB above it all 40 do; for eight configurations of both rates
//   (baud:0), or for every configuration of a rate.
//
// Running them (each prints its table; the 45-baud runs take tens of minutes):
//   build/corvane-micro-bench --benchmark_filter='CleanShortPayloads/baud:300/quick:0'
//   build/corvane-micro-bench --benchmark_filter=ShortTextInNoise
//   build/corvane-micro-bench --benchmark_filter='SymbolTiming/baud:45/short:0'
//   build/corvane-micro-bench --benchmark_filter=IdenticalMessagesClose
//   build/corvane-micro-bench --benchmark_filter='MessagesAtDifferentOffsets/baud:45/'
//   build/corvane-micro-bench --benchmark_filter=OneToneFill
//   build/corvane-micro-bench --benchmark_filter='CliffSeeds/baud:300/'
// CORVANE_LIMITS holds blank-separated settings: threads=N (default 3), offsets=0,37,-120 (Hz, the
// clean payloads' transmitter offsets; default 0), gap_step=N (symbols between the gaps tried for the
// identical messages; default a 32nd of a burst).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/rx_signals.hpp"
#include "benchmark/sweep.hpp"
#include "benchmark/worker.hpp"
#include "modem/codec/config.hpp"
#include "modem/codec/decoder.hpp"
#include "modem/codec/encoder.hpp"
#include "modem/codec/frequency.hpp"
#include "modem/codec/preamble.hpp"
#include "modem/support/pcg64.hpp"
#include "tests/codec/receiver_loop.hpp"

#ifndef CORVANE_SOURCE_DIR
#define CORVANE_SOURCE_DIR "."
#endif

namespace {

using corvane::codec::ModemConfig;
using corvane::codec::ModemParams;
using Bytes = std::vector<uint8_t>;

struct Settings {
    unsigned threads = 3;
    std::vector<double> offsets_hz = {0.0};
    size_t gap_step = 0;  // symbols between the gaps tried; 0: a 32nd of a burst
};

Settings read_settings() {
    Settings s;
    const char* env = std::getenv("CORVANE_LIMITS");
    std::istringstream in(env != nullptr ? env : "");
    std::string item;
    while (in >> item) {
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "threads") {
            s.threads = static_cast<unsigned>(std::max(1, std::atoi(value.c_str())));
        } else if (key == "gap_step") {
            s.gap_step = static_cast<size_t>(std::max(0, std::atoi(value.c_str())));
        } else if (key == "offsets") {
            s.offsets_hz.clear();
            std::istringstream list(value);
            std::string hz;
            while (std::getline(list, hz, ',')) s.offsets_hz.push_back(std::atof(hz.c_str()));
        }
    }
    return s;
}

// Runs job(0) .. job(count - 1) on the given number of threads.
void run_parallel(size_t count, unsigned threads, const std::function<void(size_t)>& job) {
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;) job(i);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
}

// Printable bytes from a seeded generator.
Bytes random_text(size_t length, uint64_t seed) {
    corvane::Pcg64 rng(seed);
    Bytes out(length);
    for (uint8_t& b : out) b = static_cast<uint8_t>(32 + rng.next_u64() % 95);
    return out;
}

// The same configuration with every tone shift_hz higher: a transmitter off by that much.
ModemConfig shifted(const ModemConfig& cfg, double shift_hz) {
    ModemParams p = cfg;
    p.tone_plan() = corvane::codec::MfskParams(cfg.num_tones, cfg.baud, cfg.sample_rate, cfg.center_hz + shift_hz,
                                               cfg.tone_spacing_hz, cfg.amplitude);
    return ModemConfig(p);
}

// What the coarse search's first step alone would choose: the first of its best-scored candidates.
double first_step_estimate(const std::vector<float>& samples, const ModemConfig& cfg) {
    double best = -INFINITY;
    double best_hz = 0.0;
    for (const auto& c : corvane::codec::coarse_offset_candidates(samples.data(), samples.size(), cfg,
                                                                  cfg.coarse_search_hz)) {
        if (c.score > best) {
            best = c.score;
            best_hz = c.offset_hz;
        }
    }
    return best_hz;
}

std::string config_name(int baud, int tones, int data, int parity, int repeats) {
    return std::to_string(baud) + "-" + std::to_string(tones) + "t-" + std::to_string(data) + "/" +
           std::to_string(parity) + "-x" + std::to_string(repeats);
}

size_t whole_symbols(const ModemConfig& cfg, double seconds) {
    const size_t n = static_cast<size_t>(cfg.samples_per_symbol());
    return static_cast<size_t>(seconds * cfg.sample_rate) / n * n;
}

// ---- clean short payloads -------------------------------------------------------------------

struct BlockSize {
    int data;
    int parity;
};
constexpr BlockSize kBlockSizes[] = {{16, 8}, {32, 8}, {128, 32}};
constexpr int kToneCounts[] = {1, 2, 4, 8, 16};

struct CleanCase {
    size_t config;
    size_t length;
    double offset_hz;
};

struct CleanOutcome {
    double first_error_hz = 0.0;
    double error_hz = 0.0;
    bool exact = false;
    bool empty = false;
};

void BM_CleanShortPayloads(benchmark::State& state) {
    const int baud = static_cast<int>(state.range(0));
    const bool quick = state.range(1) != 0;
    const Settings s = read_settings();
    std::vector<ModemConfig> configs;
    std::vector<std::string> names;
    for (int tones : kToneCounts) {
        for (const BlockSize& b : kBlockSizes) {
            configs.push_back(rx_bench::sweep_config(baud, tones, b.data, b.parity, 2));
            names.push_back(config_name(baud, tones, b.data, b.parity, 2));
        }
    }
    std::vector<CleanCase> cases;
    for (size_t c = 0; c < configs.size(); ++c) {
        const size_t block = static_cast<size_t>(configs[c].rs_data_bytes) - 3;
        for (size_t length = 1; length <= block + 1; ++length) {
            if (quick && length > 4 && length != block && length != block + 1) continue;
            for (double offset : s.offsets_hz) cases.push_back({c, length, offset});
        }
    }
    std::vector<CleanOutcome> out(cases.size());
    for (auto _ : state) {
        run_parallel(cases.size(), s.threads, [&](size_t i) {
            const CleanCase& k = cases[i];
            const ModemConfig& cfg = configs[k.config];
            const Bytes message = random_text(k.length, 1000 + 7 * k.length + k.config);
            const ModemConfig tx = shifted(cfg, k.offset_hz);
            // A plan shifted below the lowest tone allowed is lifted back: the true offset is the tones'.
            const double truth = tx.tones[0] - cfg.tones[0];
            const std::vector<float> signal = corvane::codec::encode(message, tx);
            const double coarse =
                corvane::codec::estimate_coarse_offset(signal.data(), signal.size(), cfg, cfg.coarse_search_hz);
            const Bytes got = corvane::codec::decode(signal, cfg, false, nullptr).bytes;
            out[i] = {std::fabs(first_step_estimate(signal, cfg) - truth), std::fabs(coarse - truth), got == message,
                      got.empty()};
        });
    }

    std::printf("\n## Clean short payloads at %d baud, two copies of each block%s\n\n", baud,
                quick ? " (quick set of lengths)" : "");
    std::printf("offsets (Hz):");
    for (double o : s.offsets_hz) std::printf(" %g", o);
    std::printf("; beyond reach: more than the fine search's %g Hz from the true offset\n\n",
                configs.front().fine_search_hz);
    std::printf("| configuration | cases | first step beyond reach | beyond reach | largest error (Hz) | exact | "
                "empty | wrong |\n|---|---:|---:|---:|---:|---:|---:|---:|\n");
    int all = 0, all_beyond = 0, all_first_beyond = 0, all_not_exact = 0;
    for (size_t c = 0; c < configs.size(); ++c) {
        int n = 0, first_beyond = 0, beyond = 0, exact = 0, empty = 0;
        double largest = 0.0;
        for (size_t i = 0; i < cases.size(); ++i) {
            if (cases[i].config != c) continue;
            const CleanOutcome& o = out[i];
            const double reach = configs[c].fine_search_hz;
            ++n;
            first_beyond += o.first_error_hz > reach;
            beyond += o.error_hz > reach;
            largest = std::max(largest, o.error_hz);
            exact += o.exact;
            empty += o.empty;
        }
        std::printf("| %s | %d | %d | %d | %.0f | %d | %d | %d |\n", names[c].c_str(), n, first_beyond, beyond,
                    largest, exact, empty, n - exact - empty);
        all += n;
        all_beyond += beyond;
        all_first_beyond += first_beyond;
        all_not_exact += n - exact;
    }
    std::printf("\nall: %d cases, first step beyond reach %d, beyond reach %d, not exact %d\n", all,
                all_first_beyond, all_beyond, all_not_exact);
    std::fflush(stdout);
    state.counters["cases"] = all;
    state.counters["beyond_reach"] = all_beyond;
    state.counters["first_step_beyond_reach"] = all_first_beyond;
    state.counters["not_exact"] = all_not_exact;
}

BENCHMARK(BM_CleanShortPayloads)
    ->ArgNames({"baud", "quick"})
    ->ArgsProduct({{300, 45}, {0, 1}})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// ---- a short text in noise ------------------------------------------------------------------

void BM_ShortTextInNoise(benchmark::State& state) {
    const Settings s = read_settings();
    const ModemConfig with_search = rx_bench::sweep_config(300, 16, 128, 32, 1);
    ModemParams p = with_search;
    p.coarse_search_hz = 0.0;
    const ModemConfig without_search(p);
    const std::string text = "Meet at 10";
    const Bytes message(text.begin(), text.end());
    const std::vector<float> clean = corvane::codec::encode(message, with_search);
    const double snrs[] = {0.0, -2.0};
    constexpr int kSeeds = 20;
    // decoded[snr][seed]: with the search, without it; and the first step's estimate beyond reach.
    std::vector<int> with(2 * kSeeds), without(2 * kSeeds), first_beyond(2 * kSeeds);
    for (auto _ : state) {
        run_parallel(2 * kSeeds, s.threads, [&](size_t i) {
            const double sigma = rx_bench::noise_sigma(clean, with_search.sample_rate, snrs[i / kSeeds]);
            const std::vector<float> noisy = rx_bench::with_noise(clean, sigma, 500 + i % kSeeds);
            with[i] = corvane::codec::decode(noisy, with_search, false, nullptr).bytes == message;
            without[i] = corvane::codec::decode(noisy, without_search, false, nullptr).bytes == message;
            first_beyond[i] = std::fabs(first_step_estimate(noisy, with_search)) > with_search.fine_search_hz;
        });
    }
    std::printf("\n## \"%s\" at 300 baud, 16 tones, 128/32 blocks, one copy, %d noise seeds\n\n", text.c_str(), kSeeds);
    std::printf("| SNR | decoded with the search | without (true offset) | first step alone beyond reach |\n");
    std::printf("|---:|---:|---:|---:|\n");
    for (size_t k = 0; k < 2; ++k) {
        int a = 0, b = 0, c = 0;
        for (int r = 0; r < kSeeds; ++r) {
            a += with[k * kSeeds + static_cast<size_t>(r)];
            b += without[k * kSeeds + static_cast<size_t>(r)];
            c += first_beyond[k * kSeeds + static_cast<size_t>(r)];
        }
        std::printf("| %+.0f dB | %d / %d | %d / %d | %d / %d |\n", snrs[k], a, kSeeds, b, kSeeds, c, kSeeds);
        state.counters[k == 0 ? "with_0dB" : "with_m2dB"] = a;
        state.counters[k == 0 ? "without_0dB" : "without_m2dB"] = b;
    }
    std::fflush(stdout);
}

BENCHMARK(BM_ShortTextInNoise)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// ---- symbol timing --------------------------------------------------------------------------

enum class Lead { kNone, kSilence, kNoise };
constexpr Lead kLeads[] = {Lead::kNone, Lead::kSilence, Lead::kNoise};
constexpr int kTimingDivisors[] = {0, 10, 4, 3, 2};  // N / d samples off the grid; 0: on it

const char* lead_name(Lead l) {
    switch (l) {
        case Lead::kNone: return "message starts the buffer";
        case Lead::kSilence: return "0.5 s of silence at both ends";
        case Lead::kNoise: return "0.5 s at both ends, 30 dB noise";
    }
    return "";
}

void BM_SymbolTiming(benchmark::State& state) {
    const int baud = static_cast<int>(state.range(0));
    const bool short_payloads = state.range(1) != 0;
    const Settings s = read_settings();
    std::vector<corvane::bench::SweepConfig> sweep;
    for (const auto& c : corvane::bench::enumerate_sweep())
        if (c.baud == baud) sweep.push_back(c);
    const size_t per_config = std::size(kLeads) * std::size(kTimingDivisors);
    std::vector<int> exact(sweep.size() * per_config, 0);
    for (auto _ : state) {
        run_parallel(exact.size(), s.threads, [&](size_t i) {
            const corvane::bench::SweepConfig& c = sweep[i / per_config];
            const Lead lead = kLeads[i % per_config / std::size(kTimingDivisors)];
            const int divisor = kTimingDivisors[i % std::size(kTimingDivisors)];
            const ModemConfig cfg(corvane::bench::modem_params_for(c));
            const size_t config_index = i / per_config;
            const Bytes message = short_payloads
                                      ? random_text(1 + config_index % 30, 4000 + config_index)
                                      : corvane::bench::test_payload(static_cast<size_t>(c.payload_bytes));
            const std::vector<float> signal = corvane::codec::encode(message, cfg);
            const size_t n = static_cast<size_t>(cfg.samples_per_symbol());
            const size_t off_grid = divisor == 0 ? 0 : n / static_cast<size_t>(divisor);
            const size_t pad = lead == Lead::kNone ? 0 : whole_symbols(cfg, 0.5);
            std::vector<float> recording(pad + off_grid, 0.0f);
            recording.insert(recording.end(), signal.begin(), signal.end());
            recording.insert(recording.end(), pad, 0.0f);
            if (lead == Lead::kNoise) {
                const double sigma = rx_bench::noise_sigma(signal, cfg.sample_rate, 30.0);
                recording = rx_bench::with_noise(std::move(recording), sigma, 17 + i);
            }
            exact[i] = corvane::codec::decode(recording, cfg, false, nullptr).bytes == message;
        });
    }
    std::printf("\n## Symbol timing at %d baud: the %zu sweep configurations with %s, clean\n\n", baud,
                sweep.size(), short_payloads ? "a payload of 1 to 30 bytes each" : "the sweep's payload");
    std::printf("| recording | on the grid | N/10 off | N/4 off | N/3 off | N/2 off |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    for (size_t l = 0; l < std::size(kLeads); ++l) {
        std::printf("| %s |", lead_name(kLeads[l]));
        for (size_t d = 0; d < std::size(kTimingDivisors); ++d) {
            int ok = 0;
            for (size_t c = 0; c < sweep.size(); ++c) ok += exact[c * per_config + l * std::size(kTimingDivisors) + d];
            std::printf(" %d / %zu |", ok, sweep.size());
        }
        std::printf("\n");
    }
    std::printf("\nnot exact:");
    for (size_t i = 0; i < exact.size(); ++i) {
        if (exact[i]) continue;
        const corvane::bench::SweepConfig& c = sweep[i / per_config];
        std::printf(" [%s, %s, N/%d]",
                    config_name(c.baud, c.num_tones, c.rs_data_bytes, c.rs_parity_bytes, c.block_repeats).c_str(),
                    lead_name(kLeads[i % per_config / std::size(kTimingDivisors)]),
                    kTimingDivisors[i % std::size(kTimingDivisors)]);
    }
    std::printf("\n");
    std::fflush(stdout);
    int total = 0;
    for (int e : exact) total += e;
    state.counters["exact"] = total;
    state.counters["cases"] = static_cast<double>(exact.size());
}

BENCHMARK(BM_SymbolTiming)
    ->ArgNames({"baud", "short"})
    ->ArgsProduct({{300, 45}, {0, 1}})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// ---- identical messages close together ------------------------------------------------------

void BM_IdenticalMessagesClose(benchmark::State& state) {
    const Settings s = read_settings();
    struct Config {
        int baud, tones, data, parity, repeats;
    };
    const Config configs[] = {{300, 4, 16, 8, 1}, {300, 16, 128, 32, 1}, {300, 2, 32, 8, 2}, {45, 8, 16, 8, 1}};
    const Bytes first = {'A'}, second = {'B'};
    const Bytes expected = {'A', 'B', 'B'};
    // The gaps tried, up to two bursts, and whether all three came out at each, in batch decoding
    // and in the receiver loop.
    struct Trial {
        size_t config;
        size_t gap;
    };
    std::vector<Trial> trials;
    std::vector<size_t> burst(std::size(configs));
    for (size_t c = 0; c < std::size(configs); ++c) {
        const ModemConfig cfg = rx_bench::sweep_config(configs[c].baud, configs[c].tones, configs[c].data,
                                                       configs[c].parity, configs[c].repeats);
        burst[c] = static_cast<size_t>(corvane::codec::kPreambleLength) + corvane::codec::data_symbols_per_block(cfg);
        const size_t step = s.gap_step > 0 ? s.gap_step : std::max<size_t>(1, burst[c] / 32);
        for (size_t gap = 0; gap <= 2 * burst[c]; gap += step) trials.push_back({c, gap});
    }
    std::vector<int> batch_ok(trials.size(), 0), loop_ok(trials.size(), 0);
    for (auto _ : state) {
        run_parallel(trials.size(), s.threads, [&](size_t i) {
            const Config& k = configs[trials[i].config];
            const ModemConfig cfg = rx_bench::sweep_config(k.baud, k.tones, k.data, k.parity, k.repeats);
            const size_t n = static_cast<size_t>(cfg.samples_per_symbol());
            std::vector<float> recording = corvane::codec::encode(first, cfg);
            const std::vector<float> b = corvane::codec::encode(second, cfg);
            recording.insert(recording.end(), whole_symbols(cfg, 1.0), 0.0f);
            recording.insert(recording.end(), b.begin(), b.end());
            recording.insert(recording.end(), trials[i].gap * n, 0.0f);
            recording.insert(recording.end(), b.begin(), b.end());
            batch_ok[i] = corvane::codec::decode(recording, cfg, false, nullptr).bytes == expected;
            loop_ok[i] = corvane::codec::testing_support::receive(recording, cfg, 180).bytes == expected;
        });
    }
    std::printf("\n## Three 1-byte messages, the last two the same, the third a gap of silence after the second\n\n");
    std::printf("| configuration | burst (symbols) | gaps tried | gaps (symbols) with one copy: batch | receiver loop, "
                "10 ms |\n|---|---:|---|---|---|\n");
    for (size_t c = 0; c < std::size(configs); ++c) {
        // The gaps of this configuration at which the output was not all three, runs of consecutive
        // gaps tried as ranges.
        const auto failing = [&](const std::vector<int>& ok) {
            std::string text;
            for (size_t i = 0; i < trials.size(); ++i) {
                if (trials[i].config != c || ok[i]) continue;
                size_t j = i;
                while (j + 1 < trials.size() && trials[j + 1].config == c && !ok[j + 1]) ++j;
                text += (text.empty() ? "" : ", ") + std::to_string(trials[i].gap);
                if (j > i) text += " to " + std::to_string(trials[j].gap);
                i = j;
            }
            return text.empty() ? std::string("none") : text;
        };
        const Config& k = configs[c];
        size_t tried = 0, step = 0;
        for (const Trial& t : trials) {
            if (t.config != c) continue;
            ++tried;
            if (tried == 2) step = t.gap;
        }
        std::printf("| %s | %zu | %zu, every %zu | %s | %s |\n",
                    config_name(k.baud, k.tones, k.data, k.parity, k.repeats).c_str(), burst[c], tried, step,
                    failing(batch_ok).c_str(), failing(loop_ok).c_str());
    }
    std::fflush(stdout);
}

BENCHMARK(BM_IdenticalMessagesClose)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// ---- shared by the measurements below -------------------------------------------------------

std::string config_name(const corvane::bench::SweepConfig& c) {
    return config_name(c.baud, c.num_tones, c.rs_data_bytes, c.rs_parity_bytes, c.block_repeats);
}

corvane::bench::SweepConfig sweep_entry(int baud, int tones, int data, int parity, int repeats) {
    for (const corvane::bench::SweepConfig& c : corvane::bench::enumerate_sweep()) {
        if (c.baud == baud && c.num_tones == tones && c.rs_data_bytes == data && c.rs_parity_bytes == parity &&
            c.block_repeats == repeats)
            return c;
    }
    return {};
}

// The cliff that results.md in the source tree states for a configuration; none where it states none.
std::optional<int> table_cliff(const corvane::bench::SweepConfig& c) {
    struct Row {
        corvane::bench::SweepConfig config;
        int cliff_db;
    };
    // Read once, on first use.
    static const std::vector<Row> rows = [] {
        std::vector<Row> out;
        std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/results.md");
        const std::regex row(
            "--modem-baud (\\d+)`.*--modem-num-tones (\\d+)`.*--modem-rs-data-bytes (\\d+)`.*"
            "--modem-rs-parity-bytes (\\d+)`.*--modem-block-repeats (\\d+)`.*\\*\\*([+-]?\\d+) dB\\*\\*");
        std::string line;
        std::smatch m;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, m, row)) continue;
            corvane::bench::SweepConfig k;
            k.baud = std::stoi(m[1]);
            k.num_tones = std::stoi(m[2]);
            k.rs_data_bytes = std::stoi(m[3]);
            k.rs_parity_bytes = std::stoi(m[4]);
            k.block_repeats = std::stoi(m[5]);
            out.push_back({k, std::stoi(m[6])});
        }
        return out;
    }();
    for (const Row& r : rows) {
        if (r.config.baud == c.baud && r.config.num_tones == c.num_tones && r.config.rs_data_bytes == c.rs_data_bytes &&
            r.config.rs_parity_bytes == c.rs_parity_bytes && r.config.block_repeats == c.block_repeats)
            return r.cliff_db;
    }
    return std::nullopt;
}

// Zeros after the audio up to a length with no prime factor above 7: batch decoding transforms the
// whole buffer at once, and a length with a large prime factor would rule the run time.
void pad_to_smooth_length(std::vector<float>& audio) {
    const auto smooth = [](size_t n) {
        for (size_t p : {2, 3, 5, 7})
            while (n % p == 0) n /= p;
        return n == 1;
    };
    size_t n = audio.size();
    while (!smooth(n)) ++n;
    audio.resize(n, 0.0f);
}

// ---- messages at different frequency offsets ------------------------------------------------

struct OffsetLayout {
    const char* what;
    std::vector<double> offsets_hz;
};

void BM_MessagesAtDifferentOffsets(benchmark::State& state) {
    const int baud = static_cast<int>(state.range(0));
    const Settings s = read_settings();
    const OffsetLayout layouts[] = {{"three messages at 0, +15 and -15 Hz", {0.0, 15.0, -15.0}},
                                    {"two messages at 0 and +60 Hz", {0.0, 60.0}}};
    std::vector<corvane::bench::SweepConfig> sweep;
    for (const auto& c : corvane::bench::enumerate_sweep())
        if (c.baud == baud) sweep.push_back(c);
    struct Outcome {
        bool alone = true;  // every message decodes alone
        bool whole = false;
        std::vector<double> sent_hz;
    };
    std::vector<Outcome> out(sweep.size() * std::size(layouts));
    for (auto _ : state) {
        run_parallel(out.size(), s.threads, [&](size_t i) {
            const corvane::bench::SweepConfig& c = sweep[i / std::size(layouts)];
            const OffsetLayout& layout = layouts[i % std::size(layouts)];
            const ModemConfig cfg(corvane::bench::modem_params_for(c));
            const std::vector<float> silence(whole_symbols(cfg, 1.0), 0.0f);
            std::vector<float> recording = silence;
            Bytes expected;
            Outcome& o = out[i];
            for (size_t m = 0; m < layout.offsets_hz.size(); ++m) {
                const Bytes message = random_text(static_cast<size_t>(c.payload_bytes), 7000 + 10 * i + m);
                const ModemConfig tx = shifted(cfg, layout.offsets_hz[m]);
                o.sent_hz.push_back(tx.tones[0] - cfg.tones[0]);
                const std::vector<float> signal = corvane::codec::encode(message, tx);
                std::vector<float> alone = silence;
                alone.insert(alone.end(), signal.begin(), signal.end());
                alone.insert(alone.end(), silence.begin(), silence.end());
                pad_to_smooth_length(alone);
                o.alone = o.alone && corvane::codec::decode(alone, cfg, false, nullptr).bytes == message;
                recording.insert(recording.end(), signal.begin(), signal.end());
                recording.insert(recording.end(), silence.begin(), silence.end());
                expected.insert(expected.end(), message.begin(), message.end());
            }
            pad_to_smooth_length(recording);
            o.whole = corvane::codec::decode(recording, cfg, false, nullptr).bytes == expected;
        });
    }
    std::printf("\n## Messages at different offsets in one recording, %d baud, clean, 1 s apart\n\n", baud);
    std::printf("| recording | each message decodes alone | of those, batch decoding gets the recording whole |\n");
    std::printf("|---|---:|---:|\n");
    for (size_t l = 0; l < std::size(layouts); ++l) {
        int alone = 0, whole = 0;
        for (size_t c = 0; c < sweep.size(); ++c) {
            const Outcome& o = out[c * std::size(layouts) + l];
            alone += o.alone;
            whole += o.alone && o.whole;
        }
        std::printf("| %s | %d / %zu | %d / %d |\n", layouts[l].what, alone, sweep.size(), whole, alone);
        state.counters[l == 0 ? "three_whole" : "two_whole"] = whole;
        state.counters[l == 0 ? "three_alone" : "two_alone"] = alone;
    }
    std::printf("\nnot whole (offsets as sent, Hz):");
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i].whole) continue;
        std::printf(" [%s,", config_name(sweep[i / std::size(layouts)]).c_str());
        for (double hz : out[i].sent_hz) std::printf(" %+g", hz);
        std::printf("%s]", out[i].alone ? "" : ", not every message alone");
    }
    std::printf("\n");

    if (baud == 45) {
        // Two transmitters far apart, on a plan whose coarse search reaches both.
        const ModemConfig cfg = rx_bench::sweep_config(45, 16, 32, 8, 1);
        const std::vector<float> silence(whole_symbols(cfg, 2.0), 0.0f);
        const Bytes first = random_text(100, 7901), second = random_text(100, 7902);
        const std::vector<float> a = corvane::codec::encode(first, shifted(cfg, 180.0));
        const std::vector<float> b = corvane::codec::encode(second, shifted(cfg, -260.0));
        std::vector<float> part_a = silence, part_b;
        part_a.insert(part_a.end(), a.begin(), a.end());
        part_a.insert(part_a.end(), whole_symbols(cfg, 1.0), 0.0f);
        part_b.assign(silence.size() - whole_symbols(cfg, 1.0), 0.0f);
        part_b.insert(part_b.end(), b.begin(), b.end());
        part_b.insert(part_b.end(), silence.begin(), silence.end());
        std::vector<float> recording = part_a;
        recording.insert(recording.end(), part_b.begin(), part_b.end());
        pad_to_smooth_length(part_a);
        pad_to_smooth_length(part_b);
        pad_to_smooth_length(recording);
        const Bytes whole = corvane::codec::decode(recording, cfg, false, nullptr).bytes;
        const Bytes got_a = corvane::codec::decode(part_a, cfg, false, nullptr).bytes;
        const Bytes got_b = corvane::codec::decode(part_b, cfg, false, nullptr).bytes;
        const auto holds = [](const Bytes& out, const Bytes& m) {
            return std::search(out.begin(), out.end(), m.begin(), m.end()) != out.end();
        };
        std::printf("\n45 baud, 16 tones, 32/8, one copy: 100 bytes at +180 Hz, 2 s of silence, 100 bytes at -260 Hz\n");
        std::printf("- one recording: %zu bytes out; first message %s, second %s\n", whole.size(),
                    holds(whole, first) ? "whole" : "not whole", holds(whole, second) ? "whole" : "not whole");
        std::printf("- cut in the silence into two buffers: first %s, second %s\n",
                    got_a == first ? "exact" : "not exact", got_b == second ? "exact" : "not exact");
    }
    std::fflush(stdout);
}

BENCHMARK(BM_MessagesAtDifferentOffsets)
    ->ArgNames({"baud"})
    ->Arg(300)
    ->Arg(45)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// ---- one tone: mean power follows the fill ---------------------------------------------------

// Random bytes, 0 to 255, from a seeded generator.
Bytes random_bytes(size_t length, uint64_t seed) {
    corvane::Pcg64 rng(seed);
    Bytes out(length);
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng.next_u64() & 0xFF);
    return out;
}

void BM_OneToneFill(benchmark::State& state) {
    const Settings s = read_settings();
    constexpr int kSeeds = 10;
    const Bytes chars = corvane::bench::test_payload(16);
    // Power: the benchmark's 16 characters against random bytes filling the same number of blocks.
    std::printf("\n## One tone: mean power of full blocks against the benchmark's 16 characters\n\n");
    std::printf("| blocks | 16 characters fill | full blocks' mean power above the 16 characters' |\n|---|---|---:|\n");
    for (const BlockSize& b : kBlockSizes) {
        const ModemConfig cfg = rx_bench::sweep_config(300, 1, b.data, b.parity, 1);
        const size_t per_block = static_cast<size_t>(b.data) - 3;
        const size_t blocks = (chars.size() + per_block - 1) / per_block;
        const double p_chars = corvane::bench::signal_power(corvane::codec::encode(chars, cfg));
        const double p_full = corvane::bench::signal_power(corvane::codec::encode(random_bytes(blocks * per_block, 5), cfg));
        std::printf("| %d/%d | %zu of %zu bytes in %zu block(s) | %.1f dB |\n", b.data, b.parity, chars.size(),
                    blocks * per_block, blocks, 10.0 * std::log10(p_full / p_chars));
    }

    struct Case {
        corvane::bench::SweepConfig config;
        int above = 0;
        bool full = false;
        int seed = 0;
    };
    std::vector<Case> cases;
    for (int baud : {300, 45}) {
        for (int repeats : {1, 2, 4, 8}) {
            const corvane::bench::SweepConfig c = sweep_entry(baud, 1, 128, 32, repeats);
            if (!table_cliff(c)) continue;
            for (bool full : {false, true})
                for (int above : {1, 2})
                    for (int seed = 0; seed < kSeeds; ++seed) cases.push_back({c, above, full, seed});
        }
    }
    // 0 exact, 1 nothing, 2 wrong
    std::vector<int> outcome(cases.size(), 0);
    for (auto _ : state) {
        run_parallel(cases.size(), s.threads, [&](size_t i) {
            const Case& k = cases[i];
            const ModemConfig cfg(corvane::bench::modem_params_for(k.config));
            const Bytes message = k.full ? random_bytes(125, 900 + static_cast<uint64_t>(k.seed)) : chars;
            const std::vector<float> clean = corvane::codec::encode(message, cfg);
            const double snr = *table_cliff(k.config) + k.above;
            const std::vector<float> noisy =
                rx_bench::with_noise(clean, rx_bench::noise_sigma(clean, cfg.sample_rate, snr),
                                     3000 + 17 * i);
            const Bytes got = corvane::codec::decode(noisy, cfg, false, nullptr).bytes;
            outcome[i] = got == message ? 0 : got.empty() ? 1 : 2;
        });
    }
    std::printf("\n## One tone, 128/32 blocks, at the cliff of results.md + 1 and + 2 dB, %d noise seeds each\n\n",
                kSeeds);
    std::printf("| configuration | cliff | payload | exact | nothing | wrong |\n|---|---:|---|---:|---:|---:|\n");
    int totals[2][3] = {};
    for (size_t i = 0; i < cases.size();) {
        size_t j = i;
        int counts[3] = {};
        while (j < cases.size() && cases[j].config == cases[i].config && cases[j].full == cases[i].full)
            ++counts[outcome[j++]];
        // The two levels of a configuration and payload together.
        std::printf("| %s | %+d dB | %s | %d | %d | %d |\n", config_name(cases[i].config).c_str(),
                    *table_cliff(cases[i].config), cases[i].full ? "125 random bytes" : "16 characters", counts[0],
                    counts[1], counts[2]);
        for (int k = 0; k < 3; ++k) totals[cases[i].full][k] += counts[k];
        i = j;
    }
    for (int full = 0; full < 2; ++full) {
        std::printf("\n%s: %d exact, %d nothing, %d wrong", full ? "125 random bytes" : "16 characters",
                    totals[full][0], totals[full][1], totals[full][2]);
    }
    std::printf("\n");
    std::fflush(stdout);
    state.counters["full_nothing"] = totals[1][1];
    state.counters["chars_nothing"] = totals[0][1];
}

BENCHMARK(BM_OneToneFill)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// ---- the benchmark's cliff over 40 of its own seeds ------------------------------------------

void BM_CliffSeeds(benchmark::State& state) {
    const Settings s = read_settings();
    constexpr int kTrials = 40;
    constexpr int kMostAbove = 5;
    // Eight configurations of both rates, or every one of a rate.
    const int baud = static_cast<int>(state.range(0));
    std::vector<corvane::bench::SweepConfig> configs;
    if (baud == 0) {
        configs = {
            sweep_entry(300, 1, 16, 8, 1),   sweep_entry(300, 2, 16, 8, 1),  sweep_entry(300, 4, 32, 8, 2),
            sweep_entry(300, 8, 128, 32, 1), sweep_entry(300, 16, 16, 8, 8), sweep_entry(300, 2, 128, 32, 4),
            sweep_entry(45, 4, 16, 8, 1),    sweep_entry(45, 16, 128, 32, 1),
        };
    } else {
        for (const auto& c : corvane::bench::enumerate_sweep())
            if (c.baud == baud) configs.push_back(c);
    }
    struct Trial {
        size_t config;
        int above;
        int trial;
    };
    std::vector<Trial> trials;
    for (size_t c = 0; c < configs.size(); ++c)
        if (table_cliff(configs[c]))
            for (int above = 0; above <= kMostAbove; ++above)
                for (int t = 0; t < kTrials; ++t) trials.push_back({c, above, t});
    std::vector<int> ok(trials.size(), 0);
    for (auto _ : state) {
        run_parallel(trials.size(), s.threads, [&](size_t i) {
            const Trial& t = trials[i];
            const corvane::bench::SweepConfig& c = configs[t.config];
            const ModemConfig cfg(corvane::bench::modem_params_for(c));
            // As the benchmark's worker measures a trial.
            const Bytes payload = corvane::bench::test_payload(static_cast<size_t>(c.payload_bytes));
            const std::vector<float> samples = corvane::codec::encode(payload, cfg);
            const double snr = *table_cliff(c) + t.above;
            const double sigma =
                corvane::bench::noise_sigma(cfg.sample_rate, corvane::bench::signal_power(samples), ::exp10(snr / 10.0));
            std::vector<float> noisy;
            corvane::bench::add_noise(samples, sigma,
                                      corvane::bench::trial_seed(c, static_cast<int64_t>(snr * 10.0), t.trial), noisy);
            Bytes got = corvane::codec::decode(noisy, cfg, false, nullptr).bytes;
            while (!got.empty() && got.back() == 0) got.pop_back();
            ok[i] = got == payload;
        });
    }
    std::printf("\n## The benchmark's trials at the cliff of results.md and above, %d seeds in place of 5\n\n",
                kTrials);
    std::printf("| configuration | cliff | the first 5 (the benchmark's) at the cliff | all %d at the cliff |", kTrials);
    for (int above = 1; above <= kMostAbove; ++above) std::printf(" +%d dB |", above);
    std::printf("\n|---|---:|---:|---:|");
    for (int above = 1; above <= kMostAbove; ++above) std::printf("---:|");
    std::printf("\n");
    int fewest = kTrials, most = 0;
    std::vector<int> from_level(kMostAbove + 2, 0);  // configurations by the level from which all decode
    for (size_t c = 0; c < configs.size(); ++c) {
        if (!table_cliff(configs[c])) continue;
        int first5 = 0;
        std::vector<int> by_level(kMostAbove + 1, 0);
        for (size_t i = 0; i < trials.size(); ++i) {
            if (trials[i].config != c) continue;
            by_level[static_cast<size_t>(trials[i].above)] += ok[i];
            if (trials[i].above == 0 && trials[i].trial < 5) first5 += ok[i];
        }
        std::printf("| %s | %+d dB | %d / 5 |", config_name(configs[c]).c_str(), *table_cliff(configs[c]), first5);
        for (int n : by_level) std::printf(" %d / %d |", n, kTrials);
        std::printf("\n");
        fewest = std::min(fewest, by_level[0]);
        most = std::max(most, by_level[0]);
        // The lowest level from which every level tried decodes all trials (kMostAbove + 1: none).
        int above = kMostAbove + 1;
        while (above > 0 && by_level[static_cast<size_t>(above - 1)] == kTrials) --above;
        ++from_level[static_cast<size_t>(above)];
    }
    std::printf("\nat the cliff %d to %d of %d decode. Configurations by the level from which every level tried "
                "decodes all %d:",
                fewest, most, kTrials, kTrials);
    for (int above = 0; above <= kMostAbove + 1; ++above) {
        const int n = from_level[static_cast<size_t>(above)];
        if (n == 0) continue;
        if (above == 0) {
            std::printf(" the cliff %d,", n);
        } else if (above > kMostAbove) {
            std::printf(" none up to +%d dB %d,", kMostAbove, n);
        } else {
            std::printf(" +%d dB %d,", above, n);
        }
    }
    std::printf(" of %zu\n", configs.size());
    std::fflush(stdout);
}

BENCHMARK(BM_CliffSeeds)
    ->ArgNames({"baud"})
    ->Arg(0)
    ->Arg(300)
    ->Arg(45)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
