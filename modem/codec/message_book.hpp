#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "modem/codec/decoder_state.hpp"

namespace corvane::codec {

// The block bookkeeping of the current message: which blocks were accepted, finalised, held back and
// emitted. The containers are the state's, so that it goes on across the calls of a stream.
//
// A block is pending from its first accepted copy on (it keeps that copy's payload) until all its
// copies are accepted or have been read, then finalised, then emitted: at once in batch mode, and in
// a streaming call once no lower block is pending (until then it is held). Within a call,
// `finalised` holds the blocks finalised since the last emission and the output the payloads
// emitted, in emission order.
class MessageBook {
public:
    using Payload = std::vector<uint8_t>;

    MessageBook(DecoderState& state, bool hold_back, int32_t repeats);

    void take_copy(int block, Payload payload);
    void take_combined(int block, Payload payload);
    // Every copy of the blocks up to `block` has been read.
    void complete_through(int64_t block);
    // The message ends (another one begins, or the stream ends): its pending blocks go out as they
    // are, and its indices are free again.
    void end_message();
    // The end of a call: with hold_back what is ready is emitted and the rest waits; otherwise
    // everything goes out.
    void end_call();

    // Whether a copy of the block has been accepted in the current message.
    bool holds(int block) const;

    std::vector<uint8_t>& output() { return out_; }

    // The payloads of the held and pending blocks not yet emitted, ascending; empties the block
    // bookkeeping but `emitted`.
    static std::vector<uint8_t> drain(DecoderState& state);

private:
    void finalise(int block);
    void flush_pending(const char* reason);
    void emit_ready();

    DecoderState& state_;
    const bool hold_back_;
    const int32_t repeats_;
    std::map<int, Payload> finalised_;
    std::vector<uint8_t> out_;
};

}  // namespace corvane::codec
