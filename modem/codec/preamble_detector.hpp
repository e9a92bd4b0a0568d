#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modem/codec/mfsk.hpp"

namespace corvane::codec {

// How much of a stream the detector weighs when it judges a window. The windows (a window is the
// L rows from its offset on) are cut into blocks, counted from the stream's first row, and every
// window of a block is judged by the statistics of a reference: the block itself and a fixed number
// of blocks before and after it. A block is decided once its reference has arrived, so a stream
// fed in pieces finds exactly the peaks that the same rows fed at once give.
struct DetectorReach {
    size_t block = 0;          // windows per block; 0 makes the whole matrix one block
    size_t blocks_before = 0;  // blocks of the reference before the block
    size_t blocks_after = 0;   // and after it

    // Everything the detector is given: one block, one reference.
    static DetectorReach whole() { return {}; }
};

// Finds preamble starts in a stream of symbol energies, fed in pieces of any size.
//
// Each window is scored by its correlation with the preamble against its energy, the energy taken as
// at least half the densest window of the reference. A block's noise level comes from the low
// metrics of its reference (their median and spread), its threshold from that level and from the
// reference's best metric; a whole-matrix reference also has a strength gate on its best metric. Windows at or above the threshold are
// candidates; a window whose metric is not positive never is. Candidates closer than 2L + 1 rows form
// a cluster, from which the strongest are taken greedily, each claiming the 2L rows around it, as a
// whole-matrix pick would take them. A peak is reported once its cluster is closed.
class PreambleDetector {
public:
    PreambleDetector(const std::vector<int>& preamble, size_t num_tones, DetectorReach reach);

    // Energies of rows [first_row, first_row + energies.num_symbols) of the stream, at offset_hz.
    // They must reach back to needed_from(); rows already fed are not summed again unless the
    // offset differs from that of the rows fed before, which are then summed anew from these.
    void feed(const SymbolEnergies& energies, size_t first_row, double offset_hz);
    // The stream has ended: every remaining block is judged by the part of its reference that exists.
    void finish();
    // Takes back the judgements from the block of `row` on, whose peaks must not have been acted on
    // (those not yet taken are dropped): the rows are to be measured again, at another offset. The
    // next feed must reach back to needed_from(), from where every window is summed anew. Returns
    // the first row judged anew (the block's), or `row` where nothing from there had been judged. A
    // finished detector takes feeds again, until it is finished again.
    size_t reopen(size_t row);
    // The first row of the block `row` lies in, and the first row that block's reference reaches.
    size_t block_start(size_t row) const;
    size_t reference_start(size_t row) const;
    // The first row from which on every block's reference begins at or after `row`: where rows
    // before `row` are gone, blocks from there on can still be judged again as they were.
    size_t referenced_after(size_t row) const;

    // The peaks reported since the last call, ascending.
    std::vector<size_t> take_peaks();
    // Every peak before this row has been reported.
    size_t final_before() const;
    // The first row the next feed must hold.
    size_t needed_from() const;

private:
    struct Candidate {
        double metric;
        size_t window;
    };

    void sum_windows(const SymbolEnergies& energies, size_t first_row, size_t from, size_t to);
    bool decidable(size_t block) const;
    void decide(size_t block);
    void close_cluster();
    void drop_unreferenced();

    std::vector<int> preamble_;
    size_t tones_;
    DetectorReach reach_;
    bool finished_ = false;

    // Window sums of windows [window_base_, window_base_ + energy_.size()), at sums_offset_hz_.
    size_t window_base_ = 0;
    std::vector<double> energy_;
    std::vector<double> correlation_;
    double sums_offset_hz_ = 0.0;
    bool has_sums_ = false;

    size_t next_block_ = 0;  // blocks before it are decided
    std::vector<Candidate> cluster_;  // candidates of the open cluster, ascending
    std::vector<size_t> peaks_;       // reported by the next take_peaks
};

// Row offsets at which a preamble starts, ascending: the detector over the whole matrix.
std::vector<size_t> find_preamble_peaks(const SymbolEnergies& energies, const std::vector<int>& preamble);

}  // namespace corvane::codec
