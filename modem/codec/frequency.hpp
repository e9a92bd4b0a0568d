#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "modem/codec/config.hpp"

namespace corvane::codec {

// Common frequency offset of a buffer in Hz, from one real FFT. The search's choice is checked
// against the tones' spectral lines and, where one tone carries most of the signal, against the
// preambles a whole tone spacing either side; it moves only where another shift is clearly better.
double estimate_coarse_offset(const float* samples, size_t count, const ModemConfig& config, double search_hz);

// A stream's spectrum for the coarse search: the magnitudes of consecutive whole segments of about a
// second (only the bins the search reads), so that the offset of all the audio heard since some
// point is estimated without transforming any sample twice. The segments' magnitudes are added bin
// by bin and searched as estimate_coarse_offset searches the spectrum of one buffer.
class SegmentSpectra {
public:
    SegmentSpectra() = default;
    SegmentSpectra(const ModemConfig& config, double search_hz);

    size_t segment_length() const { return length_; }
    size_t segments() const { return bands_.size(); }
    // Adds the segment of segment_length() samples that follows the newest one.
    void push(const float* samples);
    void pop_front();
    void clear();

    // The offset of the segments held followed by the first tail_count (< segment_length()) samples
    // of the next one, zero-padded to a whole segment. The check that demodulates the audio reads
    // samples .. samples + count (none: the check finds nothing to move to).
    double estimate(const ModemConfig& config, double search_hz, const float* tail, size_t tail_count,
                    const float* samples, size_t count) const;

private:
    std::vector<double> band_of(const float* samples, size_t count) const;

    size_t length_ = 0;
    size_t band_lo_ = 0;  // the bins kept, inclusive
    size_t band_hi_ = 0;
    std::deque<std::vector<double>> bands_;
};

// A burst whose symbols are known (a decoded one, coded again): its samples from its first symbol
// on, one row per symbol.
struct KnownBurst {
    const float* samples = nullptr;
    std::vector<int> symbols;
};

// The offset, within search_hz of the plan, at which the bursts' known symbols hold the most energy:
// a grid of a quarter of the symbol rate (a symbol's energy falls off over a symbol rate), then
// steps of step_hz around its best. Throws ConfigError unless step_hz is positive and finite.
double known_bursts_offset(const std::vector<KnownBurst>& bursts, const ModemConfig& config, double search_hz,
                           double step_hz);

// A thread keeps the transform plan and buffers of its last coarse search, so that buffers of one
// length decoded one after another do not rebuild them, but only up to this many samples: 58 s at
// 18 kHz, about 20 MB a thread for a length with small prime factors and about 60 MB for a prime
// one. A longer buffer's plan and buffers are released before the call returns, also when it leaves
// by an exception, unless the thread holds a CoarseWorkspaceKeeper.
inline constexpr size_t kCoarseWorkspaceKeptLength = size_t{1} << 20;

// What the calling thread's coarse search keeps between calls.
struct CoarseWorkspaceUse {
    size_t length = 0;        // samples of the kept plan and buffers; 0 when nothing is kept
    size_t buffer_bytes = 0;  // widened line, magnitudes and block flags; the plan's own tables, of
                              // the same order as the line, come on top
    uint64_t plans_built = 0;  // transform plans this thread has built so far
};
CoarseWorkspaceUse coarse_workspace_use();

// While one lives, the thread that made it keeps its coarse-search workspace whatever the length:
// for a thread that decodes long buffers of one length again and again and can afford to hold
// their plan and buffers (about 20 bytes a sample). When the thread's last keeper goes, a workspace
// longer than kCoarseWorkspaceKeptLength is released. Make and destroy it on one thread.
class CoarseWorkspaceKeeper {
public:
    CoarseWorkspaceKeeper();
    ~CoarseWorkspaceKeeper();
    CoarseWorkspaceKeeper(const CoarseWorkspaceKeeper&) = delete;
    CoarseWorkspaceKeeper& operator=(const CoarseWorkspaceKeeper&) = delete;
};

// Throws ConfigError unless the fine search's step is positive and finite.
void check_fine_step(double step_hz);

// Offset of one burst, searched around coarse_hz on its preamble symbols.
// Throws ConfigError unless step_hz is positive and finite.
double refine_offset(const float* samples, size_t available, const ModemConfig& config,
                     const std::vector<int>& preamble, double span_hz, double step_hz, double coarse_hz);

// One scored shift of a search, for inspecting what a search compared.
struct OffsetCandidate {
    double offset_hz;
    double score;
};

// Every candidate the coarse search scores, in search order, before its choice is checked. The list
// stops early only where no later candidate could win (a shift that no longer moves, or every tone
// window above the spectrum).
std::vector<OffsetCandidate> coarse_offset_candidates(const float* samples, size_t count, const ModemConfig& config,
                                                      double search_hz);

// Every candidate the fine search scores, in search order; empty where refine_offset returns coarse_hz
// without scoring. Throws like refine_offset.
std::vector<OffsetCandidate> fine_offset_candidates(const float* samples, size_t available, const ModemConfig& config,
                                                    const std::vector<int>& preamble, double span_hz, double step_hz,
                                                    double coarse_hz);

// The fine search for many bursts that share a configuration, preamble, range and coarse offset, as
// the bursts of one decode call do. The sine and cosine tables of every (candidate, tone) pair are
// built once here instead of once per burst; refine gives exactly what refine_offset gives.
class FineOffsetSearch {
public:
    // Throws ConfigError unless step_hz is positive and finite. Tables larger than max_table_values
    // doubles are not kept; the search then builds them per candidate and burst.
    FineOffsetSearch(const ModemConfig& config, const std::vector<int>& preamble, double span_hz, double step_hz,
                     double coarse_hz, size_t max_table_values = size_t{1} << 22);

    // refine_offset of the burst whose preamble starts at samples.
    double refine(const float* samples, size_t available) const;
    // fine_offset_candidates of that burst.
    std::vector<OffsetCandidate> candidates(const float* samples, size_t available) const;

    bool holds_tables() const { return !tables_.empty(); }
    double coarse_hz() const { return coarse_hz_; }

private:
    template <class Visit>
    void scan(const float* samples, size_t available, Visit&& visit) const;

    size_t samples_per_symbol_ = 0;  // 0: the configuration has no usable symbol length
    size_t preamble_length_ = 0;
    double first_hz_ = 0.0;
    double step_hz_ = 0.0;
    double bound_hz_ = 0.0;
    double coarse_hz_ = 0.0;
    // Preamble symbols grouped by the tone they carry: group g has frequency group_hz_[g] and the
    // symbol indices group_symbols_[group_first_[g] .. group_first_[g + 1]).
    std::vector<double> group_hz_;
    std::vector<size_t> group_first_;
    std::vector<size_t> group_symbols_;
    std::vector<size_t> scored_;       // symbol indices that add to the score, ascending
    std::vector<double> sample_time_;  // m / sample_rate
    std::vector<double> offsets_;      // candidate shifts in search order, when tables are held
    // Per candidate, per group: N cosines then N sines.
    std::vector<double> tables_;
};

}  // namespace corvane::codec
