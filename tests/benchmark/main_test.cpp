// Runs the built corvane-modem-benchmark and checks what the process does: its exit
// status, standard output, standard error and the files it touches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kStart = "<!-- BENCHMARK RESULTS START -->";
const std::string kEnd = "<!-- BENCHMARK RESULTS END -->";

const std::string kHeading =
    "Streaming modem. Payload: 100 random-ASCII bytes. Sync every 4 data blocks. Reference bandwidth: 3 kHz.\n"
    "\n"
    "| Baud | Tones | CLI (both tx / rx) | Throughput | Info rate | Best SNR | Shannon | Gap |\n"
    "|---:|---:|---|---|---:|---:|---:|---:|\n";
const std::string kDefaultRow =
    "| 0 | 0 | `--modem-baud 0`<br/>`--modem-num-tones 0`<br/>`--modem-rs-data-bytes 0`<br/>"
    "`--modem-rs-parity-bytes 0`<br/>`--modem-block-repeats 0` | 100 chars in 0.0 s | 0.0 bit/s | "
    "not reached | +0.0 dB | n/a |\n";

struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A private working folder per test, removed afterwards.
class Executable : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "corvane-main-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        work_ = root_ / "work";
        fs::create_directory(work_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Runs the executable with args in the work folder; its output is captured beside it.
    ProcessResult run(const std::vector<std::string>& args) {
        const fs::path out_path = root_ / "stdout";
        const fs::path err_path = root_ / "stderr";
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(work_.c_str()) != 0)
                ::_exit(127);
            std::vector<char*> argv;
            std::string exe = CORVANE_BENCHMARK_EXE;
            argv.push_back(exe.data());
            std::vector<std::string> copies = args;
            for (std::string& a : copies) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        ProcessResult r;
        int wstatus = 0;
        EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
        EXPECT_TRUE(WIFEXITED(wstatus)) << "the process did not exit normally";
        if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
        r.out = read_file(out_path);
        r.err = read_file(err_path);
        return r;
    }

    std::vector<std::string> work_listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string sweep_line(int configs, int trials, unsigned workers) {
        return "Sweeping " + std::to_string(configs) + " configs with " + std::to_string(trials) +
               " trials/point across " + std::to_string(workers) + " worker(s).\n\n";
    }

    fs::path root_;
    fs::path work_;
};

TEST_F(Executable, HelpPrintsEveryOptionAndTouchesNothing) {
    const std::string doc = "# doc\n" + kStart + "\nold\n" + kEnd + "\n";
    write_file(work_ / "results.md", doc);
    for (const char* flag : {"--help", "-h"}) {
        const ProcessResult r = run({flag, "--bauds", "1200"});  // help wins over everything else
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const char* text : {
                 "Streaming-modem SNR-cliff benchmark.",
                 "corvane-modem-benchmark",
                 "-h,--help",
                 "--trials INT=5",
                 "Trials per SNR step.",
                 "--dry-run",
                 "Print the table instead of patching the results file.",
                 "--bauds TEXT ",
                 "Comma-separated baud rates to sweep. Default: all supported. Example: --bauds 300 skips the "
                 "slow 45-baud rows.",
                 "--workers UINT ",
                 "Parallel worker threads. Configs are independent, so this scales roughly linearly with core "
                 "count. Default: cores - 2.",
                 "--results TEXT=results.md",
                 "Markdown file to update between the BENCHMARK RESULTS markers.",
             })
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\nin:\n" << r.out;
        EXPECT_EQ(r.out.find("Sweeping"), std::string::npos);
    }
    EXPECT_EQ(read_file(work_ / "results.md"), doc);
    EXPECT_EQ(work_listing(), std::vector<std::string>{"results.md"});
}

TEST_F(Executable, ParseErrorsGoToStandardErrorWithTheParsersStatus) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"--trials", "abc"}, {"--workers", "-1"}, {"--trials"}, {"extra"},
    };
    for (const auto& args : cases) {
        const ProcessResult r = run(args);
        EXPECT_NE(r.status, 0) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_NE(r.err, "") << args[0];
    }
    EXPECT_NE(run({"--bogus"}).err.find("--bogus"), std::string::npos);
    EXPECT_TRUE(work_listing().empty());
}

TEST_F(Executable, NoWorkersDryRunPrintsTheSweepLineAndOneDefaultRowPerConfiguration) {
    const ProcessResult r = run({"--workers", "0", "--dry-run"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string table = kHeading;
    for (int i = 0; i < 120; ++i) table += kDefaultRow;
    EXPECT_EQ(r.out, sweep_line(120, 5, 0) + "\n" + table);
    EXPECT_TRUE(work_listing().empty());  // a dry run opens no results file
}

TEST_F(Executable, BaudsAndTrialsTextsSelectTheSweep) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_start;  // the sweep line, or the whole output when nothing matches
    };
    const Case cases[] = {
        {{}, 0, sweep_line(120, 5, 0)},
        {{"--bauds", "300"}, 0, sweep_line(60, 5, 0)},
        {{"--bauds", "300,45"}, 0, sweep_line(120, 5, 0)},
        {{"--bauds", "45,45"}, 0, sweep_line(60, 5, 0)},
        {{"--bauds", "1200,300"}, 0, sweep_line(60, 5, 0)},
        {{"--bauds", ",300,"}, 0, sweep_line(60, 5, 0)},
        {{"--bauds", "300x"}, 0, sweep_line(60, 5, 0)},
        {{"--bauds", " 300"}, 0, sweep_line(60, 5, 0)},
        {{"--trials", "0"}, 0, sweep_line(120, 0, 0)},
        {{"--trials", "-3", "--bauds", "45"}, 0, sweep_line(60, -3, 0)},
        {{"--bauds", "1200"}, 1, "no configs match --bauds 1200\n"},
        {{"--bauds", ""}, 1, "no configs match --bauds \n"},
        {{"--bauds", ",,"}, 1, "no configs match --bauds ,,\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--workers", "0", "--dry-run"});
        const ProcessResult r = run(args);
        const std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.err, "") << label;
        if (c.status == 0) {
            EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start) << label;
        } else {
            EXPECT_EQ(r.out, c.out_start) << label;
        }
    }
    EXPECT_TRUE(work_listing().empty());
}

TEST_F(Executable, BaudPieceThatIsNotAnIntIsReportedOnStandardError) {
    const std::string doc = kStart + "\n" + kEnd + "\n";
    write_file(work_ / "results.md", doc);
    for (const std::string bauds : {"300,abc", "-", "99999999999"}) {
        for (bool dry_run : {false, true}) {
            std::vector<std::string> args = {"--workers", "0", "--bauds", bauds};
            if (dry_run) args.push_back("--dry-run");
            const ProcessResult r = run(args);
            EXPECT_EQ(r.status, 3) << bauds;
            EXPECT_EQ(r.out, "") << bauds;
            const std::string piece = bauds == "300,abc" ? "abc" : bauds;
            EXPECT_EQ(r.err.rfind("error: --bauds piece \"" + piece + "\" ", 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
    EXPECT_EQ(read_file(work_ / "results.md"), doc);
    EXPECT_EQ(work_listing(), std::vector<std::string>{"results.md"});
}

TEST_F(Executable, PatchesTheResultsFileBetweenTheMarkers) {
    const std::string head = "# Results\n\nIntro " + kStart;
    const std::string tail = kEnd + " and after\n";
    const fs::path doc = work_ / "doc.md";
    write_file(doc, head + "\nstale\n" + tail);
    std::string table = kHeading;
    for (int i = 0; i < 60; ++i) table += kDefaultRow;

    for (int round = 0; round < 2; ++round) {  // the second patch changes nothing
        const ProcessResult r = run({"--workers", "0", "--bauds", "300", "--results", "doc.md"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, sweep_line(60, 5, 0) + "\nPatched doc.md\n");
        EXPECT_EQ(read_file(doc), head + "\n\n" + table + "\n" + tail);
    }
    // The default results file is results.md in the working folder.
    write_file(work_ / "results.md", kStart + kEnd);
    const ProcessResult r = run({"--workers", "0", "--bauds", "45"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, sweep_line(60, 5, 0) + "\nPatched results.md\n");
    EXPECT_EQ(read_file(work_ / "results.md").substr(0, kStart.size() + 2), kStart + "\n\n");
    EXPECT_EQ(work_listing(), (std::vector<std::string>{"doc.md", "results.md"}));
}

TEST_F(Executable, UnusableResultsFileFailsBeforeTheSweep) {
    const std::string markers_message =
        "could not find markers <!-- BENCHMARK RESULTS START --> and <!-- BENCHMARK RESULTS END --> in ";
    struct Case {
        std::string content;  // empty: no file at all
        std::string message;
    };
    const Case cases[] = {
        {"", "error: cannot read missing.md\n"},
        {"no markers\n", "error: " + markers_message + "missing.md\n"},
        {kEnd + "\n" + kStart + "\n" + kEnd + "\n", "error: " + markers_message + "missing.md\n"},
        {kStart + "\nno end\n", "error: " + markers_message + "missing.md\n"},
    };
    for (const Case& c : cases) {
        if (!c.content.empty()) write_file(work_ / "missing.md", c.content);
        const ProcessResult r = run({"--workers", "0", "--results", "missing.md"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");  // no sweep line: nothing was measured in vain
        EXPECT_EQ(r.err, c.message);
        if (!c.content.empty()) {
            EXPECT_EQ(read_file(work_ / "missing.md"), c.content);
        }
    }
}

TEST_F(Executable, ResultsFileThatCannotBeReplacedKeepsItsContent) {
    // Too long a name for a temporary file beside it; this fails for root too.
    const std::string name(250, 'x');
    const std::string content = "keep me\n" + kStart + "\nold\n" + kEnd + "\n";
    write_file(work_ / name, content);
    const ProcessResult r = run({"--workers", "0", "--bauds", "300", "--results", name});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, sweep_line(60, 5, 0));
    EXPECT_EQ(r.err, "error: cannot write " + name + "\n");
    EXPECT_EQ(read_file(work_ / name), content);
    EXPECT_EQ(work_listing(), std::vector<std::string>{name});
}

// The measured sweep through the executable. Zero trials (every cliff -28 dB) and a negative
// count (no cliff) encode every configuration without decoding, which keeps the runs short;
// the decoding itself is covered by the worker's own tests.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct SweepOutput {
    std::vector<std::string> progress;  // in the order printed
    std::string table;                  // what follows the empty line after the progress lines
};

SweepOutput split_sweep_output(const std::string& out, const std::string& sweep, size_t configs) {
    SweepOutput parts;
    EXPECT_EQ(out.substr(0, sweep.size()), sweep);
    std::istringstream in(out.substr(std::min(out.size(), sweep.size())));
    std::string line;
    for (size_t i = 0; i < configs && std::getline(in, line); ++i) parts.progress.push_back(line);
    std::getline(in, line);
    EXPECT_EQ(line, "");
    std::ostringstream rest;
    rest << in.rdbuf();
    parts.table = rest.str();
    return parts;
}

TEST_F(Executable, DryRunPrintsProgressLinesAndTheMeasuredTable) {
    const std::string worked_row =
        "| 300 | 4 | `--modem-baud 300`<br/>`--modem-num-tones 4`<br/>`--modem-rs-data-bytes 16`<br/>"
        "`--modem-rs-parity-bytes 8`<br/>`--modem-block-repeats 1` | 100 chars in 7.8 s | 102.7 bit/s | ";
    const std::string worked_line =
        "baud= 300 28B block / 16B data / 8B parity repeats=1x  duration=   7.8s  info=  102.7 bit/s  cliff=";

    std::string tables[2];
    std::vector<std::string> progress[2];
    const unsigned workers[2] = {1, 4};
    for (int k = 0; k < 2; ++k) {
        const ProcessResult r =
            run({"--dry-run", "--bauds", "300", "--trials", "0", "--workers", std::to_string(workers[k])});
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const SweepOutput parts = split_sweep_output(r.out, sweep_line(60, 0, workers[k]), 60);
        ASSERT_EQ(parts.progress.size(), 60u);
        for (const std::string& line : parts.progress) {
            EXPECT_EQ(line.rfind("baud= 300 ", 0), 0u) << line;
            EXPECT_NE(line.find("  cliff=   -28 dB  shannon="), std::string::npos) << line;
        }
        EXPECT_EQ(std::count(parts.progress.begin(), parts.progress.end(), worked_line + "   -28 dB  shannon=-16.2 dB"),
                  1);
        const std::vector<std::string> rows = lines_of(parts.table);
        ASSERT_EQ(rows.size(), 64u);  // heading, empty line, header, alignment, 60 rows
        // rows[6] is the worked configuration: 16/8 bytes, one copy, 4 tones.
        EXPECT_EQ(parts.table.substr(0, kHeading.size()), kHeading);
        const int tones[] = {1, 2, 4, 8, 16};
        for (size_t i = 0; i < 60; ++i) {
            const std::string& row = rows[4 + i];
            EXPECT_EQ(row.rfind("| 300 | " + std::to_string(tones[i % 5]) + " | ", 0), 0u) << row;
            EXPECT_NE(row.find(" | **-28 dB** | "), std::string::npos) << row;
        }
        EXPECT_EQ(rows[6], worked_row + "**-28 dB** | -16.2 dB | -11.8 dB |");
        tables[k] = parts.table;
        progress[k] = parts.progress;
    }
    EXPECT_EQ(tables[0], tables[1]);
    std::sort(progress[1].begin(), progress[1].end());
    std::sort(progress[0].begin(), progress[0].end());
    EXPECT_EQ(progress[0], progress[1]);

    // A negative trial count fails every first step.
    const ProcessResult r = run({"--dry-run", "--bauds", "300", "--trials", "-2", "--workers", "3"});
    ASSERT_EQ(r.status, 0);
    const SweepOutput parts = split_sweep_output(r.out, sweep_line(60, -2, 3), 60);
    ASSERT_EQ(parts.progress.size(), 60u);
    for (const std::string& line : parts.progress)
        EXPECT_NE(line.find("  cliff=no decode  shannon="), std::string::npos) << line;
    const std::vector<std::string> rows = lines_of(parts.table);
    ASSERT_EQ(rows.size(), 64u);
    EXPECT_EQ(rows[6], worked_row + "not reached | -16.2 dB | n/a |");
    for (size_t i = 4; i < rows.size(); ++i) {
        EXPECT_NE(rows[i].find(" bit/s | not reached | "), std::string::npos) << rows[i];
        EXPECT_EQ(rows[i].substr(rows[i].size() - 11), " dB | n/a |") << rows[i];
    }
    EXPECT_TRUE(work_listing().empty());
}

// A real measurement, one trial per step: every configuration is encoded, decoded through the
// noisy channel and reported, and the table carries the cliffs the progress lines announced.
TEST_F(Executable, DecodingDryRunMeasuresEveryConfiguration) {
    const ProcessResult r = run({"--dry-run", "--bauds", "300", "--trials", "1", "--workers", "4"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const SweepOutput parts = split_sweep_output(r.out, sweep_line(60, 1, 4), 60);
    ASSERT_EQ(parts.progress.size(), 60u);
    EXPECT_EQ(parts.table.substr(0, kHeading.size()), kHeading);
    const std::vector<std::string> rows = lines_of(parts.table);
    ASSERT_EQ(rows.size(), 64u);

    // Progress lines come in finishing order; count the cliffs they report against the table's.
    std::vector<std::string> line_cliffs, table_cliffs;
    for (const std::string& line : parts.progress) {
        const size_t at = line.find("cliff=");
        ASSERT_NE(at, std::string::npos) << line;
        std::string cliff = line.substr(at + 6, 9);
        cliff.erase(0, cliff.find_first_not_of(' '));
        line_cliffs.push_back(cliff == "no decode" ? "not reached" : "**" + cliff + "**");
    }
    for (size_t i = 4; i < rows.size(); ++i) {
        const std::string& row = rows[i];
        EXPECT_EQ(row.rfind("| 300 | ", 0), 0u) << row;
        const size_t best = row.find(" bit/s | ") + 9;
        table_cliffs.push_back(row.substr(best, row.find(" | ", best) - best));
    }
    std::sort(line_cliffs.begin(), line_cliffs.end());
    std::sort(table_cliffs.begin(), table_cliffs.end());
    EXPECT_EQ(line_cliffs, table_cliffs);

    // The worked configuration (16/8 bytes, one copy, 4 tones) decodes at its 10 dB start.
    const std::string& worked = rows[4 + 2];
    EXPECT_NE(worked.find("| 100 chars in 7.8 s | 102.7 bit/s | **"), std::string::npos) << worked;
    EXPECT_NE(worked.find(" dB** | -16.2 dB | "), std::string::npos) << worked;
}

TEST_F(Executable, MeasuredSweepIsPatchedIntoTheResultsFile) {
    const ProcessResult dry = run({"--dry-run", "--bauds", "300", "--trials", "0", "--workers", "2"});
    ASSERT_EQ(dry.status, 0);
    const std::string table = split_sweep_output(dry.out, sweep_line(60, 0, 2), 60).table;

    write_file(work_ / "results.md", "# Results\n\n" + kStart + "\nold\n" + kEnd + "\n");
    const ProcessResult r = run({"--bauds", "300", "--trials", "0", "--workers", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const SweepOutput parts = split_sweep_output(r.out, sweep_line(60, 0, 2), 60);
    EXPECT_EQ(parts.progress.size(), 60u);
    EXPECT_EQ(parts.table, "Patched results.md\n");
    EXPECT_EQ(read_file(work_ / "results.md"), "# Results\n\n" + kStart + "\n\n" + table + "\n" + kEnd + "\n");
}

}  // namespace
