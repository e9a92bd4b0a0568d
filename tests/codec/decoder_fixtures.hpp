#pragma once

// Signals and log capture shared by the decoder's tests: configurations, those the benchmark
// sweeps, a burst builder that can give a copy any interleaver key, the channel noise of the
// benchmark, and a callback logger that keeps every record. (No test framework: the clean-recording
// matrix in bench/ builds its recordings with these too.)

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "modem/codec/config.hpp"
#include "modem/codec/decoder.hpp"
#include "modem/codec/encoder.hpp"
#include "modem/codec/mfsk.hpp"
#include "modem/codec/preamble.hpp"
#include "modem/fec/block_codec.hpp"
#include "modem/fec/convolutional.hpp"
#include "modem/fec/interleaver.hpp"
#include "modem/support/logger.hpp"
#include "modem/support/pcg64.hpp"

namespace corvane::codec::testing_support {

// The benchmark's test payload; the one-tone configurations use its first 16 bytes.
inline const std::string kPayloadText =
    "1VAqGzXtEK5FrVMp59Z4tT4RDgBM58E2qYIaTzZQaF2pu2mJp8YCfuG6gISIZI8MLCLyKsllMPEfV36146IySrZ14L7KCP 5XfME";

inline std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

inline std::vector<uint8_t> payload(size_t length) { return bytes_of(kPayloadText.substr(0, length)); }

// A distinct payload of any length (letters, cycling).
inline std::vector<uint8_t> letters(size_t length, char first = 'a') {
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(first + static_cast<char>(i % 26));
    return out;
}

// The benchmark's parameter choices: spacing = baud, 18 kHz, centre 1500 Hz, amplitude 0.25.
inline ModemParams params(int tones, double baud, int data = 16, int parity = 8, int repeats = 1) {
    ModemParams p;
    p.tone_plan() = MfskParams(tones, baud, 18000.0, 1500.0, baud, 0.25);
    p.rs_data_bytes = data;
    p.rs_parity_bytes = parity;
    p.block_repeats = repeats;
    return p;
}

inline ModemConfig config(int tones, double baud, int data = 16, int parity = 8, int repeats = 1) {
    return ModemConfig(params(tones, baud, data, parity, repeats));
}

// One configuration the benchmark sweeps, with the length of the payload it sends.
struct SweepCase {
    int baud = 0;
    int rs_data_bytes = 0;
    int rs_parity_bytes = 0;
    int block_repeats = 0;
    int num_tones = 0;
    size_t payload_bytes = 0;  // of kPayloadText: 16 with one tone, else 100

    ModemParams params() const {
        return testing_support::params(num_tones, baud, rs_data_bytes, rs_parity_bytes, block_repeats);
    }
    ModemConfig config() const { return ModemConfig(params()); }
};

// For test parameter listings.
inline void PrintTo(const SweepCase& c, std::ostream* os) {
    *os << c.baud << " baud, " << c.rs_data_bytes << "/" << c.rs_parity_bytes << " bytes, x" << c.block_repeats
        << ", " << c.num_tones << " tones, " << c.payload_bytes << "-byte payload";
}

// Every configuration of the benchmark's sweep, in its order: the modem's tests do not link the
// benchmark, whose own tests hold this list to the one it sweeps.
inline std::vector<SweepCase> sweep_cases() {
    constexpr int kBlockSizes[][2] = {{16, 8}, {32, 8}, {128, 32}};
    std::vector<SweepCase> out;
    for (int baud : {45, 300})
        for (const auto& rs : kBlockSizes)
            for (int repeats : {1, 2, 4, 8})
                for (int tones : {1, 2, 4, 8, 16})
                    out.push_back({baud, rs[0], rs[1], repeats, tones, tones == 1 ? size_t{16} : size_t{100}});
    return out;
}

// The same configuration with every tone shift_hz higher (the stored, possibly lifted,
// centre moves, so the shift is not lifted away).
inline ModemConfig shifted(const ModemConfig& cfg, double shift_hz) {
    ModemParams p = cfg;
    p.tone_plan() = MfskParams(cfg.num_tones, cfg.baud, cfg.sample_rate, cfg.center_hz + shift_hz,
                               cfg.tone_spacing_hz, cfg.amplitude);
    return ModemConfig(p);
}

inline size_t symbol_samples(const ModemConfig& cfg) { return static_cast<size_t>(cfg.samples_per_symbol()); }
inline size_t burst_symbols(const ModemConfig& cfg) {
    return static_cast<size_t>(kPreambleLength) + data_symbols_per_block(cfg);
}

// One burst (preamble + one copy) of a block, interleaved with any key: lets a test send a
// copy under a key that does not belong to its header index.
inline std::vector<float> burst(const ModemConfig& cfg, int block_index, const std::vector<uint8_t>& piece,
                                uint32_t key) {
    std::vector<uint8_t> data(static_cast<size_t>(cfg.codec->data_bytes), 0);
    data[0] = static_cast<uint8_t>(piece.size());
    data[1] = static_cast<uint8_t>(block_index >> 8);
    data[2] = static_cast<uint8_t>(block_index & 0xFF);
    std::copy(piece.begin(), piece.end(), data.begin() + 3);
    const std::vector<uint8_t> coded = fec::convolutional_encode(rs::bytes_to_bits(cfg.codec->encode(data)));
    const std::vector<uint8_t> bits = rs::pad_to_multiple(
        fec::interleave(coded, {cfg.interleave_rows, cfg.interleave_cols}, key),
        static_cast<size_t>(cfg.bits_per_symbol()));
    std::vector<int> symbols = preamble_symbols(cfg.num_tones);
    const std::vector<int> data_symbols = bits_to_symbols(bits, cfg.num_tones);
    symbols.insert(symbols.end(), data_symbols.begin(), data_symbols.end());
    return modulate(symbols, cfg);
}

// The key of copy j of a block, as the transmitter chooses it.
inline uint32_t copy_key(const ModemConfig& cfg, int block_index, int copy) {
    const size_t keys = fec::permutation_count();
    const size_t step = std::max<size_t>(1, keys / static_cast<size_t>(cfg.block_repeats));
    return static_cast<uint32_t>((static_cast<size_t>(block_index) + static_cast<size_t>(copy) * step) % keys);
}

inline std::vector<float> closing_preamble(const ModemConfig& cfg) {
    return modulate(preamble_symbols(cfg.num_tones), cfg);
}

inline std::vector<float> silence(const ModemConfig& cfg, size_t symbols) {
    return std::vector<float>(symbols * symbol_samples(cfg), 0.0f);
}

inline void append(std::vector<float>& to, const std::vector<float>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Silences data symbols [first, first + count) of a burst produced by burst().
inline void silence_data(const ModemConfig& cfg, std::vector<float>& one_burst, size_t first, size_t count) {
    const size_t n = symbol_samples(cfg);
    const size_t from = (static_cast<size_t>(kPreambleLength) + first) * n;
    std::fill(one_burst.begin() + static_cast<std::ptrdiff_t>(from),
              one_burst.begin() + static_cast<std::ptrdiff_t>(from + count * n), 0.0f);
}

// The benchmark's channel: white noise whose power in 3 kHz is the signal power / SNR.
inline std::vector<float> with_noise(const std::vector<float>& samples, double sample_rate, double snr_db,
                                     uint64_t seed) {
    double sum = 0.0;
    for (float s : samples) {
        const double x = s;
        sum += x * x;
    }
    const double power = sum / static_cast<double>(samples.size());
    const double snr_lin = std::pow(10.0, snr_db / 10.0);
    const double sigma = std::sqrt(((sample_rate * power) / 6000.0) / snr_lin);
    Pcg64 rng(seed);
    std::vector<float> noisy(samples.size());
    for (size_t j = 0; j < samples.size(); ++j)
        noisy[j] = samples[j] + static_cast<float>(rng.standard_normal() * sigma);
    return noisy;
}

struct LogRecord {
    int level;
    std::string message;
};

// Collects every record of the decoder at DEBUG and above for the lifetime of the object.
class LogCapture {
public:
    LogCapture() {
        log_to_callback([this](int level, const std::string& name, const std::string& message) {
            if (name == decode_logger_name()) records.push_back({level, message});
        }, 10);
    }
    ~LogCapture() { log_disable(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool has(const std::string& message) const {
        return std::any_of(records.begin(), records.end(), [&](const LogRecord& r) { return r.message == message; });
    }
    bool has_prefix(const std::string& prefix) const { return !with_prefix(prefix).empty(); }
    bool mentions(const std::string& part) const {
        return std::any_of(records.begin(), records.end(),
                           [&](const LogRecord& r) { return r.message.find(part) != std::string::npos; });
    }
    // The first message starting with prefix, or "" when there is none.
    std::string with_prefix(const std::string& prefix) const {
        for (const LogRecord& r : records)
            if (r.message.rfind(prefix, 0) == 0) return r.message;
        return "";
    }
    int level_of(const std::string& message) const {
        for (const LogRecord& r : records)
            if (r.message == message) return r.level;
        return -1;
    }
    std::string all() const {
        std::string text;
        for (const LogRecord& r : records) text += std::to_string(r.level) + " " + r.message + "\n";
        return text;
    }
    void clear() { records.clear(); }

    std::vector<LogRecord> records;
};

inline DecodeResult decode_batch(const std::vector<float>& samples, const ModemConfig& cfg) {
    return decode(samples, cfg, false, nullptr);
}

}  // namespace corvane::codec::testing_support
