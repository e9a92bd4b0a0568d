/*
 * Measures each sweep configuration: it encodes a fixed payload once, then decodes noisy copies of
 * it at falling signal-to-noise ratios until a step fails. run_worker_threads starts the workers
 * with interrupts blocked. Each worker claims the next index from the shared atomic counter,
 * writes only that result slot and prints a progress line under the print mutex. The SNR falls 1
 * dB per step from 25 dB (one tone) or 10 dB (more tones) down to -28 dB at most. The cliff is the
 * lowest step at which every trial returned the payload exactly. Noise seeds come from the
 * configuration, SNR and trial only, so results do not depend on which worker ran them.
 */
#include "benchmark/worker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "benchmark/interrupts.hpp"
#include "benchmark/results.hpp"
#include "modem/codec/config.hpp"
#include "modem/codec/decoder.hpp"
#include "modem/codec/encoder.hpp"
#include "modem/codec/frequency.hpp"
#include "modem/support/mt19937.hpp"
#include "modem/support/pcg64.hpp"

namespace corvane::bench {

namespace {

constexpr double kStartSnrDb = 10.0;
constexpr double kStartSnrOneToneDb = 25.0;
constexpr double kSnrStepDb = 1.0;
// The loop stops once snr drops below this; from either whole-dB start, the last step tried is
// exactly -28.
constexpr double kLowestSnrDb = -28.0;
constexpr double kReferenceBandwidthHz = 3000.0;
constexpr double kTwiceReferenceBandwidthHz = 6000.0;
// Used only to show the full block size in the progress line.
constexpr int32_t kCrcBytes = 4;

// 26 + 26 + 10 + 1 = 63 characters, none of them a zero byte.
std::vector<uint8_t> test_alphabet() {
    std::vector<uint8_t> alphabet;
    alphabet.reserve(63);
    for (char ch = 'a'; ch <= 'z'; ++ch) alphabet.push_back(static_cast<uint8_t>(ch));
    for (char ch = 'A'; ch <= 'Z'; ++ch) alphabet.push_back(static_cast<uint8_t>(ch));
    for (char ch = '0'; ch <= '9'; ++ch) alphabet.push_back(static_cast<uint8_t>(ch));
    alphabet.push_back(static_cast<uint8_t>(' '));
    return alphabet;
}

// An all-zero vector gives 0. Stripping lets decoder output that is padded with zero bytes still
// match the payload.
size_t without_trailing_zeros(const std::vector<uint8_t>& bytes) {
    size_t n = bytes.size();
    while (n > 0 && bytes[n - 1] == 0) --n;
    return n;
}

}  // namespace

double signal_power(const std::vector<float>& samples) {
    double sum = 0.0;
    for (float s : samples) {
        const double d = static_cast<double>(s);
        sum += d * d;
    }
    // The mean of the squared samples.
    return sum / static_cast<double>(samples.size());
}

double noise_sigma(double sample_rate, double power, double snr_lin) {
    // Variance is the signal power spread so that SNR counts in the 3000 Hz reference band: fs·P /
    // (2·3000) / snr. With fs 18000, P 0.03 and snr 10 (10 dB), that is 0.009, so sigma ≈ 0.095.
    return std::sqrt(((sample_rate * power) / kTwiceReferenceBandwidthHz) / snr_lin);
}

void add_noise(const std::vector<float>& samples, double sigma, uint64_t seed, std::vector<float>& noisy) {
    // A fixed seed reproduces the same noise, so a rerun of a trial sees identical samples.
    Pcg64 rng(seed);
    const size_t n = samples.size();
    noisy.resize(n);
    float* out = noisy.data();
    const float* in = samples.data();
    // The product is rounded to float before the float addition.
    for (size_t j = 0; j < n; ++j) out[j] = in[j] + static_cast<float>(rng.standard_normal() * sigma);
}

std::vector<uint8_t> test_payload(size_t length) {
    // Seeded with 0 on every call, so equal lengths always give the same payload.
    Mt19937 rng(0);
    return rng.choices(test_alphabet(), length);
}

uint64_t trial_seed(const SweepConfig& config, int64_t snr_tenths, int trial) {
    // Num_tones and parity bytes are not mixed in. Example: trial 0, 100 tenths, baud 45, 16 data
    // bytes, sync 4, 1 repeat gives 45001520.
    const int64_t s = 31 * static_cast<int64_t>(trial) + snr_tenths + 1000003 * static_cast<int64_t>(config.baud) +
                      71 * static_cast<int64_t>(config.rs_data_bytes) +
                      13 * static_cast<int64_t>(config.sync_every_blocks) +
                      97 * static_cast<int64_t>(config.block_repeats);
    // Magnitude taken in unsigned arithmetic, so that INT64_MIN has one too.
    const uint64_t magnitude = s < 0 ? uint64_t{0} - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
    // Keeps the low 31 bits of the magnitude.
    return magnitude & 0x7FFFFFFFu;
}

double shannon_db(double info_rate_bps) {
    if (info_rate_bps <= 0.0) return -INFINITY;
    // The SNR at which Shannon capacity over 3000 Hz equals the rate, 2^(R/3000) - 1 in dB: 300
    // bit/s gives about -11.4 dB.
    return 10.0 * std::log10(std::exp2(info_rate_bps / kReferenceBandwidthHz) - 1.0);
}

double start_snr_db(const SweepConfig& config) {
    return config.num_tones == 1 ? kStartSnrOneToneDb : kStartSnrDb;
}

std::string progress_line(const SweepResult& r) {
    const SweepConfig& c = r.config;
    const std::string cliff = r.cliff_db ? format_fixed(*r.cliff_db, 0, true) + " dB" : "no decode";
    // For 16 data and 8 parity bytes this reads "28B block / 16B data / 8B parity".
    const std::string block = std::to_string(c.rs_data_bytes + c.rs_parity_bytes + kCrcBytes) + "B block / " +
                              std::to_string(c.rs_data_bytes) + "B data / " + std::to_string(c.rs_parity_bytes) +
                              "B parity";
    const char* format =
        "baud=%4d %13s repeats=%dx  duration=%6.1fs  info=%7.1f bit/s  cliff=%9s  shannon=%+.1f dB\n";
    // The first call only measures the length; the second writes into the string, whose buffer
    // also holds the terminator, hence size + 1.
    const int n = std::snprintf(nullptr, 0, format, c.baud, block.c_str(), c.block_repeats, r.duration_s,
                                r.info_rate_bps, cliff.c_str(), r.shannon_db);
    std::string line(static_cast<size_t>(n), '\0');
    std::snprintf(line.data(), line.size() + 1, format, c.baud, block.c_str(), c.block_repeats, r.duration_s,
                  r.info_rate_bps, cliff.c_str(), r.shannon_db);
    return line;
}

SweepResult measure_config(const SweepConfig& c, int trials, double start_snr) {
    // A negative payload size is treated as 0.
    const std::vector<uint8_t> payload = test_payload(static_cast<size_t>(std::max(c.payload_bytes, 0)));
    const codec::ModemConfig cfg(modem_params_for(c));
    const std::vector<float> samples = codec::encode(payload, cfg);

    SweepResult result;
    result.config = c;
    result.duration_s = static_cast<double>(samples.size()) / cfg.sample_rate;
    // Bits sent over the signal's length: 100 bytes in 10 s give 80 bit/s.
    result.info_rate_bps = static_cast<double>(payload.size()) * 8.0 / result.duration_s;
    result.shannon_db = shannon_db(result.info_rate_bps);

    const size_t reference_length = without_trailing_zeros(payload);
    // The same for every trial: summed once, and the noisy buffer is reused by every trial.
    const double power = signal_power(samples);
    std::vector<float> noisy(samples.size());

    std::optional<double> cliff;
    double snr = start_snr;
    while (snr >= kLowestSnrDb) {
        // Whole-dB steps make this exact: 9 dB gives 90, and -3 dB gives -30.
        const int64_t tenths = static_cast<int64_t>(snr * 10.0);
        const double snr_lin = ::exp10(snr / 10.0);
        const double sigma = noise_sigma(cfg.sample_rate, power, snr_lin);
        int successes = 0;
        // Every trial of a step runs, also after a failure.
        for (int t = 0; t < trials; ++t) {
            add_noise(samples, sigma, trial_seed(c, tenths, t), noisy);
            const codec::DecodeResult out = codec::decode(noisy, cfg, false, nullptr);
            const size_t out_length = without_trailing_zeros(out.bytes);
            // Success needs the stripped output to have exactly the payload's length and bytes.
            if (out_length == reference_length && std::equal(payload.begin(), payload.begin() + reference_length,
                                                             out.bytes.begin()))
                ++successes;
        }
        // With no trials a step passes, with a negative count it cannot.
        if (successes != trials) break;
        // Only a step in which all trials succeeded is recorded. If the first step fails, cliff
        // stays empty, which is printed as "no decode".
        cliff = snr;
        snr = snr - kSnrStepDb;
    }
    result.cliff_db = cliff;
    return result;
}

SweepResult measure_config(const SweepConfig& config, int trials) {
    return measure_config(config, trials, start_snr_db(config));
}

void run_worker(std::atomic<size_t>& next_config_index, const std::vector<SweepConfig>& configs,
                std::vector<SweepResult>& results, const int& trials, std::mutex& print_mutex) {
    // Every trial of a configuration decodes a signal of the same length, up to 14 million samples.
    const codec::CoarseWorkspaceKeeper keep_transform_between_trials;
    for (;;) {
        // Each index goes to exactly one worker; indices past the end just end the loop.
        const size_t i = next_config_index.fetch_add(1);
        if (i >= configs.size()) return;
        // No lock is needed here: no other thread writes slot i.
        results[i] = measure_config(configs[i], trials);
        const std::string line = progress_line(results[i]);
        // The lock only keeps lines from interleaving, and the flush shows progress at once even
        // when output is piped.
        const std::lock_guard<std::mutex> lock(print_mutex);
        std::printf("%s", line.c_str());
        std::fflush(stdout);
    }
}

WorkerThreads run_worker_threads(SharedWorkerState& state, unsigned workers) {
    WorkerThreads outcome;
    std::vector<std::thread> threads;
    try {
        // A failed reserve is ignored, since threads are added one at a time below.
        threads.reserve(workers);
    } catch (const std::exception&) {
        // An absurd --workers value: start them one by one and stop at the first that fails.
    }
    {
        // The workers, and any thread they start, inherit interrupts blocked: Ctrl-C then goes to
        // this thread, whose default action still ends the process at once, and once they have
        // been joined a results-file patch that holds interrupts back on this thread holds them
        // back for the whole process.
        const DeferredInterrupts started_with_interrupts_blocked;
        // The interrupt-blocking scope covers only thread creation; this thread's own mask comes
        // back when it ends.
        for (unsigned i = 0; i < workers; ++i) {
            try {
                threads.emplace_back(run_worker, std::ref(state.next_config_index), std::cref(state.configs),
                                     std::ref(state.results), std::cref(state.trials),
                                     std::ref(state.print_mutex));
            } catch (const std::exception& e) {
                outcome.start_error = e.what();
                // Workers already started still run every configuration, since they all draw from
                // the same counter.
                break;
            }
        }
    }
    // Returns only after every worker has finished; started counts the workers that ran.
    for (std::thread& t : threads) t.join();
    outcome.started = static_cast<unsigned>(threads.size());
    return outcome;
}

}  // namespace corvane::bench
