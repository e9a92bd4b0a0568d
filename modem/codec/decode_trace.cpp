/*
 * Builds the logger name once, on first use, and every caller shares it.
 */
#include "modem/codec/decode_trace.hpp"

namespace corvane::codec {

const std::string& decode_logger_name() {
    static const std::string name = "corvane.decode";
    return name;
}

}  // namespace corvane::codec
