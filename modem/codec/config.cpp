/*
 * Checks a modem configuration and derives from it the tone frequencies and the number of data
 * symbols in a block. The MfskParams constructor checks the tone count, lays the tones out
 * symmetrically about center_hz, and raises the centre until the lowest tone reaches kMinToneHz.
 * It then rejects too few samples per symbol and any tone at or above Nyquist. ModemConfig adds
 * checks on the block counts and builds the block codec. data_symbols_per_block sizes a burst's
 * data from that codec and the interleaver.
 */
#include "modem/codec/config.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace corvane::codec {

void validate_num_tones(int num_tones) {
    if (num_tones == 1) return;
    // n & (n - 1) clears the lowest set bit, so it is zero only for a single set bit: 8 & 7 = 0,
    // but 6 & 5 = 4.
    if (num_tones >= 2 && (num_tones & (num_tones - 1)) == 0) return;
    throw ConfigError("num_tones must be 1 or a power of 2 >= 2, got " + std::to_string(num_tones));
}

int alphabet_size(int num_tones) { return num_tones == 1 ? 2 : num_tones; }

// Counts halvings down to 1: an alphabet of 8 gives 4, 2, 1, so 3 bits. One tone has an alphabet
// of 2, so 1 bit.
int bits_for_tones(int num_tones) {
    int a = alphabet_size(num_tones);
    int count = 0;
    while (a >= 2) {
        a /= 2;
        ++count;
    }
    return count;
}

MfskParams::MfskParams(int num_tones_, double baud_, double sample_rate_, double center_hz_,
                       double tone_spacing_hz_, double amplitude_)
    : baud(baud_),
      sample_rate(sample_rate_),
      center_hz(center_hz_),
      tone_spacing_hz(tone_spacing_hz_),
      amplitude(amplitude_),
      num_tones(num_tones_) {
    validate_num_tones(num_tones);

    std::vector<double> offsets;
    if (num_tones == 1) {
        offsets.push_back(0.0);
    } else {
        // Offsets are centred on zero: 4 tones 300 Hz apart give h = 1.5 and offsets -450, -150,
        // 150, 450. Around 1500 Hz the lowest tone is 1050, so no shift is needed.
        const double h = static_cast<double>(num_tones - 1) * 0.5;
        offsets.reserve(static_cast<size_t>(num_tones));
        for (int i = 0; i < num_tones; ++i) offsets.push_back((static_cast<double>(i) - h) * tone_spacing_hz);
    }
    const double lowest = *std::min_element(offsets.begin(), offsets.end()) + center_hz;
    // center_hz itself is raised, so the tones built next and the stored centre agree.
    if (lowest < kMinToneHz) center_hz = center_hz + (kMinToneHz - lowest);
    tones.reserve(offsets.size());
    for (double o : offsets) tones.push_back(o + center_hz);

    // Checked after the tones are built, so this error can follow a centre shift. With the
    // defaults, 18000 / 300 gives 60.
    if (samples_per_symbol() < kMinSamplesPerSymbol)
        throw ConfigError("sample_rate / baud must be >= 8 samples per symbol");

    const double top = *std::max_element(tones.begin(), tones.end());
    // With the defaults the top tone is 1950 Hz, well under 9000.
    if (top >= sample_rate * 0.5) {
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "top tone %.0f Hz exceeds Nyquist (%.0f Hz) -- num_tones=%d at %g baud needs more "
                      "bandwidth than the sample rate provides",
                      top, sample_rate * 0.5, num_tones, baud);
        throw NyquistError(buf);
    }
}

int MfskParams::samples_per_symbol() const { return static_cast<int32_t>(std::lround(sample_rate / baud)); }
int MfskParams::alphabet_size() const { return codec::alphabet_size(num_tones); }
int MfskParams::bits_per_symbol() const { return bits_for_tones(num_tones); }

ModemParams::ModemParams() : MfskParams(4, 300.0, 18000.0, 1500.0, 300.0, 0.25) {}

ModemConfig::ModemConfig(const ModemParams& params) : ModemParams(params) {
    if (sync_every_blocks < 1) throw ConfigError("sync_every_blocks must be >= 1");
    if (rs_data_bytes < 1) throw ConfigError("rs_data_bytes must be >= 1");
    if (block_repeats < 1) throw ConfigError("block_repeats must be >= 1");
    try {
        // The codec reports bad sizes as std::invalid_argument; callers see only ConfigError.
        codec = std::make_shared<const rs::BlockCodec>(rs::BlockCodecParams{rs_data_bytes, rs_parity_bytes, crc});
    } catch (const std::invalid_argument& e) {
        throw ConfigError(e.what());
    }
}

uint64_t data_symbols_per_block(const ModemConfig& config) {
    const rs::BlockCodec& c = *config.codec;
    // With the defaults this is 16 + 8 + 4 = 28 bytes.
    const int32_t block = c.data_bytes + c.parity_bytes + (c.crc ? 4 : 0);
    // With the defaults, 16 * 28 + 12 = 460. This is padded to the 8 * 32 = 256 unit, giving 512,
    // then to 2 bits per symbol, giving 256 symbols.
    const uint64_t coded = 16 * static_cast<uint64_t>(static_cast<int64_t>(block)) + 12;
    const int64_t unit = static_cast<int64_t>(config.interleave_rows) * static_cast<int64_t>(config.interleave_cols);
    uint64_t padded = rs::round_up(coded, static_cast<uint64_t>(unit));
    const uint64_t b = static_cast<uint64_t>(config.bits_per_symbol());
    padded = rs::round_up(padded, b);
    // Guards the division, returning 0 symbols when bits_per_symbol is 0.
    return b == 0 ? 0 : padded / b;
}

}  // namespace corvane::codec
