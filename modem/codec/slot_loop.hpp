#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "modem/codec/burst_lattice.hpp"
#include "modem/codec/config.hpp"
#include "modem/codec/decode_trace.hpp"
#include "modem/codec/decoder_state.hpp"
#include "modem/codec/frequency.hpp"
#include "modem/codec/message_book.hpp"
#include "modem/codec/mfsk.hpp"
#include "modem/codec/slot_decoder.hpp"
#include "modem/codec/soft_combiner.hpp"
#include "modem/codec/stream_offset.hpp"

namespace corvane::codec {

// The rows of one call, where they lie in the stream: the energies at the coarse offset, of the kept
// rows and of the buffer's, and the buffer's samples.
struct CallRows {
    const float* samples = nullptr;
    size_t count = 0;
    size_t samples_per_symbol = 0;
    int64_t samples_row = 0;  // stream row of samples[0]
    const SymbolEnergies* energies = nullptr;
    int64_t energies_row = 0;  // stream row of the energies' first row
    double coarse_hz = 0.0;
};

// Carries out the lattice's decisions for one call: reads each burst it names (at its own offset
// where its preamble was found), decodes it, combines failed copies, and books what comes of it.
class SlotLoop {
public:
    // hint: the key tried first where a burst's place is not known.
    SlotLoop(const ModemConfig& config, DecoderState& state, MessageBook& book, DecodeTrace* trace, int32_t hint);

    // Decides every step the view allows; with pause_at_stops, only up to the first place where the
    // reading of a message stops (stopped_at()).
    void run(const CallRows& rows, const LatticeView& view, bool pause_at_stops);

    int32_t attempted() const { return attempted_; }
    int32_t decoded() const { return decoded_; }
    int32_t corrected() const { return corrected_; }
    int32_t permutation_hint() const { return hint_; }
    const BurstLattice& lattice() const { return lattice_; }
    // The first burst that decoded while the state had no offset locked.
    const std::optional<DecodedBurst>& unlocked_decode() const { return unlocked_decode_; }
    // Where the reading of a message stopped, when run paused there.
    std::optional<int64_t> stopped_at() const { return stopped_at_; }

private:
    void read(const CallRows& rows, const BurstStep& step);
    SymbolEnergies burst_rows(const CallRows& rows, int64_t first_data_row, double offset_hz) const;
    double burst_offset(const CallRows& rows, const BurstStep& step, double coarse_hz);
    std::optional<double> found_elsewhere(const CallRows& rows, const BurstStep& step) const;
    void accept(const BurstStep& step, SlotDecoder::Accepted accepted, bool combined, int64_t first_row);
    void settle(const BurstStep& step);
    void trace(const BurstStep& step, const SlotDecoder::Accepted* accepted, bool combined, bool new_message);
    void log_step(const CallRows& rows, const BurstStep& step) const;

    const ModemConfig& config_;
    DecoderState& state_;
    MessageBook& book_;
    DecodeTrace* trace_;
    BurstLattice lattice_;
    SlotDecoder decoder_;
    SoftCombiner combiner_;
    std::optional<FineOffsetSearch> fine_;
    std::optional<FineOffsetSearch> fine_found_;  // around the offset a burst's preamble was found at

    int32_t attempted_ = 0;
    int32_t decoded_ = 0;
    int32_t corrected_ = 0;
    int32_t hint_ = 0;
    int32_t copy_counter_ = 0;
    double read_offset_hz_ = 0.0;  // of the burst read last
    std::optional<DecodedBurst> unlocked_decode_;
    std::optional<int64_t> stopped_at_;
};

}  // namespace corvane::codec
