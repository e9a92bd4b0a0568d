#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "modem/codec/burst_lattice.hpp"
#include "modem/codec/config.hpp"
#include "modem/codec/decoder.hpp"
#include "modem/codec/decoder_state.hpp"
#include "modem/codec/frequency.hpp"
#include "modem/codec/message_book.hpp"
#include "modem/codec/mfsk.hpp"
#include "modem/codec/slot_decoder.hpp"
#include "modem/codec/soft_combiner.hpp"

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
    SlotLoop(const ModemConfig& config, DecoderState& state, MessageBook& book, DecodeTrace* trace);

    // Decides every step the view allows.
    void run(const CallRows& rows, const LatticeView& view);

    int32_t attempted() const { return attempted_; }
    int32_t decoded() const { return decoded_; }
    int32_t corrected() const { return corrected_; }
    int32_t messages_ended() const { return messages_ended_; }
    int32_t permutation_hint() const { return hint_; }
    const BurstLattice& lattice() const { return lattice_; }

private:
    void read(const CallRows& rows, const BurstStep& step);
    SymbolEnergies burst_rows(const CallRows& rows, int64_t first_data_row, double offset_hz) const;
    double burst_offset(const CallRows& rows, const BurstStep& step);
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

    int32_t attempted_ = 0;
    int32_t decoded_ = 0;
    int32_t corrected_ = 0;
    int32_t messages_ended_ = 0;
    int32_t hint_ = 0;
    int32_t copy_counter_ = 0;
};

}  // namespace corvane::codec
