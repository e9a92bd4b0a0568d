#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "benchmark/sweep.hpp"

namespace corvane::bench {

// The first `length` characters drawn from the 63-character test alphabet by an Mt19937
// seeded with 0: every configuration with the same payload length sends the same bytes.
std::vector<uint8_t> test_payload(size_t length);

// The noise seed of one trial; rs_parity_bytes, num_tones and payload_bytes do not enter it.
uint64_t trial_seed(const SweepConfig& config, int64_t snr_tenths, int trial);

// Mean square of the clean samples, summed in sample order in double.
double signal_power(const std::vector<float>& samples);

// Noise deviation that puts power / snr_lin into the 3 kHz reference bandwidth, the noise
// being white over 0 .. sample_rate / 2.
double noise_sigma(double sample_rate, double power, double snr_lin);

// noisy = samples plus one scaled standard normal draw per sample from a Pcg64 seeded with
// seed; noisy is resized to the signal (no reallocation once it has that size).
void add_noise(const std::vector<float>& samples, double sigma, uint64_t seed, std::vector<float>& noisy);

// SNR in dB that the Shannon limit needs in 3 kHz for this information rate.
double shannon_db(double info_rate_bps);

// 25 dB for on-off keying (one tone), else 10 dB.
double start_snr_db(const SweepConfig& config);

// The line a worker prints when it has measured a configuration, newline included.
std::string progress_line(const SweepResult& result);

// Encodes the test payload once and steps the SNR down from `start_snr` until a step has a
// failed trial (or -28 dB has passed). Bare-bones entry for tests that need a short sweep;
// the benchmark itself always starts at start_snr_db(config).
SweepResult measure_config(const SweepConfig& config, int trials, double start_snr);
SweepResult measure_config(const SweepConfig& config, int trials);

// Worker thread body: takes configurations by index until none is left, writes each one's
// slot and prints its progress line under print_mutex.
void run_worker(std::atomic<size_t>& next_config_index, const std::vector<SweepConfig>& configs,
                std::vector<SweepResult>& results, const int& trials, std::mutex& print_mutex);

struct WorkerThreads {
    unsigned started = 0;
    std::string start_error;  // why the next thread could not start; empty when all did
};

// Starts `workers` threads on run_worker over the shared state and joins them all. A thread
// that cannot be started stops further starts; the ones that run still finish the sweep. The
// threads block SIGINT, SIGTERM and SIGHUP, so that those reach the calling thread.
WorkerThreads run_worker_threads(SharedWorkerState& state, unsigned workers);

}  // namespace corvane::bench
