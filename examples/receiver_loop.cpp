// A receiver loop: the audio arrives in 10 ms pieces, as from a sound card.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "modem/codec/config.hpp"
#include "modem/codec/decoder.hpp"
#include "modem/codec/encoder.hpp"

int main() {
    using namespace corvane::codec;

    const ModemConfig config{ModemParams()};  // 4 tones at 300 baud, 18 kHz

    // What the receiver hears: 1 s of silence (300 whole symbols), then the message.
    const std::string text = "Meet at the north gate at ten";
    const std::vector<float> message = encode(std::vector<uint8_t>(text.begin(), text.end()), config);
    std::vector<float> air(18000, 0.0f);
    air.insert(air.end(), message.begin(), message.end());

    DecoderState state;         // one per stream
    std::vector<float> buffer;  // what the last call said to keep, then the new piece
    std::string received;
    const size_t piece = 180;   // 10 ms at 18 kHz
    for (size_t at = 0; at < air.size(); at += piece) {
        buffer.insert(buffer.end(), air.begin() + at, air.begin() + std::min(air.size(), at + piece));
        const DecodeResult r = decode(buffer, config, /*streaming=*/true, &state);
        received.append(r.bytes.begin(), r.bytes.end());
        buffer.erase(buffer.begin(), buffer.begin() + r.resume_sample);  // keep from resume_sample on
    }
    // The stream has ended: a last call returns what is still held.
    const DecodeResult last = decode(buffer, config, /*streaming=*/false, &state);
    received.append(last.bytes.begin(), last.bytes.end());

    std::printf("received \"%s\"\n", received.c_str());
    return received == text ? 0 : 1;
}
