#pragma once

// Recordings as a user makes them from a clean signal: silence or a little noise before and
// after, a small frequency offset, two or three messages in one file with gaps between them.
// Shared by the clean-recording tests and the whole matrix of them in bench/.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "modem/codec/config.hpp"
#include "modem/codec/encoder.hpp"
#include "modem/support/pcg64.hpp"
#include "tests/codec/decoder_fixtures.hpp"

namespace corvane::codec::testing_support {

// Printable bytes from a seeded generator: a payload that looks like none of the others.
inline std::vector<uint8_t> random_text(size_t length, uint64_t seed) {
    Pcg64 rng(seed);
    std::vector<uint8_t> out(length);
    for (uint8_t& b : out) b = static_cast<uint8_t>(32 + rng.next_u64() % 95);
    return out;
}

// Seconds of audio as whole symbols: the decoder counts its symbol grid from the first sample.
inline size_t whole_symbols(const ModemConfig& cfg, double seconds) {
    const size_t n = symbol_samples(cfg);
    return static_cast<size_t>(seconds * cfg.sample_rate) / n * n;
}

// The payload lengths that matter for blocking: one byte, one full block, one block and a byte.
inline std::vector<size_t> payload_lengths(const ModemConfig& cfg) {
    const size_t block = static_cast<size_t>(cfg.codec->data_bytes) - 3;
    return {1, block, block + 1};
}

// What was recorded and what was sent in it.
struct Recorded {
    std::vector<float> samples;
    std::vector<uint8_t> sent;
};

enum class Padding { kNone, kZerosBothEnds, kZerosBefore, kNoiseBothEnds };

inline constexpr Padding kPaddings[] = {Padding::kNone, Padding::kZerosBothEnds, Padding::kZerosBefore,
                                        Padding::kNoiseBothEnds};

inline const char* padding_name(Padding p) {
    switch (p) {
        case Padding::kNone: return "no padding";
        case Padding::kZerosBothEnds: return "0.5 s of zeros at both ends";
        case Padding::kZerosBefore: return "3 s of zeros before";
        case Padding::kNoiseBothEnds: return "0.5 s at both ends, 30 dB";
    }
    return "";
}

inline std::vector<float> padded(const std::vector<float>& signal, const ModemConfig& cfg, Padding p, uint64_t seed) {
    const size_t half = whole_symbols(cfg, 0.5);
    std::vector<float> out;
    switch (p) {
        case Padding::kNone:
            return signal;
        case Padding::kZerosBothEnds:
        case Padding::kNoiseBothEnds:
            out.assign(half, 0.0f);
            append(out, signal);
            out.insert(out.end(), half, 0.0f);
            break;
        case Padding::kZerosBefore:
            out.assign(whole_symbols(cfg, 3.0), 0.0f);
            append(out, signal);
            break;
    }
    return p == Padding::kNoiseBothEnds ? with_noise(out, cfg.sample_rate, 30.0, seed) : out;
}

// One message of random text, sent offset_hz high, with its padding.
inline Recorded one_message(const ModemConfig& cfg, size_t length, Padding padding, double offset_hz, uint64_t seed) {
    Recorded r;
    r.sent = random_text(length, seed);
    const std::vector<float> signal = encode(r.sent, offset_hz != 0.0 ? shifted(cfg, offset_hz) : cfg);
    r.samples = padded(signal, cfg, padding, seed);
    return r;
}

// count samples of the noise a 10 dB channel would add to the signal.
inline std::vector<float> channel_noise(const std::vector<float>& signal, size_t count, double sample_rate,
                                        uint64_t seed) {
    double sum = 0.0;
    for (float x : signal) sum += static_cast<double>(x) * x;
    const double power = sum / static_cast<double>(signal.size());
    const double sigma = std::sqrt(((sample_rate * power) / 6000.0) / 10.0);
    Pcg64 rng(seed);
    std::vector<float> out(count);
    for (float& x : out) x = static_cast<float>(rng.standard_normal() * sigma);
    return out;
}

enum class Gap { kNone, kSilenceTenth, kSilenceSecond, kRandomSilence, kRandomNoise };

inline constexpr Gap kGaps[] = {Gap::kNone, Gap::kSilenceTenth, Gap::kSilenceSecond, Gap::kRandomSilence,
                                Gap::kRandomNoise};

inline const char* gap_name(Gap g) {
    switch (g) {
        case Gap::kNone: return "no gap";
        case Gap::kSilenceTenth: return "0.1 s of silence";
        case Gap::kSilenceSecond: return "1 s of silence";
        case Gap::kRandomSilence: return "random silence";
        case Gap::kRandomNoise: return "random noise";
    }
    return "";
}

// count messages of random text, one after another with the gap between them.
inline Recorded messages_with_gaps(const ModemConfig& cfg, size_t length, Gap gap, size_t count, uint64_t seed) {
    Pcg64 rng(seed);
    Recorded r;
    for (size_t m = 0; m < count; ++m) {
        const std::vector<uint8_t> message = random_text(length, seed * 7 + m);
        const std::vector<float> signal = encode(message, cfg);
        if (m > 0) {
            size_t samples = 0;
            switch (gap) {
                case Gap::kNone: break;
                case Gap::kSilenceTenth: samples = whole_symbols(cfg, 0.1); break;
                case Gap::kSilenceSecond: samples = whole_symbols(cfg, 1.0); break;
                case Gap::kRandomSilence:
                case Gap::kRandomNoise:
                    samples = whole_symbols(cfg, static_cast<double>(rng.next_u64() % 2000) / 1000.0);
                    break;
            }
            append(r.samples, gap == Gap::kRandomNoise ? channel_noise(signal, samples, cfg.sample_rate, seed + m)
                                                       : std::vector<float>(samples, 0.0f));
        }
        append(r.samples, signal);
        r.sent.insert(r.sent.end(), message.begin(), message.end());
    }
    return r;
}

}  // namespace corvane::codec::testing_support
