#include "modem/codec/burst_lattice.hpp"

#include <algorithm>
#include <limits>

#include "modem/codec/preamble.hpp"

namespace corvane::codec {

namespace {

// No stream holds this many rows; longer bursts and positions further out are capped here.
constexpr int64_t kFar = int64_t{1} << 60;

int64_t capped(int64_t v) { return std::clamp(v, -kFar, kFar); }

int64_t mul_capped(int64_t a, int64_t b) {
    if (a == 0 || b == 0) return 0;
    const __int128 p = static_cast<__int128>(a) * static_cast<__int128>(b);
    return p > kFar ? kFar : p < -kFar ? -kFar : static_cast<int64_t>(p);
}

bool near(int64_t a, int64_t b) {
    const int64_t d = a > b ? a - b : b - a;
    return d < kSpanTolerance;
}

}  // namespace

BurstGeometry BurstGeometry::of(size_t preamble_length, uint64_t data_symbols, int32_t block_repeats) {
    BurstGeometry g;
    g.preamble = static_cast<int64_t>(std::min<size_t>(preamble_length, static_cast<size_t>(kFar)));
    g.data = static_cast<int64_t>(std::min<uint64_t>(data_symbols, static_cast<uint64_t>(kFar)));
    g.burst = capped(g.preamble + g.data);
    g.repeats = std::max<int64_t>(1, block_repeats);
    g.lookback = 2 * std::min<int64_t>(g.repeats, 64) + 2;
    return g;
}

BurstGeometry BurstGeometry::of(const ModemConfig& config) {
    return of(preamble_symbols(config.num_tones).size(), data_symbols_per_block(config), config.block_repeats);
}

int64_t BurstGeometry::position(int64_t start, int64_t ordinal) const {
    return capped(start + mul_capped(ordinal, burst));
}

int64_t BurstGeometry::ordinal(int64_t block, int64_t copy) const { return capped(mul_capped(block, repeats) + copy); }

int64_t BurstGeometry::nearest_bursts(int64_t rows) const {
    return rows >= 0 ? (rows + burst / 2) / burst : -((-rows + burst / 2) / burst);
}

std::optional<int64_t> BurstGeometry::ordinal_at(int64_t start, int64_t row) const {
    const int64_t o = nearest_bursts(row - start);
    if (!near(row, position(start, o))) return std::nullopt;
    return o;
}

DetectorReach detector_reach(const BurstGeometry& geometry) {
    DetectorReach reach;
    reach.block = static_cast<size_t>(std::max<int64_t>(1, geometry.burst / kDetectorBlocksPerBurst));
    reach.blocks_before = kDetectorBlocksBefore;
    reach.blocks_after = kDetectorBlocksAfter;
    return reach;
}

int64_t decision_lookahead_rows(const BurstGeometry& geometry) {
    const DetectorReach reach = detector_reach(geometry);
    // A peak is known once its reference has arrived and its cluster is closed.
    const int64_t detector = static_cast<int64_t>(reach.block * (reach.blocks_after + 2)) + 3 * geometry.preamble;
    return capped(mul_capped(kRhythmLookahead + 1, geometry.burst) + detector);
}

int64_t stream_span_rows(const BurstGeometry& geometry) {
    return capped(mul_capped(geometry.lookback, geometry.burst) + decision_lookahead_rows(geometry));
}

BurstLattice::BurstLattice(LatticeState& state, BurstGeometry geometry) : s_(state), geometry_(geometry) {}

BurstStep BurstLattice::read_step(int64_t row, bool found, std::optional<int64_t> ordinal) {
    BurstStep step;
    step.kind = found ? BurstStep::Kind::kSlot : BurstStep::Kind::kMissedPreamble;
    step.row = row;
    step.ordinal = ordinal;
    return step;
}

// More than half of a burst's data must lie in the stream; the rest reads as silence. While rows
// may still come, a burst is read only once all of its rows have.
bool BurstLattice::readable(int64_t row, const LatticeView& view) const {
    const int64_t first = capped(row + geometry_.preamble);
    const int64_t end = capped(first + geometry_.data);
    const int64_t present = std::min(end, view.rows_end) - std::max<int64_t>(first, 0);
    return present > geometry_.data / 2;
}

BurstStep BurstLattice::next(const LatticeView& view) {
    for (;;) {
        if (!s_.lookback.empty()) {
            const int64_t row = geometry_.position(*s_.message_start, s_.lookback.front());
            if (readable(row, view)) return read_step(row, false, s_.lookback.front());
            s_.lookback.pop_front();
            continue;
        }
        if (!s_.lead.empty()) {
            const int64_t row = s_.lead.front();
            if (readable(row, view)) return read_step(row, false, std::nullopt);
            s_.lead.pop_front();
            continue;
        }
        if (s_.reading) return next_on_grid(view);
        if (s_.anchor) {
            const BurstStep step = next_on_rhythm(view);
            if (step.kind == BurstStep::Kind::kWait && s_.anchor) return step;
            if (step.kind != BurstStep::Kind::kWait) return step;
            continue;  // the anchor could not be read: its run ends
        }
        if (s_.reading_open) {
            // Past the lookback of where the reading stopped, nothing takes it up again.
            const int64_t window_end =
                capped(geometry_.position(*s_.message_start, s_.last_read_ordinal + geometry_.lookback) + kSpanTolerance);
            const bool more = !s_.peaks.empty() && s_.peaks.front() < window_end;
            const bool settled = !more && (view.ended || view.final_before >= window_end);
            if (settled && read_on(view)) continue;
            if (!more && view.ended && take_up_reading_at_end(view, window_end)) continue;
            if (!more && (view.ended || view.final_before >= window_end)) {
                s_.reading_open = false;
                BurstStep end;
                end.kind = BurstStep::Kind::kMessageEnds;
                end.row = geometry_.position(*s_.message_start, s_.last_read_ordinal + 1);
                return end;
            }
        }
        // Waiting for a burst: the next found preamble starts one, unless it lies inside the last
        // burst that decoded.
        if (!s_.peaks.empty() && s_.peaks.front() < s_.front) {
            BurstStep step;
            step.kind = BurstStep::Kind::kSpuriousPeak;
            step.row = s_.peaks.front();
            take_front_peak();
            return step;
        }
        if (s_.peaks.empty()) {
            if (view.ended && take_up_run_at_end(view)) continue;
            BurstStep wait;
            wait.row = view.final_before;
            return wait;
        }
        const int64_t peak = s_.peaks.front();
        if (const std::optional<int64_t> o = on_grid_after_reading(peak)) {
            // The message's reading goes on: the bursts since its last one are read first.
            s_.reading = true;
            s_.reading_open = false;
            s_.next_ordinal = s_.last_read_ordinal + 1;
            s_.bridge_ordinal = *o;
            continue;
        }
        take_anchor(peak);
    }
}

void BurstLattice::take_anchor(int64_t peak) {
    const int64_t within = mul_capped(geometry_.lookback, geometry_.burst);
    std::vector<LatticeState::EndedRun>& runs = s_.ended_runs;
    runs.erase(std::remove_if(runs.begin(), runs.end(),
                              [&](const LatticeState::EndedRun& r) { return peak - r.last_row > within; }),
               runs.end());
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        if (!on_rhythm_after(peak, it->last_row)) continue;
        // The run that ended goes on: the bursts since its last one are read first.
        const LatticeState::EndedRun run = *it;
        runs.erase(std::next(it).base());
        s_.anchor = capped(run.last_row + geometry_.burst);
        s_.anchor_found = near(*s_.anchor, peak);
        s_.bridge_to = peak;
        s_.run_first_row = run.first_row;
        s_.run_confirmed = true;
        if (!run.confirmed) plan_lead(run.first_row);
        return;
    }
    s_.anchor = peak;
    s_.anchor_found = true;
    s_.run_front = s_.front;
    s_.run_first_row = peak;
    s_.run_confirmed = false;
    s_.bridge_to.reset();
}

std::optional<int64_t> BurstLattice::on_grid_after_reading(int64_t peak) const {
    if (!s_.message_start || s_.last_read_ordinal < 0) return std::nullopt;
    const int64_t d = peak - geometry_.position(*s_.message_start, s_.last_read_ordinal);
    if (d <= geometry_.burst - kSpanTolerance) return std::nullopt;
    const int64_t m = geometry_.nearest_bursts(d);
    if (m > geometry_.lookback) return std::nullopt;
    const int64_t o = s_.last_read_ordinal + m;
    if (!near(peak, geometry_.position(*s_.message_start, o))) return std::nullopt;
    if (s_.last_block && o / geometry_.repeats > *s_.last_block) return std::nullopt;
    return o;
}

// Once no found preamble can take it up, a reading that stopped before the message's last block
// reads on along the grid, to the lookback past the last block with an accepted copy: the preambles
// of a run of bursts may all have been missed, in the middle of a recording as at its end.
bool BurstLattice::read_on(const LatticeView& view) {
    if (s_.last_accepted_block < 0) return false;
    const int64_t ordinal = s_.last_read_ordinal + 1;
    if (s_.last_block && ordinal / geometry_.repeats > *s_.last_block) return false;
    const int64_t limit =
        capped(geometry_.ordinal(s_.last_accepted_block, geometry_.repeats - 1) + geometry_.lookback);
    if (ordinal > limit || !readable(geometry_.position(*s_.message_start, ordinal), view)) return false;
    s_.reading = true;
    s_.reading_open = false;
    s_.next_ordinal = ordinal;
    s_.bridge_ordinal = std::min(limit, capped(s_.last_read_ordinal + geometry_.lookback));
    return true;
}

// At the end of the stream, a reading or a run that stopped within the lookback of it goes on to
// the end: the last preambles of a recording may all have been missed.
bool BurstLattice::take_up_reading_at_end(const LatticeView& view, int64_t window_end) {
    const int64_t ordinal = s_.last_read_ordinal + 1;
    if (s_.last_block && ordinal / geometry_.repeats > *s_.last_block) return false;
    const int64_t next = geometry_.position(*s_.message_start, ordinal);
    if (view.rows_end > window_end || !readable(next, view)) return false;
    s_.reading = true;
    s_.reading_open = false;
    s_.next_ordinal = s_.last_read_ordinal + 1;
    s_.bridge_ordinal = s_.last_read_ordinal + geometry_.lookback;
    return true;
}

bool BurstLattice::take_up_run_at_end(const LatticeView& view) {
    if (s_.ended_runs.empty()) return false;
    const LatticeState::EndedRun run = s_.ended_runs.back();
    s_.ended_runs.clear();
    const int64_t within = mul_capped(geometry_.lookback, geometry_.burst);
    const int64_t next = capped(run.last_row + geometry_.burst);
    if (view.rows_end > capped(next + within) || !readable(next, view)) return false;
    s_.anchor = next;
    s_.anchor_found = false;
    s_.bridge_to = capped(run.last_row + within);
    s_.run_first_row = run.first_row;
    s_.run_confirmed = true;
    if (!run.confirmed) plan_lead(run.first_row);
    return true;
}

bool BurstLattice::on_rhythm_after(int64_t peak, int64_t row) const {
    const int64_t d = peak - row;
    if (d <= geometry_.burst - kSpanTolerance) return false;
    const int64_t m = geometry_.nearest_bursts(d);
    return m <= geometry_.lookback && near(peak, geometry_.position(row, m));
}

bool BurstLattice::found_on_grid(int64_t from_ordinal, int64_t count) const {
    const int64_t start = *s_.message_start;
    const int64_t last = geometry_.position(start, from_ordinal + count - 1);
    for (int64_t p : s_.peaks) {
        if (p >= capped(last + kSpanTolerance)) break;
        // The ordinal nearest the peak, and whether the peak lies on it.
        const int64_t offset = p - geometry_.position(start, from_ordinal);
        const int64_t k = std::max<int64_t>(0, geometry_.nearest_bursts(offset));
        if (k < count && near(p, geometry_.position(start, from_ordinal + k))) return true;
    }
    return false;
}

// The copies of a block follow one another, once the first has been read; after them comes the
// next block, or the end of the message, which only a preamble on the grid tells apart. No block
// follows the last one.
bool BurstLattice::continues(int64_t ordinal) const {
    const int64_t block = ordinal / geometry_.repeats;
    if (s_.last_block && block > *s_.last_block) return false;
    if (block <= s_.last_accepted_block || ordinal % geometry_.repeats != 0) return true;
    if (s_.bridge_ordinal && ordinal <= *s_.bridge_ordinal) return true;
    return found_on_grid(ordinal, kRhythmLookahead);
}

BurstStep BurstLattice::next_on_grid(const LatticeView& view) {
    const int64_t start = *s_.message_start;
    const int64_t ordinal = s_.next_ordinal;
    const int64_t row = geometry_.position(start, ordinal);
    const int64_t look_end = capped(geometry_.position(start, ordinal + kRhythmLookahead - 1) + kSpanTolerance);
    BurstStep wait;
    wait.row = row;
    if (!view.ended && view.final_before < look_end) return wait;
    if (!continues(ordinal)) {
        stop_reading();
        BurstStep end;
        end.kind = BurstStep::Kind::kRhythmEnds;
        end.row = row;
        return end;
    }
    // The reading goes on past the peaks before this burst: none of them began one.
    if (!s_.peaks.empty() && s_.peaks.front() <= row - kSpanTolerance) {
        BurstStep spurious;
        spurious.kind = BurstStep::Kind::kSpuriousPeak;
        spurious.row = s_.peaks.front();
        take_front_peak();
        return spurious;
    }
    if (!view.ended && view.rows_end < capped(row + geometry_.burst)) return wait;
    if (!readable(row, view)) {
        // A burst mostly outside the stream is not read; a reading taken up again starts after it.
        ++s_.next_ordinal;
        stop_reading();
        BurstStep end;
        end.kind = BurstStep::Kind::kRhythmEnds;
        end.row = row;
        return end;
    }
    const bool found = !s_.peaks.empty() && near(s_.peaks.front(), row);
    return read_step(found ? s_.peaks.front() : row, found, ordinal);
}

BurstStep BurstLattice::next_on_rhythm(const LatticeView& view) {
    const int64_t anchor = *s_.anchor;
    const int64_t burst = geometry_.burst;
    const int64_t expected = capped(anchor + burst);
    BurstStep wait;
    wait.row = anchor;
    if (!view.ended && view.final_before < capped(anchor + mul_capped(kRhythmLookahead, burst) + kSpanTolerance))
        return wait;
    if (!view.ended && view.rows_end < expected) return wait;

    // The peaks after the anchor's own: one a burst on (a slot), later ones on the rhythm, and
    // those inside the anchor's burst.
    std::optional<int64_t> slot;
    bool rhythm = false;
    size_t inside = 0;
    for (int64_t p : s_.peaks) {
        if (s_.anchor_found && p == anchor) continue;
        if (p <= expected - kSpanTolerance) {
            ++inside;
            continue;
        }
        if (near(p, expected)) {
            if (!slot) slot = p;
            continue;
        }
        for (int64_t m = 2; m <= kRhythmLookahead; ++m) rhythm = rhythm || near(p, anchor + mul_capped(m, burst));
    }
    // A run taken up again reads every burst up to the preamble that took it up.
    const bool bridging = s_.bridge_to && expected < capped(*s_.bridge_to + kSpanTolerance);
    rhythm = rhythm || bridging;
    const bool goes_on = slot.has_value() || rhythm;
    if (goes_on && inside > 0) {
        // The rhythm holds past them: spurious.
        auto it = s_.peaks.begin();
        if (s_.anchor_found && *it == anchor) ++it;
        BurstStep spurious;
        spurious.kind = BurstStep::Kind::kSpuriousPeak;
        spurious.row = *it;
        s_.taken_through = std::max(s_.taken_through, *it);
        s_.peaks.erase(it);
        return spurious;
    }
    if (!readable(anchor, view)) {
        if (s_.anchor_found && !s_.peaks.empty() && s_.peaks.front() == anchor) take_front_peak();
        // Nothing is bridged across a burst that cannot be read.
        s_.anchor.reset();
        s_.bridge_to.reset();
        return wait;  // the caller goes on with the next decision
    }
    if (slot) {
        after_read_ = AfterRead::kAnchorAt;
        next_anchor_ = *slot;
        next_anchor_found_ = true;
    } else if (rhythm) {
        after_read_ = AfterRead::kAnchorAt;
        next_anchor_ = expected;
        next_anchor_found_ = false;
    } else {
        after_read_ = AfterRead::kAnchorEnds;
    }
    return read_step(anchor, s_.anchor_found, std::nullopt);
}

// Nearest first, so that each combination of copies is tried once as they come (see SoftCombiner).
void BurstLattice::plan_lead(int64_t first) {
    s_.lead.clear();
    for (int64_t k = 1; k <= geometry_.lookback; ++k) {
        const int64_t row = capped(first - mul_capped(k, geometry_.burst));
        if (row >= s_.run_front) s_.lead.push_back(row);
    }
}

void BurstLattice::plan_lookback(int64_t ordinal, int64_t floor) {
    s_.lookback.clear();
    const int64_t start = *s_.message_start;
    for (int64_t o = std::max<int64_t>(0, ordinal - geometry_.lookback); o < ordinal; ++o) {
        const int64_t row = geometry_.position(start, o);
        if (row < floor) continue;
        const bool read = std::any_of(s_.run_rows.begin(), s_.run_rows.end(), [&](int64_t r) { return near(r, row); });
        if (!read) s_.lookback.push_back(o);
    }
}

BurstLattice::Placement BurstLattice::place(int64_t start, int64_t ordinal, int64_t row, int64_t block,
                                            bool last_block, int64_t floor, int64_t lookback_from) {
    const bool same = s_.message_start && near(start, *s_.message_start);
    s_.message_start = start;
    s_.next_ordinal = ordinal + 1;
    s_.reading = true;
    s_.reading_open = false;
    s_.bridge_ordinal.reset();
    if (!same) s_.last_read_ordinal = -1;
    s_.last_accepted_block = same ? std::max(s_.last_accepted_block, block) : block;
    if (!same) s_.last_block.reset();
    if (last_block) s_.last_block = block;
    s_.front = capped(row + geometry_.burst - kSpanTolerance);
    plan_lookback(lookback_from, floor);
    s_.anchor.reset();
    s_.run_rows.clear();
    s_.ended_runs.clear();
    s_.bridge_to.reset();
    s_.lead.clear();
    return same ? Placement::kSameMessage : Placement::kNewMessage;
}

void BurstLattice::take_read_peak(const BurstStep& step) {
    if (step.kind == BurstStep::Kind::kSlot && !s_.peaks.empty() && s_.peaks.front() == step.row) take_front_peak();
}

BurstLattice::Placement BurstLattice::record(const BurstStep& step, const BurstOutcome& outcome) {
    take_read_peak(step);
    const int64_t implied =
        outcome.decoded ? capped(step.row - mul_capped(geometry_.ordinal(outcome.block, outcome.copy), geometry_.burst))
                        : 0;
    const int64_t ordinal = geometry_.ordinal(outcome.block, outcome.copy);

    if (!s_.lookback.empty() && step.ordinal && *step.ordinal == s_.lookback.front()) {
        s_.lookback.pop_front();
        if (!outcome.decoded) return Placement::kSameMessage;
        if (!near(implied, *s_.message_start)) return Placement::kMisfit;
        if (outcome.last_block) s_.last_block = outcome.block;
        return Placement::kSameMessage;
    }
    if (s_.reading) {
        s_.next_ordinal = *step.ordinal + 1;
        if (!outcome.decoded) return Placement::kSameMessage;
        if (near(implied, *s_.message_start)) {
            s_.message_start = implied;
            s_.last_accepted_block = std::max(s_.last_accepted_block, outcome.block);
            if (outcome.last_block) s_.last_block = outcome.block;
            s_.front = capped(step.row + geometry_.burst - kSpanTolerance);
            return Placement::kSameMessage;
        }
        return place(implied, ordinal, step.row, outcome.block, outcome.last_block, s_.front, ordinal);
    }
    // On the rhythm of found peaks.
    remember_run_read(step.row);
    if (!s_.lead.empty() && s_.lead.front() == step.row) {
        s_.lead.pop_front();
        if (outcome.decoded) {
            s_.lead.clear();
            return place(implied, ordinal, step.row, outcome.block, outcome.last_block, s_.run_front, ordinal);
        }
        return Placement::kSameMessage;
    }
    if (outcome.decoded)
        return place(implied, ordinal, step.row, outcome.block, outcome.last_block, s_.run_front, ordinal);

    switch (after_read_) {
        case AfterRead::kAnchorAt:
            s_.anchor = next_anchor_;
            s_.anchor_found = next_anchor_found_;
            if (s_.bridge_to && next_anchor_ >= *s_.bridge_to - kSpanTolerance) s_.bridge_to.reset();
            if (!s_.run_confirmed) {
                s_.run_confirmed = true;
                plan_lead(s_.run_first_row);
            }
            break;
        case AfterRead::kAnchorEnds:
        case AfterRead::kNone:
            end_run(step.row);
            break;
    }
    after_read_ = AfterRead::kNone;
    return Placement::kSameMessage;
}

BurstLattice::Placement BurstLattice::record_combined(const BurstStep& step, int64_t block, int64_t first_row,
                                                      bool last_block) {
    take_read_peak(step);
    remember_run_read(step.row);
    after_read_ = AfterRead::kNone;
    const int64_t first_ordinal = geometry_.ordinal(block, 0);
    const int64_t start = capped(first_row - mul_capped(first_ordinal, geometry_.burst));
    const int64_t ordinal = first_ordinal + (step.row - first_row + geometry_.burst / 2) / geometry_.burst;
    // The copies before the first of the combined ones are looked back for.
    return place(start, ordinal, step.row, block, last_block, s_.run_front, first_ordinal);
}

void BurstLattice::stop_reading() {
    s_.reading = false;
    s_.reading_open = true;
    s_.last_read_ordinal = s_.next_ordinal - 1;
    s_.bridge_ordinal.reset();
}

void BurstLattice::remember_run_read(int64_t row) {
    const int64_t oldest = capped(row - mul_capped(geometry_.lookback, geometry_.burst));
    std::erase_if(s_.run_rows, [&](int64_t r) { return r < oldest; });
    s_.run_rows.push_back(row);
}

// The run may be taken up again by a preamble found later on its rhythm.
void BurstLattice::end_run(int64_t last_row) {
    s_.ended_runs.push_back({s_.run_first_row, last_row, s_.run_confirmed});
    s_.anchor.reset();
    s_.bridge_to.reset();
}

void BurstLattice::block_restored(int64_t block, bool last_block) {
    s_.last_accepted_block = std::max(s_.last_accepted_block, block);
    if (last_block) s_.last_block = block;
}

void BurstLattice::take_front_peak() {
    s_.taken_through = std::max(s_.taken_through, s_.peaks.front());
    s_.peaks.pop_front();
}

int64_t BurstLattice::open_from() const {
    int64_t acted = s_.taken_through;
    if (s_.anchor) acted = std::max(acted, *s_.anchor);
    if (s_.bridge_to) acted = std::max(acted, *s_.bridge_to);
    if (!s_.ended_runs.empty()) acted = std::max(acted, s_.ended_runs.back().last_row);
    if (!s_.run_rows.empty()) acted = std::max(acted, s_.run_rows.back());
    if (s_.reading && s_.message_start) acted = std::max(acted, geometry_.position(*s_.message_start, s_.next_ordinal));
    return acted == INT64_MIN ? INT64_MIN : capped(acted + kSpanTolerance);
}

bool BurstLattice::drop_unread_anchor(int64_t row) {
    if (!s_.anchor || !s_.anchor_found || s_.bridge_to || !s_.lead.empty() || s_.reading) return false;
    const int64_t anchor = *s_.anchor;
    if (anchor < row || s_.peaks.empty() || s_.peaks.front() != anchor) return false;
    if (!s_.run_rows.empty() && s_.run_rows.back() >= anchor) return false;
    s_.anchor.reset();
    s_.anchor_found = false;
    s_.run_confirmed = false;
    return true;
}

void BurstLattice::add_peaks(const std::vector<int64_t>& found, std::optional<double> offset_hz) {
    s_.peaks.insert(s_.peaks.end(), found.begin(), found.end());
    if (!offset_hz) return;
    for (int64_t p : found) s_.found_at_hz[p] = *offset_hz;
    // Only the peaks still to be read keep theirs, and those near a peak set aside.
    int64_t oldest = s_.peaks.empty() ? std::numeric_limits<int64_t>::max() : s_.peaks.front();
    if (!s_.set_aside_hz.empty()) oldest = std::min(oldest, capped(s_.set_aside_hz.begin()->first - 2 * geometry_.preamble));
    s_.found_at_hz.erase(s_.found_at_hz.begin(), s_.found_at_hz.lower_bound(oldest));
}

void BurstLattice::withdraw_peaks(int64_t row) {
    while (!s_.peaks.empty() && s_.peaks.back() >= row) {
        const auto found = s_.found_at_hz.find(s_.peaks.back());
        if (found != s_.found_at_hz.end()) {
            // Set aside since an earlier move keeps the offset it was first found at.
            s_.set_aside_hz.emplace(found->first, found->second);
            s_.found_at_hz.erase(found);
        }
        s_.peaks.pop_back();
    }
    s_.found_at_hz.erase(s_.found_at_hz.lower_bound(row), s_.found_at_hz.end());
}

void BurstLattice::restore_unfound(int64_t final_before) {
    // Two peaks closer than this are one preamble: the detector keeps them further apart.
    const int64_t claim = 2 * geometry_.preamble;
    for (auto it = s_.set_aside_hz.begin(); it != s_.set_aside_hz.end();) {
        const int64_t row = it->first;
        if (capped(row + claim) >= final_before) break;
        const auto near_it = s_.found_at_hz.lower_bound(capped(row - claim));
        const bool found_again = near_it != s_.found_at_hz.end() && near_it->first <= capped(row + claim);
        if (!found_again && row >= open_from()) {
            s_.peaks.insert(std::upper_bound(s_.peaks.begin(), s_.peaks.end(), row), row);
            s_.found_at_hz[row] = it->second;
        }
        it = s_.set_aside_hz.erase(it);
    }
}

BurstLattice::Needs BurstLattice::needs(const LatticeView& view) const {
    constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
    const int64_t behind = mul_capped(geometry_.lookback, geometry_.burst);
    // Found preambles not yet read, and those still to be found.
    int64_t found = view.final_before;
    if (!s_.peaks.empty()) found = std::min(found, s_.peaks.front());
    int64_t samples = found;
    int64_t rows = kNone;
    if (!s_.lookback.empty()) rows = std::min(rows, geometry_.position(*s_.message_start, s_.lookback.front()));
    if (!s_.lead.empty()) rows = std::min(rows, s_.lead.back());
    if (s_.reading) {
        // A preamble may be found a few rows early.
        const int64_t next = geometry_.position(*s_.message_start, s_.next_ordinal);
        samples = std::min(samples, capped(next - kSpanTolerance));
        rows = std::min(rows, next);
    }
    int64_t floor = s_.front;
    if (s_.anchor) {
        if (s_.anchor_found) samples = std::min(samples, *s_.anchor);
        rows = std::min(rows, *s_.anchor);
        floor = s_.run_front;
    }
    // A burst found later may place a message, or take a run up again, and read the bursts
    // behind it.
    if (found < kNone) rows = std::min(rows, std::max(floor, capped(found - behind)));
    return {std::min(rows, samples), samples};
}

}  // namespace corvane::codec
