#include "modem/codec/slot_decoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "modem/codec/message_book.hpp"
#include "modem/fec/block_codec.hpp"
#include "modem/fec/convolutional.hpp"
#include "modem/fec/interleaver.hpp"
#include "modem/support/logger.hpp"

namespace corvane::codec {

namespace {


constexpr int kDebug = 10;
constexpr int kWarning = 30;
constexpr int kError = 40;

// A span or a rhythm that misses the burst length by less than this still counts.
constexpr int64_t kSpanTolerance = 5;

// Re-demodulate a burst whose own offset differs from the coarse one by more than this.
constexpr double kRedemodulateHz = 0.5;

// |span - length| < kSpanTolerance, for a length of any size.
bool span_fits(int64_t span, size_t length) {
    const uint64_t tolerance = static_cast<uint64_t>(kSpanTolerance);
    if (span < 0) return length < tolerance && uint64_t{0} - static_cast<uint64_t>(span) < tolerance - length;
    const uint64_t s = static_cast<uint64_t>(span);
    return (s > length ? s - length : length - s) < tolerance;
}

// Whether peak b lies a whole number of bursts after peak a.
bool on_rhythm(size_t a, size_t b, size_t burst) {
    const int64_t d = static_cast<int64_t>(b) - static_cast<int64_t>(a);
    if (d <= 0) return false;
    const int64_t m = std::lround(static_cast<double>(d) / static_cast<double>(burst));
    if (m <= 0) return false;
    // m bursts lie within about d, so the product fits.
    return span_fits(d, static_cast<size_t>(m) * burst);
}

// Whether a later peak follows peak i at the distance of one burst.
bool starts_burst(const std::vector<size_t>& peaks, size_t i, size_t preamble_length, size_t data_symbols) {
    for (size_t k = i + 1; k < peaks.size(); ++k) {
        const int64_t span = static_cast<int64_t>(peaks[k]) - static_cast<int64_t>(peaks[i] + preamble_length);
        if (span_fits(span, data_symbols)) return true;
        if (span > 0 && static_cast<uint64_t>(span) > data_symbols) break;
    }
    return false;
}

// The state of one decode call from the first slot to the result.
class SlotDecoder {
public:
    SlotDecoder(const ModemConfig& config, bool streaming, DecoderState* state)
        : config_(config),
          codec_(*config.codec),
          streaming_(streaming),
          state_(state),
          book_(state != nullptr ? *state : own_book_),
          message_(book_, streaming, config.block_repeats),
          repeats_(config.block_repeats),
          keys_(fec::permutation_count()),
          geometry_{config.interleave_rows, config.interleave_cols},
          hint_(state != nullptr ? state->permutation_hint : 0) {
        key_step_ = repeats_ < 2 ? keys_ : std::max<size_t>(1, keys_ / static_cast<size_t>(repeats_));
        const int32_t block = codec_.data_bytes + codec_.parity_bytes + (codec_.crc ? 4 : 0);
        block_bits_ = 8 * static_cast<size_t>(block);
        need_ = 16 * static_cast<size_t>(block) + 12;
        const int64_t unit = static_cast<int64_t>(geometry_.rows) * static_cast<int64_t>(geometry_.cols);
        padded_need_ = rs::round_up(need_, static_cast<size_t>(unit));
        permutations_.assign(keys_, nullptr);
    }

    SlotLoopOutput run(SlotLoopInput& in);

private:
    // Decodes the burst of peaks[pos] from its D rows. Returns whether a block was accepted.
    bool decode_slot(const SlotLoopInput& in, size_t pos);
    std::optional<rs::DecodedBlock> decode_soft(const std::vector<double>& coded);
    std::optional<rs::DecodedBlock> try_key(const std::vector<double>& soft, size_t key);
    // Which copy of the block the key belongs to, if any.
    std::optional<size_t> copy_number(int block, size_t key) const;
    void accept_single(int block, size_t copy, const rs::DecodedBlock& result, size_t pos);
    bool combine(size_t pos);
    // A message ends: the book's part, and the combining and key order of the next message.
    void message_boundary();
    void new_message_began();
    const fec::InterleavePermutation& permutation(const std::vector<double>& soft, size_t key);

    const ModemConfig& config_;
    const rs::BlockCodec& codec_;
    const bool streaming_;
    DecoderState* const state_;
    DecoderState own_book_;  // the bookkeeping of a call without a state
    DecoderState& book_;     // the containers: the state's or the call's own
    MessageBook message_;

    const int32_t repeats_;
    const size_t keys_;
    size_t key_step_ = 1;
    const fec::InterleaveGeometry geometry_;
    size_t block_bits_ = 0;
    size_t need_ = 0;
    size_t padded_need_ = 0;

    int32_t attempted_ = 0;
    int32_t decoded_ = 0;
    int32_t corrected_ = 0;
    int32_t hint_;
    int32_t copy_counter_ = 0;

    // Looked up once per call, so the keys' cache entries are not locked again per slot.
    std::vector<const fec::InterleavePermutation*> permutations_;
    std::vector<double> coded_;  // reused for every key and every combination
};

const fec::InterleavePermutation& SlotDecoder::permutation(const std::vector<double>& soft, size_t key) {
    if (soft.size() < padded_need_) {
        // Too short for the interleaver: let it report the length as it always does.
        fec::deinterleave(soft, geometry_, need_, static_cast<uint32_t>(key));
    }
    const size_t k = key & 31;
    if (permutations_[key] == nullptr) permutations_[key] = &fec::interleave_permutation(k, padded_need_);
    return *permutations_[key];
}

std::optional<rs::DecodedBlock> SlotDecoder::decode_soft(const std::vector<double>& coded) {
    return codec_.decode(rs::bits_to_bytes(fec::viterbi_decode(coded, block_bits_)));
}

std::optional<rs::DecodedBlock> SlotDecoder::try_key(const std::vector<double>& soft, size_t key) {
    const uint32_t* inverse = permutation(soft, key).inverse.data();
    coded_.resize(need_);
    for (size_t i = 0; i < need_; ++i) coded_[i] = soft[inverse[i]];
    return decode_soft(coded_);
}

std::optional<size_t> SlotDecoder::copy_number(int block, size_t key) const {
    if (repeats_ <= 0) return std::nullopt;
    // Copy keys repeat after keys_ copies, so more copies than keys add no new key.
    const size_t copies = std::min(static_cast<size_t>(repeats_), keys_);
    for (size_t j = 0; j < copies; ++j) {
        if ((static_cast<size_t>(block) + j * key_step_) % keys_ == key) return j;
    }
    return std::nullopt;
}

void SlotDecoder::accept_single(int block, size_t copy, const rs::DecodedBlock& result, size_t pos) {
    if (message_.take_copy(block, block_payload(result.data), pos)) new_message_began();
    ++decoded_;
    corrected_ += result.corrected;
    // The block's later copies follow in the next slots; failed ones are not kept for combining,
    // so that the copies stored next are those of the next block, from its first on.
    book_.copies_to_skip = static_cast<int32_t>(static_cast<size_t>(repeats_) - 1 - copy);
    book_.copies_aligned = true;
    ++copy_counter_;
    if (copy_counter_ >= repeats_) {
        copy_counter_ = 0;
        hint_ = block + 1;
    } else {
        hint_ = block;
    }
    book_.soft_copies.clear();
}

void SlotDecoder::message_boundary() {
    message_.end_message();
    new_message_began();
}

void SlotDecoder::new_message_began() {
    book_.soft_copies.clear();
    book_.copies_to_skip = 0;
    book_.copies_aligned = false;
    copy_counter_ = 0;
    hint_ = 0;
}

bool SlotDecoder::combine(size_t pos) {
    // A new message found while taking a block clears soft_copies: the combination works on its own list.
    std::vector<std::vector<double>> copies = std::move(book_.soft_copies);
    book_.soft_copies.clear();
    const bool complete = std::all_of(copies.begin(), copies.end(),
                                      [&](const std::vector<double>& c) { return c.size() >= need_; });
    if (complete) {
        for (size_t base : permutation_candidates(hint_)) {
            coded_.assign(need_, 0.0);
            for (size_t j = 0; j < copies.size(); ++j) {
                const std::vector<double>& copy = copies[j];
                const uint32_t* inverse = permutation(copy, (base + j * key_step_) % keys_).inverse.data();
                for (size_t i = 0; i < need_; ++i) coded_[i] += copy[inverse[i]];
            }
            const std::optional<rs::DecodedBlock> result = decode_soft(coded_);
            if (!result || result->data.size() < 3) continue;
            const int block = result->data[1] * 256 + result->data[2];
            if (static_cast<size_t>(block) % keys_ != base) continue;
            if (message_.take_combined(block, block_payload(result->data), pos)) new_message_began();
            ++decoded_;
            corrected_ += result->corrected;
            hint_ = block + 1;
            copy_counter_ = 0;
            book_.copies_to_skip = 0;
            book_.copies_aligned = true;
            return true;
        }
    }
    // Until a block of the message has decoded, nothing says which copy the first stored one is
    // (the message's first bursts may have been lost, or noise before it read as a burst): the
    // next failure tries the copies one later.
    if (!book_.copies_aligned && copies.size() > 1) {
        copies.erase(copies.begin());
        book_.soft_copies = std::move(copies);
    }
    return false;
}

bool SlotDecoder::decode_slot(const SlotLoopInput& in, size_t pos) {
    const size_t n = static_cast<size_t>(in.samples_per_symbol);
    const size_t data = in.data_symbols;
    const size_t start = in.peaks[pos] + in.preamble_length;
    const double offset = in.offsets[pos];

    SymbolEnergies rows;
    if (std::fabs(offset - in.coarse_hz) > kRedemodulateHz) {
        const size_t first = n * start;
        // Its own D rows, also where the next peak was found a few rows early: they are read at
        // the coarse offset from the energies all the same.
        const size_t last = std::min(in.count, saturating_mul(n, saturating_add(start, data)));
        if (last > first) rows = demodulate(in.samples + first, last - first, config_, offset);
    } else {
        rows = in.energies->slice(start, data);
    }
    if (rows.num_symbols < data) return false;

    ++attempted_;
    std::vector<double> soft = demap_soft(rows, config_.num_tones);

    std::optional<rs::DecodedBlock> result;
    size_t key = 0;
    if (soft.size() >= need_) {
        for (size_t candidate : permutation_candidates(hint_)) {
            result = try_key(soft, candidate);
            if (result) {
                key = candidate;
                break;
            }
        }
    }

    if (result && result->data.size() >= 3) {
        const int block = result->data[1] * 256 + result->data[2];
        if (const std::optional<size_t> copy = copy_number(block, key)) {
            accept_single(block, *copy, *result, pos);
            return true;
        }
    }

    if (repeats_ < 2) return false;
    if (book_.copies_to_skip > 0) {
        // A copy of a block that an earlier copy already gave.
        --book_.copies_to_skip;
        return false;
    }
    book_.soft_copies.push_back(std::move(soft));
    if (book_.soft_copies.size() >= static_cast<size_t>(repeats_)) return combine(pos);
    return false;
}

SlotLoopOutput SlotDecoder::run(SlotLoopInput& in) {
    bool message_ended = false;
    const std::string& name = decode_logger_name();
    const size_t rows = in.energies->num_symbols;
    const DecisionHorizon horizon(in.preamble_length, in.data_symbols);
    const size_t burst = horizon.burst();
    std::vector<size_t>& peaks = in.peaks;
    // Rows of the peaks that stand for a missed preamble on the rhythm of found ones.
    std::set<size_t> virtual_peaks;
    if (in.first_peak_virtual && !peaks.empty()) virtual_peaks.insert(peaks.front());
    const size_t l = in.preamble_length;
    const size_t d = in.data_symbols;
    // The burst whose slot was decoded last, and whether a block came of it, so that no slot is
    // decoded twice and a second peak inside the same burst is told what the first was.
    std::optional<size_t> decoded_at;
    bool decoded_block = false;
    const auto decode_once = [&](size_t at) {
        if (decoded_at == peaks[at]) return decoded_block;
        decoded_at = peaks[at];
        decoded_block = decode_slot(in, at);
        return decoded_block;
    };
    const auto drop_next = [&](size_t at) {
        log_at(name, kDebug, "slot ", at, ": dropping spurious peak ", peaks[at + 1]);
        peaks.erase(peaks.begin() + static_cast<std::ptrdiff_t>(at + 1));
        in.offsets.erase(in.offsets.begin() + static_cast<std::ptrdiff_t>(at + 1));
    };
    size_t pos = 0;
    while (pos + 1 < peaks.size()) {
        // A burst that the buffer cannot yet show whole, with room for the detector to see past
        // it, is left for the next call, which starts at its preamble.
        if (streaming_ && !horizon.decides(rows, peaks[pos])) break;

        const int64_t span = static_cast<int64_t>(peaks[pos + 1]) - static_cast<int64_t>(peaks[pos] + l);
        if (span_fits(span, d)) {
            decode_once(pos);
            ++pos;
            continue;
        }

        // Does a later peak keep the burst rhythm from this one? The next peak itself counts: on
        // the rhythm but more than a burst away, the preamble in between was missed.
        bool rhythm = false;
        for (size_t j = pos + 1; j < peaks.size() && !rhythm; ++j) rhythm = on_rhythm(peaks[pos], peaks[j], burst);
        const bool beyond_burst = span > 0 && static_cast<uint64_t>(span) > d;
        if (rhythm && beyond_burst) {
            // The burst after this one lost its preamble, but its rows are all here: a virtual
            // peak where it began makes this burst a slot and lets the next one be read too.
            const size_t virtual_peak = peaks[pos] + burst;
            log_at(name, kDebug, "slot ", pos, ": missed preamble, virtual peak at ", virtual_peak);
            virtual_peaks.insert(virtual_peak);
            peaks.insert(peaks.begin() + static_cast<std::ptrdiff_t>(pos + 1), virtual_peak);
            in.offsets.insert(in.offsets.begin() + static_cast<std::ptrdiff_t>(pos + 1), in.coarse_hz);
            continue;
        }
        if (!beyond_burst) {
            // A peak inside this burst. Where the next burst's preamble was found, it is spurious:
            // two bursts do not overlap. Otherwise, with a burst of its own after it, it starts the
            // next message, however far on a peak happens to fall into this message's rhythm.
            const bool starts = !starts_burst(peaks, pos, l, d) && starts_burst(peaks, pos + 1, l, d);
            if (rhythm && !starts) {
                drop_next(pos);
                continue;
            }
            // Without either, it is spurious or the lone burst of a message whose closing
            // preamble the next message's first one hides: this burst's own data tell which. Once
            // they have decoded, nothing began inside them (whole messages do not overlap), so
            // that holds for every later peak inside the burst too, however the false peaks of
            // sparse data line up.
            if ((!starts || decoded_at == peaks[pos]) && decode_once(pos)) {
                drop_next(pos);
                continue;
            }
        }

        // The data of this burst end before the next message begins (its closing preamble may
        // be hidden behind that message's first one): they belong to this message.
        if (beyond_burst) decode_once(pos);
        log_at(name, kDebug, "slot ", pos, " span ", span, ": message boundary");
        message_boundary();
        message_ended = true;
        ++pos;
    }

    // A streaming call's last peak with no other within the horizon after it: its burst is all
    // here and nothing on its rhythm follows, so it is decided now, as a batch decode reads it
    // (behind a trailing virtual peak, or before the next message).
    std::optional<size_t> resume_row;
    if (streaming_ && pos + 1 == peaks.size() && horizon.decides(rows, peaks[pos])) {
        decode_once(pos);
        resume_row = saturating_add(peaks[pos], burst);
    }

    const bool keep_pending = state_ != nullptr && streaming_;
    message_.end_call(keep_pending);
    if (keep_pending) state_->permutation_hint = hint_;
    const std::vector<uint8_t>& out = message_.output();
    if (corrected_ > 0) log_at(name, kWarning, "RS corrected ", corrected_, " byte-symbol(s) total");
    const int32_t failed = attempted_ - decoded_;
    if (failed > 0) log_at(name, kError, failed, " slot(s) failed CRC/RS -- copies elsewhere may recover");
    log_at(name, kDebug, "slots: ", attempted_, " attempted, ", decoded_, " decoded; ", out.size(),
           " bytes emitted");

    DecodeResult result;
    result.bytes = std::move(message_.output());
    if (streaming_ && !peaks.empty()) {
        // The next buffer starts with the first burst not decided here; after a call that
        // decided nothing, with everything that may still hold a preamble, as the first peak
        // of a buffer so short may be off or a burst's own preamble not yet found.
        if (!resume_row) {
            resume_row = pos > 0 ? peaks[pos] : std::min(peaks[pos], horizon.undecided_from(rows));
        }
        result.resume_sample = static_cast<size_t>(in.samples_per_symbol) * *resume_row;
        // A missed preamble is not found again: the next call needs to be told where it was.
        if (state_ != nullptr) state_->burst_at_start = virtual_peaks.count(*resume_row) != 0;
    }
    return {std::move(result), decoded_, message_ended};
}

}  // namespace

std::vector<size_t> permutation_candidates(int hint) {
    const size_t count = fec::permutation_count();
    std::vector<size_t> keys;
    if (count == 0) return keys;
    const int32_t p = static_cast<int32_t>(count);
    const size_t h0 = static_cast<size_t>(((hint % p) + p) % p);
    keys.reserve(count);
    keys.push_back(h0);
    for (size_t d = 1; keys.size() < count; ++d) {
        keys.push_back((h0 + d) % count);
        if (keys.size() == count) break;
        keys.push_back((h0 + count - d) % count);
    }
    return keys;
}

std::vector<uint8_t> block_payload(const std::vector<uint8_t>& data) {
    if (data.size() < 3) return {};
    const size_t length = std::min<size_t>(data.size() - 3, data[0]);
    return std::vector<uint8_t>(data.begin() + 3, data.begin() + 3 + static_cast<std::ptrdiff_t>(length));
}

std::vector<uint8_t> drain_decoder_state(DecoderState& state) {
    std::vector<uint8_t> out = MessageBook::drain(state);
    state.soft_copies.clear();
    state.copies_to_skip = 0;
    state.copies_aligned = false;
    return out;
}

std::vector<uint8_t> end_paused_message(DecoderState& state) {
    std::vector<uint8_t> out = drain_decoder_state(state);
    state.emitted.clear();
    state.emitted_payloads.clear();
    state.permutation_hint = 0;
    return out;
}

SlotLoopOutput decode_slots(SlotLoopInput input, const ModemConfig& config, bool streaming, DecoderState* state) {
    SlotDecoder decoder(config, streaming, state);
    return decoder.run(input);
}

}  // namespace corvane::codec
