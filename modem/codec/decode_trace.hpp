#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modem/codec/burst_lattice.hpp"

namespace corvane::codec {

// One decision of a call and what came of it, in stream rows.
struct DecodeDecision {
    BurstStep step;
    bool decoded = false;     // a read burst gave an accepted block, alone or combined with others
    bool combined = false;    // by combining kept copies
    int block = -1;           // the accepted block
    bool new_message = false;  // it began another message than the current one
};

// What a call decided, in order, for a caller that wants to see it (tests, diagnostics).
struct DecodeTrace {
    std::vector<DecodeDecision> decisions;
    int64_t first_row = 0;  // the stream row of the samples the stream kept (the buffer's first, unless the caller kept more)
    std::vector<int64_t> peaks;  // the preambles found in this call, in stream rows
};

// The name the decoder logs under.
const std::string& decode_logger_name();

}  // namespace corvane::codec
