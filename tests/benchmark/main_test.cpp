// Runs the built corvane-modem-benchmark and checks what the process does: its exit
// status, standard output, standard error and the files it touches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/benchmark/scratch_mounts.hpp"
#include "tests/benchmark/unprivileged_user.hpp"
#include "tests/benchmark/write_watch.hpp"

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
    int signal = 0;  // the signal that ended the process, if one did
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

// Every name in the folder, sorted, so that stray temporary files show up.
std::vector<std::string> listing_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using corvane::testing_support::drop_privileges;
using corvane::testing_support::kUser;

// Whether a child process can become kUser and still run the executable.
bool can_run_as_user() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(drop_privileges() && ::access(CORVANE_BENCHMARK_EXE, X_OK) == 0 ? 0 : 1);
    int wstatus = 0;
    return pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

struct RunOptions {
    fs::path cwd;                            // empty: the work folder
    std::string stdout_path;                 // empty: captured; "-": closed
    int reader_lines = -1;                   // >= 0: a pipe whose reader takes that many lines, then closes it
    bool as_user = false;                    // run as kUser
    rlim_t file_size_limit = RLIM_INFINITY;  // with SIGXFSZ ignored, a write past it fails
    bool file_size_signal_ignored = true;    // else SIGXFSZ as a shell leaves it (ulimit -f)
    unsigned time_limit_s = 0;               // SIGALRM ends a run that hangs (0: none)
    std::function<void(pid_t)> while_running;  // called with the process's id once it runs
    bool may_die_by_signal = false;            // else a run that a signal ends fails the test
};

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
    ProcessResult run(const std::vector<std::string>& args, const RunOptions& options = {}) {
        const fs::path out_path = root_ / "stdout";
        const fs::path err_path = root_ / "stderr";
        std::error_code ec;
        fs::remove(out_path, ec);
        const fs::path cwd = options.cwd.empty() ? work_ : options.cwd;
        const std::string stdout_path = options.stdout_path.empty() ? out_path.string() : options.stdout_path;
        int reader[2] = {-1, -1};
        if (options.reader_lines >= 0) {
            EXPECT_EQ(::pipe(reader), 0);
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0 || ::dup2(err, 2) < 0) ::_exit(127);
            // As a shell starts it, whatever the test runner does with SIGPIPE and SIGINT.
            sigset_t interrupt;
            sigemptyset(&interrupt);
            sigaddset(&interrupt, SIGINT);
            if (::signal(SIGPIPE, SIG_DFL) == SIG_ERR || ::signal(SIGINT, SIG_DFL) == SIG_ERR ||
                ::sigprocmask(SIG_UNBLOCK, &interrupt, nullptr) != 0)
                ::_exit(127);
            if (options.reader_lines >= 0) {
                if (::dup2(reader[1], 1) < 0) ::_exit(127);
                ::close(reader[0]);
                ::close(reader[1]);
            } else if (stdout_path == "-") {
                ::close(1);
            } else {
                const int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (out < 0 || ::dup2(out, 1) < 0) ::_exit(127);
            }
            if (options.as_user && !drop_privileges()) ::_exit(126);
            if (options.file_size_limit != RLIM_INFINITY) {
                const rlimit limit{options.file_size_limit, options.file_size_limit};
                // An ignored disposition survives exec.
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 ||
                    ::signal(SIGXFSZ, options.file_size_signal_ignored ? SIG_IGN : SIG_DFL) == SIG_ERR)
                    ::_exit(125);
            }
            if (options.time_limit_s != 0) ::alarm(options.time_limit_s);  // also survives exec
            if (::chdir(cwd.c_str()) != 0) ::_exit(127);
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
        if (options.while_running) options.while_running(pid);
        if (options.reader_lines >= 0) {
            // Like head -n: read up to the wanted newline, then go away.
            ::close(reader[1]);
            int lines = 0;
            char c = 0;
            while (lines < options.reader_lines && ::read(reader[0], &c, 1) == 1) {
                r.out += c;
                if (c == '\n') ++lines;
            }
            ::close(reader[0]);
        }
        int wstatus = 0;
        EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
        if (!options.may_die_by_signal) {
            EXPECT_TRUE(WIFEXITED(wstatus)) << "the process did not exit normally: signal "
                                            << (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
        }
        if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
        if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
        if (options.reader_lines < 0) r.out = read_file(out_path);
        r.err = read_file(err_path);
        return r;
    }

    std::vector<std::string> work_listing() const { return listing_of(work_); }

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

// A document larger than kFileSizeLimit, so that its patched copy cannot be written under that
// limit; standard output, also a file here, stays well below it.
constexpr rlim_t kFileSizeLimit = 32 * 1024;
const std::string kOversizedDoc = "keep me\n" + std::string(40000, '.') + "\n" + kStart + "\nold\n" + kEnd + "\n";

std::string default_table(int rows) {
    std::string table = kHeading;
    for (int i = 0; i < rows; ++i) table += kDefaultRow;
    return table;
}

// The message of a final write of results.md that failed with error, the file unchanged.
std::string cannot_write_results(int error) {
    return "error: cannot write results.md: " + std::string(std::strerror(error)) + "; the file was not changed\n";
}

TEST_F(Executable, ResultsFileThatCannotBeReplacedKeepsItsContent) {
    // The final write fails half-way (the file may not grow that far); this fails for root too.
    // Under ulimit -f a shell leaves SIGXFSZ as it is, whose default would end the run.
    for (const bool linked : {false, true}) {
        for (const bool signal_ignored : {true, false}) {
            const std::string label = std::string(linked ? "in place" : "replaced") +
                                      (signal_ignored ? ", SIGXFSZ ignored" : ", SIGXFSZ as a shell leaves it");
            std::error_code ec;
            fs::remove(work_ / "other.md", ec);
            write_file(work_ / "results.md", kOversizedDoc);
            if (linked) fs::create_hard_link(work_ / "results.md", work_ / "other.md");
            RunOptions options;
            options.file_size_limit = kFileSizeLimit;
            options.file_size_signal_ignored = signal_ignored;
            const ProcessResult r = run({"--workers", "0", "--bauds", "300", "--results", "results.md"}, options);
            EXPECT_EQ(r.status, 2) << label;
            // The measured table is not lost: it follows the error, as a dry run prints it.
            EXPECT_EQ(r.out, sweep_line(60, 5, 0) + "\n" + default_table(60)) << label;
            EXPECT_EQ(r.err, cannot_write_results(EFBIG)) << label;
            EXPECT_EQ(read_file(work_ / "results.md"), kOversizedDoc) << label;
            EXPECT_EQ(work_listing(), linked ? (std::vector<std::string>{"other.md", "results.md"})
                                             : std::vector<std::string>{"results.md"})
                << label;
        }
    }
}

// Every kind of results file the check and the final write meet, run as an ordinary user
// where permissions matter. A patched file keeps its owner and permission bits, and where it
// cannot be replaced by a new file (other links, another owner, no room for a temporary
// file) it keeps its inode too.
TEST_F(Executable, ResultsFileIsPatchedWhereverTheUserMayWriteIt) {
    enum class Kind { kFile, kHardLinked, kFolder, kFifo, kLinkToDevNull, kLinkToDevZero };
    struct Case {
        const char* label;
        Kind kind;
        std::string name;
        mode_t file_mode;
        bool file_of_user;  // otherwise root's, like everything not given to kUser
        mode_t folder_mode;
        bool folder_of_user;
        bool as_user;
        int status;            // 0: patched, 2: refused before the sweep line
        std::string error;     // for status 2: the message without the name
        bool same_inode;       // for status 0: rewritten in place
    };
    const std::string name250(250, 'n');
    const Case cases[] = {
        {"folder the user may not write", Kind::kFile, "results.md", 0644, true, 0555, true, true, 0, "", true},
        {"sticky folder and file of root", Kind::kFile, "results.md", 0666, false, 01777, false, true, 0, "", true},
        {"file of root the user may write", Kind::kFile, "results.md", 0666, false, 0777, false, true, 0, "", true},
        {"250-character name", Kind::kFile, name250, 0644, true, 0755, true, true, 0, "", false},
        {"write-protected file", Kind::kFile, "results.md", 0444, true, 0755, true, true, 2, "cannot write ", false},
        {"hard-linked file", Kind::kHardLinked, "results.md", 0644, true, 0755, true, false, 0, "", true},
        {"folder", Kind::kFolder, "results.md", 0755, true, 0755, true, false, 2, "cannot read ", false},
        {"FIFO", Kind::kFifo, "results.md", 0666, true, 0755, true, false, 2, "cannot read ", false},
        {"link to /dev/null", Kind::kLinkToDevNull, "results.md", 0, true, 0755, true, false, 2, "cannot read ", false},
        {"link to /dev/zero", Kind::kLinkToDevZero, "results.md", 0, true, 0755, true, false, 2, "cannot read ", false},
    };
    const std::string head = "# Doc\n" + kStart;
    const std::string tail = kEnd + "\nend\n";
    const std::string doc = head + "\nold\n" + tail;
    const std::string patched = head + "\n\n" + default_table(60) + "\n" + tail;

    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);  // kUser must reach the work folder
    const bool can_drop = can_run_as_user();
    std::vector<std::string> skipped;
    int index = 0;
    for (const Case& c : cases) {
        if (c.as_user && !can_drop) {
            skipped.push_back(c.label);
            continue;
        }
        const fs::path folder = work_ / ("case" + std::to_string(index++));
        const fs::path path = folder / c.name;
        fs::create_directory(folder);
        const auto give = [&](const fs::path& p, bool to_user) {
            if (c.as_user && to_user) {
                EXPECT_EQ(::lchown(p.c_str(), kUser, kUser), 0) << p;
            }
        };
        switch (c.kind) {
            case Kind::kFile:
            case Kind::kHardLinked:
                write_file(path, doc);
                ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
                if (c.kind == Kind::kHardLinked) fs::create_hard_link(path, folder / "other.md");
                break;
            case Kind::kFolder: fs::create_directory(path); break;
            case Kind::kFifo: ASSERT_EQ(::mkfifo(path.c_str(), c.file_mode), 0); break;
            case Kind::kLinkToDevNull: fs::create_symlink("/dev/null", path); break;
            case Kind::kLinkToDevZero: fs::create_symlink("/dev/zero", path); break;
        }
        give(path, c.file_of_user);
        give(folder, c.folder_of_user);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        const std::vector<std::string> listing = listing_of(folder);

        RunOptions options;
        options.cwd = folder;
        options.as_user = c.as_user;
        options.time_limit_s = 20;  // a check that opened the FIFO would wait here for ever
        const ProcessResult r = run({"--workers", "0", "--bauds", "300", "--results", c.name}, options);
        const bool regular = c.kind == Kind::kFile || c.kind == Kind::kHardLinked;
        EXPECT_EQ(r.status, c.status) << c.label;
        if (c.status == 0) {
            EXPECT_EQ(r.out, sweep_line(60, 5, 0) + "\nPatched " + c.name + "\n") << c.label;
            EXPECT_EQ(r.err, "") << c.label;
            EXPECT_EQ(read_file(path), patched) << c.label;
            struct stat after {};
            ASSERT_EQ(::stat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_uid, before.st_uid) << c.label;
            EXPECT_EQ(after.st_gid, before.st_gid) << c.label;
            EXPECT_EQ(after.st_mode, before.st_mode) << c.label;
            EXPECT_EQ(after.st_nlink, before.st_nlink) << c.label;
            if (c.same_inode) {
                EXPECT_EQ(after.st_ino, before.st_ino) << c.label;
            }
            if (c.kind == Kind::kHardLinked) {
                EXPECT_EQ(read_file(folder / "other.md"), patched) << c.label;
            }
        } else {
            EXPECT_EQ(r.out, "") << c.label;
            EXPECT_EQ(r.err, "error: " + c.error + c.name + "\n") << c.label;
            if (regular) {
                EXPECT_EQ(read_file(path), doc) << c.label;
            }
        }
        EXPECT_EQ(listing_of(folder), listing) << c.label;  // no temporary file left behind
    }
    if (!skipped.empty()) {
        std::string labels;
        for (const std::string& label : skipped) labels += (labels.empty() ? "" : ", ") + label;
        GTEST_SKIP() << "cannot run the executable as uid " << kUser << " (the test needs root for that); "
                     << "not run: " << labels;
    }
}

TEST_F(Executable, OutputThatCannotBeWrittenEndsWithStatusFive) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    const std::string doc = kStart + "\nold\n" + kEnd + "\n";
    const std::vector<std::string> dry = {"--workers", "0", "--bauds", "300", "--dry-run"};
    const std::vector<std::string> patch = {"--workers", "0", "--bauds", "300"};
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string stdout_path;
        std::string doc;          // the results file beforehand, when there is one
        rlim_t file_size_limit;
        int status;
        std::string err;
        std::string doc_after;
    };
    const std::string no_stdout = "error: cannot write standard output\n";
    const Case cases[] = {
        {"dry run on a full device", dry, "/dev/full", "", RLIM_INFINITY, 5, no_stdout, ""},
        {"dry run on closed output", dry, "-", "", RLIM_INFINITY, 5, no_stdout, ""},
        {"patch on a full device", patch, "/dev/full", doc, RLIM_INFINITY, 5, no_stdout,
         kStart + "\n\n" + default_table(60) + "\n" + kEnd + "\n"},
        // Both fail: the unpatched results file decides the status; both errors are told.
        {"patch that cannot be written", patch, "/dev/full", kOversizedDoc, kFileSizeLimit, 2,
         cannot_write_results(EFBIG) + no_stdout, kOversizedDoc},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove(work_ / "results.md", ec);
        if (!c.doc.empty()) write_file(work_ / "results.md", c.doc);
        RunOptions options;
        options.stdout_path = c.stdout_path;
        options.file_size_limit = c.file_size_limit;
        const ProcessResult r = run(c.args, options);
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_EQ(r.err, c.err) << c.label;
        if (!c.doc.empty()) {
            EXPECT_EQ(read_file(work_ / "results.md"), c.doc_after) << c.label;
        }
    }
}

TEST_F(Executable, InterruptDuringTheFinalWriteWaitsForTheOutput) {
    // Ctrl-C once the final write has visibly begun is held back until the error and the
    // table, or "Patched", have been written, and then ends the run. Sent too late, it finds
    // the run done.
    std::string doc = "# Results\n" + kStart + "\nold\n" + kEnd + "\n";
    while (doc.size() < (4 << 20)) doc += "A line of the user's own text after the end marker, kept as it is.\n";
    const std::string patched = "# Results\n" + kStart + "\n\n" + default_table(60) + "\n" + doc.substr(doc.find(kEnd));
    for (const bool full_disk : {false, true}) {  // the case that needs root last, so that it alone is skipped
        const char* label = full_disk ? "write that fails, the disk being full" : "write that succeeds";
        bool began = false;
        for (int attempt = 0; !began && attempt < corvane::testing_support::kWriteWatchAttempts; ++attempt) {
            const fs::path folder = work_ / (full_disk ? "disk" : "folder");
            fs::create_directory(folder);
            std::optional<corvane::testing_support::ScratchMount> disk;
            if (full_disk) {
                // Room for the document, not for a second copy of it.
                disk.emplace("corvane-test", folder, "tmpfs", 0, "size=" + std::to_string(6 << 20));
                if (!disk->why_not().empty()) GTEST_SKIP() << "no small disk: " << disk->why_not();
            }
            write_file(folder / "results.md", doc);
            struct stat before {};
            ASSERT_EQ(::stat((folder / "results.md").c_str(), &before), 0);
            RunOptions options;
            options.cwd = folder;
            options.may_die_by_signal = true;
            options.while_running = [&](pid_t pid) {
                began = corvane::testing_support::wait_for_write_to_begin(folder, "results.md", before, pid);
                ::kill(pid, SIGINT);
            };
            const ProcessResult r = run({"--workers", "0", "--bauds", "300"}, options);
            EXPECT_TRUE(r.signal == SIGINT || (r.signal == 0 && r.status == (full_disk ? 2 : 0)))
                << label << ": status " << r.status << ", signal " << r.signal;
            if (full_disk) {
                EXPECT_EQ(r.err, cannot_write_results(ENOSPC)) << label;
                EXPECT_EQ(r.out, sweep_line(60, 5, 0) + "\n" + default_table(60)) << label;
                EXPECT_TRUE(read_file(folder / "results.md") == doc) << label;
            } else {
                EXPECT_EQ(r.err, "") << label;
                EXPECT_EQ(r.out, sweep_line(60, 5, 0) + "\nPatched results.md\n") << label;
                EXPECT_TRUE(read_file(folder / "results.md") == patched) << label;
            }
            EXPECT_EQ(listing_of(folder), std::vector<std::string>{"results.md"}) << label;
        }
        EXPECT_TRUE(began) << label << ": the write was never seen to begin";
    }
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

TEST_F(Executable, ReaderThatGoesAwayLeavesTheResultsFilePatched) {
    // Progress piped into head -n 1, or into a reader that closed its end before the first line.
    const std::string doc = "# Results\n" + kStart + "\nold\n" + kEnd + "\n";
    const std::vector<std::string> args = {"--bauds", "300", "--trials", "0", "--workers", "2"};
    const ProcessResult dry = run({"--dry-run", "--bauds", "300", "--trials", "0", "--workers", "2"});
    ASSERT_EQ(dry.status, 0);
    const std::string table = split_sweep_output(dry.out, sweep_line(60, 0, 2), 60).table;
    for (const int lines : {1, 0}) {
        write_file(work_ / "results.md", doc);
        RunOptions options;
        options.reader_lines = lines;
        const ProcessResult r = run(args, options);
        EXPECT_EQ(r.status, 5) << lines << " lines read";
        EXPECT_EQ(r.err, "error: cannot write standard output\n") << lines << " lines read";
        EXPECT_EQ(r.out, lines == 1 ? "Sweeping 60 configs with 0 trials/point across 2 worker(s).\n" : "");
        EXPECT_EQ(read_file(work_ / "results.md"), "# Results\n" + kStart + "\n\n" + table + "\n" + kEnd + "\n")
            << lines << " lines read";
        EXPECT_EQ(work_listing(), std::vector<std::string>{"results.md"});
    }
}

// The workers block interrupts so that the results file can be written without one; an
// interrupt during the sweep must still end the run at once.
TEST_F(Executable, InterruptEndsTheSweepAtOnce) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null < 0 || ::dup2(out[1], 1) < 0 || ::dup2(null, 2) < 0 || ::chdir(work_.c_str()) != 0) ::_exit(127);
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, sig);
            if (::signal(sig, SIG_DFL) == SIG_ERR || ::sigprocmask(SIG_UNBLOCK, &set, nullptr) != 0) ::_exit(127);
            ::alarm(60);  // a sweep that ignored the interrupt would run for many minutes
            std::string exe = CORVANE_BENCHMARK_EXE;
            std::vector<std::string> args = {"--dry-run", "--bauds", "45", "--trials", "5", "--workers", "2"};
            std::vector<char*> argv = {exe.data()};
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        ::close(out[1]);
        // The sweep line and its empty line come just before the workers start.
        std::string seen;
        char c = 0;
        while (seen.find("\n\n") == std::string::npos && ::read(out[0], &c, 1) == 1) seen += c;
        EXPECT_EQ(seen.rfind("Sweeping 60 configs", 0), 0u) << seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the workers are measuring
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(pid, sig), 0);
        int wstatus = 0;
        ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
        const double waited_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        ::close(out[0]);
        EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << "signal " << sig << ": " << wstatus;
        EXPECT_LT(waited_s, 10.0) << "signal " << sig;
    }
}

TEST_F(Executable, WorkersFarAboveTheConfigurationCountGiveTheUsualTable) {
    const ProcessResult two = run({"--workers", "2", "--trials", "0", "--bauds", "300", "--dry-run"});
    ASSERT_EQ(two.status, 0);
    const ProcessResult r = run({"--workers", "4294967295", "--trials", "0", "--bauds", "300", "--dry-run"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The sweep line shows the value as given.
    const SweepOutput parts = split_sweep_output(r.out, sweep_line(60, 0, 4294967295u), 60);
    EXPECT_EQ(parts.progress.size(), 60u);
    EXPECT_EQ(parts.table, split_sweep_output(two.out, sweep_line(60, 0, 2), 60).table);
}

}  // namespace
