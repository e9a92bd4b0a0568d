/*
 * Tests for the benchmark sweep. They cover reading the --bauds text, enumerating the 120 table
 * configurations and filtering them by baud, and turning a configuration into modem parameters.
 * They also cover the default worker count and the starting shared worker state. One test rebuilds
 * the modem tests' own case list and compares it entry by entry with the enumeration, so the two
 * lists cannot drift apart unnoticed.
 */
#include "benchmark/sweep.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/codec/decoder_fixtures.hpp"

namespace corvane::bench {
namespace {

// The default text lists the table's bauds in table order, 45 before 300, joined by commas.
TEST(BaudList, DefaultTextJoinsTheTableBauds) { EXPECT_EQ(joined_sweep_bauds(), "45,300"); }

// Each piece is read by the std::stoi rules: leading blanks, a sign and leading zeros are
// accepted, trailing non-digits are dropped, and both int limits are accepted exactly.
TEST(BaudList, PiecesAreReadLikeStoi) {
    struct Case {
        std::string text;
        std::vector<int> bauds;
    };
    const Case cases[] = {
        {"300", {300}},
        {"300,45", {300, 45}},
        {"45,45", {45, 45}},          // duplicates stay
        {",300,", {300}},             // empty pieces and a trailing comma add nothing
        {",,,", {}},
        {"", {}},
        {"300x", {300}},              // characters after the digits are ignored
        {" 300", {300}},              // leading blanks are skipped
        {"\t+300,-45", {300, -45}},   // a sign is taken
        {"0045", {45}},
        {"2147483647,-2147483648", {2147483647, -2147483648}},
    };
    // The streamed text names the failing input in the gtest report.
    for (const Case& c : cases) EXPECT_EQ(parse_baud_list(c.text), c.bauds) << '"' << c.text << '"';
}

// The message quotes the bad piece exactly as written, blanks included, and separates "not a
// number" from "does not fit an int".
TEST(BaudList, PieceWithoutNumberOrOutOfRangeIsReportedByName) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"300,x300", "--bauds piece \"x300\" is not a number"},
        {"-", "--bauds piece \"-\" is not a number"},
        {" ", "--bauds piece \" \" is not a number"},
        {"+ 3", "--bauds piece \"+ 3\" is not a number"},
        {"2147483648", "--bauds piece \"2147483648\" does not fit an int"},
        {"45,-99999999999999999999", "--bauds piece \"-99999999999999999999\" does not fit an int"},
    };
    for (const Case& c : cases) {
        try {
            parse_baud_list(c.text);
            // Reached only when parse_baud_list returned instead of throwing BaudListError.
            ADD_FAILURE() << "no error for \"" << c.text << '"';
        } catch (const BaudListError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The indices trace the nesting. Entries 0 to 2 differ only in tone count (1, 2, 4), so tones vary
// fastest. Entry 5 moves repeats from 1 to 2, so five tone counts sit inside each repeats value.
// Entry 60 switches to 300 baud, so each baud holds 60 combinations.
TEST(Enumeration, EveryTableCombinationInNestedOrder) {
    const std::vector<SweepConfig> all = enumerate_sweep();
    ASSERT_EQ(all.size(), 120u);
    EXPECT_EQ(all[0], (SweepConfig{45, 16, 8, 1, 1, 4, 16}));
    EXPECT_EQ(all[1], (SweepConfig{45, 16, 8, 1, 2, 4, 100}));
    EXPECT_EQ(all[2], (SweepConfig{45, 16, 8, 1, 4, 4, 100}));
    EXPECT_EQ(all[5], (SweepConfig{45, 16, 8, 2, 1, 4, 16}));
    EXPECT_EQ(all[60], (SweepConfig{300, 16, 8, 1, 1, 4, 16}));
    EXPECT_EQ(all[119], (SweepConfig{300, 128, 32, 8, 16, 4, 100}));
    for (const SweepConfig& c : all) {
        EXPECT_EQ(c.sync_every_blocks, 4);
        EXPECT_EQ(c.payload_bytes, c.num_tones == 1 ? 16 : 100);
    }
}

TEST(Enumeration, ModemParamsCarryTheSweptFieldsAndTheDefaults) {
    // The swept fields carry over, the tone spacing equals the baud (45 Hz here), and every other
    // field takes the default checked below.
    const codec::ModemParams p = modem_params_for(SweepConfig{45, 128, 32, 8, 16, 4, 100});
    EXPECT_EQ(p.num_tones, 16);
    EXPECT_EQ(p.baud, 45.0);
    EXPECT_EQ(p.tone_spacing_hz, 45.0);
    EXPECT_EQ(p.sample_rate, 18000.0);
    EXPECT_EQ(p.amplitude, 0.25);
    EXPECT_EQ(p.tones.size(), 16u);
    EXPECT_EQ(p.rs_data_bytes, 128);
    EXPECT_EQ(p.rs_parity_bytes, 32);
    EXPECT_EQ(p.block_repeats, 8);
    EXPECT_EQ(p.sync_every_blocks, 4);
    EXPECT_TRUE(p.crc);
    EXPECT_EQ(p.interleave_rows, 8);
    EXPECT_EQ(p.interleave_cols, 32);
    EXPECT_EQ(p.coarse_search_hz, 500.0);
    EXPECT_EQ(p.fine_search_hz, 20.0);
    EXPECT_EQ(p.fine_step_hz, 1.0);
}

// The modem's tests do not link the benchmark and keep their own list of its configurations: it is
// the list the benchmark sweeps, with the modem parameters the benchmark measures them with.
TEST(Enumeration, ModemTestsSweepTheSameConfigurations) {
    // Packing the fields into tuples compares all seventeen parameters in one expression;
    // center_hz is compared here even though the previous test does not pin it.
    const auto fields = [](const codec::ModemParams& p) {
        return std::tuple(p.num_tones, p.baud, p.sample_rate, p.center_hz, p.tone_spacing_hz, p.amplitude, p.tones,
                          p.interleave_rows, p.interleave_cols, p.rs_data_bytes, p.rs_parity_bytes, p.crc,
                          p.sync_every_blocks, p.block_repeats, p.coarse_search_hz, p.fine_search_hz, p.fine_step_hz);
    };
    const std::vector<SweepConfig> swept = enumerate_sweep();
    const std::vector<codec::testing_support::SweepCase> tested = codec::testing_support::sweep_cases();
    ASSERT_EQ(tested.size(), swept.size());
    for (size_t i = 0; i < swept.size(); ++i) {
        const codec::testing_support::SweepCase& t = tested[i];
        // The modem case is rebuilt as a SweepConfig with sync_every_blocks fixed at 4, matching
        // every enumerated entry.
        EXPECT_EQ((SweepConfig{t.baud, t.rs_data_bytes, t.rs_parity_bytes, t.block_repeats, t.num_tones, 4,
                               static_cast<int32_t>(t.payload_bytes)}),
                  swept[i])
            << i;
        EXPECT_TRUE(fields(t.params()) == fields(modem_params_for(swept[i]))) << i;
    }
}

TEST(Enumeration, FilterKeepsEnumerationOrderAndIgnoresUnknownAndDuplicateBauds) {
    const std::vector<SweepConfig> all = enumerate_sweep();
    // By the enumeration order, the first 60 entries are the 45-baud ones and the last 60 the
    // 300-baud ones.
    const std::vector<SweepConfig> slow(all.begin(), all.begin() + 60);
    const std::vector<SweepConfig> fast(all.begin() + 60, all.end());
    EXPECT_EQ(filter_by_bauds(all, {300}), fast);
    EXPECT_EQ(filter_by_bauds(all, {300, 45}), all);
    EXPECT_EQ(filter_by_bauds(all, {45, 45}), slow);
    // The unknown 1200 is skipped, and the result follows enumeration order, not the order of the
    // requested list.
    EXPECT_EQ(filter_by_bauds(all, {1200, 300}), fast);
    EXPECT_TRUE(filter_by_bauds(all, {1200}).empty());
    EXPECT_TRUE(filter_by_bauds(all, {}).empty());
}

TEST(Workers, DefaultCountLeavesTwoThreadsFreeAndIsNeverBelowOne) {
    // With 8 threads, two are left free, giving 6; 3 or 2 threads would give 1 or 0, and the count
    // is raised to 1.
    EXPECT_EQ(default_worker_count(8), 6u);
    EXPECT_EQ(default_worker_count(3), 1u);
    EXPECT_EQ(default_worker_count(2), 1u);
    EXPECT_EQ(default_worker_count(0), 1u);
    // The form without an argument also gives at least one on any machine.
    EXPECT_GE(default_worker_count(), 1u);
}

TEST(Workers, SharedStateHasOneDefaultSlotPerConfiguration) {
    // A negative trial count is stored as given, not checked.
    SharedWorkerState state({SweepConfig{300, 16, 8, 1, 4, 4, 100}, SweepConfig{45, 16, 8, 1, 1, 4, 16}}, -3);
    EXPECT_EQ(state.next_config_index.load(), 0u);
    EXPECT_EQ(state.trials, -3);
    ASSERT_EQ(state.results.size(), 2u);
    for (const SweepResult& r : state.results) {
        // Slots start as default results, not copies of the configurations; the default
        // SweepConfig already has sync_every_blocks 4 and payload_bytes 100.
        EXPECT_EQ(r.config, SweepConfig{});
        EXPECT_EQ(r.config.sync_every_blocks, 4);
        EXPECT_EQ(r.config.payload_bytes, 100);
        EXPECT_EQ(r.duration_s, 0.0);
        EXPECT_EQ(r.info_rate_bps, 0.0);
        EXPECT_FALSE(r.cliff_db.has_value());
        EXPECT_EQ(r.shannon_db, 0.0);
    }
}

}  // namespace
}  // namespace corvane::bench
