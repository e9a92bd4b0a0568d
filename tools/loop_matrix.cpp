// Does a receiver loop get what one batch decode of the same audio gets? A matrix of cases, each
// decoded both ways and compared block by block, with the figures printed as tables.
//
// corvane-loop-matrix (or `corvane-loop-matrix loop`): 24 sweep configurations (both symbol rates; every tone count and block size,
// 1, 2 and 8 repeats at each rate), each
//   - clean, and in the benchmark's noise at its cliff, cliff + 1 dB and cliff + 3 dB (the cliffs
//     of results.md in the source tree, read at run time); the noise covers the whole recording at
//     the level the benchmark's channel gives for the messages' own power;
//   - fed in pieces of 1 ms, 10 ms, 100 ms, 1 s and of random sizes from one sample to 2 s;
//   - in five layouts, each with 2 s before and after (noise, or digital zeros when clean):
//       a  one message
//       b  two different messages 0.2 s apart
//       c  two different messages 3 s apart
//       d  the same message sent again 2 s later
//       e  the same message sent again 30 s later
//     (every gap whole symbols at both rates).
// Payloads are random bytes, as long as the sweep's (100 bytes, 16 for one tone). The transmitter's
// tones sit 11 Hz above or 7 Hz below the receiver's, alternately from case to case.
//
// The receiver loop is the one a user writes: each call's buffer starts at the previous call's
// resume_sample and is extended by the next piece; a last call with streaming = false and the same
// state ends the stream. The output of each mode is attributed to the blocks sent (each message
// cut into blocks of data_bytes - 3 payload bytes) by matching their payloads, longest first, so a
// case gives, per distinct block, how often batch decoding emitted it, how often the loop did and
// how often it was sent. A case is exact when its output is the messages concatenated in order.
// Only the loop's decode calls are timed (thread CPU time).
//
// corvane-loop-matrix padded: batch decoding only. A message bare and with 1 s and 3 s of noise on either
// side, at the cliff and cliff + 1 dB, over 40 seeds, for eight configurations. The message's own
// noise is the same in the three variants of a seed, so they differ only by the noise around it.
//
// Running them: the whole matrix (minutes on six threads), one symbol rate of it, or a quick set
// of six configurations:
//   build/corvane-loop-matrix
//   build/corvane-loop-matrix --baud 300 --quick
//   build/corvane-loop-matrix padded
// The loop measurement exits with status 1 when the loop emits a block more often than it was sent
// or differs from batch decoding on clean audio (the figures in noise are measured, not judged),
// 2 when the settings cannot be read or a case fails.
// CORVANE_CLIFFS=PATH takes the cliffs from another results file. The environment variable
// CORVANE_MATRIX narrows or changes the matrix, CORVANE_PADDED the padded
// measurement; each holds blank-separated key=value settings, comma lists where several values fit:
//   configs=300-2t-16/8-x8,45-1t-16/8-x1   any sweep configuration: baud-tones-data/parity-repeats
//   conditions=clean,cliff,cliff+1,cliff+3 (any cliff+N or cliff-N)
//   pieces=1ms,10ms,100ms,1s,rand          also Nms, Ns, N (samples), randN... (1 to N), randburst
//                                           (1 sample to one burst), all (one streaming call)
//   layouts=a,b,c,d,e
//   seeds=N         cases per combination, each with a seed of its own (default 1; padded: 40)
//   first_seed=N    the seed number of the first of them (default 0)
//   threads=N       worker threads (default: hardware threads - 1)
//   bytes=N         payload length in place of the sweep's
//   payload=ramp    byte i = i in place of random bytes
//   lead=N tail=N   samples before the first and after the last message (default 36000, 2 s)
//   fast=0          keep the tail as it is (see below)
//   offset=HZ       one frequency offset for every case
//   search=HZ       the receiver's coarse search range (search=0 offset=0: the offset known)
//   keep=whole      the loop keeps the whole stream (never drops the samples before resume_sample)
//   list=0          no list of the cases that differ
//   pads=0,1,3      padded measurement: seconds of noise on either side
//   snrs=0,1        padded measurement: dB above the cliff
// The tail is lengthened by the few samples (most often well under 0.1 s) that leave the
// recording a length with no prime factor above 31: batch decoding transforms the whole recording
// at once, and at a length with a large prime factor that takes several times longer and more
// memory, which would rule the matrix's run time.
// A case's seed follows from its configuration, condition, layout, piece and seed number alone, so
// any subset reproduces the cases the full matrix ran: a line of the list of differing cases names
// the settings that run it alone.

#include <CLI/CLI.hpp>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/rx_signals.hpp"
#include "benchmark/sweep.hpp"
#include "modem/codec/config.hpp"
#include "modem/codec/decoder.hpp"
#include "modem/codec/encoder.hpp"
#include "modem/support/pcg64.hpp"

#ifndef CORVANE_SOURCE_DIR
#define CORVANE_SOURCE_DIR "."
#endif

namespace {

using corvane::Pcg64;
using corvane::bench::SweepConfig;
using corvane::codec::DecodeResult;
using corvane::codec::DecoderState;
using corvane::codec::ModemConfig;
using corvane::codec::ModemParams;
using Bytes = std::vector<uint8_t>;

constexpr double kSampleRate = 18000.0;
constexpr size_t kPad = 36000;  // 2 s: 90 symbols at 45 baud, 600 at 300
constexpr size_t kRandomPieceMax = 36000;
// The preamble before every copy of a block, in symbols (the signal format's).
constexpr size_t kPreambleSymbols = 32;
// The receiver loop's bound on cost.
constexpr double kCoreBound = 0.02;

// The matrix: both rates; at each, every tone count, block size and repeat count 1, 2 and 8, and
// the configurations the loop-versus-batch reproductions name.
const char* const kMatrixConfigs[] = {
    "300-2t-16/8-x8",  "300-16t-16/8-x8",   "300-4t-128/32-x8", "300-8t-32/8-x8",   "300-8t-16/8-x2", "300-1t-16/8-x1",
    "300-4t-16/8-x2",  "300-16t-128/32-x1", "300-2t-32/8-x1",   "300-1t-128/32-x2", "300-4t-32/8-x1", "300-16t-32/8-x2",
    "45-1t-16/8-x1",   "45-8t-32/8-x1",     "45-16t-16/8-x1",   "45-16t-128/32-x8", "45-1t-32/8-x8",  "45-2t-128/32-x1",
    "45-4t-128/32-x1", "45-16t-32/8-x2",    "45-8t-128/32-x2",  "45-1t-16/8-x2",    "45-4t-32/8-x2",  "45-8t-16/8-x2",
};
// A few minutes: the reproductions' main configurations and both rates.
const char* const kQuickConfigs[] = {
    "300-2t-16/8-x8", "300-16t-16/8-x8", "300-8t-16/8-x2", "300-1t-16/8-x1", "45-1t-16/8-x1", "45-8t-32/8-x1",
};
// The padded measurement: the configuration of the reproduction that found it, two more with two
// tones and repeats (where padding was seen to cost decodes, also at 45 baud), and one of each other
// tone count at either rate.
const char* const kPaddedConfigs[] = {
    "300-2t-32/8-x4", "300-2t-16/8-x8",  "45-2t-32/8-x2",   "300-1t-16/8-x1",
    "300-8t-16/8-x2", "300-16t-16/8-x8", "45-4t-128/32-x1", "45-16t-16/8-x1",
};

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

uint64_t mix(uint64_t h, uint64_t v) {
    // splitmix64 finaliser over the running value
    uint64_t z = h ^ (v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

uint64_t hash_text(const std::string& text) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    return h;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

long long parse_int(const std::string& text, const std::string& what) {
    size_t used = 0;
    long long v = 0;
    try {
        v = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size()) throw std::invalid_argument(what + ": \"" + text + "\" is not a number");
    return v;
}

// ---- configurations and their cliffs --------------------------------------------------------

std::string config_name(const SweepConfig& c) {
    return format("%d-%dt-%d/%d-x%d", c.baud, c.num_tones, c.rs_data_bytes, c.rs_parity_bytes, c.block_repeats);
}

struct MatrixConfig {
    size_t sweep_index = 0;
    SweepConfig sweep;
    std::string name;
    std::optional<int> cliff_db;
};

using ConfigKey = std::tuple<int, int, int, int, int>;  // baud, tones, data, parity, repeats

ConfigKey key_of(const SweepConfig& c) {
    return {c.baud, c.num_tones, c.rs_data_bytes, c.rs_parity_bytes, c.block_repeats};
}

// The cliff column of results.md by configuration; empty when the file cannot be read.
std::map<ConfigKey, int> read_cliffs(const std::string& path) {
    std::map<ConfigKey, int> cliffs;
    std::ifstream in(path);
    const std::regex row(
        "--modem-baud (\\d+).*--modem-num-tones (\\d+).*--modem-rs-data-bytes (\\d+).*"
        "--modem-rs-parity-bytes (\\d+).*--modem-block-repeats (\\d+).*\\*\\*([+-]?\\d+) dB\\*\\*");
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (!std::regex_search(line, m, row)) continue;
        cliffs[{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5])}] = std::stoi(m[6]);
    }
    return cliffs;
}

// CORVANE_CLIFFS names another results file to take the cliffs from (an older table, say, so
// that two versions of the decoder are measured at the same signal-to-noise ratios).
std::string cliffs_path() {
    const char* other = std::getenv("CORVANE_CLIFFS");
    return other != nullptr && *other != '\0' ? std::string(other) : std::string(CORVANE_SOURCE_DIR) + "/results.md";
}

const std::map<ConfigKey, int>& cliffs() {
    static const std::map<ConfigKey, int> table = read_cliffs(cliffs_path());
    return table;
}

MatrixConfig find_config(const std::string& name) {
    static const std::vector<SweepConfig> sweep = corvane::bench::enumerate_sweep();
    for (size_t i = 0; i < sweep.size(); ++i) {
        if (config_name(sweep[i]) != name) continue;
        MatrixConfig m{i, sweep[i], name, std::nullopt};
        const auto it = cliffs().find(key_of(sweep[i]));
        if (it != cliffs().end()) m.cliff_db = it->second;
        return m;
    }
    throw std::invalid_argument("configs: \"" + name + "\" is no sweep configuration (baud-tones-data/parity-repeats)");
}

// ---- settings -------------------------------------------------------------------------------

struct Condition {
    std::optional<int> above_cliff;  // none: clean
    std::string name() const {
        if (!above_cliff) return "clean";
        if (*above_cliff == 0) return "cliff";
        return format("cliff%+d", *above_cliff);
    }
    uint64_t code() const { return above_cliff ? static_cast<uint64_t>(*above_cliff + 1000) : 0; }
};

struct Piece {
    std::string name;
    size_t samples = 0;     // fixed pieces
    size_t random_max = 0;  // random pieces of 1 to random_max samples
    bool random_burst = false;
    bool whole = false;  // one streaming call with the whole audio
    uint64_t code() const { return hash_text(name); }
};

// A count that cannot be negative, and is not absurdly large (a day of audio).
size_t parse_count(const std::string& text, const std::string& what) {
    const long long v = parse_int(text, what);
    if (v < 0 || v > 24LL * 3600 * 18000) throw std::invalid_argument(what + ": \"" + text + "\" is out of range");
    return static_cast<size_t>(v);
}

// Samples, as Nms, Ns or a plain number of samples.
size_t parse_duration(const std::string& text, const std::string& what) {
    if (text.size() > 2 && text.substr(text.size() - 2) == "ms")
        return parse_count(text.substr(0, text.size() - 2), what) * 18;
    if (text.size() > 1 && text.back() == 's') return parse_count(text.substr(0, text.size() - 1), what) * 18000;
    return parse_count(text, what);
}

Piece parse_piece(const std::string& text) {
    Piece p;
    p.name = text;
    if (text == "all") {
        p.whole = true;
    } else if (text == "rand") {
        p.random_max = kRandomPieceMax;
    } else if (text == "randburst") {
        p.random_burst = true;
    } else if (text.rfind("rand", 0) == 0) {
        p.random_max = parse_duration(text.substr(4), "pieces");
    } else {
        p.samples = parse_duration(text, "pieces");
    }
    if (!p.whole && !p.random_burst && p.samples == 0 && p.random_max == 0)
        throw std::invalid_argument("pieces: \"" + text + "\" is empty");
    return p;
}

struct Layout {
    char name;
    const char* what;
    int messages;
    bool same;   // the second message repeats the first
    size_t gap;  // samples between the two
};

const Layout kLayouts[] = {
    {'a', "one message", 1, false, 0},
    {'b', "two messages 0.2 s apart", 2, false, 3600},
    {'c', "two messages 3 s apart", 2, false, 54000},
    {'d', "the same again after 2 s", 2, true, 36000},
    {'e', "the same again after 30 s", 2, true, 540000},
};

struct Settings {
    std::vector<MatrixConfig> configs;
    std::vector<Condition> conditions;
    std::vector<Piece> pieces;
    std::vector<size_t> layouts;  // indices into kLayouts
    int seeds = 1;
    int first_seed = 0;
    unsigned threads = 0;
    std::optional<size_t> bytes;
    bool ramp = false;
    size_t lead = kPad;
    size_t tail = kPad;
    std::optional<double> offset_hz;
    std::optional<double> coarse_search_hz;  // the receiver's, in place of the sweep's
    bool keep_whole = false;
    bool fast_length = true;
    bool list = true;
    std::vector<int> pads_s = {0, 1, 3};
    std::vector<int> snrs = {0, 1};
    std::string text;  // the environment's settings, as given
};

std::vector<MatrixConfig> configs_of(const std::vector<std::string>& names, int baud) {
    std::vector<MatrixConfig> out;
    for (const std::string& n : names) {
        MatrixConfig c = find_config(n);
        if (baud == 0 || c.sweep.baud == baud) out.push_back(std::move(c));
    }
    return out;
}

template <size_t N>
std::vector<std::string> names_of(const char* const (&list)[N]) {
    return {std::begin(list), std::end(list)};
}

Settings read_settings(const char* variable, std::vector<std::string> default_configs, int baud, int seeds) {
    Settings s;
    s.seeds = seeds;
    s.conditions = {{std::nullopt}, {0}, {1}, {3}};
    for (const char* p : {"1ms", "10ms", "100ms", "1s", "rand"}) s.pieces.push_back(parse_piece(p));
    for (size_t i = 0; i < std::size(kLayouts); ++i) s.layouts.push_back(i);
    const unsigned hw = std::thread::hardware_concurrency();
    s.threads = hw > 1 ? hw - 1 : 1;
    const char* env = std::getenv(variable);
    s.text = env ? env : "";
    for (const std::string& setting : split(s.text, ' ')) {
        const size_t eq = setting.find('=');
        if (eq == std::string::npos)
            throw std::invalid_argument(std::string(variable) + ": \"" + setting + "\" is no key=value");
        const std::string key = setting.substr(0, eq);
        const std::string value = setting.substr(eq + 1);
        const std::vector<std::string> values = split(value, ',');
        if (key == "configs") {
            default_configs = values;
        } else if (key == "conditions") {
            s.conditions.clear();
            for (const std::string& v : values) {
                if (v == "clean") {
                    s.conditions.push_back({std::nullopt});
                } else if (v.rfind("cliff", 0) == 0) {
                    s.conditions.push_back({v == "cliff" ? 0 : static_cast<int>(parse_int(v.substr(5), key))});
                } else {
                    throw std::invalid_argument("conditions: \"" + v + "\" is neither clean nor cliff+N");
                }
            }
        } else if (key == "pieces") {
            s.pieces.clear();
            for (const std::string& v : values) s.pieces.push_back(parse_piece(v));
        } else if (key == "layouts") {
            s.layouts.clear();
            for (const std::string& v : values) {
                const auto it = std::find_if(std::begin(kLayouts), std::end(kLayouts),
                                             [&](const Layout& l) { return v.size() == 1 && l.name == v[0]; });
                if (it == std::end(kLayouts)) throw std::invalid_argument("layouts: \"" + v + "\" is not one of a-e");
                s.layouts.push_back(static_cast<size_t>(it - std::begin(kLayouts)));
            }
        } else if (key == "seeds") {
            s.seeds = static_cast<int>(parse_count(value, key));
        } else if (key == "first_seed") {
            s.first_seed = static_cast<int>(parse_count(value, key));
        } else if (key == "threads") {
            s.threads = static_cast<unsigned>(std::clamp<size_t>(parse_count(value, key), 1, 1024));
        } else if (key == "bytes") {
            s.bytes = parse_count(value, key);
        } else if (key == "payload") {
            if (value != "ramp" && value != "random") throw std::invalid_argument("payload: ramp or random");
            s.ramp = value == "ramp";
        } else if (key == "lead") {
            s.lead = parse_duration(value, key);
        } else if (key == "tail") {
            s.tail = parse_duration(value, key);
        } else if (key == "offset") {
            s.offset_hz = std::stod(value);
        } else if (key == "search") {
            s.coarse_search_hz = std::stod(value);
        } else if (key == "keep") {
            if (value != "whole" && value != "resume") throw std::invalid_argument("keep: whole or resume");
            s.keep_whole = value == "whole";
        } else if (key == "fast") {
            s.fast_length = parse_int(value, key) != 0;
        } else if (key == "list") {
            s.list = parse_int(value, key) != 0;
        } else if (key == "pads") {
            s.pads_s.clear();
            for (const std::string& v : values)
                s.pads_s.push_back(static_cast<int>(std::min<size_t>(parse_count(v, key), 3600)));
        } else if (key == "snrs") {
            s.snrs.clear();
            for (const std::string& v : values) s.snrs.push_back(static_cast<int>(parse_int(v, key)));
        } else {
            throw std::invalid_argument(std::string(variable) + ": unknown key \"" + key + "\"");
        }
    }
    s.configs = configs_of(default_configs, baud);
    return s;
}

// Runs job(i) for each i of order on `threads` threads (this one among them), in that order.
// Returns the first error a job threw, empty when none did; the other jobs still run.
std::string run_parallel(const std::vector<size_t>& order, unsigned threads, const std::function<void(size_t)>& job) {
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::mutex progress;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const auto work = [&] {
        for (;;) {
            const size_t k = next.fetch_add(1);
            if (k >= order.size()) return;
            try {
                job(order[k]);
            } catch (const std::exception& e) {
                const std::lock_guard<std::mutex> lock(progress);
                if (error.empty()) error = e.what();
            }
            const size_t d = done.fetch_add(1) + 1;
            if (order.size() >= 40 && (d % (order.size() / 20) == 0 || d == order.size())) {
                const std::lock_guard<std::mutex> lock(progress);
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                std::fprintf(stderr, "  %zu / %zu cases, %.0f s\n", d, order.size(), s);
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < std::max(1u, threads); ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    return error;
}

// ---- signals --------------------------------------------------------------------------------

ModemConfig receiver_config(const Settings& s, const MatrixConfig& c) {
    ModemParams p = corvane::bench::modem_params_for(c.sweep);
    if (s.coarse_search_hz) p.coarse_search_hz = *s.coarse_search_hz;
    return ModemConfig(p);
}

// The transmitter's tones offset_hz away from the receiver's.
ModemConfig transmitter_config(const ModemConfig& rx, double offset_hz) {
    ModemParams p = rx;
    p.tone_plan() = corvane::codec::MfskParams(rx.num_tones, rx.baud, rx.sample_rate, rx.center_hz + offset_hz,
                                               rx.tone_spacing_hz, rx.amplitude);
    return ModemConfig(p);
}

size_t burst_samples(const ModemConfig& cfg) {
    return (kPreambleSymbols + corvane::codec::data_symbols_per_block(cfg)) *
           static_cast<size_t>(cfg.samples_per_symbol());
}

// The least length from n on with no prime factor above 31.
size_t fast_length(size_t n) {
    if (n == 0) return 0;
    for (;; ++n) {
        size_t rest = n;
        for (size_t p : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31})
            while (rest % p == 0) rest /= p;
        if (rest <= 1) return n;
    }
}

Bytes make_payload(const Settings& s, const MatrixConfig& c, Pcg64& rng) {
    const size_t n = s.bytes.value_or(static_cast<size_t>(c.sweep.payload_bytes));
    if (!s.ramp) return rng.bytes(n);
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}

// ---- attribution of output bytes to the blocks sent ------------------------------------------

struct SentBlock {
    Bytes payload;
    std::string name;  // mMbB of its first sending
    int sent = 0;
};

// The distinct blocks of the messages, in order of first sending.
std::vector<SentBlock> blocks_of(const std::vector<Bytes>& messages, size_t block_payload) {
    std::vector<SentBlock> blocks;
    for (size_t m = 0; m < messages.size(); ++m) {
        for (size_t at = 0, b = 0; at < messages[m].size(); at += block_payload, ++b) {
            const size_t len = std::min(block_payload, messages[m].size() - at);
            Bytes piece(messages[m].begin() + static_cast<std::ptrdiff_t>(at),
                        messages[m].begin() + static_cast<std::ptrdiff_t>(at + len));
            auto it =
                std::find_if(blocks.begin(), blocks.end(), [&](const SentBlock& s) { return s.payload == piece; });
            if (it == blocks.end()) {
                blocks.push_back({std::move(piece), format("m%zub%zu", m, b), 0});
                it = blocks.end() - 1;
            }
            ++it->sent;
        }
    }
    return blocks;
}

struct Attribution {
    std::vector<int> count;  // per block
    size_t unmatched = 0;    // bytes
};

// Greedy, left to right: at each position the longest block that matches there, or one
// unmatched byte.
Attribution attribute(const Bytes& out, const std::vector<SentBlock>& blocks) {
    std::vector<size_t> by_length(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) by_length[i] = i;
    std::stable_sort(by_length.begin(), by_length.end(),
                     [&](size_t a, size_t b) { return blocks[a].payload.size() > blocks[b].payload.size(); });
    Attribution a;
    a.count.assign(blocks.size(), 0);
    for (size_t pos = 0; pos < out.size();) {
        bool matched = false;
        for (size_t i : by_length) {
            const Bytes& p = blocks[i].payload;
            if (p.empty() || pos + p.size() > out.size()) continue;
            if (std::equal(p.begin(), p.end(), out.begin() + static_cast<std::ptrdiff_t>(pos))) {
                ++a.count[i];
                pos += p.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            ++a.unmatched;
            ++pos;
        }
    }
    return a;
}

// ---- one case -------------------------------------------------------------------------------

struct Case {
    size_t config = 0;  // into Settings::configs
    size_t condition = 0;
    size_t layout = 0;  // into kLayouts
    size_t piece = 0;
    int seed_number = 0;
    uint64_t seed = 0;
    double offset_hz = 0.0;
    double snr_db = INFINITY;
    size_t audio_samples = 0;  // estimated before, exact after the run
};

struct Outcome {
    bool loop_equals_batch = false;
    bool loop_exact = false;
    bool batch_exact = false;
    int sent = 0;
    int lost = 0;        // blocks batch decoded that the loop did not
    int gained = 0;      // blocks the loop decoded that batch did not
    int loop_extra = 0;  // emitted more often than sent
    int batch_extra = 0;
    size_t loop_unmatched = 0;
    size_t batch_unmatched = 0;
    double loop_core = 0.0;  // CPU seconds per audio second
    size_t longest_buffer = 0;
    double kept_bursts = 0.0;
    size_t calls = 0;
    double loop_cpu_s = 0.0;   // its decode calls
    double batch_cpu_s = 0.0;  // the one batch decode
    std::string differs;       // empty when nothing is worth listing
};

std::string describe(const std::vector<SentBlock>& blocks, const Attribution& batch, const Attribution& loop,
                     const Bytes& batch_bytes, const Bytes& loop_bytes) {
    std::string lost, gained, loop_extra, batch_extra;
    const auto add = [](std::string& to, const std::string& item) { to += (to.empty() ? "" : " ") + item; };
    for (size_t i = 0; i < blocks.size(); ++i) {
        const int b = batch.count[i], l = loop.count[i], s = blocks[i].sent;
        const std::string counts = format("%s(S%d B%d L%d)", blocks[i].name.c_str(), s, b, l);
        if (l < b) add(lost, counts);
        if (l > b && l <= s) add(gained, counts);
        if (l > s) add(loop_extra, counts);
        if (b > s) add(batch_extra, counts);
    }
    std::string d;
    const auto part = [&](const char* what, const std::string& items) {
        if (!items.empty()) d += format("; %s %s", what, items.c_str());
    };
    part("loop lost", lost);
    part("loop gained", gained);
    part("loop extra", loop_extra);
    part("batch extra", batch_extra);
    if (loop.unmatched > 0) d += format("; loop unmatched %zu B", loop.unmatched);
    if (batch.unmatched > 0) d += format("; batch unmatched %zu B", batch.unmatched);
    if (d.empty() && loop_bytes != batch_bytes) d = "; same blocks, another order";
    return d;
}

struct Matrix {
    Settings settings;
    std::vector<Case> cases;
};

// The standard pieces alternate the offset from one to the next; others by their name.
uint64_t piece_ordinal(const Piece& p) {
    static const char* const standard[] = {"1ms", "10ms", "100ms", "1s", "rand"};
    for (size_t i = 0; i < std::size(standard); ++i)
        if (p.name == standard[i]) return i;
    return p.code() >> 7;
}

Matrix build_matrix(Settings settings) {
    Matrix m;
    for (size_t ci = 0; ci < settings.configs.size(); ++ci) {
        const MatrixConfig& c = settings.configs[ci];
        // The signal's length depends on the payload's length only.
        const size_t message_samples =
            corvane::codec::encode(Bytes(settings.bytes.value_or(static_cast<size_t>(c.sweep.payload_bytes)), 0),
                                   receiver_config(settings, c))
                .size();
        for (size_t k = 0; k < settings.conditions.size(); ++k) {
            const Condition& cond = settings.conditions[k];
            if (cond.above_cliff && !c.cliff_db) continue;  // no cliff to measure from
            for (size_t li : settings.layouts) {
                for (size_t pi = 0; pi < settings.pieces.size(); ++pi) {
                    for (int r = settings.first_seed; r < settings.first_seed + settings.seeds; ++r) {
                        Case cs;
                        cs.config = ci;
                        cs.condition = k;
                        cs.layout = li;
                        cs.piece = pi;
                        cs.seed_number = r;
                        uint64_t h = mix(0x10095, c.sweep_index);
                        h = mix(h, cond.code());
                        h = mix(h, li);
                        h = mix(h, settings.pieces[pi].code());
                        h = mix(h, static_cast<uint64_t>(r));
                        cs.seed = h & 0x7FFFFFFFu;
                        const uint64_t parity = c.sweep_index + cond.code() + li + piece_ordinal(settings.pieces[pi]) +
                                                static_cast<uint64_t>(r);
                        cs.offset_hz = settings.offset_hz.value_or(parity % 2 == 0 ? 11.0 : -7.0);
                        if (cond.above_cliff) cs.snr_db = *c.cliff_db + *cond.above_cliff;
                        const Layout& l = kLayouts[li];
                        cs.audio_samples = settings.lead + settings.tail + (l.messages > 1 ? l.gap : 0) +
                                           static_cast<size_t>(l.messages) * message_samples;
                        m.cases.push_back(cs);
                    }
                }
            }
        }
    }
    m.settings = std::move(settings);
    return m;
}

struct LoopRun {
    Bytes bytes;
    double cpu_s = 0.0;
    size_t longest = 0;  // buffer handed to a call, its new piece included
    size_t kept = 0;     // most samples a call asked to keep for the next
    size_t calls = 0;
};

LoopRun receiver_loop(const std::vector<float>& audio, const ModemConfig& cfg, const Piece& piece, bool keep_whole,
                      uint64_t seed) {
    Pcg64 rng(seed ^ 0x5EEDULL);
    const size_t random_max = piece.random_burst ? burst_samples(cfg) : piece.random_max;
    LoopRun run;
    DecoderState state;
    std::vector<float> buffer;
    const auto call = [&](bool streaming) {
        run.longest = std::max(run.longest, buffer.size());
        const double before = thread_cpu_seconds();
        const DecodeResult r = corvane::codec::decode(buffer, cfg, streaming, &state);
        run.cpu_s += thread_cpu_seconds() - before;
        ++run.calls;
        run.bytes.insert(run.bytes.end(), r.bytes.begin(), r.bytes.end());
        if (streaming) run.kept = std::max(run.kept, buffer.size() - std::min(r.resume_sample, buffer.size()));
        if (!keep_whole) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.resume_sample));
    };
    for (size_t next = 0; next < audio.size();) {
        size_t take = audio.size() - next;
        if (piece.samples > 0) take = std::min(take, piece.samples);
        if (random_max > 0) take = std::min(take, 1 + static_cast<size_t>(rng.bounded(random_max)));
        buffer.insert(buffer.end(), audio.begin() + static_cast<std::ptrdiff_t>(next),
                      audio.begin() + static_cast<std::ptrdiff_t>(next + take));
        next += take;
        call(true);
    }
    call(false);
    return run;
}

Outcome run_case(const Settings& s, Case& cs) {
    const MatrixConfig& c = s.configs[cs.config];
    const Layout& layout = kLayouts[cs.layout];
    const ModemConfig rx = receiver_config(s, c);
    const ModemConfig tx = transmitter_config(rx, cs.offset_hz);

    Pcg64 payload_rng(cs.seed ^ 0xB10CULL);
    std::vector<Bytes> messages;
    messages.push_back(make_payload(s, c, payload_rng));
    if (layout.messages == 2) {
        if (layout.same) {
            messages.push_back(messages[0]);
        } else {
            Bytes second = make_payload(s, c, payload_rng);
            // ramp payloads would be alike: the second message counts down
            if (s.ramp) std::reverse(second.begin(), second.end());
            messages.push_back(std::move(second));
        }
    }

    std::vector<float> audio(s.lead, 0.0f);
    std::vector<float> signals;  // the messages' own samples, for the noise level
    for (size_t m = 0; m < messages.size(); ++m) {
        if (m > 0) audio.insert(audio.end(), layout.gap, 0.0f);
        const std::vector<float> sig = corvane::codec::encode(messages[m], tx);
        audio.insert(audio.end(), sig.begin(), sig.end());
        signals.insert(signals.end(), sig.begin(), sig.end());
    }
    audio.insert(audio.end(), s.tail, 0.0f);
    if (s.fast_length) audio.resize(fast_length(audio.size()), 0.0f);
    if (std::isfinite(cs.snr_db))
        audio = rx_bench::with_noise(std::move(audio), rx_bench::noise_sigma(signals, kSampleRate, cs.snr_db), cs.seed);
    cs.audio_samples = audio.size();

    const double batch_start = thread_cpu_seconds();
    const Bytes batch = corvane::codec::decode(audio, rx, false, nullptr).bytes;
    const double batch_cpu_s = thread_cpu_seconds() - batch_start;
    const LoopRun loop = receiver_loop(audio, rx, s.pieces[cs.piece], s.keep_whole, cs.seed);

    Bytes expected;
    for (const Bytes& m : messages) expected.insert(expected.end(), m.begin(), m.end());
    const std::vector<SentBlock> blocks = blocks_of(messages, static_cast<size_t>(rx.codec->data_bytes) - 3);
    const Attribution ab = attribute(batch, blocks);
    const Attribution al = attribute(loop.bytes, blocks);

    Outcome o;
    o.loop_equals_batch = loop.bytes == batch;
    o.loop_exact = loop.bytes == expected;
    o.batch_exact = batch == expected;
    for (size_t i = 0; i < blocks.size(); ++i) {
        o.sent += blocks[i].sent;
        o.lost += std::max(0, ab.count[i] - al.count[i]);
        o.gained += std::max(0, std::min(al.count[i], blocks[i].sent) - ab.count[i]);
        o.loop_extra += std::max(0, al.count[i] - blocks[i].sent);
        o.batch_extra += std::max(0, ab.count[i] - blocks[i].sent);
    }
    o.loop_unmatched = al.unmatched;
    o.batch_unmatched = ab.unmatched;
    o.loop_core = loop.cpu_s / (static_cast<double>(audio.size()) / kSampleRate);
    o.longest_buffer = loop.longest;
    o.kept_bursts = static_cast<double>(loop.kept) / static_cast<double>(burst_samples(rx));
    o.calls = loop.calls;
    o.loop_cpu_s = loop.cpu_s;
    o.batch_cpu_s = batch_cpu_s;
    if (!o.loop_equals_batch || o.batch_extra > 0 || o.batch_unmatched > 0)
        o.differs = format("exact L%d B%d, bytes L%zu B%zu", o.loop_exact ? 1 : 0, o.batch_exact ? 1 : 0,
                           loop.bytes.size(), batch.size()) +
                    describe(blocks, ab, al, batch, loop.bytes);
    return o;
}

// ---- tallies and tables ---------------------------------------------------------------------

struct Tally {
    size_t cases = 0;
    size_t equal = 0;
    size_t loop_exact = 0;
    size_t batch_exact = 0;
    long sent = 0;
    long lost = 0;
    long gained = 0;
    long loop_extra = 0;
    size_t loop_extra_cases = 0;
    long batch_extra = 0;
    size_t batch_extra_cases = 0;
    size_t loop_unmatched = 0;
    size_t batch_unmatched = 0;
    double max_core = 0.0;
    double max_bursts = 0.0;
    double loop_cpu_s = 0.0;
    double batch_cpu_s = 0.0;

    void add(const Outcome& o) {
        ++cases;
        equal += o.loop_equals_batch;
        loop_exact += o.loop_exact;
        batch_exact += o.batch_exact;
        sent += o.sent;
        lost += o.lost;
        gained += o.gained;
        loop_extra += o.loop_extra;
        loop_extra_cases += o.loop_extra > 0;
        batch_extra += o.batch_extra;
        batch_extra_cases += o.batch_extra > 0;
        loop_unmatched += o.loop_unmatched;
        batch_unmatched += o.batch_unmatched;
        max_core = std::max(max_core, o.loop_core);
        max_bursts = std::max(max_bursts, o.kept_bursts);
        loop_cpu_s += o.loop_cpu_s;
        batch_cpu_s += o.batch_cpu_s;
    }
};

double percent(double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0.0; }

void print_breakdown(const char* title, const std::vector<std::pair<std::string, Tally>>& rows) {
    std::printf("\n### By %s\n\n", title);
    std::printf(
        "| %s | cases | loop == batch | loop exact | batch exact | lost by loop / sent | gained by loop | "
        "loop extra (cases) | batch extra (cases) | unmatched B loop / batch | max core | most kept (bursts) |\n",
        title);
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& [name, t] : rows)
        std::printf(
            "| %s | %zu | %zu | %zu | %zu | %ld / %ld (%.1f %%) | %ld | %ld (%zu) | %ld (%zu) | %zu / %zu | "
            "%.4f | %.2f |\n",
            name.c_str(), t.cases, t.equal, t.loop_exact, t.batch_exact, t.lost, t.sent,
            percent(static_cast<double>(t.lost), static_cast<double>(t.sent)), t.gained, t.loop_extra,
            t.loop_extra_cases, t.batch_extra, t.batch_extra_cases, t.loop_unmatched, t.batch_unmatched, t.max_core,
            t.max_bursts);
}

std::string snr_text(double snr_db) { return std::isfinite(snr_db) ? format("%+.0f dB", snr_db) : "clean"; }

// Prints the tables; returns whether the loop kept its invariants: no block more often than sent, and
// on clean audio what batch decoding gives.
bool print_matrix(const Matrix& m, const std::vector<Outcome>& out, double wall_s) {
    const Settings& s = m.settings;
    Tally all, clean, noisy;
    std::vector<std::pair<std::string, Tally>> by_piece, by_layout, by_condition, by_config;
    for (const Piece& p : s.pieces) by_piece.push_back({p.name, {}});
    for (size_t li : s.layouts) by_layout.push_back({format("%c: %s", kLayouts[li].name, kLayouts[li].what), {}});
    for (const Condition& c : s.conditions) by_condition.push_back({c.name(), {}});
    for (const MatrixConfig& c : s.configs)
        by_config.push_back({c.name + (c.cliff_db ? format(" (cliff %+d dB)", *c.cliff_db) : " (no cliff)"), {}});
    std::vector<Tally> noisy_by_config(s.configs.size());
    size_t worst_core = 0, worst_buffer = 0, worst_kept = 0;
    for (size_t i = 0; i < m.cases.size(); ++i) {
        const Case& cs = m.cases[i];
        const Outcome& o = out[i];
        all.add(o);
        (std::isfinite(cs.snr_db) ? noisy : clean).add(o);
        by_piece[cs.piece].second.add(o);
        by_layout[static_cast<size_t>(std::find(s.layouts.begin(), s.layouts.end(), cs.layout) - s.layouts.begin())]
            .second.add(o);
        by_condition[cs.condition].second.add(o);
        by_config[cs.config].second.add(o);
        if (std::isfinite(cs.snr_db)) noisy_by_config[cs.config].add(o);
        if (o.loop_core > out[worst_core].loop_core) worst_core = i;
        if (o.longest_buffer > out[worst_buffer].longest_buffer) worst_buffer = i;
        if (o.kept_bursts > out[worst_kept].kept_bursts) worst_kept = i;
    }
    const auto case_name = [&](size_t i) {
        const Case& cs = m.cases[i];
        return format("%s %s %c %s", s.configs[cs.config].name.c_str(), s.conditions[cs.condition].name().c_str(),
                      kLayouts[cs.layout].name, s.pieces[cs.piece].name.c_str());
    };

    std::printf("\n## Receiver loop versus batch decoding\n\n");
    std::printf("settings: %s\n", s.text.empty() ? "(defaults)" : s.text.c_str());
    std::printf("configurations (cliff from results.md):");
    for (const MatrixConfig& c : s.configs)
        std::printf(" %s(%s)", c.name.c_str(), c.cliff_db ? format("%+d", *c.cliff_db).c_str() : "none");
    std::printf("\npieces:");
    for (const Piece& p : s.pieces) std::printf(" %s", p.name.c_str());
    std::printf("; layouts:");
    for (size_t li : s.layouts) std::printf(" %c", kLayouts[li].name);
    std::printf("; seeds per case: %d; lead %zu, tail %zu samples%s; payload %s%s; loop keeps %s\n", s.seeds, s.lead,
                s.tail, s.fast_length ? " and up to a length with no prime factor above 31" : "",
                s.bytes ? format("%zu bytes", *s.bytes).c_str() : "the sweep's length",
                s.ramp ? " (byte i = i)" : " (random bytes)",
                s.keep_whole ? "the whole stream" : "its buffer from resume_sample on");
    std::printf(
        "wall time %.0f s on %u threads; thread CPU time %.1f s in the loops' decode calls, %.1f s in batch decoding "
        "(with all threads busy: run a case alone for its cost on an idle core)\n\n",
        wall_s, s.threads, all.loop_cpu_s, all.batch_cpu_s);

    if (!out.empty() && all.cases > 0) {
        std::printf("| measured | |\n|---|---|\n");
        std::printf("| cases | %zu |\n", all.cases);
        std::printf("| loop output == batch output | %zu |\n", all.equal);
        std::printf("| loop exact / batch exact | %zu / %zu |\n", all.loop_exact, all.batch_exact);
        std::printf("| blocks batch decodes that the loop loses | %ld (of %ld sent) |\n", all.lost, all.sent);
        std::printf("| blocks the loop decodes that batch loses | %ld |\n", all.gained);
        std::printf("| blocks the loop emits more often than sent | %ld, in %zu cases |\n", all.loop_extra,
                    all.loop_extra_cases);
        std::printf("| blocks batch emits more often than sent | %ld, in %zu cases |\n", all.batch_extra,
                    all.batch_extra_cases);
        std::printf("| bytes matching no sent block (loop / batch) | %zu / %zu |\n", all.loop_unmatched,
                    all.batch_unmatched);
        std::printf("| clean audio: loop == batch | %zu / %zu |\n", clean.equal, clean.cases);
        std::printf("| receiver loop: most CPU per audio second | %.4f core (%s) |\n", out[worst_core].loop_core,
                    case_name(worst_core).c_str());
        std::printf("| receiver loop: longest buffer (its new piece included) | %zu samples = %.1f s (%s) |\n",
                    out[worst_buffer].longest_buffer,
                    static_cast<double>(out[worst_buffer].longest_buffer) / kSampleRate,
                    case_name(worst_buffer).c_str());
        std::printf("| receiver loop: most audio kept for the next call | %.2f bursts (%s) |\n",
                    out[worst_kept].kept_bursts, case_name(worst_kept).c_str());

        std::printf("\n### Goal\n\n");
        const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
        if (clean.cases > 0)
            std::printf("- clean audio, loop == batch in every case: %zu / %zu, %s\n", clean.equal, clean.cases,
                        verdict(clean.equal == clean.cases));
        if (noisy.cases > 0) {
            std::printf("- in noise, no duplicate block: loop %ld extra blocks in %zu cases, batch %ld in %zu, %s\n",
                        noisy.loop_extra, noisy.loop_extra_cases, noisy.batch_extra, noisy.batch_extra_cases,
                        verdict(noisy.loop_extra == 0 && noisy.batch_extra == 0));
            std::printf(
                "- in noise, blocks batch decodes that the loop loses at most 0.5 %% of those sent: %ld / %ld = "
                "%.2f %%, %s\n",
                noisy.lost, noisy.sent, percent(static_cast<double>(noisy.lost), static_cast<double>(noisy.sent)),
                verdict(static_cast<double>(noisy.lost) <= 0.005 * static_cast<double>(noisy.sent)));
            size_t worst = 0;
            for (size_t c = 0; c < noisy_by_config.size(); ++c) {
                const auto share = [&](size_t k) {
                    return percent(static_cast<double>(noisy_by_config[k].lost), static_cast<double>(noisy_by_config[k].sent));
                };
                if (share(c) > share(worst)) worst = c;
            }
            if (!noisy_by_config.empty()) {
                const Tally& w = noisy_by_config[worst];
                std::printf("- in noise, at most 2 %% in any configuration: most %ld / %ld = %.2f %% (%s), %s\n", w.lost,
                            w.sent, percent(static_cast<double>(w.lost), static_cast<double>(w.sent)),
                            s.configs[worst].name.c_str(),
                            verdict(static_cast<double>(w.lost) <= 0.02 * static_cast<double>(w.sent)));
            }
            std::printf(
                "- in noise, loop exact within 2 %% of batch exact: %zu vs %zu of %zu cases (%.1f %% of batch's), "
                "%s\n",
                noisy.loop_exact, noisy.batch_exact, noisy.cases,
                percent(static_cast<double>(noisy.loop_exact), static_cast<double>(noisy.batch_exact)),
                verdict(static_cast<double>(noisy.loop_exact) >= 0.98 * static_cast<double>(noisy.batch_exact)));
        }
        std::printf("- receiver loop at most %.2f core: most %.4f, %s; most kept between calls %.2f bursts\n",
                    kCoreBound, all.max_core, verdict(all.max_core <= kCoreBound), all.max_bursts);

        print_breakdown("piece", by_piece);
        print_breakdown("layout", by_layout);
        print_breakdown("condition", by_condition);
        print_breakdown("configuration", by_config);
    }

    if (s.list) {
        size_t listed = 0;
        for (const Outcome& o : out) listed += !o.differs.empty();
        std::printf(
            "\n### Cases that differ (%zu): configuration condition(SNR) layout piece seed-number seed "
            "offset: what differs (S sent, B batch, L loop; blocks mMbB)\n\n",
            listed);
        for (size_t i = 0; i < m.cases.size(); ++i) {
            if (out[i].differs.empty()) continue;
            const Case& cs = m.cases[i];
            std::printf("%s %s(%s) %c %s #%d seed=%llu %+.0fHz: %s\n", s.configs[cs.config].name.c_str(),
                        s.conditions[cs.condition].name().c_str(), snr_text(cs.snr_db).c_str(),
                        kLayouts[cs.layout].name, s.pieces[cs.piece].name.c_str(), cs.seed_number,
                        static_cast<unsigned long long>(cs.seed), cs.offset_hz, out[i].differs.c_str());
        }
        std::printf(
            "\nTo run one alone: CORVANE_MATRIX='configs=C conditions=K layouts=L pieces=P first_seed=N' with "
            "the same other settings (seed number N).\n");
    }
    std::fflush(stdout);
    return clean.equal == clean.cases && all.loop_extra == 0;
}

void print_counters(const Tally& all) {
    std::printf(
        "\ncases=%zu loop_eq_batch=%zu loop_exact=%zu batch_exact=%zu lost=%ld sent=%ld loop_extra=%ld batch_extra=%ld "
        "unmatched=%zu max_core=%.6f\n",
        all.cases, all.equal, all.loop_exact, all.batch_exact, all.lost, all.sent, all.loop_extra, all.batch_extra,
        all.loop_unmatched + all.batch_unmatched, all.max_core);
}

int run_loop_versus_batch(int baud, bool quick) {
    Matrix m;
    try {
        m = build_matrix(
            read_settings("CORVANE_MATRIX", quick ? names_of(kQuickConfigs) : names_of(kMatrixConfigs), baud, 1));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-loop-matrix: %s\n", e.what());
        return 2;
    }
    if (cliffs().empty()) std::printf("no cliffs read from %s: only clean cases run\n", cliffs_path().c_str());
    std::vector<Outcome> out(m.cases.size());
    double wall = 0.0;
    std::string error;
    {
        // The longest audio first, so that no thread is left with a long case at the end.
        std::vector<size_t> order(m.cases.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return m.cases[a].audio_samples > m.cases[b].audio_samples; });
        const auto start = std::chrono::steady_clock::now();
        error = run_parallel(order, m.settings.threads, [&](size_t i) { out[i] = run_case(m.settings, m.cases[i]); });
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (!error.empty()) {
        std::fprintf(stderr, "corvane-loop-matrix: a case failed: %s\n", error.c_str());
        return 2;
    }
    const bool kept = print_matrix(m, out, wall);
    Tally all;
    for (const Outcome& o : out) all.add(o);
    print_counters(all);
    std::fflush(stdout);
    return kept ? 0 : 1;
}

// ---- padded batch decoding ------------------------------------------------------------------

struct PaddedTrial {
    size_t config = 0;
    size_t snr = 0;  // into Settings::snrs
    int seed_number = 0;
};

int run_padded_batch() {
    Settings s;
    try {
        s = read_settings("CORVANE_PADDED", names_of(kPaddedConfigs), 0, 40);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-loop-matrix: %s\n", e.what());
        return 2;
    }
    std::vector<PaddedTrial> trials;
    for (size_t c = 0; c < s.configs.size(); ++c) {
        if (!s.configs[c].cliff_db) continue;
        for (size_t k = 0; k < s.snrs.size(); ++k)
            for (int r = 0; r < s.seeds; ++r) trials.push_back({c, k, r});
    }
    // exact[trial][pad]
    std::vector<std::vector<char>> exact(trials.size(), std::vector<char>(s.pads_s.size(), 0));
    double wall = 0.0;
    std::string error;
    {
        std::vector<size_t> order(trials.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        const auto start = std::chrono::steady_clock::now();
        error = run_parallel(order, s.threads, [&](size_t i) {
            const PaddedTrial& t = trials[i];
            const MatrixConfig& c = s.configs[t.config];
            const double snr = *c.cliff_db + s.snrs[t.snr];
            uint64_t h = mix(0xBADD, c.sweep_index);
            h = mix(h, static_cast<uint64_t>(s.snrs[t.snr] + 1000));
            h = mix(h, static_cast<uint64_t>(t.seed_number));
            const uint64_t seed = h & 0x7FFFFFFFu;
            const ModemConfig rx = receiver_config(s, c);
            const ModemConfig tx = transmitter_config(rx, s.offset_hz.value_or(t.seed_number % 2 == 0 ? 11.0 : -7.0));
            Pcg64 payload_rng(seed ^ 0xB10CULL);
            const Bytes message = make_payload(s, c, payload_rng);
            const std::vector<float> clean = corvane::codec::encode(message, tx);
            const double sigma = rx_bench::noise_sigma(clean, kSampleRate, snr);
            const std::vector<float> noisy = rx_bench::with_noise(clean, sigma, seed);
            for (size_t p = 0; p < s.pads_s.size(); ++p) {
                const size_t pad = static_cast<size_t>(s.pads_s[p]) * 18000;
                std::vector<float> audio = rx_bench::with_noise(std::vector<float>(pad, 0.0f), sigma, seed ^ 0xAAAA);
                audio.insert(audio.end(), noisy.begin(), noisy.end());
                const std::vector<float> after =
                    rx_bench::with_noise(std::vector<float>(pad, 0.0f), sigma, seed ^ 0xBBBB);
                audio.insert(audio.end(), after.begin(), after.end());
                exact[i][p] = corvane::codec::decode(audio, rx, false, nullptr).bytes == message;
            }
        });
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (!error.empty()) {
        std::fprintf(stderr, "corvane-loop-matrix: a trial failed: %s\n", error.c_str());
        return 2;
    }

    std::printf("\n## Batch decoding of a message with noise around it\n\n");
    std::printf("settings: %s\n", s.text.empty() ? "(defaults)" : s.text.c_str());
    std::printf(
        "exact decodes of %d seeds; the message's own noise is the same with every padding; wall time %.0f s "
        "on %u threads\n\n",
        s.seeds, wall, s.threads);
    std::printf("| configuration | SNR |");
    for (int pad : s.pads_s) std::printf(pad == 0 ? " bare |" : " %d s either side |", pad);
    std::printf(" worst padding short of bare |\n|---|---|");
    for (size_t p = 0; p < s.pads_s.size(); ++p) std::printf("---:|");
    std::printf("---:|\n");
    double worst_shortfall = 0.0;
    for (size_t c = 0; c < s.configs.size(); ++c) {
        if (!s.configs[c].cliff_db) {
            std::printf("| %s | no cliff in results.md |\n", s.configs[c].name.c_str());
            continue;
        }
        for (size_t k = 0; k < s.snrs.size(); ++k) {
            std::vector<int> ok(s.pads_s.size(), 0);
            for (size_t i = 0; i < trials.size(); ++i) {
                if (trials[i].config != c || trials[i].snr != k) continue;
                for (size_t p = 0; p < s.pads_s.size(); ++p) ok[p] += exact[i][p];
            }
            std::printf("| %s | %s (%s) |", s.configs[c].name.c_str(),
                        snr_text(*s.configs[c].cliff_db + s.snrs[k]).c_str(), Condition{s.snrs[k]}.name().c_str());
            for (int n : ok) std::printf(" %d / %d |", n, s.seeds);
            // The shortfall of the worst padding against the bare message, in points of decode rate.
            const auto bare = std::find(s.pads_s.begin(), s.pads_s.end(), 0);
            if (bare == s.pads_s.end() || s.seeds == 0) {
                std::printf(" |\n");
                continue;
            }
            const int bare_ok = ok[static_cast<size_t>(bare - s.pads_s.begin())];
            int worst = bare_ok;
            for (int n : ok) worst = std::min(worst, n);
            const double shortfall = percent(bare_ok - worst, s.seeds);
            worst_shortfall = std::max(worst_shortfall, shortfall);
            std::printf(" %.1f points |\n", shortfall);
        }
    }
    std::printf("\n- goal, padded within 5 %% of bare at cliff and cliff + 1 dB: worst shortfall %.1f points, %s\n",
                worst_shortfall, worst_shortfall <= 5.0 ? "met" : "NOT met");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Receiver loop versus batch decoding over a matrix of cases; batch decoding with noise around a message"};
    std::string what = "loop";
    int baud = 0;
    bool quick = false;
    app.add_option("measurement", what, "loop (the default) or padded")->check(CLI::IsMember({"loop", "padded"}));
    app.add_option("--baud", baud, "one symbol rate of the matrix (45 or 300; 0: both)")
        ->check(CLI::IsMember({0, 45, 300}));
    app.add_flag("--quick", quick, "six configurations in place of 24");
    CLI11_PARSE(app, argc, argv);
    return what == "padded" ? run_padded_batch() : run_loop_versus_batch(baud, quick);
}
