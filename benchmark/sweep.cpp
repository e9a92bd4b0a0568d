/*
 * Builds the list of configurations that the benchmark measures, plus the helpers around it.
 * enumerate_sweep walks the four sweep tables, nested as baud, Reed-Solomon pair, repeats and tone
 * count. It keeps each combination whose parameters codec::ModemConfig accepts, and
 * filter_by_bauds narrows that list to the bauds that parse_baud_list read from --bauds.
 * modem_params_for maps a SweepConfig to modem parameters, both for the validity check here and
 * for the measurement in the worker. default_worker_count picks the thread count when none is
 * given.
 */
#include "benchmark/sweep.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvane::bench {

const std::vector<int> kSweepBauds = {45, 300};
// Each pair is {data bytes, parity bytes}, unpacked in that order by enumerate_sweep.
const std::vector<std::pair<int, int>> kSweepRsPairs = {{16, 8}, {32, 8}, {128, 32}};
const std::vector<int> kSweepRepeats = {1, 2, 4, 8};
const std::vector<int> kSweepToneCounts = {1, 2, 4, 8, 16};

namespace {

// These are the same for every configuration: only tone count, baud, code and repeats vary.
constexpr double kSampleRate = 18000.0;
constexpr double kCenterHz = 1500.0;
constexpr double kAmplitude = 0.25;
constexpr int32_t kSyncEveryBlocks = 4;

}  // namespace

std::string joined_sweep_bauds() {
    std::string text;
    for (int baud : kSweepBauds) {
        if (!text.empty()) text += ",";
        text += std::to_string(baud);
    }
    return text;
}

std::vector<int> parse_baud_list(const std::string& text) {
    std::vector<int> bauds;
    std::istringstream in(text);
    std::string piece;
    // A doubled or trailing comma yields an empty piece, which is skipped: "45,,300," gives {45,
    // 300}, and an empty text gives an empty list.
    while (std::getline(in, piece, ',')) {
        if (piece.empty()) continue;
        try {
            bauds.push_back(std::stoi(piece));
        } catch (const std::invalid_argument&) {
            throw BaudListError("--bauds piece \"" + piece + "\" is not a number");
        } catch (const std::out_of_range&) {
            throw BaudListError("--bauds piece \"" + piece + "\" does not fit an int");
        }
    }
    return bauds;
}

codec::ModemParams modem_params_for(const SweepConfig& config) {
    codec::ModemParams p;
    // The baud is passed twice, serving as both the symbol rate and the tone spacing.
    p.tone_plan() = codec::MfskParams(config.num_tones, static_cast<double>(config.baud), kSampleRate,
                                      kCenterHz, static_cast<double>(config.baud), kAmplitude);
    p.rs_data_bytes = config.rs_data_bytes;
    p.rs_parity_bytes = config.rs_parity_bytes;
    p.crc = true;
    p.sync_every_blocks = config.sync_every_blocks;
    p.block_repeats = config.block_repeats;
    return p;
}

std::vector<SweepConfig> enumerate_sweep() {
    std::vector<SweepConfig> all_configs;
    for (int baud : kSweepBauds) {
        for (const auto& [data, parity] : kSweepRsPairs) {
            for (int repeats : kSweepRepeats) {
                for (int tones : kSweepToneCounts) {
                    // A single tone gets a 16-byte payload, and every other tone count gets 100
                    // bytes.
                    const SweepConfig candidate{baud, data, parity, repeats, tones, kSyncEveryBlocks,
                                                tones == 1 ? 16 : 100};
                    // Building a ModemConfig is only a validity check: a ConfigError drops the
                    // candidate, and any other exception propagates.
                    try {
                        const codec::ModemConfig validated(modem_params_for(candidate));
                    } catch (const ConfigError&) {
                        continue;
                    }
                    all_configs.push_back(candidate);
                }
            }
        }
    }
    return all_configs;
}

std::vector<SweepConfig> filter_by_bauds(const std::vector<SweepConfig>& all_configs,
                                         const std::vector<int>& requested_bauds) {
    std::vector<SweepConfig> configs;
    for (const SweepConfig& c : all_configs) {
        // Duplicate requested bauds do not duplicate configurations, and the order follows
        // all_configs, not the request.
        if (std::find(requested_bauds.begin(), requested_bauds.end(), c.baud) != requested_bauds.end())
            configs.push_back(c);
    }
    return configs;
}

unsigned default_worker_count(unsigned hardware_threads) {
    // 0 (unknown), 1 or 2 hardware threads give 1 worker, and 8 give 6.
    return hardware_threads < 3 ? 1u : hardware_threads - 2u;
}

unsigned default_worker_count() { return default_worker_count(std::thread::hardware_concurrency()); }

}  // namespace corvane::bench
