#include "modem/codec/slot_loop.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "modem/codec/block_frame.hpp"
#include "modem/codec/preamble.hpp"
#include "modem/support/logger.hpp"

namespace corvane::codec {

namespace {

// A burst whose own offset differs from the coarse one by more than this is demodulated again.
constexpr double kRedemodulateHz = 0.5;

constexpr int64_t kEveryBlock = std::numeric_limits<int64_t>::max();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

SlotLoop::SlotLoop(const ModemConfig& config, DecoderState& state, MessageBook& book, DecodeTrace* trace,
                   int32_t hint)
    : config_(config),
      state_(state),
      book_(book),
      trace_(trace),
      lattice_(state.lattice, BurstGeometry::of(config)),
      decoder_(config),
      combiner_(state, decoder_, lattice_.geometry()),
      hint_(hint) {}

void SlotLoop::run(const CallRows& rows, const LatticeView& view, bool pause_at_stops) {
    for (;;) {
        const BurstStep step = lattice_.next(view);
        if (step.kind == BurstStep::Kind::kWait) return;
        log_step(rows, step);
        switch (step.kind) {
            case BurstStep::Kind::kSpuriousPeak:
                trace(step, nullptr, false, false);
                break;
            case BurstStep::Kind::kRhythmEnds:
                trace(step, nullptr, false, false);
                settle(step);
                copy_counter_ = 0;
                if (pause_at_stops) {
                    stopped_at_ = step.row;
                    return;
                }
                break;
            case BurstStep::Kind::kMessageEnds:
                trace(step, nullptr, false, false);
                settle(step);
                combiner_.clear();
                if (pause_at_stops) {
                    stopped_at_ = step.row;
                    return;
                }
                break;
            case BurstStep::Kind::kSlot:
            case BurstStep::Kind::kMissedPreamble:
                read(rows, step);
                break;
            case BurstStep::Kind::kWait:
                return;
        }
    }
}

void SlotLoop::log_step(const CallRows& rows, const BurstStep& step) const {
    if (!log_enabled(kLogDebug)) return;
    const std::string& name = decode_logger_name();
    // Rows of the caller's buffer, as the peak list shows them.
    const int64_t row = step.row - rows.samples_row;
    switch (step.kind) {
        case BurstStep::Kind::kSpuriousPeak:
            log_at(name, kLogDebug, "slot ", attempted_, ": dropping spurious peak ", row);
            break;
        case BurstStep::Kind::kMissedPreamble:
            log_at(name, kLogDebug, "slot ", attempted_, ": missed preamble, virtual peak at ", row);
            break;
        case BurstStep::Kind::kRhythmEnds:
            log_at(name, kLogDebug, "slot ", attempted_, " at ", row, ": reading stops");
            break;
        case BurstStep::Kind::kMessageEnds:
            log_at(name, kLogDebug, "slot ", attempted_, " at ", row, ": message boundary");
            break;
        default:
            break;
    }
}

// Where the burst's preamble was found and lies within the samples, its own offset, searched around
// coarse_hz; otherwise coarse_hz.
double SlotLoop::burst_offset(const CallRows& rows, const BurstStep& step, double coarse_hz) {
    if (step.kind != BurstStep::Kind::kSlot || !(config_.fine_search_hz > 0.0)) return coarse_hz;
    const std::vector<int>& preamble = preamble_symbols(config_.num_tones);
    const int64_t local = step.row - rows.samples_row;
    const size_t preamble_samples = rows.samples_per_symbol * preamble.size();
    if (local < 0) return coarse_hz;
    const size_t first = static_cast<size_t>(local) * rows.samples_per_symbol;
    if (first > rows.count || rows.count - first < preamble_samples) return coarse_hz;
    // Built at the first burst searched: its sine and cosine tables serve every burst of the call.
    std::optional<FineOffsetSearch>& fine = same_bits(coarse_hz, rows.coarse_hz) ? fine_ : fine_found_;
    if (!fine || !same_bits(fine->coarse_hz(), coarse_hz)) {
        fine.emplace(config_, preamble, config_.fine_search_hz, config_.fine_step_hz, coarse_hz);
    }
    return fine->refine(rows.samples + first, preamble_samples);
}

// The offset a stream found the burst's preamble at, where its offset has moved since beyond the fine
// search's reach: the preamble itself showed that the burst can be read there.
std::optional<double> SlotLoop::found_elsewhere(const CallRows& rows, const BurstStep& step) const {
    if (step.kind != BurstStep::Kind::kSlot) return std::nullopt;
    const auto it = state_.lattice.found_at_hz.find(step.row);
    if (it == state_.lattice.found_at_hz.end()) return std::nullopt;
    const double reach = std::max(config_.fine_search_hz, 0.0);
    if (!(std::fabs(it->second - rows.coarse_hz) > reach)) return std::nullopt;
    return it->second;
}

// The D data rows of a burst, at the coarse offset or demodulated again at its own; rows outside
// the stream's samples read as silence.
SymbolEnergies SlotLoop::burst_rows(const CallRows& rows, int64_t first_data_row, double offset_hz) const {
    const size_t d = static_cast<size_t>(lattice_.geometry().data);
    const size_t tones = rows.energies->num_tones;
    SymbolEnergies out;
    out.num_symbols = d;
    out.num_tones = tones;
    out.energy.assign(d * tones, 0.0);
    if (std::fabs(offset_hz - rows.coarse_hz) > kRedemodulateHz) {
        // Only a burst whose preamble lies in the samples has an offset of its own.
        const int64_t local = first_data_row - rows.samples_row;
        const int64_t available = static_cast<int64_t>(rows.count / rows.samples_per_symbol);
        const int64_t lo = std::max<int64_t>(local, 0);
        const int64_t hi = std::min<int64_t>(local + static_cast<int64_t>(d), available);
        if (hi <= lo) return out;
        const size_t n = rows.samples_per_symbol;
        const SymbolEnergies again = demodulate(rows.samples + static_cast<size_t>(lo) * n,
                                                static_cast<size_t>(hi - lo) * n, config_, offset_hz);
        std::copy(again.energy.begin(), again.energy.end(),
                  out.energy.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(lo - local) * tones));
    } else {
        const int64_t local = first_data_row - rows.energies_row;
        const int64_t available = static_cast<int64_t>(rows.energies->num_symbols);
        const int64_t lo = std::max<int64_t>(local, 0);
        const int64_t hi = std::min<int64_t>(local + static_cast<int64_t>(d), available);
        if (hi <= lo) return out;
        const size_t at = static_cast<size_t>(lo - local) * tones;
        const auto first = rows.energies->energy.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(lo) * tones);
        std::copy(first, first + static_cast<std::ptrdiff_t>(static_cast<size_t>(hi - lo) * tones),
                  out.energy.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return out;
}

void SlotLoop::read(const CallRows& rows, const BurstStep& step) {
    const LatticeState& where = state_.lattice;
    const bool on_rhythm = !where.reading && where.lookback.empty();
    const BurstGeometry& g = lattice_.geometry();
    // Where the burst's place is known, its own key first.
    const int hint = step.ordinal ? static_cast<int>(decoder_.key_of(*step.ordinal / g.repeats, *step.ordinal % g.repeats))
                                  : hint_;
    const auto attempt = [&](double coarse_hz, std::vector<double>& soft) {
        const double offset = burst_offset(rows, step, coarse_hz);
        read_offset_hz_ = offset;
        soft = demap_soft(burst_rows(rows, step.row + g.preamble, offset), config_.num_tones);
        return decoder_.decode_copy(soft, permutation_candidates(hint));
    };
    ++attempted_;
    // A copy that fails is kept for combining as read at the stream's offset.
    std::vector<double> soft;
    std::optional<SlotDecoder::Accepted> accepted = attempt(rows.coarse_hz, soft);
    if (!accepted) {
        if (const std::optional<double> found = found_elsewhere(rows, step)) {
            std::vector<double> there;
            accepted = attempt(*found, there);
        }
    }
    if (accepted) {
        accept(step, std::move(*accepted), false, step.row);
    } else {
        // A copy of a block already accepted has nothing to add.
        const bool accepted_block = step.ordinal && book_.holds(static_cast<int>(*step.ordinal / g.repeats));
        if (!accepted_block) combiner_.keep(std::move(soft), step.row);
        std::optional<SoftCombiner::Restored> restored;
        if (on_rhythm) restored = combiner_.combine_run(step.row, hint_);
        if (restored) {
            accept(step, std::move(restored->accepted), true, restored->first_row);
        } else {
            lattice_.record(step, BurstOutcome{});
            trace(step, nullptr, false, false);
        }
    }
    settle(step);
}

void SlotLoop::accept(const BurstStep& step, SlotDecoder::Accepted accepted, bool combined, int64_t first_row) {
    std::vector<uint8_t> payload = block_payload(accepted.result.data);
    const bool last_block = decoder_.ends_message(payload);
    const std::optional<int64_t> old_start = state_.lattice.message_start;
    const bool was_reading = state_.lattice.reading || state_.lattice.reading_open;
    BurstOutcome outcome;
    outcome.decoded = true;
    outcome.block = accepted.block;
    outcome.copy = accepted.copy;
    outcome.last_block = last_block;
    const BurstLattice::Placement placement =
        combined ? lattice_.record_combined(step, accepted.block, first_row, last_block)
                 : lattice_.record(step, outcome);
    if (placement == BurstLattice::Placement::kMisfit) {
        // A block that decoded where the message cannot have one: not this message's.
        trace(step, nullptr, false, false);
        return;
    }
    const bool new_message = placement == BurstLattice::Placement::kNewMessage;
    if (new_message && old_start) {
        if (was_reading) {
            // The blocks the old message leaves open are settled first, with its own start.
            for (SoftCombiner::Restored& r : combiner_.combine_through(*old_start, kEveryBlock)) {
                ++decoded_;
                corrected_ += r.accepted.result.corrected;
                book_.take_combined(r.accepted.block, block_payload(r.accepted.result.data));
            }
        }
        book_.end_message();
        hint_ = 0;
        copy_counter_ = 0;
    }
    ++decoded_;
    corrected_ += accepted.result.corrected;
    const int block = accepted.block;
    if (combined) {
        book_.take_combined(block, std::move(payload));
        hint_ = block + 1;
        copy_counter_ = 0;
    } else {
        book_.take_copy(block, std::move(payload));
        ++copy_counter_;
        if (copy_counter_ >= config_.block_repeats) {
            copy_counter_ = 0;
            hint_ = block + 1;
        } else {
            hint_ = block;
        }
    }
    combiner_.drop_block(*state_.lattice.message_start, block);
    if (!state_.locked_offset_hz && !unlocked_decode_) {
        unlocked_decode_ =
            DecodedBurst{accepted.block, accepted.result.data, *state_.lattice.message_start, read_offset_hz_};
    }
    trace(step, &accepted, combined, new_message);
}

// The blocks of the placed message whose copies have all been read: combined where none decoded,
// and finalised. Once the message has ended, every block is (and the copies kept since belong to
// runs that have not placed a message).
void SlotLoop::settle(const BurstStep& step) {
    const LatticeState& where = state_.lattice;
    if (!where.message_start) return;
    const bool ended = step.kind == BurstStep::Kind::kMessageEnds;
    const bool open = where.reading || where.reading_open || !where.lookback.empty();
    if (!ended && !open) return;
    int64_t unsettled = kEveryBlock;
    if (where.reading) unsettled = where.next_ordinal;
    // A reading that may be taken up again leaves its last block open.
    if (where.reading_open) unsettled = where.last_read_ordinal + 1;
    if (!where.lookback.empty()) unsettled = std::min(unsettled, where.lookback.front());
    const int64_t repeats = lattice_.geometry().repeats;
    const int64_t through = unsettled == kEveryBlock ? kEveryBlock : unsettled / repeats - 1;
    if (through < 0) return;
    for (SoftCombiner::Restored& r : combiner_.combine_through(*where.message_start, through)) {
        ++decoded_;
        corrected_ += r.accepted.result.corrected;
        std::vector<uint8_t> payload = block_payload(r.accepted.result.data);
        lattice_.block_restored(r.accepted.block, decoder_.ends_message(payload));
        book_.take_combined(r.accepted.block, std::move(payload));
        trace(step, &r.accepted, true, false);
    }
    book_.complete_through(through);
}

void SlotLoop::trace(const BurstStep& step, const SlotDecoder::Accepted* accepted, bool combined, bool new_message) {
    if (trace_ == nullptr) return;
    DecodeDecision d;
    d.step = step;
    d.decoded = accepted != nullptr;
    d.combined = combined;
    d.block = accepted != nullptr ? accepted->block : -1;
    d.new_message = new_message;
    trace_->decisions.push_back(d);
}

}  // namespace corvane::codec
