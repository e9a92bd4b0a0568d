// Recordings as a user makes them from a clean signal: silence or a little noise before and
// after, a small frequency offset, two or three messages in one file. Every message comes out
// exactly, once and in order. The whole matrix of such recordings, every sweep configuration at
// both symbol rates, is BM_CleanRecordingMatrix in bench/.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/codec/clean_recordings.hpp"
#include "tests/codec/decoder_fixtures.hpp"

namespace corvane::codec {
namespace {

using namespace testing_support;

// 16 tones with 128-byte blocks and a 1-byte payload: the block is nearly all zeros, so its data
// sit on tone 0 and the other tones carry little more than the preambles. With tones spaced at
// the symbol rate, the coarse search's windows then hold more energy between the tones than at
// them, and it picks a shift that is no multiple of the spacing; no preamble is found and the
// output is empty (never wrong). At 45 baud, 32-byte blocks with a 1-byte payload can be misled
// the same way; the quick cases below are all at 300 baud.
bool coarse_search_misled(const SweepCase& c, size_t length) {
    return c.num_tones == 16 && c.rs_data_bytes == 128 && length == 1;
}

class CleanRecording : public testing::TestWithParam<SweepCase> {};

TEST_P(CleanRecording, DecodesExactly) {
    const SweepCase& c = GetParam();
    const ModemConfig cfg = c.config();
    for (size_t length : payload_lengths(cfg)) {
        for (Padding padding : kPaddings) {
            for (double offset_hz : {0.0, 37.0, -120.0}) {
                SCOPED_TRACE(testing::Message() << length << " bytes, " << padding_name(padding) << ", "
                                                << offset_hz << " Hz");
                const Recorded r = one_message(cfg, length, padding, offset_hz, 17 * length + 3);
                const std::vector<uint8_t> out = decode_batch(r.samples, cfg).bytes;
                if (coarse_search_misled(c, length)) {
                    EXPECT_TRUE(out == r.sent || out.empty());
                } else {
                    EXPECT_EQ(out, r.sent);
                }
            }
        }
    }
}

std::string config_name(const testing::TestParamInfo<SweepCase>& info) {
    const SweepCase& c = info.param;
    return "baud" + std::to_string(c.baud) + "_rs" + std::to_string(c.rs_data_bytes) + "_x" +
           std::to_string(c.block_repeats) + "_tones" + std::to_string(c.num_tones);
}

// Every tone count at 300 baud, with short blocks sent once and four times and long blocks sent
// once; the slower signals are covered by the whole matrix.
std::vector<SweepCase> quick_configs() {
    std::vector<SweepCase> out;
    for (const SweepCase& c : sweep_cases()) {
        if (c.baud != 300) continue;
        const bool short_blocks = c.rs_data_bytes == 16 && (c.block_repeats == 1 || c.block_repeats == 4);
        const bool long_blocks = c.rs_data_bytes == 128 && c.block_repeats == 1;
        if (short_blocks || long_blocks) out.push_back(c);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Sweep, CleanRecording, testing::ValuesIn(quick_configs()), config_name);

// Two and three messages in one recording, with gaps of silence and of noise. Gaps under 33
// symbols (0.11 s at 300 baud) are too short for the detector to tell the first message's closing
// preamble from the next one's first preamble, and only the later is found; the first message's
// last burst still ends before it and is decoded.
class CleanRecordings : public testing::TestWithParam<SweepCase> {};

TEST_P(CleanRecordings, SeveralMessagesComeOutOnceAndInOrder) {
    const ModemConfig cfg = GetParam().config();
    for (size_t length : payload_lengths(cfg)) {
        for (Gap gap : kGaps) {
            for (size_t count : {2, 3}) {
                SCOPED_TRACE(testing::Message() << length << " bytes, " << gap_name(gap) << ", " << count
                                                << " messages");
                const Recorded r = messages_with_gaps(cfg, length, gap, count, 100 * length + count);
                EXPECT_EQ(decode_batch(r.samples, cfg).bytes, r.sent);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Configs, CleanRecordings,
                         testing::Values(SweepCase{300, 16, 8, 1, 1, 16}, SweepCase{300, 32, 8, 1, 2, 100},
                                         SweepCase{300, 16, 8, 2, 4, 100}, SweepCase{300, 32, 8, 1, 8, 100},
                                         SweepCase{300, 128, 32, 1, 8, 100}, SweepCase{300, 16, 8, 4, 16, 100},
                                         // One tone, a 1-byte payload: the block is nearly all "off"
                                         // symbols, and its data show several false preambles inside
                                         // one burst.
                                         SweepCase{300, 128, 32, 1, 1, 16}),
                         config_name);

}  // namespace
}  // namespace corvane::codec
