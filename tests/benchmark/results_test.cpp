#include "benchmark/results.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "benchmark/interrupts.hpp"
#include "tests/benchmark/scratch_mounts.hpp"
#include "tests/benchmark/unprivileged_user.hpp"
#include "tests/benchmark/write_watch.hpp"

namespace corvane::bench {
namespace {

namespace fs = std::filesystem;

const std::string kStart(kResultsStartMarker);
const std::string kEnd(kResultsEndMarker);
const std::string kMarkersMessage =
    "could not find markers <!-- BENCHMARK RESULTS START --> and <!-- BENCHMARK RESULTS END --> in ";

// The message of a final write that failed with error, and what became of the file.
std::string cannot_write(const std::string& path, int error, const std::string& outcome) {
    return "cannot write " + path + ": " + std::strerror(error) + "; " + outcome;
}
const std::string kNotChanged = "the file was not changed";
const std::string kRestored = "the file was restored";

const std::string kHeading =
    "Streaming modem. Payload: 100 random-ASCII bytes. Sync every 4 data blocks. Reference bandwidth: 3 kHz.\n"
    "\n"
    "| Baud | Tones | CLI (both tx / rx) | Throughput | Info rate | Best SNR | Shannon | Gap |\n"
    "|---:|---:|---|---|---:|---:|---:|---:|\n";

TEST(FormatFixed, RoundsLikePrintf) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        int precision;
        bool show_plus;
        const char* text;
    };
    const Case cases[] = {
        {10, 0, true, "+10"},     {-3, 0, true, "-3"},      {0, 0, true, "+0"},
        {0, 1, true, "+0.0"},     {2.25, 1, false, "2.2"},  {2.35, 1, false, "2.4"},
        {-0.04, 1, false, "-0.0"}, {-28, 0, true, "-28"},   {7.786666, 1, false, "7.8"},
        {102.7397, 1, false, "102.7"}, {-16.194, 1, true, "-16.2"}, {1234567.0, 1, false, "1234567.0"},
        {-inf, 1, true, "-inf"},  {inf, 1, true, "+inf"},   {inf, 1, false, "inf"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_fixed(c.value, c.precision, c.show_plus), c.text)
            << c.value << " precision " << c.precision << " plus " << c.show_plus;
}

SweepResult worked_slot() {
    SweepResult r;
    r.config = SweepConfig{300, 32, 8, 2, 4, 4, 100};
    r.duration_s = 2.5;
    r.info_rate_bps = 320.0;
    r.cliff_db = 2.0;
    r.shannon_db = -4.26;
    return r;
}

TEST(ResultsTable, RowsForACliffNoCliffAndADefaultSlot) {
    SweepResult no_cliff = worked_slot();
    no_cliff.cliff_db.reset();
    SweepResult negative = worked_slot();
    negative.config = SweepConfig{45, 128, 32, 8, 16, 4, 100};
    negative.cliff_db = -28.0;
    negative.shannon_db = -std::numeric_limits<double>::infinity();

    const std::string cli = "`--modem-baud 300`<br/>`--modem-num-tones 4`<br/>`--modem-rs-data-bytes 32`<br/>"
                            "`--modem-rs-parity-bytes 8`<br/>`--modem-block-repeats 2`";
    const std::string expected =
        kHeading + "| 300 | 4 | " + cli + " | 100 chars in 2.5 s | 320.0 bit/s | **+2 dB** | -4.3 dB | 6.3 dB |\n" +
        "| 300 | 4 | " + cli + " | 100 chars in 2.5 s | 320.0 bit/s | not reached | -4.3 dB | n/a |\n" +
        "| 0 | 0 | `--modem-baud 0`<br/>`--modem-num-tones 0`<br/>`--modem-rs-data-bytes 0`<br/>"
        "`--modem-rs-parity-bytes 0`<br/>`--modem-block-repeats 0` | 100 chars in 0.0 s | 0.0 bit/s | "
        "not reached | +0.0 dB | n/a |\n"
        "| 45 | 16 | `--modem-baud 45`<br/>`--modem-num-tones 16`<br/>`--modem-rs-data-bytes 128`<br/>"
        "`--modem-rs-parity-bytes 32`<br/>`--modem-block-repeats 8` | 100 chars in 2.5 s | 320.0 bit/s | "
        "**-28 dB** | -inf dB | inf dB |\n";
    EXPECT_EQ(render_results_table({worked_slot(), no_cliff, SweepResult{}, negative}), expected);
}

TEST(ResultsTable, EmptyResultListIsHeadingOnly) { EXPECT_EQ(render_results_table({}), kHeading); }

// A private folder per test, removed afterwards.
class ResultsFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "corvane-results-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string write(const std::string& name, const std::string& content) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Everything in the folder, so that stray temporary files show up.
    static std::vector<std::string> listing_of(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> listing() const { return listing_of(dir_); }

    fs::path dir_;
};

TEST_F(ResultsFile, SectionBetweenTheFirstMarkersIsReplaced) {
    struct Case {
        std::string before;
        std::string after;
    };
    const std::string table = "TABLE\n";
    const Case cases[] = {
        // markers on lines of their own
        {"# Doc\n\n" + kStart + "\nold table\n" + kEnd + "\ntrailer\n",
         "# Doc\n\n" + kStart + "\n\nTABLE\n\n" + kEnd + "\ntrailer\n"},
        // both markers on one line, text around them kept
        {"x " + kStart + " old " + kEnd + " y\nz", "x " + kStart + "\n\nTABLE\n\n" + kEnd + " y\nz"},
        // an empty section, no newline at the end of the file
        {kStart + kEnd, kStart + "\n\nTABLE\n\n" + kEnd},
        // text after the start marker on its line and before the end marker on its line goes too
        {"a\n" + kStart + " gone\nold\ngone " + kEnd + " kept\n", "a\n" + kStart + "\n\nTABLE\n\n" + kEnd + " kept\n"},
        // only the first markers count; later ones are outside the section
        {kStart + "1" + kEnd + "2" + kStart + "3" + kEnd, kStart + "\n\nTABLE\n\n" + kEnd + "2" + kStart + "3" + kEnd},
        // bytes that are not text survive
        {std::string("\0\xff\r\n", 4) + kStart + kEnd + std::string("\r\n\0", 3),
         std::string("\0\xff\r\n", 4) + kStart + "\n\nTABLE\n\n" + kEnd + std::string("\r\n\0", 3)},
    };
    for (const Case& c : cases) {
        const std::string path = write("results.md", c.before);
        patch_results_file(path, table);
        EXPECT_EQ(read(path), c.after);
        EXPECT_EQ(listing(), std::vector<std::string>{"results.md"});
    }
}

TEST_F(ResultsFile, PatchingTwiceEqualsPatchingOnce) {
    const std::string path = write("r.md", "intro\n" + kStart + "\nstale\n" + kEnd + "\noutro\n");
    const std::string table = render_results_table({worked_slot()});
    patch_results_file(path, table);
    const std::string once = read(path);
    patch_results_file(path, table);
    EXPECT_EQ(read(path), once);
    EXPECT_EQ(once, "intro\n" + kStart + "\n\n" + table + "\n" + kEnd + "\noutro\n");
}

TEST_F(ResultsFile, MissingOrMisorderedMarkersLeaveTheFileUntouched) {
    const std::string contents[] = {
        kEnd + "\n" + kStart + "\n" + kEnd + "\n",  // first end marker before the start marker
        "a\n" + kStart + "\nno end\n",
        "a\n" + kEnd + "\nno start\n",
        "neither\n",
        "",
        "<!-- BENCHMARK RESULTS START ->\n" + kEnd,  // a near miss is no marker
    };
    for (const std::string& content : contents) {
        const std::string path = write("results.md", content);
        for (int run = 0; run < 2; ++run) {
            try {
                if (run == 0)
                    check_results_file(path);
                else
                    patch_results_file(path, "TABLE\n");
                ADD_FAILURE() << "no error for: " << content;
            } catch (const CorvaneError& e) {
                EXPECT_EQ(std::string(e.what()), kMarkersMessage + path);
            }
            EXPECT_EQ(read(path), content);
        }
    }
}

TEST_F(ResultsFile, UnreadableFileIsReportedAsCannotRead) {
    const std::string paths[] = {(dir_ / "missing.md").string(), dir_.string()};  // a folder reads as nothing
    for (const std::string& path : paths) {
        EXPECT_THROW(
            {
                try {
                    patch_results_file(path, "TABLE\n");
                } catch (const CorvaneError& e) {
                    EXPECT_EQ(std::string(e.what()), "cannot read " + path);
                    throw;
                }
            },
            CorvaneError);
        EXPECT_THROW(check_results_file(path), CorvaneError);
    }
    EXPECT_TRUE(listing().empty());
}

struct ChildPatch {
    int wstatus = 0;
    std::string error;  // the text the patch raised, "<no error>" when it raised nothing
};

// Patches path in a child process whose files may not grow past limit bytes. A write past it
// raises SIGXFSZ, handled by on_limit (with SIG_IGN the write just fails).
ChildPatch patch_under_file_size_limit(const std::string& path, const std::string& table, rlim_t limit,
                                       void (*on_limit)(int) = SIG_IGN) {
    ChildPatch outcome;
    int fds[2];
    if (::pipe(fds) != 0) return {-1, "<no pipe>"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string text = "<no error>";
        const rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0 || ::signal(SIGXFSZ, on_limit) == SIG_ERR) {
            text = "<no limit>";
        } else {
            try {
                patch_results_file(path, table);
            } catch (const CorvaneError& e) {
                text = e.what();
            }
        }
        const ssize_t written = ::write(fds[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        outcome.error.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    if (::waitpid(pid, &outcome.wstatus, 0) != pid) outcome.wstatus = -1;
    return outcome;
}

TEST_F(ResultsFile, FileThatCannotBeReplacedKeepsItsContent) {
    // The write fails half-way (the file may not grow that far): fails for root too. A file
    // with one link is replaced, one with two is rewritten in place, and both keep their text.
    // A file already past the limit can be rewritten in place only up to it: what was
    // written is put back.
    const std::string small = "keep\n" + kStart + "\nold\n" + kEnd + "\n";
    const std::string large =
        "keep\n" + kStart + "\n" + std::string(8000, 'o') + "\n" + kEnd + "\n" + std::string(40000, '.') + "\n";
    struct Case {
        const char* label;
        const std::string& content;
        std::string table;
        rlim_t limit;
        bool linked;
        const std::string& outcome;
    };
    const Case cases[] = {
        {"growing past the limit, replaced", small, std::string(4096, 't') + "\n", 1024, false, kNotChanged},
        {"growing past the limit, in place", small, std::string(4096, 't') + "\n", 1024, true, kNotChanged},
        {"already past the limit, replaced", large, "TABLE\n", 32768, false, kNotChanged},
        {"already past the limit, in place", large, "TABLE\n", 32768, true, kRestored},
    };
    for (const Case& c : cases) {
        const std::string path = write("results.md", c.content);
        if (c.linked) fs::create_hard_link(path, dir_ / "other.md");
        check_results_file(path);  // readable, markers in place, writable
        const ChildPatch child = patch_under_file_size_limit(path, c.table, c.limit);
        EXPECT_TRUE(WIFEXITED(child.wstatus) && WEXITSTATUS(child.wstatus) == 0) << c.label;
        EXPECT_EQ(child.error, cannot_write(path, EFBIG, c.outcome)) << c.label;
        EXPECT_EQ(read(path), c.content) << c.label;
        if (c.linked) {
            EXPECT_EQ(listing(), (std::vector<std::string>{"other.md", "results.md"})) << c.label;
            EXPECT_EQ(read((dir_ / "other.md").string()), c.content) << c.label;
        } else {
            EXPECT_EQ(listing(), std::vector<std::string>{"results.md"}) << c.label;
        }
        fs::remove(path);
        std::error_code ec;
        fs::remove(dir_ / "other.md", ec);
    }
}

TEST_F(ResultsFile, InterruptWhileTheTemporaryFileExistsLeavesNothingBehind) {
    // The write into the temporary file goes past the file size limit, and the handler of that
    // signal sends SIGTERM: an interrupt that arrives between creating the file and the rename.
    const std::string content = "keep\n" + kStart + "\nold\n" + kEnd + "\n";
    const std::string path = write("results.md", content);
    const ChildPatch child =
        patch_under_file_size_limit(path, std::string(4096, 't') + "\n", 1024, [](int) { ::raise(SIGTERM); });
    // Held back until the temporary file was gone, then delivered.
    EXPECT_TRUE(WIFSIGNALED(child.wstatus) && WTERMSIG(child.wstatus) == SIGTERM) << child.wstatus;
    EXPECT_EQ(child.error, "");
    EXPECT_EQ(read(path), content);
    EXPECT_EQ(listing(), std::vector<std::string>{"results.md"});
}

TEST_F(ResultsFile, PermissionBitsAndSymbolicLinksSurviveThePatch) {
    const std::string path = write("real.md", kStart + kEnd);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const fs::path link = dir_ / "link.md";
    fs::create_symlink("real.md", link);

    patch_results_file(link.string(), "TABLE\n");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read(path), kStart + "\n\nTABLE\n\n" + kEnd);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(listing(), (std::vector<std::string>{"link.md", "real.md"}));
}

// ---- the final write meets a file that changed during the sweep ----------

struct ChildOutput {
    int status = -1;     // what body returned; 126 when the child could not become kUser
    int signal = 0;      // the signal that ended the child, if one did
    std::string output;  // standard output and standard error, in the order they were written
};

// Starts body in a child process, as kUser when as_user is set, with standard output and
// standard error unbuffered into one file; body's result becomes the child's exit status.
template <class Body>
pid_t start_child(const fs::path& output_file, bool as_user, Body body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(125);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        if (as_user && !testing_support::drop_privileges()) ::_exit(126);
        int status = 99;
        try {
            status = body();
        } catch (...) {
        }
        ::_exit(status);
    }
    return pid;
}

// Waits for the child that start_child started and collects what it wrote.
ChildOutput finish_child(pid_t pid, const fs::path& output_file) {
    ChildOutput child;
    int wstatus = 0;
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid) {
        if (WIFEXITED(wstatus)) child.status = WEXITSTATUS(wstatus);
        if (WIFSIGNALED(wstatus)) child.signal = WTERMSIG(wstatus);
    }
    std::ifstream in(output_file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    child.output = text.str();
    std::error_code ec;
    fs::remove(output_file, ec);
    return child;
}

template <class Body>
ChildOutput in_child(const fs::path& output_file, bool as_user, Body body) {
    return finish_child(start_child(output_file, as_user, body), output_file);
}

TEST_F(ResultsFile, FileWriteProtectedAfterTheCheckIsNotReplaced) {
    // The final write must give the check's verdict. For an ordinary user the check refuses a
    // file of mode 0444; root may write it, and then both accept it. Where this runs as root,
    // the same case also runs as kUser, for whom the bits do count.
    const std::string doc = "keep\n" + kStart + "\nold\n" + kEnd + "\n";
    const std::string table = render_results_table({worked_slot()});
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // kUser must reach its folder
    std::vector<bool> identities = {false};
    if (::geteuid() == 0) identities.push_back(true);
    bool refused_somewhere = false;
    for (const bool as_user : identities) {
        const std::string who = as_user ? "as uid " + std::to_string(testing_support::kUser) : "as this user";
        const fs::path folder = dir_ / (as_user ? "user" : "self");
        fs::create_directory(folder);
        const std::string path = (folder / "results.md").string();
        std::ofstream(path, std::ios::binary) << doc;
        if (as_user) {
            ASSERT_EQ(::chown(folder.c_str(), testing_support::kUser, testing_support::kUser), 0);
            ASSERT_EQ(::chown(path.c_str(), testing_support::kUser, testing_support::kUser), 0);
        }
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);

        const ChildOutput child = in_child(dir_ / "output", as_user, [&] {
            check_results_file(path);  // writable: the sweep would start
            if (::chmod(path.c_str(), 0444) != 0) return 90;
            bool refused = false;
            try {
                check_results_file(path);
            } catch (const ResultsWriteError&) {
                refused = true;
            }
            return (refused ? 10 : 0) + publish_results(table, false, path);
        });
        if (child.status == 126) continue;  // cannot become kUser here
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0444u) << who;
        EXPECT_EQ(listing_of(folder), std::vector<std::string>{"results.md"}) << who;
        if (child.status == 10 + kExitResultsFile) {
            // Refused by both: the file and its inode stay, and the table follows the error.
            refused_somewhere = true;
            EXPECT_EQ(child.output, "error: " + cannot_write(path, EACCES, kNotChanged) + "\n\n" + table) << who;
            EXPECT_EQ(read(path), doc) << who;
            EXPECT_EQ(after.st_ino, before.st_ino) << who;
        } else {
            EXPECT_EQ(child.status, kExitOk) << who << ": the check and the final write disagree";
            EXPECT_EQ(child.output, "\nPatched " + path + "\n") << who;
            EXPECT_EQ(read(path), "keep\n" + kStart + "\n\n" + table + "\n" + kEnd + "\n") << who;
        }
    }
    if (!refused_somewhere)
        GTEST_SKIP() << "every identity this test can take may write a file of mode 0444; the "
                        "check and the final write were only seen to agree on accepting it";
}

TEST_F(ResultsFile, FileChangedDuringTheSweepIsReportedAndTheTablePrinted) {
    const std::string doc = "keep\n" + kStart + "\nold\n" + kEnd + "\n";
    const std::string table = render_results_table({worked_slot(), SweepResult{}});
    struct Case {
        const char* label;
        std::string content_then;  // empty: the file was deleted
        std::string message;
    };
    const std::string path = (dir_ / "results.md").string();
    const Case cases[] = {
        {"markers removed", "keep\nold\n", kMarkersMessage + path},
        {"end marker moved before the start marker", kEnd + "\n" + kStart + "\n", kMarkersMessage + path},
        {"file deleted", "", "cannot read " + path},
    };
    for (const Case& c : cases) {
        write("results.md", doc);
        check_results_file(path);
        if (c.content_then.empty()) {
            fs::remove(path);
        } else {
            write("results.md", c.content_then);
        }
        const ChildOutput child =
            in_child(dir_ / "output", false, [&] { return publish_results(table, false, path); });
        EXPECT_EQ(child.status, kExitResultsFile) << c.label;
        // The error first, then the finished table as a dry run prints it.
        EXPECT_EQ(child.output, "error: " + c.message + "\n\n" + table) << c.label;
        if (c.content_then.empty()) {
            EXPECT_TRUE(listing().empty()) << c.label;
        } else {
            EXPECT_EQ(read(path), c.content_then) << c.label;
            EXPECT_EQ(listing(), std::vector<std::string>{"results.md"}) << c.label;
        }
    }
}

// ---- extended attributes -------------------------------------------------

// A POSIX ACL as the kernel stores it in system.posix_acl_access or _default: a version word,
// then (tag, permissions, id) entries, sorted by tag and id, all little-endian.
struct AclEntry {
    uint16_t tag;  // 1 owner, 2 named user, 4 owning group, 8 named group, 0x10 mask, 0x20 others
    uint16_t perm;  // 4 read, 2 write, 1 execute
    uint32_t id;    // the named user's or group's number, else ~0
};

std::string acl_value(const std::vector<AclEntry>& entries) {
    std::string value;
    const auto put = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) value += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(2, 4);
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return value;
}

constexpr uint32_t kNoId = ~uint32_t{0};

// Every extended attribute of the file, name and value.
std::vector<std::pair<std::string, std::string>> attributes_of(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    const ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return out;
    std::string names(static_cast<size_t>(size), '\0');
    const ssize_t got = ::listxattr(path.c_str(), names.data(), names.size());
    for (size_t at = 0; got > 0 && at < static_cast<size_t>(got);) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        std::string value(static_cast<size_t>(std::max<ssize_t>(::getxattr(path.c_str(), name.c_str(), nullptr, 0), 0)),
                          '\0');
        const ssize_t n = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
        value.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
        out.emplace_back(name, value);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(ResultsFile, AclAndExtendedAttributesSurviveThePatch) {
    // With this ACL the mode's group bits show the mask (rw) while the owning group may only read:
    // a new file given the same mode would let the group write.
    const std::string file_acl = acl_value({{1, 6, kNoId}, {2, 6, 65534}, {4, 4, kNoId}, {0x10, 6, kNoId}, {0x20, 4, kNoId}});
    // A folder default ACL gives a file made there an ACL of its own, which the old file lacks.
    const std::string folder_acl =
        acl_value({{1, 7, kNoId}, {2, 6, 65534}, {4, 5, kNoId}, {0x10, 7, kNoId}, {0x20, 5, kNoId}});
    const std::pair<std::string, std::string> acl{"system.posix_acl_access", file_acl};
    const std::pair<std::string, std::string> note{"user.corvane-note", "kept"};
    const std::pair<std::string, std::string> label{"security.corvane-label", "kept"};  // only root may set it
    const std::pair<std::string, std::string> trusted{"trusted.corvane-note", "kept"};  // only root may see it
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> on_file;
        bool folder_default_acl;
        bool as_user;   // patched by kUser, who owns the file and its folder
        bool replaced;  // by a new file that was given the attributes; else rewritten in place
    };
    const Case cases[] = {
        {"access ACL", {acl}, false, false, true},
        {"user attribute", {note}, false, false, true},
        {"security label", {label}, false, false, true},
        {"trusted attribute", {trusted}, false, false, true},
        {"ACL, label and user attribute at once", {acl, label, note}, false, false, true},
        // The new file would have an ACL that the old one lacks.
        {"default ACL of the folder", {}, true, false, false},
        {"label that the patching user may not set", {label, note}, false, true, false},
    };
    const std::string doc = "keep\n" + kStart + "\nold\n" + kEnd + "\n";
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // kUser must reach its folder
    std::vector<std::string> unsupported;
    int index = 0;
    for (const Case& c : cases) {
        const fs::path folder = dir_ / ("case" + std::to_string(index++));
        fs::create_directory(folder);
        const std::string path = (folder / "results.md").string();
        std::ofstream(path, std::ios::binary) << doc;
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        if (c.as_user && (::chown(folder.c_str(), testing_support::kUser, testing_support::kUser) != 0 ||
                          ::chown(path.c_str(), testing_support::kUser, testing_support::kUser) != 0)) {
            unsupported.push_back(std::string(c.label) + " (needs root)");
            continue;
        }
        bool set = !c.folder_default_acl ||
                   ::setxattr(folder.c_str(), "system.posix_acl_default", folder_acl.data(), folder_acl.size(), 0) == 0;
        for (const auto& [name, value] : c.on_file)
            set = set && ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
        if (!set) {
            ASSERT_TRUE(errno == ENOTSUP || errno == EPERM) << c.label << ": " << std::strerror(errno);
            unsupported.push_back(std::string(c.label) + " (" + std::strerror(errno) + ")");
            continue;
        }
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        const auto attributes = attributes_of(path);
        for (const auto& attribute : c.on_file)
            EXPECT_NE(std::find(attributes.begin(), attributes.end(), attribute), attributes.end()) << c.label;

        const ChildOutput child = in_child(dir_ / "output", c.as_user, [&] {
            check_results_file(path);
            patch_results_file(path, "TABLE\n");
            return 0;
        });
        if (child.status == 126) {
            unsupported.push_back(std::string(c.label) + " (cannot become uid " +
                                  std::to_string(testing_support::kUser) + ")");
            continue;
        }
        EXPECT_EQ(child.status, 0) << c.label << ": " << child.output;
        EXPECT_EQ(read(path), "keep\n" + kStart + "\n\nTABLE\n\n" + kEnd + "\n") << c.label;
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode) << c.label;
        EXPECT_EQ(after.st_uid, before.st_uid) << c.label;
        EXPECT_EQ(after.st_gid, before.st_gid) << c.label;
        EXPECT_EQ(after.st_ino != before.st_ino, c.replaced) << c.label;
        EXPECT_EQ(attributes_of(path), attributes) << c.label;  // none lost, none gained
        EXPECT_EQ(listing_of(folder), std::vector<std::string>{"results.md"}) << c.label;
    }
    if (!unsupported.empty()) {
        std::string labels;
        for (const std::string& label : unsupported) labels += (labels.empty() ? "" : ", ") + label;
        GTEST_SKIP() << "not run in " << dir_ << ": " << labels;
    }
}

// ---- whatever stops the final write --------------------------------------

// The document with its section replaced by the table, as a patch must leave it.
std::string patched_document(const std::string& doc, const std::string& table) {
    const size_t head_end = doc.find(kStart) + kStart.size();
    return doc.substr(0, head_end) + "\n\n" + table + "\n" + doc.substr(doc.find(kEnd));
}

// A results document with `bytes` of the user's text after the end marker: large enough that
// writing it takes a while, so that what a test does once the write has begun lands in it.
std::string document_with_tail(size_t bytes) {
    std::string doc = "# Results\n" + kStart + "\nold\n" + kEnd + "\n";
    const std::string line = "A line of the user's own text after the end marker, to be kept as it is.\n";
    doc.reserve(doc.size() + bytes + line.size());
    while (doc.size() < bytes) doc += line;
    return doc;
}

// What a file holds, in a word, rather than megabytes of text in a failure message.
std::string which_of(const std::string& now, const std::string& old_doc, const std::string& new_doc) {
    if (now == old_doc) return "old";
    if (now == new_doc) return "new";
    return "neither: " + std::to_string(now.size()) + " bytes (old " + std::to_string(old_doc.size()) + ", new " +
           std::to_string(new_doc.size()) + ")";
}

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

TEST_F(ResultsFile, SignalDuringTheFinalWriteLeavesTheFileWholeAndTheOutputComplete) {
    // The signal is sent once the write visibly begins. SIGKILL cannot be held back: the
    // replace leaves the old file or the new one. Every other is held back until the file is
    // written and "Patched" printed.
    struct Case {
        const char* label;
        int sig;
        bool linked;     // two links: rewritten in place
        bool attribute;  // a user.* attribute, which the replacement carries over
    };
    const Case cases[] = {
        {"kill -9, file with a user attribute", SIGKILL, false, true},
        {"SIGUSR1, file with a user attribute", SIGUSR1, false, true},
        {"SIGALRM, file with a user attribute", SIGALRM, false, true},
        {"Ctrl-C, file replaced", SIGINT, false, false},
        {"Ctrl-C, file with two links", SIGINT, true, false},
        {"SIGALRM, file with two links", SIGALRM, true, false},
    };
    const std::string doc = document_with_tail(4 << 20);
    const std::string table = render_results_table({worked_slot(), SweepResult{}});
    const std::string patched = patched_document(doc, table);
    const std::string note = "kept";
    const std::string probe = write("probe", "");
    const bool attributes = ::setxattr(probe.c_str(), "user.corvane-note", note.data(), note.size(), 0) == 0;
    fs::remove(probe);
    std::vector<std::string> unsupported;
    for (const Case& c : cases) {
        if (c.attribute && !attributes) {
            unsupported.push_back(c.label);
            continue;
        }
        bool began = false;
        for (int attempt = 0; !began && attempt < testing_support::kWriteWatchAttempts; ++attempt) {
            const fs::path folder = dir_ / "case";
            fs::create_directory(folder);
            const std::string path = (folder / "results.md").string();
            std::ofstream(path, std::ios::binary) << doc;
            if (c.linked) fs::create_hard_link(path, folder / "other.md");
            if (c.attribute) {
                ASSERT_EQ(::setxattr(path.c_str(), "user.corvane-note", note.data(), note.size(), 0), 0) << c.label;
            }
            const struct stat before = stat_of(path);
            const pid_t pid = start_child(dir_ / "output", false, [&] {
                if (c.sig != SIGKILL) ::signal(c.sig, SIG_DFL);
                return publish_results(table, false, path);
            });
            ASSERT_GT(pid, 0);
            began = testing_support::wait_for_write_to_begin(folder, "results.md", before, pid);
            ::kill(pid, c.sig);
            const ChildOutput child = finish_child(pid, dir_ / "output");
            // Sent too late, the signal finds the run done, as if none had come.
            EXPECT_TRUE(child.signal == c.sig || (child.signal == 0 && child.status == kExitOk))
                << c.label << ": status " << child.status << ", signal " << child.signal;
            const std::string now = read(path);
            if (c.sig == SIGKILL) {
                // The temporary file of the write that it stopped may stay behind.
                const std::string which = which_of(now, doc, patched);
                EXPECT_TRUE(which == "old" || which == "new") << c.label << ": " << which;
            } else {
                EXPECT_EQ(which_of(now, doc, patched), "new") << c.label;
                EXPECT_EQ(child.output, "\nPatched " + path + "\n") << c.label;
                EXPECT_EQ(listing_of(folder), c.linked ? (std::vector<std::string>{"other.md", "results.md"})
                                                       : std::vector<std::string>{"results.md"})
                    << c.label;
            }
            if (c.linked) {
                EXPECT_TRUE(read((folder / "other.md").string()) == now) << c.label;
            }
            if (c.attribute) {
                const std::vector<std::pair<std::string, std::string>> kept = {{"user.corvane-note", note}};
                EXPECT_EQ(attributes_of(path), kept) << c.label;
            }
            fs::remove_all(folder);
        }
        EXPECT_TRUE(began) << c.label << ": the write was never seen to begin";
    }
    if (!unsupported.empty())
        GTEST_SKIP() << "no user.* attributes in " << dir_ << "; not run: " << unsupported[0] << " and the like";
}

// Takes the free space of the file system that holds `filler`, with that file, but for about
// `leave` bytes. Reserving is faster than writing, so that a run writing meanwhile loses the race.
void take_space(const fs::path& filler, size_t leave) {
    struct statvfs vfs {};
    if (::statvfs(filler.parent_path().c_str(), &vfs) != 0) return;
    const size_t free = static_cast<size_t>(vfs.f_bavail) * vfs.f_frsize;
    size_t wanted = free > leave ? free - leave : 0;
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t taken = 0;
    for (size_t step = wanted; wanted > 0 && step >= 4096;) {
        const size_t n = std::min(step, wanted);
        if (::posix_fallocate(fd, static_cast<off_t>(taken), static_cast<off_t>(n)) == 0) {
            taken += n;
            wanted -= n;
        } else {
            step /= 2;
        }
    }
    ::close(fd);
}

TEST_F(ResultsFile, FullDiskLeavesTheFileWholeAndSaysSo) {
    struct Case {
        const char* label;
        bool linked;         // two links: rewritten in place
        size_t doc_bytes;
        size_t disk_bytes;
        bool filled_before;  // else another process takes the space once the write has begun
        bool patched;        // else refused, the file unchanged
    };
    const Case cases[] = {
        {"in place, no room for the longer text", true, 256 << 10, 1 << 20, true, false},
        {"replaced, no room for the new copy", false, 256 << 10, 1 << 20, true, false},
        {"in place, another process takes the space once the write has begun", true, 8 << 20, 16 << 20, false, true},
    };
    std::string table;
    while (table.size() < (64 << 10)) table += "| a row of the new table, longer than the old section |\n";
    for (const Case& c : cases) {
        bool began = c.filled_before;  // nothing to watch for
        for (int attempt = 0; attempt == 0 || (!began && attempt < testing_support::kWriteWatchAttempts); ++attempt) {
            const fs::path disk = dir_ / "disk";
            fs::create_directory(disk);
            const testing_support::ScratchMount mount = testing_support::small_disk(disk, c.disk_bytes);
            if (!mount.why_not().empty()) GTEST_SKIP() << "no small disk: " << mount.why_not();
            const std::string doc = document_with_tail(c.doc_bytes);
            const std::string patched = patched_document(doc, table);
            const std::string path = (disk / "results.md").string();
            std::ofstream(path, std::ios::binary) << doc;
            ASSERT_EQ(read(path), doc) << c.label;
            if (c.linked) fs::create_hard_link(path, disk / "other.md");
            if (c.filled_before) take_space(disk / "filler", 16 << 10);
            const struct stat before = stat_of(path);

            const pid_t pid = start_child(dir_ / "output", false, [&] { return publish_results(table, false, path); });
            ASSERT_GT(pid, 0);
            if (!c.filled_before) {
                began = testing_support::wait_for_write_to_begin(disk, "results.md", before, pid);
                take_space(disk / "filler", 0);
            }
            const ChildOutput child = finish_child(pid, dir_ / "output");
            if (c.patched) {
                EXPECT_EQ(child.status, kExitOk) << c.label;
                EXPECT_EQ(child.output, "\nPatched " + path + "\n") << c.label;
                EXPECT_EQ(which_of(read(path), doc, patched), "new") << c.label;
            } else {
                EXPECT_EQ(child.status, kExitResultsFile) << c.label;
                EXPECT_EQ(child.output, "error: " + cannot_write(path, ENOSPC, kNotChanged) + "\n\n" + table) << c.label;
                EXPECT_EQ(which_of(read(path), doc, patched), "old") << c.label;
            }
            if (c.linked) {
                EXPECT_TRUE(read((disk / "other.md").string()) == read(path)) << c.label;
            }
            std::vector<std::string> expected = {"filler", "results.md"};
            if (c.linked) expected.insert(expected.begin() + 1, "other.md");
            EXPECT_EQ(listing_of(disk), expected) << c.label;
        }
        EXPECT_TRUE(began) << c.label << ": the write was never seen to begin";
    }
}

TEST_F(ResultsFile, SecondRunWaitsForTheFirstAndPatchesWhatItWrote) {
    // The first run is stopped in the middle of its write, the second started, and the first
    // let go on: the second must wait for it, whichever way the file is written, and then
    // patch what the first wrote. Tables of different lengths, so that a mix of the two shows.
    const std::string doc = document_with_tail(4 << 20);
    const std::string tables[2] = {std::string(3000, 'A') + "\n", "B\n"};
    const std::string first_result = patched_document(doc, tables[0]);
    const std::string second_result = patched_document(doc, tables[1]);
    for (const bool linked : {true, false}) {
        const char* label = linked ? "in place" : "replaced";
        bool began = false;
        for (int attempt = 0; !began && attempt < testing_support::kWriteWatchAttempts; ++attempt) {
            const std::string path = write("results.md", doc);
            if (linked) fs::create_hard_link(path, dir_ / "other.md");
            const struct stat before = stat_of(path);
            const auto run = [&](int i) {
                return start_child(dir_ / ("output" + std::to_string(i)), false,
                                   [&, i] { return publish_results(tables[i], false, path); });
            };
            const pid_t first = run(0);
            ASSERT_GT(first, 0);
            began = testing_support::wait_for_write_to_begin(dir_, "results.md", before, first);
            ::kill(first, SIGSTOP);
            const pid_t second = run(1);
            ASSERT_GT(second, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the second reads and writes, or waits
            ::kill(first, SIGCONT);
            const ChildOutput outcomes[2] = {finish_child(first, dir_ / "output0"),
                                             finish_child(second, dir_ / "output1")};
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(outcomes[i].status, kExitOk) << label << ", run " << i;
                EXPECT_EQ(outcomes[i].output, "\nPatched " + path + "\n") << label << ", run " << i;
            }
            const std::string now = read(path);
            const std::string which = now == second_result ? "the second run's"
                                      : now == first_result ? "the first run's"
                                                            : which_of(now, doc, "");
            EXPECT_EQ(which, "the second run's") << label;
            if (linked) {
                EXPECT_TRUE(read((dir_ / "other.md").string()) == now) << label;
                fs::remove(dir_ / "other.md");
            }
            EXPECT_EQ(listing(), std::vector<std::string>{"results.md"}) << label;
        }
        EXPECT_TRUE(began) << label << ": the first run's write was never seen to begin";
    }
}

TEST_F(ResultsFile, FileBoundOntoTheNameIsPatchedInPlace) {
    // As a container volume is bound onto a name: renaming over it fails, but it can be written.
    const std::string doc = "# Results\n" + kStart + "\nold\n" + kEnd + "\nend\n";
    const std::string table = render_results_table({worked_slot()});
    for (const bool from_other_disk : {false, true}) {
        const char* label = from_other_disk ? "file of another file system" : "file of the same file system";
        const fs::path folder = dir_ / (from_other_disk ? "other" : "same");
        const fs::path source_folder = folder / "source";
        fs::create_directories(source_folder);
        std::optional<testing_support::ScratchMount> disk;
        if (from_other_disk) {
            disk.emplace("corvane-test", source_folder, "tmpfs", 0, "size=1048576");
            if (!disk->why_not().empty()) GTEST_SKIP() << "no bind mounts: " << disk->why_not();
        }
        const fs::path source = source_folder / "volume.md";
        std::ofstream(source, std::ios::binary) << doc;
        const std::string path = (folder / "results.md").string();
        std::ofstream(path, std::ios::binary) << "";  // the mount point
        const testing_support::ScratchMount bound = testing_support::bound_file(source, path);
        if (!bound.why_not().empty()) GTEST_SKIP() << "no bind mounts: " << bound.why_not();
        ASSERT_EQ(read(path), doc);
        const struct stat before = stat_of(path);

        const ChildOutput child = in_child(dir_ / "output", false, [&] { return publish_results(table, false, path); });
        EXPECT_EQ(child.status, kExitOk) << label;
        EXPECT_EQ(child.output, "\nPatched " + path + "\n") << label;
        EXPECT_EQ(read(path), patched_document(doc, table)) << label;
        EXPECT_EQ(read(source.string()), patched_document(doc, table)) << label;
        EXPECT_EQ(stat_of(path).st_ino, before.st_ino) << label;
        EXPECT_EQ(listing_of(folder), (std::vector<std::string>{"results.md", "source"})) << label;
        EXPECT_EQ(listing_of(source_folder), std::vector<std::string>{"volume.md"}) << label;
    }
}

TEST_F(ResultsFile, RunThatFindsTheFileLockedWaitsOrGivesWayToAnInterrupt) {
    const std::string doc = "# Results\n" + kStart + "\nold\n" + kEnd + "\n";
    const std::string table = render_results_table({worked_slot()});
    for (const bool interrupt : {false, true}) {
        const char* label = interrupt ? "interrupted" : "lock released";
        const std::string path = write("results.md", doc);
        // Another run, or the user's own flock(1), holds the file.
        const int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = start_child(dir_ / "output", false, [&] {
            ::close(holder);  // its copy would keep the lock alive
            ::signal(SIGINT, SIG_DFL);
            const DeferredInterrupts held;  // as main holds them around its output step
            ::close(ready[0]);
            if (::write(ready[1], "r", 1) != 1) return 97;
            ::close(ready[1]);
            return publish_results(table, false, path);
        });
        ASSERT_GT(pid, 0);
        ::close(ready[1]);
        char c = 0;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(read(path), doc) << label << ": written while another process held the lock";
        if (interrupt) {
            ::kill(pid, SIGINT);
        } else {
            ::close(holder);
        }
        const ChildOutput child = finish_child(pid, dir_ / "output");
        if (interrupt) {
            ::close(holder);
            // The wait gives way; the table is printed before the interrupt ends the run.
            EXPECT_EQ(child.signal, SIGINT) << label;
            EXPECT_EQ(child.output, "error: cannot write " + path +
                                        ": interrupted while waiting for another process to unlock it; " + kNotChanged +
                                        "\n\n" + table)
                << label;
            EXPECT_EQ(read(path), doc) << label;
        } else {
            EXPECT_EQ(child.status, kExitOk) << label;
            EXPECT_EQ(child.output, "\nPatched " + path + "\n") << label;
            EXPECT_EQ(read(path), patched_document(doc, table)) << label;
        }
        EXPECT_EQ(listing(), std::vector<std::string>{"results.md"}) << label;
    }
}

}  // namespace
}  // namespace corvane::bench
