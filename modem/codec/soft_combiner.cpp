#include "modem/codec/soft_combiner.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace corvane::codec {

SoftCombiner::SoftCombiner(DecoderState& state, SlotDecoder& decoder, const BurstGeometry& geometry)
    : copies_(state.soft_copies), rows_(state.soft_copy_rows), decoder_(decoder), geometry_(geometry) {
    // A state filled by hand may hold copies without rows: they have no place and cannot combine.
    if (rows_.size() != copies_.size()) clear();
}

void SoftCombiner::keep(std::vector<double> soft, int64_t row) {
    // One copy a block: nothing to combine.
    if (decoder_.repeats() < 2) return;
    const size_t at = static_cast<size_t>(std::upper_bound(rows_.begin(), rows_.end(), row) - rows_.begin());
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), row);
    copies_.insert(copies_.begin() + static_cast<std::ptrdiff_t>(at), std::move(soft));
    // Copies further behind than the lookback are never read with the newest.
    const int64_t oldest = rows_.back() - geometry_.lookback * geometry_.burst;
    while (!rows_.empty() && rows_.front() < oldest) erase(0);
}

void SoftCombiner::erase(size_t index) {
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
    copies_.erase(copies_.begin() + static_cast<std::ptrdiff_t>(index));
}

void SoftCombiner::clear() {
    copies_.clear();
    rows_.clear();
}

// The copy kept within the tolerance of `row`, if any.
std::optional<size_t> SoftCombiner::copy_at(int64_t row) const {
    const auto it = std::lower_bound(rows_.begin(), rows_.end(), row - kSpanTolerance + 1);
    if (it == rows_.end() || *it >= row + kSpanTolerance) return std::nullopt;
    return static_cast<size_t>(it - rows_.begin());
}

std::optional<SoftCombiner::Restored> SoftCombiner::combine_run(int64_t row, int32_t hint) {
    if (decoder_.repeats() < 2) return std::nullopt;
    const int64_t repeats = decoder_.repeats();
    // The copies one burst apart on the rhythm of the new one: those before it, or, where it was
    // kept behind the newest, those after it.
    const bool newest = !rows_.empty() && row >= rows_.back();
    std::vector<size_t> group;
    for (int64_t j = 0; j < repeats; ++j) {
        const int64_t at = newest ? row - (repeats - 1 - j) * geometry_.burst : row + j * geometry_.burst;
        const std::optional<size_t> copy = copy_at(at);
        if (!copy) return std::nullopt;
        group.push_back(*copy);
    }
    std::vector<const std::vector<double>*> copies;
    for (size_t i : group) copies.push_back(&copies_[i]);
    std::optional<SlotDecoder::Accepted> accepted = decoder_.decode_run(copies, permutation_candidates(hint));
    if (!accepted) return std::nullopt;
    return Restored{std::move(*accepted), rows_[group.front()]};
}

std::vector<SoftCombiner::Restored> SoftCombiner::combine_through(int64_t start, int64_t block) {
    std::vector<Restored> out;
    if (rows_.empty()) return out;
    // The copies of each block, with their copy numbers.
    std::map<int64_t, std::vector<size_t>> by_block;
    std::vector<size_t> done;
    // Where the next block would begin: copies off the grid before it are of no use either.
    const int64_t next_block =
        block == std::numeric_limits<int64_t>::max() ? block : geometry_.position(start, geometry_.ordinal(block + 1, 0));
    for (size_t i = 0; i < rows_.size(); ++i) {
        const std::optional<int64_t> o = geometry_.ordinal_at(start, rows_[i]);
        if (o && *o < 0) {
            done.push_back(i);  // before the message began
            continue;
        }
        if (!o) {
            if (rows_[i] < next_block) done.push_back(i);
            continue;
        }
        const int64_t b = *o / geometry_.repeats;
        if (b > block) continue;
        by_block[b].push_back(i);
        done.push_back(i);
    }
    for (const auto& [b, indices] : by_block) {
        if (indices.size() < 2) continue;
        std::vector<const std::vector<double>*> group;
        std::vector<int64_t> copies;
        for (size_t i : indices) {
            group.push_back(&copies_[i]);
            copies.push_back(*geometry_.ordinal_at(start, rows_[i]) - geometry_.ordinal(b, 0));
        }
        if (std::optional<SlotDecoder::Accepted> accepted = decoder_.decode_block(group, copies, b))
            out.push_back({std::move(*accepted), rows_[indices.front()]});
    }
    std::sort(done.begin(), done.end());
    for (size_t k = done.size(); k-- > 0;) erase(done[k]);
    return out;
}

void SoftCombiner::drop_block(int64_t start, int64_t block) {
    for (size_t i = rows_.size(); i-- > 0;) {
        const std::optional<int64_t> o = geometry_.ordinal_at(start, rows_[i]);
        if (o && *o >= 0 && *o / geometry_.repeats == block) erase(i);
    }
}

}  // namespace corvane::codec
