#pragma once

#include <functional>
#include <sstream>
#include <string>

namespace corvane {

extern const std::string kDefaultLogPath;

// The levels records are given, as the log file names them; any other level is written as INFO.
constexpr int kLogDebug = 10;
constexpr int kLogInfo = 20;
constexpr int kLogWarning = 30;
constexpr int kLogError = 40;

// Receives (level, logger name, message) in place of the log file.
using LogCallback = std::function<void(int level, const std::string& name, const std::string& message)>;

// Appends timestamped lines to the file at path; an unopenable file leaves logging disabled.
void log_to_file(const std::string& path, int min_level);
// Hands every record to callback; an empty callback disables logging.
void log_to_callback(LogCallback callback, int min_level);
void log_disable();

// The cheap pre-test: takes no lock.
bool log_enabled(int level);
// Delivers one record; does not filter by level.
void log_message(int level, const std::string& name, const std::string& message);

template <typename... Args>
void log_at(const std::string& logger_name, int level, const Args&... args) {
    if (!log_enabled(level)) return;
    std::ostringstream os;
    (os << ... << args);
    log_message(level, logger_name, os.str());
}

}  // namespace corvane
