#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

// Base of every error the library and the benchmark raise; the message is the whole content.
class CorvaneError : public std::runtime_error {
public:
    explicit CorvaneError(const std::string& message);
};

// An invalid modem configuration.
class ConfigError : public CorvaneError {
public:
    explicit ConfigError(const std::string& message);
};

// A tone plan whose top tone does not fit below half the sample rate.
class NyquistError : public ConfigError {
public:
    explicit NyquistError(const std::string& message);
};

// A payload the stream format cannot carry.
class EncodeError : public CorvaneError {
public:
    explicit EncodeError(const std::string& message);
};

}  // namespace corvane
