#include "modem/codec/message_book.hpp"

#include <limits>
#include <utility>

#include "modem/codec/decoder.hpp"
#include "modem/support/logger.hpp"

namespace corvane::codec {

MessageBook::MessageBook(DecoderState& state, bool hold_back, int32_t repeats)
    : book_(state), hold_back_(hold_back), repeats_(repeats) {}

void MessageBook::take_copy(int block, Payload payload) {
    if (book_.emitted.count(block) != 0) return;
    book_.pending.try_emplace(block, std::move(payload));
    if (++book_.copies_seen[block] >= repeats_) finalise(block);
}

void MessageBook::take_combined(int block, Payload payload) {
    if (book_.emitted.count(block) != 0) return;
    finalised_[block] = std::move(payload);
    book_.pending.erase(block);
    book_.copies_seen.erase(block);
}

bool MessageBook::holds(int block) const {
    return book_.pending.count(block) != 0 || book_.held.count(block) != 0 || book_.emitted.count(block) != 0 ||
           finalised_.count(block) != 0;
}

void MessageBook::finalise(int block) {
    const auto it = book_.pending.find(block);
    if (it == book_.pending.end()) return;
    finalised_[block] = std::move(it->second);
    book_.pending.erase(it);
    book_.copies_seen.erase(block);
}

void MessageBook::complete_through(int64_t block) {
    while (!book_.pending.empty() && book_.pending.begin()->first <= block) finalise(book_.pending.begin()->first);
}

void MessageBook::end_message() {
    flush_pending("message boundary");
    book_.emitted.clear();
}

void MessageBook::end_call() {
    if (hold_back_) {
        emit_ready();
    } else {
        flush_pending("batch mode end");
    }
}

void MessageBook::flush_pending(const char* reason) {
    if (!book_.pending.empty()) {
        log_at(decode_logger_name(), kLogDebug, "flushing ", book_.pending.size(), " unfinalised block(s) (", reason,
               ")");
        for (auto& [block, payload] : book_.pending) finalised_.try_emplace(block, std::move(payload));
        book_.pending.clear();
        book_.copies_seen.clear();
    }
    emit_ready();
}

void MessageBook::emit_ready() {
    for (auto& [block, payload] : book_.held) finalised_.try_emplace(block, std::move(payload));
    book_.held.clear();
    const int limit = hold_back_ && !book_.pending.empty() ? book_.pending.begin()->first
                                                           : std::numeric_limits<int32_t>::max();
    for (auto& [block, payload] : finalised_) {
        if (block < limit) {
            if (book_.emitted.insert(block).second) out_.insert(out_.end(), payload.begin(), payload.end());
        } else {
            book_.held.try_emplace(block, std::move(payload));
        }
    }
    finalised_.clear();
}

std::vector<uint8_t> MessageBook::drain(DecoderState& state) {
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
