// The decision model on its own: peaks and read outcomes chosen by the test, decisions read back
// as data.

#include "modem/codec/burst_lattice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::codec {
namespace {

using Kind = BurstStep::Kind;

constexpr int64_t kL = 32;
constexpr int64_t kD = 256;
constexpr int64_t kBurst = kL + kD;
constexpr int64_t kEnd = std::numeric_limits<int64_t>::max();

// Messages on the air: bursts at start + ordinal x burst, each carrying block ordinal / R, copy
// ordinal % R. A read decodes where a burst lies (within the tolerance), unless the test made it fail.
struct Air {
    struct Message {
        int64_t start;
        int64_t bursts;  // the copies of every block
        int64_t blocks;
    };
    std::vector<Message> messages = {};
    std::set<int64_t> failing = {};  // burst rows whose reads fail
    int64_t repeats = 1;

    BurstOutcome read(int64_t row) const {
        BurstOutcome out;
        for (const Message& m : messages) {
            for (int64_t o = 0; o < m.bursts; ++o) {
                const int64_t at = m.start + o * kBurst;
                if (row != at || failing.count(at) != 0) continue;
                out.decoded = true;
                out.block = o / repeats;
                out.copy = o % repeats;
                out.last_block = out.block == m.blocks - 1;
            }
        }
        return out;
    }
};

struct Decided {
    Kind kind;
    int64_t row;
    std::optional<int64_t> ordinal;
    bool decoded = false;
    BurstLattice::Placement placement = BurstLattice::Placement::kSameMessage;
};

// Runs the model to its next wait over `view`, reading every burst it names from the air.
std::vector<Decided> run(BurstLattice& lattice, const Air& air, const LatticeView& view) {
    std::vector<Decided> out;
    for (int guard = 0; guard < 10000; ++guard) {
        const BurstStep step = lattice.next(view);
        if (step.kind == Kind::kWait) return out;
        Decided d{step.kind, step.row, step.ordinal};
        if (step.kind == Kind::kSlot || step.kind == Kind::kMissedPreamble) {
            const BurstOutcome outcome = air.read(step.row);
            d.decoded = outcome.decoded;
            d.placement = lattice.record(step, outcome);
        }
        out.push_back(d);
    }
    ADD_FAILURE() << "the model never waits";
    return out;
}

LatticeView ended(int64_t rows) { return {kEnd, rows, true}; }

std::vector<int64_t> reads(const std::vector<Decided>& decided) {
    std::vector<int64_t> rows;
    for (const Decided& d : decided)
        if (d.kind == Kind::kSlot || d.kind == Kind::kMissedPreamble) rows.push_back(d.row);
    return rows;
}

std::vector<int64_t> of_kind(const std::vector<Decided>& decided, Kind kind) {
    std::vector<int64_t> rows;
    for (const Decided& d : decided)
        if (d.kind == kind) rows.push_back(d.row);
    return rows;
}

struct Model {
    explicit Model(int32_t repeats = 1) : geometry(BurstGeometry::of(kL, kD, repeats)), lattice(state, geometry) {}
    LatticeState state;
    BurstGeometry geometry;
    BurstLattice lattice;

    void found(std::vector<int64_t> peaks) { state.peaks.insert(state.peaks.end(), peaks.begin(), peaks.end()); }
};

TEST(BurstLattice, FoundPreamblesAreReadAndPlaceTheMessage) {
    Model m;
    Air air{{{0, 3, 3}}};
    m.found({0, 288, 576, 864});  // three bursts and the closing preamble
    const std::vector<Decided> d = run(m.lattice, air, ended(864 + kL));
    EXPECT_EQ(reads(d), (std::vector<int64_t>{0, 288, 576}));
    ASSERT_TRUE(m.state.message_start.has_value());
    EXPECT_EQ(*m.state.message_start, 0);
    // The first read placed the message; the others were read on its grid, with their places.
    EXPECT_EQ(d.front().placement, BurstLattice::Placement::kNewMessage);
    EXPECT_FALSE(d.front().ordinal.has_value());
    EXPECT_EQ(d[1].ordinal, 1);
    EXPECT_EQ(d[2].ordinal, 2);
    // The short third block ends the message: the closing preamble is not read.
    EXPECT_EQ(of_kind(d, Kind::kRhythmEnds), (std::vector<int64_t>{864}));
    EXPECT_EQ(of_kind(d, Kind::kMessageEnds).size(), 1u);
}

TEST(BurstLattice, SpanWithinTheToleranceIsASlot) {
    // Nothing decodes: the reading follows the found peaks alone.
    struct Case {
        int64_t miss;
        bool slot;
    };
    for (const Case& c : std::vector<Case>{{-5, false}, {-4, true}, {0, true}, {4, true}, {5, false}}) {
        SCOPED_TRACE(c.miss);
        Model m;
        Air air;
        m.found({0, 288 + c.miss});
        const std::vector<Decided> d = run(m.lattice, air, {kEnd, 2000, false});
        // A slot reads the burst at 0 and goes on to the next peak; otherwise each peak starts a
        // burst of its own.
        ASSERT_GE(d.size(), 2u);
        EXPECT_EQ(reads(d), (std::vector<int64_t>{0, 288 + c.miss}));
        EXPECT_EQ(d[1].kind, Kind::kSlot);
        EXPECT_EQ(m.state.ended_runs.size(), c.slot ? 1u : 2u);
    }
}

TEST(BurstLattice, PeakInsideABurstIsSpuriousWhereTheRhythmGoesOn) {
    // The worked example: peaks at 0, 100 and 288; 0 to 100 is no slot, 288 keeps the rhythm.
    Model m;
    Air air{{{0, 1, 1}}};
    m.found({0, 100, 288});
    const std::vector<Decided> d = run(m.lattice, air, ended(288 + kL));
    EXPECT_EQ(of_kind(d, Kind::kSpuriousPeak), (std::vector<int64_t>{100}));
    EXPECT_EQ(reads(d), (std::vector<int64_t>{0}));
}

TEST(BurstLattice, MissedPreambleIsReadOnTheRhythm) {
    // Nothing decodes; the preamble at 288 was missed but 576 keeps the rhythm.
    Model m(2);
    Air air;
    m.found({0, 576});
    const std::vector<Decided> d = run(m.lattice, air, ended(2000));
    EXPECT_EQ(d[0].kind, Kind::kSlot);
    EXPECT_EQ(d[1].kind, Kind::kMissedPreamble);
    EXPECT_EQ(d[1].row, 288);
    EXPECT_EQ(reads(d).front(), 0);
}

TEST(BurstLattice, BurstsBehindThePlacingOneAreRead) {
    // Four copies a block; the preambles of the first three bursts were missed: the fourth places
    // the message (block 0, copy 3) and the three behind it are read on its grid.
    Model m(4);
    Air air{{{0, 8, 2}}, {}, 4};
    m.found({864, 1152, 1440});
    const std::vector<Decided> d = run(m.lattice, air, ended(8 * 288 + kL));
    const std::vector<int64_t> rows = reads(d);
    EXPECT_EQ(std::vector<int64_t>(rows.begin(), rows.begin() + 4), (std::vector<int64_t>{864, 0, 288, 576}));
    EXPECT_EQ(d[1].ordinal, 0);
    // Then on along the grid to the last copy of the last block.
    EXPECT_EQ(rows.back(), 7 * 288);
    EXPECT_EQ(rows.size(), 8u);
}

TEST(BurstLattice, ConfirmedRunReadsTheBurstsBeforeItsFirst) {
    // Nothing decodes alone (combining will be needed): a run from 576 confirmed by 864 reads the
    // bursts before 576 too, back to the start of the stream.
    Model m(4);
    Air air;
    m.found({576, 864});
    const std::vector<Decided> d = run(m.lattice, air, ended(4 * 288 + 100));
    const std::vector<int64_t> rows = reads(d);
    EXPECT_EQ(std::vector<int64_t>(rows.begin(), rows.begin() + 3), (std::vector<int64_t>{576, 288, 0}));
}

TEST(BurstLattice, LoneFalsePeakReadsOnlyItsOwnBurst) {
    Model m(8);
    Air air;
    m.found({1000});
    const std::vector<Decided> d = run(m.lattice, air, ended(5000));
    EXPECT_EQ(reads(d).front(), 1000);
    // A run that ends so may be taken up by a later peak on its rhythm: at the end of the stream it
    // goes on to the end.
    EXPECT_TRUE(m.state.lookback.empty());
}

TEST(BurstLattice, RunTakenUpAgainReadsTheBurstsBetween) {
    // The rhythm from 0 finds nothing within two bursts; a peak five bursts on takes the run up
    // again, and the bursts between are read.
    Model m(8);
    Air air;
    m.found({0, 5 * 288});
    const std::vector<Decided> d = run(m.lattice, air, {kEnd, 10 * 288, false});
    const std::vector<int64_t> rows = reads(d);
    ASSERT_GE(rows.size(), 6u);
    for (int64_t k = 0; k <= 5; ++k) EXPECT_EQ(rows[static_cast<size_t>(k)], k * 288) << k;
}

TEST(BurstLattice, ReadingResumesWhereAPreambleIsFoundOnTheGrid) {
    // One copy a block, nine blocks; the preambles of bursts 3 to 5 were missed and those reads
    // fail: the reading stops after burst 2, and the preamble at 6 takes it up again.
    Model m;
    Air air{{{0, 9, 9}}};
    air.failing = {3 * 288, 4 * 288, 5 * 288};
    m.found({0, 288, 576, 6 * 288, 7 * 288, 8 * 288, 9 * 288});
    const std::vector<Decided> d = run(m.lattice, air, ended(9 * 288 + kL));
    std::vector<int64_t> expected;
    for (int64_t k = 0; k < 9; ++k) expected.push_back(k * 288);
    EXPECT_EQ(reads(d), expected);
    EXPECT_EQ(of_kind(d, Kind::kMessageEnds).size(), 1u);
    // All one message: only its first burst placed it.
    for (size_t i = 1; i < d.size(); ++i) EXPECT_NE(d[i].placement, BurstLattice::Placement::kNewMessage) << i;
}

TEST(BurstLattice, ReadingReadsOnWhereTheLaterPreamblesWereAllMissed) {
    // Two copies a block, four blocks; only the first block's preambles were found, and the stream
    // goes on long after the message. The reading reads on along the grid, two blocks and two
    // bursts past the last block with an accepted copy, and ends the message where it must.
    struct Case {
        std::set<int64_t> failing;
        std::vector<int64_t> reads;
    };
    std::vector<int64_t> all;
    for (int64_t k = 0; k < 8; ++k) all.push_back(k * 288);
    const std::vector<Case> cases = {
        {{}, all},                                            // every later burst decodes
        {{2 * 288, 3 * 288, 4 * 288, 5 * 288, 6 * 288, 7 * 288}, all},  // none does: no further
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing.size());
        Model m(2);
        Air air{{{0, 8, 4}}, c.failing, 2};
        m.found({0, 288});
        const std::vector<Decided> d = run(m.lattice, air, ended(40 * 288));
        EXPECT_EQ(reads(d), c.reads);
        EXPECT_EQ(of_kind(d, Kind::kMessageEnds).size(), 1u);
    }
}

TEST(BurstLattice, BurstOfAnotherStartBeginsANewMessage) {
    // Two messages back to back on one rhythm, without a closing preamble between: the second's
    // block 0 lies where the first would have its block 2.
    Model m;
    Air air{{{0, 2, 2}, {576, 2, 2}}};
    air.messages[0].blocks = 3;  // its block 1 looks full, so more could follow
    m.found({0, 288, 576, 864, 1152});
    const std::vector<Decided> d = run(m.lattice, air, ended(1152 + kL));
    EXPECT_EQ(reads(d), (std::vector<int64_t>{0, 288, 576, 864}));
    EXPECT_EQ(d[2].placement, BurstLattice::Placement::kNewMessage);
    EXPECT_EQ(*m.state.message_start, 576);
}

TEST(BurstLattice, TheSameMessageAgainIsANewMessage) {
    // A beacon: the same blocks again after a gap. Each burst tells where its message began.
    Model m;
    Air air{{{0, 2, 2}, {2 * 288 + 32 + 600, 2, 2}}};
    const int64_t second = air.messages[1].start;
    m.found({0, 288, 576, second, second + 288, second + 576});
    const std::vector<Decided> d = run(m.lattice, air, ended(second + 576 + kL));
    int news = 0;
    for (const Decided& x : d) news += x.placement == BurstLattice::Placement::kNewMessage;
    EXPECT_EQ(news, 2);
}

// A stream makes every decision a batch decode makes, whatever the pieces: each step waits until
// the peaks and rows it needs have arrived.
TEST(BurstLattice, StreamDecidesWhatBatchDecides) {
    Air air{{{0, 16, 4}, {16 * 288 + 500, 8, 2}}, {}, 4};
    air.failing = {288, 3 * 288, 5 * 288, 6 * 288, 16 * 288 + 500 + 288};
    const std::vector<int64_t> peaks = {0, 150, 576, 1152, 2016, 2304, 3456, 16 * 288 + 500 + 576,
                                        16 * 288 + 500 + 1152, 16 * 288 + 500 + 2304};
    const int64_t rows = 16 * 288 + 500 + 8 * 288 + 700;

    Model batch(4);
    batch.found(peaks);
    std::vector<Decided> expected = run(batch.lattice, air, ended(rows));

    for (int64_t piece : {1, 37, 288, 1000}) {
        SCOPED_TRACE(piece);
        Model stream(4);
        std::vector<Decided> got;
        size_t given = 0;
        for (int64_t end = 0; end < rows;) {
            end = std::min(rows, end + piece);
            // Peaks become known a block and a half behind the rows.
            const int64_t final_before = end - 100;
            std::vector<int64_t> known;
            while (given < peaks.size() && peaks[given] < final_before) known.push_back(peaks[given++]);
            stream.found(known);
            const std::vector<Decided> more = run(stream.lattice, air, {final_before, end, false});
            got.insert(got.end(), more.begin(), more.end());
        }
        std::vector<int64_t> rest(peaks.begin() + static_cast<std::ptrdiff_t>(given), peaks.end());
        stream.found(rest);
        const std::vector<Decided> last = run(stream.lattice, air, ended(rows));
        got.insert(got.end(), last.begin(), last.end());
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, expected[i].kind) << i;
            EXPECT_EQ(got[i].row, expected[i].row) << i;
            EXPECT_EQ(got[i].ordinal, expected[i].ordinal) << i;
        }
    }
}

TEST(BurstLattice, NeedsTheRowsOfEveryLaterDecision) {
    Model m(2);
    Air air{{{1000, 4, 2}}, {}, 2};
    m.found({1000});
    const LatticeView view{1000 + 288 + 100, 1000 + 288 + 150, false};
    run(m.lattice, air, view);
    const BurstLattice::Needs needs = m.lattice.needs(view);
    // The anchor's burst waits for the rhythm lookahead: its samples are still needed, and the rows
    // a lookback from it may read.
    EXPECT_LE(needs.samples, 1000);
    EXPECT_LE(needs.rows, needs.samples);
    EXPECT_GE(needs.rows, 1000 - m.geometry.lookback * 288);
}

TEST(BurstLattice, PeaksTakenBackWhenTheOffsetMovesComeBackUnlessFoundAgain) {
    // A stream's peaks keep the offset they were found at. Taken back where the offset moved, a peak
    // that the rows judged again do not give again is put back, with that offset, once they are
    // judged past it; one found again near its row gives way to the new one.
    Model m;
    m.lattice.add_peaks({100, 500}, 7.0);
    m.lattice.withdraw_peaks(300);
    EXPECT_EQ(m.state.peaks, (std::deque<int64_t>{100}));
    m.lattice.add_peaks({}, -290.0);
    m.lattice.restore_unfound(500 + 2 * kL);  // the rows around it not all judged yet
    EXPECT_EQ(m.state.peaks, (std::deque<int64_t>{100}));
    m.lattice.restore_unfound(500 + 2 * kL + 1);
    EXPECT_EQ(m.state.peaks, (std::deque<int64_t>{100, 500}));
    EXPECT_EQ(m.state.found_at_hz.at(500), 7.0);

    m.lattice.withdraw_peaks(300);
    m.lattice.add_peaks({503}, -290.0);
    m.lattice.restore_unfound(1000);
    EXPECT_EQ(m.state.peaks, (std::deque<int64_t>{100, 503}));
    EXPECT_EQ(m.state.found_at_hz.at(503), -290.0);
    EXPECT_EQ(m.state.found_at_hz.count(500), 0u);
    EXPECT_TRUE(m.state.set_aside_hz.empty());

    // Without offsets (a batch decode) a peak taken back is gone.
    Model batch;
    batch.lattice.add_peaks({100, 500}, std::nullopt);
    batch.lattice.withdraw_peaks(300);
    batch.lattice.restore_unfound(1000);
    EXPECT_EQ(batch.state.peaks, (std::deque<int64_t>{100}));
    EXPECT_TRUE(batch.state.found_at_hz.empty());
}

TEST(BurstLattice, AnAnchorNothingWasReadOnIsDroppedWhereTheOffsetMoves) {
    // A found preamble becomes the anchor of a run, which waits for the peaks a few bursts on: a
    // plan only, until a burst is read on it. Where the offset moves it is dropped, and the rows
    // from its peak may be judged again.
    Model m;
    Air air;
    m.found({600});
    const LatticeView waiting{700, 700, false};
    EXPECT_TRUE(run(m.lattice, air, waiting).empty());
    ASSERT_EQ(m.state.anchor, 600);
    EXPECT_EQ(m.lattice.open_from(), 600 + kSpanTolerance);
    EXPECT_FALSE(m.lattice.drop_unread_anchor(601));  // it lies before the rows judged again
    EXPECT_TRUE(m.lattice.drop_unread_anchor(0));
    EXPECT_FALSE(m.state.anchor.has_value());
    EXPECT_EQ(m.lattice.open_from(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(m.state.peaks, (std::deque<int64_t>{600}));

    // Once a burst was read on it, what it led to was acted on.
    Model read;
    read.found({600});
    run(read.lattice, air, ended(2000));
    EXPECT_FALSE(read.lattice.drop_unread_anchor(0));
    EXPECT_GE(read.lattice.open_from(), 600 + kSpanTolerance);
}

TEST(BurstGeometry, AbsurdBurstsAreCapped) {
    const BurstGeometry g = BurstGeometry::of(32, std::numeric_limits<uint64_t>::max() - 255, 3);
    EXPECT_GT(g.burst, 0);
    EXPECT_GT(g.position(0, 1000000), 0);
    EXPECT_LT(g.position(-1, 1000000), g.position(0, 2000000) + 1);
    EXPECT_EQ(BurstGeometry::of(32, 256, 0).repeats, 1);
}

}  // namespace
}  // namespace corvane::codec
