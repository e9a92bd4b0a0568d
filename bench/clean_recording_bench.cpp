// The whole matrix of clean recordings, run by hand: every sweep configuration, every payload
// length, padding and offset, and every multi-message recording of the clean-recording tests
// (which run only quick 300-baud parts of it), on four threads. It prints each case that is not
// exact and a tally per symbol rate and kind of recording:
//   build/corvane-micro-bench --benchmark_filter=CleanRecordingMatrix

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "benchmark/sweep.hpp"
#include "modem/codec/decoder.hpp"
#include "tests/codec/clean_recordings.hpp"

namespace {

using corvane::bench::SweepConfig;
using namespace corvane::codec;
using namespace corvane::codec::testing_support;

// The matrix decodes recordings of up to an hour at 45 baud, and a decode transforms its buffer
// whole, at over a hundred bytes a sample: its threads take turns with the longest, so that
// together they stay within a few gigabytes.
class SampleBudget {
public:
    explicit SampleBudget(size_t samples) : limit_(samples) {}

    // Waits until n more samples fit, or nothing else is being decoded.
    void acquire(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [&] { return in_use_ == 0 || in_use_ + n <= limit_; });
        in_use_ += n;
    }
    void release(size_t n) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            in_use_ -= n;
        }
        freed_.notify_all();
    }

private:
    const size_t limit_;
    size_t in_use_ = 0;
    std::mutex mutex_;
    std::condition_variable freed_;
};

bool decodes_exactly(const Recorded& r, const ModemConfig& cfg, SampleBudget& budget) {
    struct Turn {
        SampleBudget& budget;
        size_t n;
        Turn(SampleBudget& b, size_t samples) : budget(b), n(samples) { budget.acquire(n); }
        ~Turn() { budget.release(n); }
    } turn(budget, r.samples.size());
    return decode(r.samples, cfg, false, nullptr).bytes == r.sent;
}

std::string config_name(const SweepConfig& c) {
    return "baud" + std::to_string(c.baud) + "_rs" + std::to_string(c.rs_data_bytes) + "_x" +
           std::to_string(c.block_repeats) + "_tones" + std::to_string(c.num_tones);
}

struct Case {
    SweepConfig config;
    size_t length;
    int kind;  // 0..3 a padding, 4.. a gap
    double offset_hz;
    size_t count;
};

std::vector<Case> matrix_cases() {
    std::vector<Case> cases;
    for (const SweepConfig& c : corvane::bench::enumerate_sweep()) {
        const ModemConfig cfg(corvane::bench::modem_params_for(c));
        for (size_t length : payload_lengths(cfg)) {
            for (int p = 0; p < 4; ++p)
                for (double offset_hz : {0.0, 37.0, -120.0}) cases.push_back({c, length, p, offset_hz, 1});
            for (int g = 0; g < 5; ++g)
                for (size_t count : {2, 3}) cases.push_back({c, length, 4 + g, 0.0, count});
        }
    }
    return cases;
}

void BM_CleanRecordingMatrix(benchmark::State& state) {
    for (auto _ : state) {
        const std::vector<Case> cases = matrix_cases();
        // At most 40 million samples (37 minutes) in decoding at once but for one recording longer
        // than that on its own.
        SampleBudget budget(40'000'000);
        std::atomic<size_t> next{0};
        std::mutex mutex;
        std::map<std::string, std::pair<int, int>> tally;
        const auto work = [&] {
            for (size_t i; (i = next.fetch_add(1)) < cases.size();) {
                const Case& k = cases[i];
                const ModemConfig cfg(corvane::bench::modem_params_for(k.config));
                bool exact;
                std::string kind;
                if (k.kind < 4) {
                    const Padding padding = static_cast<Padding>(k.kind);
                    exact = decodes_exactly(one_message(cfg, k.length, padding, k.offset_hz, 17 * k.length + 3), cfg,
                                            budget);
                    kind = std::string(padding_name(padding)) + ", " + std::to_string(static_cast<int>(k.offset_hz)) +
                           " Hz";
                } else {
                    const Gap gap = static_cast<Gap>(k.kind - 4);
                    exact = decodes_exactly(messages_with_gaps(cfg, k.length, gap, k.count, 100 * k.length + k.count),
                                            cfg, budget);
                    kind = std::string(gap_name(gap)) + ", " + std::to_string(k.count) + " messages";
                }
                const std::string group = std::to_string(k.config.baud) + " baud, " + kind;
                const std::lock_guard<std::mutex> lock(mutex);
                ++tally[group].second;
                if (exact) {
                    ++tally[group].first;
                } else {
                    std::printf("not exact: %s, %zu bytes, %s\n", config_name(k.config).c_str(), k.length,
                                kind.c_str());
                }
            }
        };
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < std::min(4u, std::max(1u, std::thread::hardware_concurrency())); ++t)
            threads.emplace_back(work);
        for (std::thread& t : threads) t.join();
        for (const auto& [group, counts] : tally)
            std::printf("%-50s %d/%d\n", group.c_str(), counts.first, counts.second);
    }
}
BENCHMARK(BM_CleanRecordingMatrix)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
