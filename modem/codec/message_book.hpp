#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "modem/codec/decoder.hpp"

namespace corvane::codec {

// The block bookkeeping of one decode call: which blocks of the current message were accepted,
// finalised, held back and emitted, and where a new message begins. With a state the containers
// are the state's, so that the bookkeeping goes on across the calls of a stream; without one they
// are the call's own.
//
// Invariants, between calls:
// - every index in `emitted` has its payload in `emitted_payloads`;
// - `copies_seen` counts the accepted copies of the blocks in `pending`, and of no other;
// - a pending block keeps the payload of its first accepted copy;
// - `held` is empty unless streaming: it holds finalised blocks at or above the lowest index that
//   was pending when they were finalised;
// - `repeated` lists, in the order they came, the blocks accepted again with the payload the
//   message already holds, since the last block that was new to it.
// Within a call, `finalised` holds the blocks finalised since the last emission, and the output
// the payloads emitted by the call, in emission order.
class MessageBook {
public:
    using Payload = std::vector<uint8_t>;

    MessageBook(DecoderState& containers, bool streaming, int32_t repeats);

    // An accepted single copy of a block. Returns true where its payload shows that a new
    // message began with it; the old message has then been ended.
    bool take_copy(int block, Payload payload, size_t pos);
    // A block restored by combining its copies; returns as take_copy does.
    bool take_combined(int block, Payload payload, size_t pos);

    // A message boundary: the pending blocks go out as they are, and the indices are free again.
    void end_message();
    // The end of a call: a streaming call with a state emits what is ready and keeps the rest
    // pending; any other call flushes everything.
    void end_call(bool keep_pending);

    std::vector<uint8_t>& output() { return out_; }

    // The payloads of the held and pending blocks not yet emitted, ascending; empties the block
    // bookkeeping (the emitted blocks are still those of the current message).
    static std::vector<uint8_t> drain(DecoderState& state);

private:
    // Whether a block decoded again with another payload starts a new message; ends the old one
    // and credits the new one its first blocks when it does.
    bool starts_new_message(int block, const Payload& payload, size_t pos);
    void flush_pending(const char* reason);
    void emit_ready();

    DecoderState& book_;
    const bool streaming_;
    const int32_t repeats_;
    std::map<int, Payload> finalised_;
    std::vector<uint8_t> out_;
};

}  // namespace corvane::codec
