#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "modem/codec/decoder_state.hpp"
#include "modem/codec/preamble_detector.hpp"

namespace corvane::codec {

// The decision model of the receiver, the same for a batch decode and for a stream.
//
// Bursts are read where found preambles and the bursts' own content put them. A found preamble
// starts a burst. Until a burst of a message has decoded, the next burst is read one burst length
// on where a preamble was found there (a slot), or where one further on keeps the rhythm within
// kRhythmLookahead bursts (the preamble in between was missed); a peak inside a burst is spurious
// where the rhythm goes on past it. A run that ends so is taken up again by a preamble found later
// on its rhythm, within the lookback, and the bursts in between are read. A decoded burst tells
// which block and copy it carries, and with that where its message began: every burst of the
// message then has a place on a grid, the bursts behind it within the lookback are read too, and
// the reading goes on along the grid while the copies of a block with an accepted copy follow, or a
// preamble is found on the grid within kRhythmLookahead bursts. Where neither holds and no preamble
// found later takes the reading up again, it reads on along the grid to the lookback past the last
// block with an accepted copy; the message's reading ends there (or after its last block, the one
// whose payload is short). A burst that decodes to another start belongs to a new message.
//
// Each step needs the peaks up to kRhythmLookahead bursts ahead and the rows of the burst it reads,
// and may read bursts up to the lookback behind, so a stream decides a burst once they have
// arrived, and a batch decode, which has them all, makes the same decisions.
inline constexpr int64_t kSpanTolerance = 5;  // a distance within fewer rows than this counts
// Two bursts bridge one missed preamble between found ones; each further burst of reach would hold
// every block of a stream back by one more burst before it could be emitted.
inline constexpr int64_t kRhythmLookahead = 2;  // bursts

// The detector judges a window by a reference of a burst before its block and half a burst after
// it, in blocks of a quarter burst: a peak is known once half a burst and a block have arrived
// after it.
inline constexpr int64_t kDetectorBlocksPerBurst = 4;
inline constexpr size_t kDetectorBlocksBefore = 4;
inline constexpr size_t kDetectorBlocksAfter = 2;

// The burst layout in rows.
struct BurstGeometry {
    int64_t preamble = 0;  // L
    int64_t data = 0;      // D
    int64_t burst = 0;     // L + D
    int64_t repeats = 1;   // copies of each block
    // Bursts read behind the one that places a message or takes a run up again: the copies of two
    // blocks (the block before it and its own, each counted at most 64 copies) and two bursts more.
    int64_t lookback = 4;

    // Bursts longer than any stream are capped, so that no position arithmetic overflows.
    static BurstGeometry of(size_t preamble_length, uint64_t data_symbols, int32_t block_repeats);
    // The layout the configuration's bursts have.
    static BurstGeometry of(const ModemConfig& config);
    // Where burst `ordinal` of a message that began at `start` begins.
    int64_t position(int64_t start, int64_t ordinal) const;
    int64_t ordinal(int64_t block, int64_t copy) const;
    // The whole number of bursts nearest `rows`, halves away from zero.
    int64_t nearest_bursts(int64_t rows) const;
    // The ordinal of the burst of a message that began at `start` on which `row` lies, within
    // kSpanTolerance.
    std::optional<int64_t> ordinal_at(int64_t start, int64_t row) const;
};

DetectorReach detector_reach(const BurstGeometry& geometry);

// At most the rows after a burst's preamble that its decision waits for: its own, the rhythm's
// lookahead, and the detector's judgement of the peaks among them.
int64_t decision_lookahead_rows(const BurstGeometry& geometry);
// At most the rows a stream holds at once, which it keeps while no signal is heard: the lookback
// behind the oldest burst still to be decided, and the lookahead that decision waits for.
int64_t stream_span_rows(const BurstGeometry& geometry);

// What has arrived: peaks before `final_before` have all been found, and rows before `rows_end`.
struct LatticeView {
    int64_t final_before = 0;
    int64_t rows_end = 0;
    bool ended = false;  // nothing more will arrive
};

// One decision of the model, as data.
struct BurstStep {
    enum class Kind {
        kSlot,            // read the burst whose preamble was found at `row`
        kMissedPreamble,  // read the burst at `row`, whose preamble was not found
        kSpuriousPeak,    // the peak at `row` starts no burst
        kRhythmEnds,      // the reading of the message stops before the burst at `row`
        kMessageEnds,     // no burst found later can take the reading up again
        kWait,            // the next decision needs rows that have not arrived
    };
    Kind kind = Kind::kWait;
    int64_t row = 0;
    std::optional<int64_t> ordinal;  // a read burst's place in its message, where known
};

// What the read of a burst gave.
struct BurstOutcome {
    bool decoded = false;
    int64_t block = 0;
    int64_t copy = 0;
    bool last_block = false;  // its payload is shorter than a block's
};

class BurstLattice {
public:
    BurstLattice(LatticeState& state, BurstGeometry geometry);

    BurstStep next(const LatticeView& view);
    // The outcome of the read that next() just asked for. A decoded burst places its message;
    // the result says whether it is another message than the current one, or, for a burst read
    // where the message already placed it, whether it fits there at all.
    enum class Placement { kSameMessage, kNewMessage, kMisfit };
    Placement record(const BurstStep& step, const BurstOutcome& outcome);
    // Instead of record: the read failed, but with the copies kept before it the combination decoded
    // `block`, whose first copy was read at first_row, where no message was placed yet.
    Placement record_combined(const BurstStep& step, int64_t block, int64_t first_row, bool last_block);
    // A combination of the current message's copies restored `block`.
    void block_restored(int64_t block, bool last_block);

    // The first rows later decisions may read: any row, and one whose samples they need (a burst
    // whose preamble was found, for its own offset).
    struct Needs {
        int64_t rows = 0;
        int64_t samples = 0;
    };
    Needs needs(const LatticeView& view) const;

    // The first row from which the preambles found may be taken back and found again (at another
    // offset): past every peak the reading has taken or passed over and every burst it has placed.
    int64_t open_from() const;
    // Takes the peaks the detector found (ascending, after those held); a stream's come with the
    // offset they were found at.
    void add_peaks(const std::vector<int64_t>& found, std::optional<double> offset_hz);
    // Takes back the peaks found from `row` on, none of which has been acted on, where the offset
    // moved and the rows from there are judged again. A peak found at a known offset is set aside: a
    // preamble is not forgotten because a later estimate put the offset elsewhere.
    void withdraw_peaks(int64_t row);
    // Once the rows around a peak set aside have been judged again (every peak before final_before
    // is known), it is dropped where a preamble was found again near it, and otherwise put back,
    // to be read at the offset it was found at too.
    void restore_unfound(int64_t final_before);
    // Where the offset moves, an anchor taken from a found preamble at or after `row` that nothing has
    // been read on yet is dropped: it was a plan only, and its preamble is to be judged again. Whether
    // it was.
    bool drop_unread_anchor(int64_t row);

    const BurstGeometry& geometry() const { return geometry_; }

private:
    enum class AfterRead { kNone, kAnchorAt, kAnchorEnds };

    BurstStep next_on_grid(const LatticeView& view);
    BurstStep next_on_rhythm(const LatticeView& view);
    BurstStep next_lookback(const LatticeView& view);
    bool continues(int64_t ordinal) const;
    bool found_on_grid(int64_t from_ordinal, int64_t count) const;
    bool readable(int64_t row, const LatticeView& view) const;
    Placement place(int64_t start, int64_t ordinal, int64_t row, int64_t block, bool last_block, int64_t floor,
                    int64_t lookback_from);
    void plan_lookback(int64_t ordinal, int64_t floor);
    void plan_lead(int64_t first);
    void take_read_peak(const BurstStep& step);
    bool on_rhythm_after(int64_t peak, int64_t row) const;
    void take_anchor(int64_t peak);
    void remember_run_read(int64_t row);
    std::optional<int64_t> on_grid_after_reading(int64_t peak) const;
    void stop_reading();
    bool read_on(const LatticeView& view);
    bool take_up_reading_at_end(const LatticeView& view, int64_t window_end);
    bool take_up_run_at_end(const LatticeView& view);
    void end_run(int64_t last_row);
    BurstStep read_step(int64_t row, bool found, std::optional<int64_t> ordinal);
    void take_front_peak();

    LatticeState& s_;
    BurstGeometry geometry_;
    AfterRead after_read_ = AfterRead::kNone;
    int64_t next_anchor_ = 0;
    bool next_anchor_found_ = false;
};

}  // namespace corvane::codec
