#include "benchmark/results.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/benchmark/unprivileged_user.hpp"

namespace corvane::bench {
namespace {

namespace fs = std::filesystem;

const std::string kStart(kResultsStartMarker);
const std::string kEnd(kResultsEndMarker);
const std::string kMarkersMessage =
    "could not find markers <!-- BENCHMARK RESULTS START --> and <!-- BENCHMARK RESULTS END --> in ";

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
    const std::string content = "keep\n" + kStart + "\nold\n" + kEnd + "\n";
    const std::string table(4096, 't');
    for (const bool linked : {false, true}) {
        const std::string path = write("results.md", content);
        if (linked) fs::create_hard_link(path, dir_ / "other.md");
        check_results_file(path);  // readable, markers in place, writable
        const ChildPatch child = patch_under_file_size_limit(path, table + "\n", 1024);
        EXPECT_TRUE(WIFEXITED(child.wstatus) && WEXITSTATUS(child.wstatus) == 0);
        EXPECT_EQ(child.error, "cannot write " + path);
        EXPECT_EQ(read(path), content) << "linked " << linked;
        if (linked) {
            EXPECT_EQ(listing(), (std::vector<std::string>{"other.md", "results.md"}));
            EXPECT_EQ(read((dir_ / "other.md").string()), content);
        } else {
            EXPECT_EQ(listing(), std::vector<std::string>{"results.md"});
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
    std::string output;  // standard output and standard error, in the order they were written
};

// Runs body in a child process, as kUser when as_user is set, with standard output and standard
// error unbuffered into one file, and returns body's result as the child's exit status.
template <class Body>
ChildOutput in_child(const fs::path& output_file, bool as_user, Body body) {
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
    ChildOutput child;
    int wstatus = 0;
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) child.status = WEXITSTATUS(wstatus);
    std::ifstream in(output_file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    child.output = text.str();
    std::error_code ec;
    fs::remove(output_file, ec);
    return child;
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
            EXPECT_EQ(child.output, "error: cannot write " + path + "\n\n" + table) << who;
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
    struct Case {
        const char* label;
        const char* name;  // the attribute set
        const std::string& value;
        bool on_folder;  // else on the file
    };
    const std::string note = "kept";
    const Case cases[] = {
        {"access ACL", "system.posix_acl_access", file_acl, false},
        {"user attribute", "user.corvane-note", note, false},
        {"default ACL of the folder", "system.posix_acl_default", folder_acl, true},
    };
    const std::string doc = "keep\n" + kStart + "\nold\n" + kEnd + "\n";
    std::vector<std::string> unsupported;
    int index = 0;
    for (const Case& c : cases) {
        const fs::path folder = dir_ / ("case" + std::to_string(index++));
        fs::create_directory(folder);
        const std::string path = (folder / "results.md").string();
        std::ofstream(path, std::ios::binary) << doc;
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        const std::string on = c.on_folder ? folder.string() : path;
        if (::setxattr(on.c_str(), c.name, c.value.data(), c.value.size(), 0) != 0) {
            ASSERT_TRUE(errno == ENOTSUP) << c.label << ": " << std::strerror(errno);
            unsupported.push_back(c.label);
            continue;
        }
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        const auto attributes = attributes_of(path);
        if (!c.on_folder) {
            EXPECT_NE(std::find(attributes.begin(), attributes.end(), std::make_pair(std::string(c.name), c.value)),
                      attributes.end())
                << c.label;
        }

        check_results_file(path);
        patch_results_file(path, "TABLE\n");
        EXPECT_EQ(read(path), "keep\n" + kStart + "\n\nTABLE\n\n" + kEnd + "\n") << c.label;
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode) << c.label;
        EXPECT_EQ(after.st_uid, before.st_uid) << c.label;
        EXPECT_EQ(after.st_gid, before.st_gid) << c.label;
        EXPECT_EQ(attributes_of(path), attributes) << c.label;  // none lost, none gained
        EXPECT_EQ(listing_of(folder), std::vector<std::string>{"results.md"}) << c.label;
    }
    if (!unsupported.empty()) {
        std::string labels;
        for (const std::string& label : unsupported) labels += (labels.empty() ? "" : ", ") + label;
        GTEST_SKIP() << "the file system of " << dir_ << " does not support: " << labels;
    }
}

}  // namespace
}  // namespace corvane::bench
