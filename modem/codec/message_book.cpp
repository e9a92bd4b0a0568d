/*
 * Tracks a message's blocks across the calls of a stream in the state's maps. Accepted copies wait
 * in pending; finalise moves them into this call's finalised map; emit_ready appends their
 * payloads to the output in ascending block order. With hold_back, any block at or above the
 * lowest still-pending one waits in held instead. The emitted set stops a block's payload from
 * going out twice within a message, and end_message clears it.
 */
#include "modem/codec/message_book.hpp"

#include <limits>
#include <utility>

#include "modem/codec/decode_trace.hpp"
#include "modem/support/logger.hpp"

namespace corvane::codec {

MessageBook::MessageBook(DecoderState& state, bool hold_back, int32_t repeats)
    : state_(state), hold_back_(hold_back), repeats_(repeats) {}

// The first accepted copy's payload is the one kept. With repeats_ of 1 or less, the first copy
// finalises the block at once.
void MessageBook::take_copy(int block, Payload payload) {
    if (state_.emitted.count(block) != 0) return;
    state_.pending.try_emplace(block, std::move(payload));
    if (++state_.copies_seen[block] >= repeats_) finalise(block);
}

// A combined payload overwrites any payload finalised earlier in this call and drops the block's
// pending copy and its copy count.
void MessageBook::take_combined(int block, Payload payload) {
    if (state_.emitted.count(block) != 0) return;
    finalised_[block] = std::move(payload);
    state_.pending.erase(block);
    state_.copies_seen.erase(block);
}

bool MessageBook::holds(int block) const {
    return state_.pending.count(block) != 0 || state_.held.count(block) != 0 || state_.emitted.count(block) != 0 ||
           finalised_.count(block) != 0;
}

void MessageBook::finalise(int block) {
    const auto it = state_.pending.find(block);
    if (it == state_.pending.end()) return;
    finalised_[block] = std::move(it->second);
    state_.pending.erase(it);
    state_.copies_seen.erase(block);
}

// The map is ascending, so each step finalises the lowest pending block until none at or below
// `block` is left.
void MessageBook::complete_through(int64_t block) {
    while (!state_.pending.empty() && state_.pending.begin()->first <= block) finalise(state_.pending.begin()->first);
}

void MessageBook::end_message() {
    flush_pending("message boundary");
    state_.emitted.clear();
}

void MessageBook::end_call() {
    if (hold_back_) {
        emit_ready();
    } else {
        flush_pending("batch mode end");
    }
}

void MessageBook::flush_pending(const char* reason) {
    if (!state_.pending.empty()) {
        log_at(decode_logger_name(), kLogDebug, "flushing ", state_.pending.size(), " unfinalised block(s) (", reason,
               ")");
        // try_emplace keeps a payload already finalised in this call, such as a combined one, over
        // the pending copy.
        for (auto& [block, payload] : state_.pending) finalised_.try_emplace(block, std::move(payload));
        state_.pending.clear();
        state_.copies_seen.clear();
    }
    emit_ready();
}

void MessageBook::emit_ready() {
    for (auto& [block, payload] : state_.held) finalised_.try_emplace(block, std::move(payload));
    state_.held.clear();
    // Example: with block 5 pending and blocks 3 and 7 finalised, 3 is emitted and 7 is held until
    // 5 is no longer pending.
    const int limit = hold_back_ && !state_.pending.empty() ? state_.pending.begin()->first
                                                           : std::numeric_limits<int32_t>::max();
    for (auto& [block, payload] : finalised_) {
        if (block < limit) {
            if (state_.emitted.insert(block).second) out_.insert(out_.end(), payload.begin(), payload.end());
        } else {
            state_.held.try_emplace(block, std::move(payload));
        }
    }
    finalised_.clear();
}

std::vector<uint8_t> MessageBook::drain(DecoderState& state) {
    // A held payload wins over a pending one for the same block.
    std::map<int, Payload> blocks = state.held;
    for (const auto& [block, payload] : state.pending) blocks.try_emplace(block, payload);
    std::vector<uint8_t> out;
    for (auto& [block, payload] : blocks) {
        if (state.emitted.insert(block).second) out.insert(out.end(), payload.begin(), payload.end());
    }
    state.held.clear();
    state.pending.clear();
    state.copies_seen.clear();
    return out;
}

}  // namespace corvane::codec
