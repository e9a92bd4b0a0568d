// One message encoded to audio samples and decoded back in one batch call.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "modem/codec/config.hpp"
#include "modem/codec/decoder.hpp"
#include "modem/codec/encoder.hpp"

int main() {
    using namespace corvane::codec;

    ModemParams params;  // defaults: 4 tones at 300 baud, 18 kHz, 16/8 Reed-Solomon blocks
    params.tone_plan() = MfskParams(/*num_tones=*/8, /*baud=*/300.0, /*sample_rate=*/18000.0,
                                    /*center_hz=*/1500.0, /*tone_spacing_hz=*/300.0, /*amplitude=*/0.25);
    params.block_repeats = 2;          // every block sent twice
    const ModemConfig config(params);  // throws corvane::ConfigError when invalid

    const std::string text = "Hello from corvane";
    const std::vector<float> audio = encode(std::vector<uint8_t>(text.begin(), text.end()), config);

    const DecodeResult result = decode(audio, config, /*streaming=*/false, /*state=*/nullptr);
    const std::string received(result.bytes.begin(), result.bytes.end());
    std::printf("%zu samples, received \"%s\"\n", audio.size(), received.c_str());
    return received == text ? 0 : 1;
}
