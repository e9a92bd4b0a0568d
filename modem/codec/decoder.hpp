#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "modem/codec/config.hpp"

namespace corvane::codec {

struct DecodeResult {
    std::vector<uint8_t> bytes;
    size_t resume_sample = 0;
};

// What a streaming call keeps of its buffer for the next one, so that the next call demodulates
// only the audio that is new: the rows from the resume point on and the offset they were
// demodulated at, with the samples of the first and the last of them to recognise the buffer by;
// and, while no offset is locked, the coarse estimate in use and the rows that came since it.
struct StreamRows {
    double offset_hz = 0.0;
    size_t num_rows = 0;
    size_t num_tones = 0;
    std::vector<double> energy;  // num_rows x num_tones, row-major
    std::vector<float> first_symbol;
    std::vector<float> last_symbol;
    // The preamble detector's sums of the windows that lie within the kept rows.
    std::vector<double> window_energy;
    std::vector<double> window_correlation;
    std::optional<double> estimate_hz;
    size_t rows_since_estimate = 0;
    // The last call resumed at its first sample, so it kept every row it saw.
    bool all_rows_kept = false;
};

// What a streaming caller keeps between decode calls.
struct DecoderState {
    std::optional<double> locked_offset_hz;
    bool lock_lost = false;
    std::set<int> emitted;
    std::map<int, std::vector<uint8_t>> pending;
    std::map<int, int> copies_seen;
    std::map<int, std::vector<uint8_t>> held;
    std::vector<std::vector<double>> soft_copies;
    int32_t permutation_hint = 0;
    // Payloads of the blocks in `emitted`: an index decoded again with another payload is the
    // start of a new message, not a copy.
    std::map<int, std::vector<uint8_t>> emitted_payloads;
    // Blocks decoded again with the payload the current message already holds, in the order
    // they came, since the last block that was new to it. Should a new message turn out to have
    // begun, the run of them after the last one at or above its first differing index were its
    // first blocks (two messages may begin alike).
    std::vector<std::pair<int, std::vector<uint8_t>>> repeated;
    // Slots still to come that carry copies of the block decoded last: they are not kept for
    // combining, which takes the copies of one block from its first on.
    int32_t copies_to_skip = 0;
    // Whether a block of the current message has decoded, which fixes where each block's copies
    // begin; until then combining tries each run of copies in turn.
    bool copies_aligned = false;
    // The caller's next buffer begins with a burst whose preamble was missed: the next call
    // puts a virtual peak there.
    bool burst_at_start = false;
    StreamRows rows;
};

DecodeResult decode(const std::vector<float>& samples, const ModemConfig& config, bool streaming,
                    DecoderState* state);
DecodeResult decode(const float* samples, size_t count, const ModemConfig& config, bool streaming,
                    DecoderState* state);

// Payloads of the held and pending blocks not yet emitted, ascending; empties the block bookkeeping.
std::vector<uint8_t> drain_decoder_state(DecoderState& state);

const std::string& decode_logger_name();

// Interleaver keys in the order a slot tries them: hint, hint+1, hint-1, ...
std::vector<size_t> permutation_candidates(int hint);
// Payload bytes of a decoded block (header: length, index hi, index lo).
std::vector<uint8_t> block_payload(const std::vector<uint8_t>& data);

}  // namespace corvane::codec
