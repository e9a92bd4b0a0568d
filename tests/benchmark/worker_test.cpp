#include "benchmark/worker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/results.hpp"
#include "benchmark/sweep.hpp"
#include "modem/codec/config.hpp"
#include "modem/codec/encoder.hpp"

namespace corvane::bench {
namespace {

const SweepConfig kWorked{300, 16, 8, 1, 4, 4, 100};

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(WorkerPayload, SameTextForEveryConfigurationOfALength) {
    const std::string hundred =
        "1VAqGzXtEK5FrVMp59Z4tT4RDgBM58E2qYIaTzZQaF2pu2mJp8YCfuG6gISIZI8MLCLyKsllMPEfV36146IySrZ14L7KCP 5XfME";
    EXPECT_EQ(text(test_payload(100)), hundred);
    EXPECT_EQ(hundred[94], ' ');
    EXPECT_EQ(text(test_payload(16)), "1VAqGzXtEK5FrVMp");
    EXPECT_TRUE(test_payload(0).empty());
}

TEST(WorkerSeeds, TrialSeedsOfTheWorkedConfigurations) {
    EXPECT_EQ(trial_seed(kWorked, 100, 0), 300002285u);
    EXPECT_EQ(trial_seed(kWorked, 100, 1), 300002316u);
    EXPECT_EQ(trial_seed(SweepConfig{45, 128, 32, 8, 16, 4, 100}, -30, 4), 45010145u);

    // Parity bytes, tone count and payload length do not enter the seed.
    const SweepConfig other{300, 16, 32, 1, 16, 4, 16};
    for (int t = 0; t < 5; ++t)
        for (int64_t tenths : {250, 100, 0, -280}) EXPECT_EQ(trial_seed(other, tenths, t), trial_seed(kWorked, tenths, t));

    // The magnitude of a negative sum, then its low 31 bits.
    EXPECT_EQ(trial_seed(SweepConfig{0, 0, 0, 0, 1, 0, 16}, -280, 0), 280u);
    EXPECT_EQ(trial_seed(SweepConfig{-2147483647 - 1, 0, 0, 0, 1, 4, 16}, 0, 0),
              (2147483648ull * 1000003ull - 52ull) & 0x7FFFFFFFull);
    EXPECT_EQ(trial_seed(SweepConfig{2147, 0, 0, 0, 1, 0, 16}, 0, 0), (2147ull * 1000003ull) & 0x7FFFFFFFull);
}

TEST(WorkerShannon, ReferenceFigures) {
    EXPECT_EQ(shannon_db(3000.0), 0.0);
    EXPECT_EQ(format_fixed(shannon_db(3000.0), 1, true), "+0.0");
    EXPECT_EQ(shannon_db(0.0), -INFINITY);
    EXPECT_EQ(shannon_db(-5.0), -INFINITY);
    EXPECT_NEAR(shannon_db(800.0 / (140160.0 / 18000.0)), -16.193926, 1e-6);
    EXPECT_NEAR(shannon_db(6000.0), 10.0 * std::log10(3.0), 1e-12);
}

TEST(WorkerSweep, StartSnrDependsOnOnOffKeying) {
    EXPECT_EQ(start_snr_db(SweepConfig{45, 16, 8, 1, 1, 4, 16}), 25.0);
    for (int tones : {2, 4, 8, 16}) EXPECT_EQ(start_snr_db(SweepConfig{45, 16, 8, 1, tones, 4, 100}), 10.0);
}

TEST(WorkerProgress, LineFormatWithAndWithoutCliff) {
    SweepResult r;
    r.config = kWorked;
    r.duration_s = 140160.0 / 18000.0;
    r.info_rate_bps = 800.0 / r.duration_s;
    r.shannon_db = shannon_db(r.info_rate_bps);
    r.cliff_db = 10.0;
    EXPECT_EQ(progress_line(r),
              "baud= 300 28B block / 16B data / 8B parity repeats=1x  duration=   7.8s  info=  102.7 bit/s  "
              "cliff=   +10 dB  shannon=-16.2 dB\n");

    r.config = SweepConfig{45, 128, 32, 8, 16, 4, 100};
    r.duration_s = 1234.56;
    r.info_rate_bps = 3000.0;
    r.shannon_db = 0.0;
    r.cliff_db = 0.0;
    EXPECT_EQ(progress_line(r),
              "baud=  45 164B block / 128B data / 32B parity repeats=8x  duration=1234.6s  info= 3000.0 bit/s  "
              "cliff=    +0 dB  shannon=+0.0 dB\n");
    r.cliff_db = -28.0;
    EXPECT_NE(progress_line(r).find("  cliff=   -28 dB  "), std::string::npos);
    r.cliff_db.reset();
    EXPECT_NE(progress_line(r).find("  cliff=no decode  "), std::string::npos);

    // A default slot still prints; an unbounded Shannon figure prints as -inf.
    SweepResult empty;
    empty.shannon_db = -INFINITY;
    EXPECT_EQ(progress_line(empty),
              "baud=   0 4B block / 0B data / 0B parity repeats=0x  duration=   0.0s  info=    0.0 bit/s  "
              "cliff=no decode  shannon=-inf dB\n");
}

TEST(WorkerMeasure, WorkedConfigurationFiguresWithoutDecoding) {
    // Zero trials pass every step down to the floor; a negative count fails the first one.
    const SweepResult zero = measure_config(kWorked, 0);
    EXPECT_EQ(zero.config, kWorked);
    EXPECT_EQ(zero.duration_s, 140160.0 / 18000.0);
    EXPECT_NEAR(zero.duration_s, 7.78667, 5e-6);
    EXPECT_EQ(zero.info_rate_bps, 800.0 / zero.duration_s);
    EXPECT_NEAR(zero.info_rate_bps, 102.740, 5e-4);
    EXPECT_NEAR(zero.shannon_db, -16.194, 5e-4);
    EXPECT_EQ(zero.cliff_db, std::optional<double>(-28.0));

    const SweepResult negative = measure_config(kWorked, -3);
    EXPECT_FALSE(negative.cliff_db.has_value());
    EXPECT_EQ(negative.duration_s, zero.duration_s);
    EXPECT_EQ(negative.shannon_db, zero.shannon_db);

    // A start below the floor measures nothing.
    EXPECT_FALSE(measure_config(kWorked, 0, -28.5).cliff_db.has_value());
    EXPECT_EQ(measure_config(kWorked, 0, -28.0).cliff_db, std::optional<double>(-28.0));
}

// Sends standard output to a file while alive and hands back what was written.
class CapturedStdout {
public:
    CapturedStdout() {
        char name[] = "/tmp/corvane-stdout-XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        std::fflush(stdout);
        saved_ = ::dup(1);
        ::dup2(fd_, 1);
    }
    std::string finish() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        ::close(fd_);
        std::ifstream in(path_);
        std::ostringstream s;
        s << in.rdbuf();
        ::unlink(path_.c_str());
        return s.str();
    }

private:
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    return lines;
}

// Each slot is written by its worker and every line comes out whole, once.
void expect_one_line_per_slot(const SharedWorkerState& state, const std::string& output) {
    std::vector<std::string> expected;
    for (size_t i = 0; i < state.configs.size(); ++i) {
        EXPECT_EQ(state.results[i].config, state.configs[i]) << "slot " << i;
        expected.push_back(progress_line(state.results[i]));
    }
    std::vector<std::string> printed = lines_of(output);
    std::sort(expected.begin(), expected.end());
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(printed, expected);
}

TEST(WorkerConcurrency, ManyWorkersShareTheIndexAndTheSlots) {
    // Zero trials: every configuration is encoded (the library's caches are hit from all
    // threads at once) but nothing is decoded, so the sweep stays quick.
    SharedWorkerState state(filter_by_bauds(enumerate_sweep(), {300}), 0);
    CapturedStdout capture;
    const WorkerThreads threads = run_worker_threads(state, 8);
    const std::string output = capture.finish();
    EXPECT_EQ(threads.started, 8u);
    EXPECT_EQ(threads.start_error, "");
    for (const SweepResult& r : state.results) EXPECT_EQ(r.cliff_db, std::optional<double>(-28.0));
    // Each worker's last request went past the end.
    EXPECT_EQ(state.next_config_index.load(), state.configs.size() + 8);
    expect_one_line_per_slot(state, output);
}

TEST(WorkerConcurrency, SurplusAndAbsentWorkersLeaveSlotsAsTheyShouldBe) {
    {
        SharedWorkerState state({kWorked}, -1);
        CapturedStdout capture;
        EXPECT_EQ(run_worker_threads(state, 5).started, 5u);
        EXPECT_EQ(lines_of(capture.finish()), std::vector<std::string>{progress_line(state.results[0])});
        EXPECT_EQ(state.results[0].config, kWorked);
        EXPECT_FALSE(state.results[0].cliff_db.has_value());
    }
    {
        SharedWorkerState state({kWorked, kWorked}, 0);
        CapturedStdout capture;
        EXPECT_EQ(run_worker_threads(state, 0).started, 0u);
        EXPECT_EQ(capture.finish(), "");
        for (const SweepResult& r : state.results) EXPECT_EQ(r.config, SweepConfig{});
    }
    {
        SharedWorkerState state({}, 5);
        CapturedStdout capture;
        EXPECT_EQ(run_worker_threads(state, 3).started, 3u);
        EXPECT_EQ(capture.finish(), "");
    }
}

TEST(WorkerChannel, NoiseIsReproducibleAndReusesTheBuffer) {
    const codec::ModemConfig cfg(modem_params_for(kWorked));
    const std::vector<float> samples = codec::encode(test_payload(100), cfg);
    const double power = signal_power(samples);
    EXPECT_GT(power, 0.0);
    // Noise power in 3 kHz equals the signal power at 0 dB: sigma^2 * 6000 / sample_rate = power.
    const double sigma = noise_sigma(cfg.sample_rate, power, 1.0);
    EXPECT_NEAR(sigma * sigma * 6000.0 / 18000.0, power, power * 1e-12);

    std::vector<float> noisy(samples.size());
    const float* buffer = noisy.data();
    add_noise(samples, sigma, 300002285, noisy);
    const std::vector<float> first = noisy;
    add_noise(samples, sigma, 300002285, noisy);
    EXPECT_EQ(noisy, first);
    EXPECT_EQ(noisy.data(), buffer);
    add_noise(samples, sigma, 300002316, noisy);
    EXPECT_NE(noisy, first);
    add_noise(samples, 0.0, 300002285, noisy);
    EXPECT_EQ(noisy, samples);
}

// Cheap configurations at 300 baud, one of each tone count and some with repeats.
std::vector<SweepConfig> quick_configs() {
    return {{300, 16, 8, 1, 1, 4, 16},  {300, 16, 8, 1, 4, 4, 100}, {300, 16, 8, 1, 8, 4, 100},
            {300, 16, 8, 1, 16, 4, 100}, {300, 16, 8, 2, 1, 4, 16}, {300, 32, 8, 1, 16, 4, 100}};
}

TEST(WorkerMeasure, SweepStopsAtTheFirstStepWithAFailedTrial) {
    const SweepResult one = measure_config(kWorked, 1);
    ASSERT_TRUE(one.cliff_db.has_value());
    const double cliff = *one.cliff_db;
    EXPECT_LE(cliff, 10.0);
    EXPECT_GE(cliff, -28.0);
    EXPECT_EQ(cliff, std::floor(cliff));
    // The noise of a step depends on its SNR only, so starting at the cliff finds it again,
    // and starting one step below it fails at once.
    EXPECT_EQ(measure_config(kWorked, 1, cliff).cliff_db, one.cliff_db);
    EXPECT_FALSE(measure_config(kWorked, 1, cliff - 1.0).cliff_db.has_value());
    // A second trial per step can only stop the sweep earlier.
    const SweepResult two = measure_config(kWorked, 2);
    ASSERT_TRUE(two.cliff_db.has_value());
    EXPECT_GE(*two.cliff_db, cliff);
    EXPECT_EQ(two.duration_s, one.duration_s);
}

// Measures whole sweeps with decoding, so it stays out of the thread-sanitised run.
TEST(WorkerThreads, TableDoesNotDependOnTheWorkerCount) {
    std::string tables[2];
    const unsigned counts[2] = {1, 4};
    for (int k = 0; k < 2; ++k) {
        SharedWorkerState state(quick_configs(), 1);
        CapturedStdout capture;
        EXPECT_EQ(run_worker_threads(state, counts[k]).started, counts[k]);
        const std::string output = capture.finish();
        expect_one_line_per_slot(state, output);
        std::string in_order;
        for (const SweepResult& r : state.results) {
            ASSERT_TRUE(r.cliff_db.has_value()) << progress_line(r);
            EXPECT_LE(*r.cliff_db, start_snr_db(r.config));
            in_order += progress_line(r);
        }
        if (counts[k] == 1) {
            EXPECT_EQ(output, in_order);  // one worker measures in list order
        }
        tables[k] = render_results_table(state.results);
    }
    EXPECT_EQ(tables[0], tables[1]);
}

// Decoding from many threads at once (the library's caches included) gives what one thread gets.
// The sweeps start near the cliffs to keep this short under the thread sanitizer.
TEST(WorkerConcurrency, ConcurrentMeasurementsMatchSequentialOnes) {
    const std::vector<SweepConfig> configs = {{300, 16, 8, 1, 4, 4, 100}, {300, 16, 8, 1, 8, 4, 100},
                                              {300, 16, 8, 1, 16, 4, 100}, {300, 32, 8, 1, 16, 4, 100}};
    std::vector<SweepResult> sequential;
    for (const SweepConfig& c : configs) sequential.push_back(measure_config(c, 1, -1.0));
    std::vector<SweepResult> concurrent(configs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < configs.size(); ++i)
        threads.emplace_back([&, i] { concurrent[i] = measure_config(configs[i], 1, -1.0); });
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < configs.size(); ++i) {
        EXPECT_EQ(concurrent[i].cliff_db, sequential[i].cliff_db) << progress_line(sequential[i]);
        EXPECT_EQ(progress_line(concurrent[i]), progress_line(sequential[i]));
    }
    EXPECT_EQ(render_results_table(concurrent), render_results_table(sequential));
}

}  // namespace
}  // namespace corvane::bench
