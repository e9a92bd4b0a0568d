/*
 * Sends log records either to an appended file or to a callback, through one process-wide state
 * kept behind a mutex. Each configuring function swaps the sink and the minimum level while
 * holding the lock. log_enabled reads the flag and the level without the lock. log_message checks
 * the flag again under the lock and then writes. log_at formats a record only after log_enabled
 * passes, so a record below the level costs no formatting.
 */
#include "modem/support/logger.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>

namespace corvane {

const std::string kDefaultLogPath = "log.txt";

namespace {

struct LogState {
    std::mutex mutex;
    std::unique_ptr<std::ostream> stream;
    LogCallback callback;
    // Read by log_enabled without the mutex, so both are atomics.
    std::atomic<int> min_level{40};
    std::atomic<bool> enabled{false};
};

// A function-local static is built on first use, so logging also works from other static
// initialisers.
LogState& state() {
    static LogState s;
    return s;
}

const char* level_name(int level) {
    switch (level) {
        case kLogDebug: return "DEBUG";
        case kLogWarning: return "WARNING";
        case kLogError: return "ERROR";
        default: return "INFO";
    }
}

}  // namespace

void log_to_file(const std::string& path, int min_level) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto file = std::make_unique<std::ofstream>(path, std::ios_base::app | std::ios_base::out);
    // good is read before the move. An unopenable file still replaces the previous sink, which
    // leaves logging disabled instead of on the old stream.
    const bool good = file->good();
    s.stream = std::move(file);
    s.callback = nullptr;
    s.min_level.store(min_level, std::memory_order_relaxed);
    s.enabled.store(good, std::memory_order_relaxed);
}

void log_to_callback(LogCallback callback, int min_level) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stream.reset();
    s.callback = nullptr;
    s.callback = std::move(callback);
    s.min_level.store(min_level, std::memory_order_relaxed);
    // An empty callback converts to false, which disables logging.
    s.enabled.store(static_cast<bool>(s.callback), std::memory_order_relaxed);
}

void log_disable() {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stream.reset();
    s.callback = nullptr;
    s.enabled.store(false, std::memory_order_relaxed);
}

bool log_enabled(int level) {
    LogState& s = state();
    return s.enabled.load(std::memory_order_relaxed) && s.min_level.load(std::memory_order_relaxed) <= level;
}

void log_message(int level, const std::string& name, const std::string& message) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Checked again under the lock, because log_disable may have run between a caller's
    // log_enabled and this point.
    if (!s.enabled.load(std::memory_order_relaxed)) return;
    // The callback runs with the mutex held, so it must not call these logging functions itself.
    if (s.callback) {
        s.callback(level, name, message);
        return;
    }
    if (!s.stream) return;

    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // Only the milliseconds within the current second; the whole seconds come from secs.
    const long long millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    char stamp[48];
    // The stamp is the local date and time, a comma, then milliseconds padded to three digits.
    std::snprintf(stamp, sizeof stamp, "%s,%03d", when, static_cast<int>(millis));

    std::ostream& out = *s.stream;
    out << stamp << ' ' << level_name(level) << ' ' << name << ": " << message << '\n';
    // Each record is flushed at once, so every completed line reaches the file before the call
    // returns.
    out.flush();
}

}  // namespace corvane
