/*
 * Defines the error constructors. Each one hands its message unchanged to its base, so every class
 * ends in std::runtime_error carrying that text.
 */
#include "modem/support/errors.hpp"

namespace corvane {

CorvaneError::CorvaneError(const std::string& message) : std::runtime_error(message) {}
ConfigError::ConfigError(const std::string& message) : CorvaneError(message) {}
NyquistError::NyquistError(const std::string& message) : ConfigError(message) {}
EncodeError::EncodeError(const std::string& message) : CorvaneError(message) {}

}  // namespace corvane
