#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "modem/codec/burst_lattice.hpp"
#include "modem/codec/decoder_state.hpp"
#include "modem/codec/slot_decoder.hpp"

namespace corvane::codec {

// The failed copies kept for combining (the state's soft_copies, each with the row it was read at)
// and when they are combined.
//
// - Where the message's start is known, a copy's row gives its block and copy number: the copies
//   of a block are combined once all of them have been read and none was accepted.
// - Where it is not, copies read one burst apart are taken as copies 0, 1, ... of one block: the
//   block's worth of copies that ends with a newly kept copy (or, for a copy kept behind the others,
//   begins with it) is combined with every base key, so that every alignment is tried once as the
//   copies come. They are all kept (up to the lookback), so that once the message is placed the
//   copies of every block can be combined.
class SoftCombiner {
public:
    SoftCombiner(DecoderState& state, SlotDecoder& decoder, const BurstGeometry& geometry);

    void keep(std::vector<double> soft, int64_t row);

    struct Restored {
        SlotDecoder::Accepted accepted;
        int64_t first_row = 0;  // where its first combined copy was read
    };
    // Where no message is placed: the combination of the block's worth of copies that the copy just
    // kept at `row` completes.
    std::optional<Restored> combine_run(int64_t row, int32_t hint);
    // Where the message began at `start`: the combinations of the blocks up to `block` whose copies
    // have all been read, ascending; their copies are dropped.
    std::vector<Restored> combine_through(int64_t start, int64_t block);
    // The copies of `block` are of no more use: a copy of it was accepted.
    void drop_block(int64_t start, int64_t block);
    void clear();

private:
    std::optional<size_t> copy_at(int64_t row) const;
    void erase(size_t index);

    std::vector<std::vector<double>>& copies_;
    std::vector<int64_t>& rows_;
    SlotDecoder& decoder_;
    BurstGeometry geometry_;
};

}  // namespace corvane::codec
