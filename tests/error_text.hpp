#pragma once

#include <stdexcept>
#include <string>

namespace corvane::testing_support {

// The what() text of the Error that f throws, or a marker that fails any comparison with a
// real message when it throws nothing.
template <typename Error = std::invalid_argument, typename F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no exception of the expected type>";
}

}  // namespace corvane::testing_support
