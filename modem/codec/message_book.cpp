#include "modem/codec/message_book.hpp"

#include <limits>
#include <utility>

#include "modem/support/logger.hpp"

namespace corvane::codec {

namespace {

constexpr int kDebug = 10;

}  // namespace

MessageBook::MessageBook(DecoderState& containers, bool streaming, int32_t repeats)
    : book_(containers), streaming_(streaming), repeats_(repeats) {}

bool MessageBook::take_copy(int block, Payload payload, size_t pos) {
    const bool new_message = starts_new_message(block, payload, pos);
    if (book_.emitted.count(block) == 0) {
        auto it = book_.pending.try_emplace(block, std::move(payload)).first;
        int& seen = book_.copies_seen[block];
        ++seen;
        if (seen >= repeats_) {
            finalised_[block] = std::move(it->second);
            book_.pending.erase(it);
            book_.copies_seen.erase(block);
        }
    }
    return new_message;
}

bool MessageBook::take_combined(int block, Payload payload, size_t pos) {
    const bool new_message = starts_new_message(block, payload, pos);
    if (book_.emitted.count(block) == 0) {
        finalised_[block] = std::move(payload);
        book_.pending.erase(block);
        book_.copies_seen.erase(block);
    }
    return new_message;
}

// Every copy of a block carries the same payload, so a decoded block whose index this message
// already holds with another payload belongs to a new message that reuses the indices. Blocks
// that merely repeated completed ones just before it may have been that new message's first.
bool MessageBook::starts_new_message(int block, const Payload& payload, size_t pos) {
    const auto differs_in = [&](const std::map<int, Payload>& map) {
        const auto it = map.find(block);
        return it != map.end() && it->second != payload;
    };
    const bool emitted = book_.emitted.count(block) != 0;
    const bool differs = differs_in(finalised_) || differs_in(book_.held) || differs_in(book_.pending) ||
                         (emitted && differs_in(book_.emitted_payloads));
    if (!differs) {
        if (emitted || finalised_.count(block) != 0 || book_.held.count(block) != 0) {
            book_.repeated.emplace_back(block, payload);
        } else if (book_.pending.count(block) == 0) {
            book_.repeated.clear();  // a block new to the message: it goes on
        }
        return false;
    }
    log_at(decode_logger_name(), kDebug, "slot ", pos, ": block ", block,
           " decoded again with another payload: message boundary");
    std::vector<std::pair<int, Payload>> run = std::move(book_.repeated);
    end_message();
    // A block at or above this index came before it in the new message only if the message had
    // already begun before that block, so only the repeats after the last such one can be its.
    auto first = run.begin();
    for (auto it = run.begin(); it != run.end(); ++it)
        if (it->first >= block) first = it + 1;
    for (auto it = first; it != run.end(); ++it) finalised_[it->first] = std::move(it->second);
    return true;
}

void MessageBook::end_message() {
    flush_pending("message boundary");
    book_.emitted.clear();
    book_.emitted_payloads.clear();
    book_.repeated.clear();
}

void MessageBook::end_call(bool keep_pending) {
    if (keep_pending) {
        emit_ready();
    } else {
        flush_pending("batch mode end");
    }
}

void MessageBook::flush_pending(const char* reason) {
    if (!book_.pending.empty()) {
        log_at(decode_logger_name(), kDebug, "flushing ", book_.pending.size(), " unfinalised block(s) (", reason,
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
    const int limit = streaming_ && !book_.pending.empty() ? book_.pending.begin()->first
                                                           : std::numeric_limits<int32_t>::max();
    for (auto& [block, payload] : finalised_) {
        if (block < limit) {
            if (book_.emitted.insert(block).second) {
                out_.insert(out_.end(), payload.begin(), payload.end());
                book_.emitted_payloads[block] = std::move(payload);
            }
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
        if (state.emitted.insert(block).second) {
            out.insert(out.end(), payload.begin(), payload.end());
            state.emitted_payloads[block] = std::move(payload);
        }
    }
    state.held.clear();
    state.pending.clear();
    state.copies_seen.clear();
    state.repeated.clear();
    return out;
}

}  // namespace corvane::codec
