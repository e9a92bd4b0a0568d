// The limits the README states, measured: hand-run tools that print their figures as tables.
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
//
// Running them (each prints its table; the 45-baud runs take tens of minutes):
//   build/corvane-micro-bench --benchmark_filter='CleanShortPayloads/baud:300/quick:0'
//   build/corvane-micro-bench --benchmark_filter=ShortTextInNoise
//   build/corvane-micro-bench --benchmark_filter='SymbolTiming/baud:45/short:0'
//   build/corvane-micro-bench --benchmark_filter=IdenticalMessagesClose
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
#include <functional>
#include <mutex>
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

}  // namespace
