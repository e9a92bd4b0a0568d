/*
 * Checks a process-wide logger that hands records at or above a minimum level to one sink, either
 * a callback or an appended file, and that skips formatting the records it drops. LoggerTest's
 * TearDown disables logging after every test, and capture installs a callback that copies each
 * record into the fixture's records vector. So each test starts disabled and reads what was
 * delivered from there. The file tests read the written lines back and match them against a
 * pattern of timestamp, level name, logger name and message. Two threaded tests check that records
 * stay whole lines and that switching sinks while another thread logs runs to completion.
 */
#include "modem/support/logger.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// One delivered record as the callback receives it: the numeric level, the logger name and the
// fully formatted message.
struct Record {
    int level;
    std::string name;
    std::string message;
};

// Counts how often it is formatted, to prove that filtered records are never formatted.
struct Probe {
    int* formatted;
};
// Increments the shared counter on every insertion into a stream, so a counter still at zero after
// log_at shows the arguments were never formatted.
std::ostream& operator<<(std::ostream& os, const Probe& p) {
    ++*p.formatted;
    return os << "probe";
}

class LoggerTest : public testing::Test {
protected:
    // Resets the shared logger, so a sink or level set by one test never reaches the next.
    void TearDown() override { log_disable(); }

    void capture(int min_level) {
        log_to_callback([this](int level, const std::string& name, const std::string& message) {
            records.push_back({level, name, message});
        }, min_level);
    }

    std::string temp_path(const std::string& name) {
        // Each process gets its own directory under the system temp directory. Any file left from
        // an earlier run is removed, so every test starts without the file.
        const fs::path dir = fs::temp_directory_path() / ("corvane_logger_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const fs::path p = dir / name;
        fs::remove(p);
        return p.string();
    }

    static std::vector<std::string> lines_of(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::vector<Record> records;
};

TEST_F(LoggerTest, DisabledUntilSetUp) {
    // Nothing has enabled the logger in this process yet.
    for (int level : {-5, 0, 10, 40, 1000}) EXPECT_FALSE(log_enabled(level));
    int formatted = 0;
    log_at("x", 1000, Probe{&formatted});
    EXPECT_EQ(formatted, 0);
    EXPECT_EQ(kDefaultLogPath, "log.txt");
}

TEST_F(LoggerTest, CallbackReceivesRecordsAtOrAboveMinLevel) {
    capture(30);
    EXPECT_FALSE(log_enabled(10));
    EXPECT_TRUE(log_enabled(30));
    EXPECT_TRUE(log_enabled(40));

    int formatted = 0;
    log_at("name", 10, "dropped", Probe{&formatted});
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(records.empty());

    // Arguments are streamed one after another with nothing between them, so "a" and 5 become
    // "a5".
    log_at("name", 30, "a", 5);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 30);
    EXPECT_EQ(records[0].name, "name");
    EXPECT_EQ(records[0].message, "a5");

    // log_message itself does not filter by level.
    log_message(10, "other", "direct");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].level, 10);
    EXPECT_EQ(records[1].message, "direct");
}

TEST_F(LoggerTest, ValuesPrintInTheStreamDefaultForm) {
    capture(10);
    const size_t big = 1234567;
    const int64_t negative = -42;
    const std::string text = "str";
    const char* pointer = "ptr";
    // Default stream formatting uses six significant digits, so 2.0 prints as 2 and 1.0 / 3.0 as
    // 0.333333.
    log_at("n", 10, 0.1, " ", 2.0, " ", big, " ", negative, " ", text, " ", pointer, " ", 0.5, " ",
           -std::numeric_limits<double>::infinity(), " ", 1.0 / 3.0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "0.1 2 1234567 -42 str ptr 0.5 -inf 0.333333");
}

TEST_F(LoggerTest, EmptyCallbackDisablesButSetsMinLevel) {
    log_to_callback(nullptr, 20);
    EXPECT_FALSE(log_enabled(1000));
    // The new min_level shows once a callback is installed through the same path again.
    capture(20);
    EXPECT_TRUE(log_enabled(20));
    EXPECT_FALSE(log_enabled(19));
}

TEST_F(LoggerTest, DisableKeepsMinLevel) {
    capture(30);
    log_disable();
    for (int level : {0, 30, 1000}) EXPECT_FALSE(log_enabled(level));
    log_message(40, "n", "dropped");
    EXPECT_TRUE(records.empty());
}

TEST_F(LoggerTest, FileLinesAreStampedAndAppended) {
    const std::string path = temp_path("append.log");
    {
        std::ofstream seed(path);
        seed << "existing line\n";
    }
    log_to_file(path, 0);
    EXPECT_TRUE(log_enabled(0));
    log_at("corvane.decode", 10, "no preambles above threshold");
    // log_message bypasses the level filter, so even -5, below the file's min level 0, is written.
    // Levels 20, 0, 50 and -5 all print as INFO, as the names list below expects, while 30 and 40
    // print as WARNING and ERROR.
    for (int level : {20, 0, 50, -5, 30, 40}) log_message(level, "lv", "m");
    log_disable();

    const std::vector<std::string> lines = lines_of(path);
    // One seeded line, the log_at line and the six log_message lines.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "existing line");
    const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (\w+) (\S+): (.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[1], m, stamped)) << lines[1];
    EXPECT_EQ(m[1], "DEBUG");
    EXPECT_EQ(m[2], "corvane.decode");
    EXPECT_EQ(m[3], "no preambles above threshold");
    const std::vector<std::string> names{"INFO", "INFO", "INFO", "INFO", "WARNING", "ERROR"};
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(std::regex_match(lines[2 + i], m, stamped)) << lines[2 + i];
        EXPECT_EQ(m[1], names[i]);
        EXPECT_EQ(m[3], "m");
    }

    // Opening again appends and never truncates.
    log_to_file(path, 0);
    log_message(40, "lv", "again");
    log_disable();
    EXPECT_EQ(lines_of(path).size(), 9u);
}

TEST_F(LoggerTest, UnopenableFileLeavesLoggingDisabled) {
    capture(10);
    // The failed open also drops the callback installed just before it, so nothing is enabled
    // afterwards.
    log_to_file("/nonexistent-dir-for-corvane/x/log.txt", 10);
    EXPECT_FALSE(log_enabled(40));
    log_message(40, "n", "m");
    EXPECT_TRUE(records.empty());
}

TEST_F(LoggerTest, CallbackReplacesFile) {
    const std::string path = temp_path("replaced.log");
    log_to_file(path, 10);
    capture(10);
    log_message(10, "n", "to callback");
    log_disable();
    // Reading yields no lines, so the record went only to the callback that replaced the file.
    EXPECT_TRUE(lines_of(path).empty());
    ASSERT_EQ(records.size(), 1u);
}

TEST_F(LoggerTest, ConcurrencyWholeLinesFromTwoThreads) {
    const std::string path = temp_path("threads.log");
    log_to_file(path, 10);
    auto writer = [](char c) {
        const std::string body(200, c);
        for (int i = 0; i < 500; ++i) log_at("t", 10, body, i);
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    // Concurrent pre-tests while records are delivered.
    for (int i = 0; i < 1000; ++i) (void)log_enabled(10);
    a.join();
    b.join();
    log_disable();

    const std::vector<std::string> lines = lines_of(path);
    // Two threads of 500 records each; a torn or merged write would change the count or fail the
    // pattern below.
    ASSERT_EQ(lines.size(), 1000u);
    const std::regex whole(R"(^\S+ \S+ DEBUG t: (a{200}|b{200})\d+$)");
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

TEST_F(LoggerTest, ConcurrencySetUpWhileLogging) {
    // Asserts nothing: it passes when installing and removing a callback while another thread logs
    // neither crashes nor hangs.
    std::atomic<bool> stop{false};
    std::thread logger([&] {
        while (!stop.load()) log_at("t", 10, "x", 1);
    });
    for (int i = 0; i < 200; ++i) {
        capture(10);
        log_disable();
    }
    stop.store(true);
    logger.join();
}

}  // namespace
}  // namespace corvane
