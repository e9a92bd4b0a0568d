// A receiver loop: audio arrives in 10 ms pieces, as from a sound card, and each piece is handed to
// the decoder together with the samples that the last call said to keep.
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

    // What the sound card will hear: 1 s of silence, the message, 1 s of silence. The message
    // starts a whole number of symbols into the audio (300 symbols of 60 samples).
    const std::string text = "Meet at the north gate at ten";
    const std::vector<float> message = encode(std::vector<uint8_t>(text.begin(), text.end()), config);
    std::vector<float> air(18000, 0.0f);
    air.insert(air.end(), message.begin(), message.end());
    air.insert(air.end(), 18000, 0.0f);

    DecoderState state;         // one per stream
    std::vector<float> buffer;  // the samples kept from the last call, then the new piece
    std::string received;
    const size_t piece = 180;  // 10 ms at 18 kHz
    for (size_t at = 0; at < air.size(); at += piece) {
        const size_t end = std::min(air.size(), at + piece);
        buffer.insert(buffer.end(), air.begin() + at, air.begin() + end);
        const DecodeResult r = decode(buffer, config, /*streaming=*/true, &state);
        received.append(r.bytes.begin(), r.bytes.end());
        // Keep the samples from resume_sample on: the next call starts there.
        buffer.erase(buffer.begin(), buffer.begin() + r.resume_sample);
    }
    // The stream has ended: one last call hands back what is still held.
    const DecodeResult last = decode(buffer, config, /*streaming=*/false, &state);
    received.append(last.bytes.begin(), last.bytes.end());

    std::printf("received \"%s\"\n", received.c_str());
    return received == text ? 0 : 1;
}
