#include "benchmark/results.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <ios>
#include <locale>
#include <sstream>

#include "benchmark/interrupts.hpp"
#include "modem/support/errors.hpp"

namespace corvane::bench {

namespace {

std::string markers_message(const std::string& path) {
    return "could not find markers " + std::string(kResultsStartMarker) + " and " +
           std::string(kResultsEndMarker) + " in " + path;
}

// Closes its descriptor when it goes out of scope; close() reports what the explicit close said.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// Opens a regular file, and nothing else: a FIFO would wait for a writer and a device may
// never end. The stat comes first so that no other kind of file is ever opened; O_NONBLOCK
// and the second look through the descriptor cover a name that changed in between.
int open_regular_file(const std::string& path, int flags) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const int fd = ::open(path.c_str(), flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_results_file(const std::string& path) {
    const int fd = open_regular_file(path, O_RDONLY);
    if (fd < 0) throw CorvaneError("cannot read " + path);
    UniqueFd file(fd);
    std::string content;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw CorvaneError("cannot read " + path);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    return content;
}

struct Section {
    size_t head_end;    // just past the start marker
    size_t tail_begin;  // at the end marker
};

Section find_section(const std::string& content, const std::string& path) {
    const size_t s = content.find(kResultsStartMarker);
    const size_t e = content.find(kResultsEndMarker);
    if (s == std::string::npos || e == std::string::npos || e < s) throw CorvaneError(markers_message(path));
    return {s + kResultsStartMarker.size(), e};
}

bool write_all(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Whether the file carries any extended attribute: an ACL, a security label, a user.*
// attribute. None of them comes over to a new file; and with an ACL the group bits of the mode
// are the ACL's mask, so a new file given the same mode would grant its owning group more.
// Where the file system has none at all, the answer is no; where the question fails, yes.
bool has_extended_attributes(int fd) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size >= 0) return size > 0;
    return errno != ENOTSUP;
}

// Writes content to a temporary file in the target's folder and renames it over the target.
// Returns false, with nothing changed, where the new file could not keep what the old one
// had (its other links, its owner and group, its permission bits, its extended attributes) or
// cannot be made there; throws when the replacement began and failed, the target being left
// as it was. The caller holds interrupts back.
bool replace_atomically(const std::filesystem::path& target, int original_fd, const struct stat& original,
                        const std::string& content, const std::string& failure) {
    if (original.st_nlink != 1 || has_extended_attributes(original_fd)) return false;
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    // A short fixed name still fits beside a file whose own name is near the length limit.
    std::string temp = (folder / ".corvane-XXXXXX").string();

    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    UniqueFd file(fd);
    struct stat made {};
    // A folder's default ACL, or its security label, gives the new file attributes that the
    // old one did not have.
    bool keeps = ::fstat(fd, &made) == 0 && !has_extended_attributes(fd);
    // Only a privileged process may give the file back to another owner; the owner may
    // give it a group of its own.
    if (keeps && (made.st_uid != original.st_uid || made.st_gid != original.st_gid))
        keeps = ::fchown(fd, original.st_uid, original.st_gid) == 0;
    // After the chown, which clears the set-id bits.
    if (keeps) keeps = ::fchmod(fd, original.st_mode & 07777) == 0;
    if (!keeps) {
        file.close();
        ::unlink(temp.c_str());
        return false;
    }
    if (!write_all(fd, content) || ::fsync(fd) != 0 || !file.close() ||
        ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        throw ResultsWriteError(failure);
    }
    return true;
}

// Rewrites the file open for writing at fd under its own inode. Should that fail, the old
// content is put back as far as possible rather than leaving a cut-off file.
void write_in_place(int fd, const std::string& original, const std::string& content, const std::string& failure) {
    if (::ftruncate(fd, 0) != 0 || !write_all(fd, content) || ::fsync(fd) != 0) {
        if (::lseek(fd, 0, SEEK_SET) == 0 && ::ftruncate(fd, 0) == 0 && write_all(fd, original)) ::fsync(fd);
        throw ResultsWriteError(failure);
    }
}

// The atomic replace where it keeps everything the in-place write keeps, else the in-place write.
void write_results_file(const std::string& path, const std::string& original, const std::string& content) {
    namespace fs = std::filesystem;
    const std::string failure = "cannot write " + path;

    // The check before the sweep opens the file for writing; so does this, before anything
    // else, so that a file made read-only meanwhile is refused here too, though a rename in a
    // writable folder could still replace it.
    const int fd = open_regular_file(path, O_WRONLY);
    if (fd < 0) throw ResultsWriteError(failure);
    UniqueFd file(fd);

    // Through a symbolic link, replace the file it names, not the link.
    fs::path target(path);
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::canonical(target, ec);
        if (ec) throw ResultsWriteError(failure);
        target = resolved;
    }
    struct stat st {};
    struct stat at_target {};
    if (::fstat(fd, &st) != 0) throw ResultsWriteError(failure);
    // Should the name have moved to another file since the open, only that file is written.
    const bool same_file =
        ::stat(target.c_str(), &at_target) == 0 && at_target.st_dev == st.st_dev && at_target.st_ino == st.st_ino;

    // An interrupt between creating the temporary file and the rename would leave it behind,
    // one during the in-place write a cut-off file.
    const DeferredInterrupts deferred;
    if (same_file && replace_atomically(target, fd, st, content, failure)) return;
    write_in_place(fd, original, content, failure);
    if (!file.close()) throw ResultsWriteError(failure);
}

}  // namespace

std::string format_fixed(double value, int precision, bool show_plus) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(precision);
    if (show_plus) out << std::showpos;
    out << value;
    return out.str();
}

std::string render_results_table(const std::vector<SweepResult>& results) {
    std::ostringstream out;
    out << "Streaming modem. Payload: " << 100 << " random-ASCII bytes. Sync every " << 4
        << " data blocks. Reference bandwidth: 3 kHz.\n\n";
    out << "| Baud | Tones | CLI (both tx / rx) | Throughput | Info rate | Best SNR | Shannon | Gap |\n";
    out << "|---:|---:|---|---|---:|---:|---:|---:|\n";
    for (const SweepResult& r : results) {
        const SweepConfig& c = r.config;
        std::string best = "not reached";
        std::string gap = "n/a";
        if (r.cliff_db) {
            best = "**" + format_fixed(*r.cliff_db, 0, true) + " dB**";
            gap = format_fixed(*r.cliff_db - r.shannon_db, 1, false) + " dB";
        }
        const std::string cli = "`--modem-baud " + std::to_string(c.baud) + "`<br/>`--modem-num-tones " +
                                std::to_string(c.num_tones) + "`<br/>`--modem-rs-data-bytes " +
                                std::to_string(c.rs_data_bytes) + "`<br/>`--modem-rs-parity-bytes " +
                                std::to_string(c.rs_parity_bytes) + "`<br/>`--modem-block-repeats " +
                                std::to_string(c.block_repeats) + "`";
        out << "| " << c.baud << " | " << c.num_tones << " | " << cli << " | " << c.payload_bytes
            << " chars in " << format_fixed(r.duration_s, 1, false) << " s | "
            << format_fixed(r.info_rate_bps, 1, false) << " bit/s | " << best << " | "
            << format_fixed(r.shannon_db, 1, true) << " dB | " << gap << " |\n";
    }
    return out.str();
}

void check_results_file(const std::string& path) {
    find_section(read_results_file(path), path);
    // A real open, not truncating, so that the check meets what the final write will meet.
    const int fd = open_regular_file(path, O_WRONLY);
    if (fd < 0) throw ResultsWriteError("cannot write " + path);
    ::close(fd);
}

void patch_results_file(const std::string& path, const std::string& table) {
    const std::string content = read_results_file(path);
    const Section section = find_section(content, path);
    std::string patched;
    patched.reserve(section.head_end + 3 + table.size() + (content.size() - section.tail_begin));
    patched.append(content, 0, section.head_end);
    patched += "\n\n";
    patched += table;
    patched += "\n";
    patched.append(content, section.tail_begin, std::string::npos);
    write_results_file(path, content, patched);
}

int publish_results(const std::string& table, bool dry_run, const std::string& results_path) {
    if (dry_run) {
        std::printf("\n%s", table.c_str());
        return kExitOk;
    }
    try {
        patch_results_file(results_path, table);
    } catch (const CorvaneError& e) {
        // The sweep is done: whatever became of the file meanwhile, its table goes to standard
        // output rather than nowhere.
        std::fprintf(stderr, "error: %s\n", e.what());
        std::printf("\n%s", table.c_str());
        return kExitResultsFile;
    }
    std::printf("\nPatched %s\n", results_path.c_str());
    return kExitOk;
}

}  // namespace corvane::bench
