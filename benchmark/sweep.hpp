#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modem/codec/config.hpp"
#include "modem/support/errors.hpp"

namespace corvane::bench {

// Exit statuses of corvane-modem-benchmark (the parser's own codes come on top).
inline constexpr int kExitOk = 0;
inline constexpr int kExitNoMatch = 1;
inline constexpr int kExitResultsFile = 2;
inline constexpr int kExitBadBaudList = 3;
inline constexpr int kExitNoWorkerThread = 4;
inline constexpr int kExitStandardOutput = 5;

// One configuration to measure.
struct SweepConfig {
    int32_t baud = 0;
    int32_t rs_data_bytes = 0;
    int32_t rs_parity_bytes = 0;
    int32_t block_repeats = 0;
    int32_t num_tones = 0;
    int32_t sync_every_blocks = 4;
    int32_t payload_bytes = 100;

    bool operator==(const SweepConfig&) const = default;
};

// The outcome slot of one configuration; a slot no worker wrote keeps these defaults.
struct SweepResult {
    SweepConfig config;
    double duration_s = 0.0;
    double info_rate_bps = 0.0;
    std::optional<double> cliff_db;
    double shannon_db = 0.0;
};

extern const std::vector<int> kSweepBauds;
extern const std::vector<std::pair<int, int>> kSweepRsPairs;
extern const std::vector<int> kSweepRepeats;
extern const std::vector<int> kSweepToneCounts;

// A --bauds piece that is not a decimal int.
class BaudListError : public CorvaneError {
public:
    using CorvaneError::CorvaneError;
};

// kSweepBauds in decimal, joined by commas: the --bauds default.
std::string joined_sweep_bauds();

// Splits the --bauds text at commas, skips empty pieces and reads each piece as std::stoi
// does (leading blanks, a sign, digits, anything after the digits ignored). Throws
// BaudListError for a piece without digits or outside the int range.
std::vector<int> parse_baud_list(const std::string& text);

// The modem parameters that measure a configuration (tone spacing = baud).
codec::ModemParams modem_params_for(const SweepConfig& config);

// Every combination of the sweep tables that the modem accepts, in table order.
std::vector<SweepConfig> enumerate_sweep();

// The configurations whose baud occurs in requested_bauds, in their own order.
std::vector<SweepConfig> filter_by_bauds(const std::vector<SweepConfig>& all_configs,
                                         const std::vector<int>& requested_bauds);

// Leaves two hardware threads free, never below one; 0 means the platform does not know.
unsigned default_worker_count(unsigned hardware_threads);
unsigned default_worker_count();

// What main shares with the worker threads. The slots are allocated up front and each is
// written by the one worker that took its index, so only the progress output needs a lock.
struct SharedWorkerState {
    SharedWorkerState(std::vector<SweepConfig> configs_, int trials_)
        : configs(std::move(configs_)), results(configs.size()), trials(trials_) {}

    std::atomic<size_t> next_config_index{0};
    const std::vector<SweepConfig> configs;
    std::vector<SweepResult> results;
    const int trials;
    std::mutex print_mutex;
};

}  // namespace corvane::bench
