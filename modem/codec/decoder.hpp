#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modem/codec/config.hpp"
#include "modem/codec/decode_trace.hpp"
#include "modem/codec/decoder_state.hpp"

namespace corvane::codec {

struct DecodeResult {
    std::vector<uint8_t> bytes;
    size_t resume_sample = 0;
    // The buffer did not continue the state's stream (the samples it was to keep are not in it): that
    // stream ended, its held and pending blocks are at the front of `bytes`, and the buffer began a
    // new stream.
    bool new_stream = false;
};

// A batch decode is a stream of one buffer, decided and ended in one call: streaming = false and no
// state. A streaming caller keeps a DecoderState and passes each new buffer with streaming = true:
// the samples of its last buffer from the resume_sample it was given on, followed by what arrived
// since. It may keep more before them (a margin, its whole buffer, a ring of its own): the kept
// samples are found by their content wherever they are. A buffer that does not hold them begins a new
// stream and says so (DecodeResult::new_stream, and a WARNING in the log). A final call with
// streaming = false and the same state ends the stream and leaves the state as a new one. A state
// serves the configuration its stream began with: a call with another throws ConfigError and leaves
// the state as it was.
DecodeResult decode(const std::vector<float>& samples, const ModemConfig& config, bool streaming,
                    DecoderState* state);
DecodeResult decode(const float* samples, size_t count, const ModemConfig& config, bool streaming,
                    DecoderState* state, DecodeTrace* trace = nullptr);

// The most samples a streaming caller holds between calls (from resume_sample to the end of its
// buffer), however long the stream: the audio that the decisions still to be made wait for, and,
// while no offset is locked, the audio since the rewind point. (Of older audio the stream keeps
// only the symbol energies a later decision may read.)
size_t stream_buffer_bound(const ModemConfig& config);

// Payloads of the held and pending blocks not yet emitted, ascending; empties the block bookkeeping.
std::vector<uint8_t> drain_decoder_state(DecoderState& state);

}  // namespace corvane::codec
