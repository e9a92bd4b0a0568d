#include "benchmark/results.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <ios>
#include <locale>
#include <sstream>
#include <utility>

#include "benchmark/interrupts.hpp"
#include "modem/support/errors.hpp"

namespace corvane::bench {

namespace {

namespace fs = std::filesystem;

std::string markers_message(const std::string& path) {
    return "could not find markers " + std::string(kResultsStartMarker) + " and " +
           std::string(kResultsEndMarker) + " in " + path;
}

// What became of the results file when its final write failed. The message always begins
// "cannot write PATH", then tells why, then whether the old content is still there.
const char* const kNotChanged = "the file was not changed";
const char* const kRestored = "the file was restored";

std::string write_failure(const std::string& path, const std::string& reason, const std::string& outcome) {
    return "cannot write " + path + ": " + reason + "; " + outcome;
}

std::string restore_failed(int error) {
    return std::string("restoring the file failed too (") + std::strerror(error) + "), so it may be damaged";
}

// Closes its descriptor when it goes out of scope; close() reports what the explicit close said.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd& operator=(UniqueFd&&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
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
    if (::stat(path.c_str(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open(path.c_str(), flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool read_all(int fd, std::string& content) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        content.append(buffer, static_cast<size_t>(n));
    }
}

std::string read_results_file(const std::string& path) {
    const UniqueFd file(open_regular_file(path, O_RDONLY));
    std::string content;
    if (file.get() < 0 || !read_all(file.get(), content)) throw CorvaneError("cannot read " + path);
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

// Writes size bytes at offset; done says how many reached the file, also when it fails.
bool write_all_at(int fd, const char* data, size_t size, size_t offset, size_t& done) {
    done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Takes this run's lock on the results file, waiting while another process holds it, so that
// two runs never write it at once. An interrupt held back meanwhile ends the wait, the file left
// alone, so that the run can still print its table before the interrupt ends it.
void lock_exclusively(int fd, const std::string& path) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK)
            throw ResultsWriteError(
                write_failure(path, std::string("cannot lock it (") + std::strerror(errno) + ")", kNotChanged));
        if (interrupt_pending())
            throw ResultsWriteError(
                write_failure(path, "interrupted while waiting for another process to unlock it", kNotChanged));
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

struct LockedFile {
    UniqueFd fd;
    struct stat st;
    std::string content;
};

// The results file, open for reading and writing, locked, and read under the lock. A file
// that can be read but not written is refused in the check's order: unreadable, then without
// its markers, then write-protected.
LockedFile open_locked(const std::string& path) {
    for (;;) {
        UniqueFd file(open_regular_file(path, O_RDWR));
        if (file.get() < 0) {
            const int error = errno;
            find_section(read_results_file(path), path);
            throw ResultsWriteError(write_failure(path, std::strerror(error), kNotChanged));
        }
        lock_exclusively(file.get(), path);
        struct stat st {};
        struct stat at_path {};
        if (::fstat(file.get(), &st) != 0) throw CorvaneError("cannot read " + path);
        // A run that held the lock may have replaced the file meanwhile: patch the one that the
        // name now leads to, after what that run wrote.
        if (::stat(path.c_str(), &at_path) != 0 || at_path.st_dev != st.st_dev || at_path.st_ino != st.st_ino)
            continue;
        std::string content;
        if (!read_all(file.get(), content)) throw CorvaneError("cannot read " + path);
        return {std::move(file), st, std::move(content)};
    }
}

// Every extended attribute of the open file, name and value, sorted: an ACL, a security label,
// user.* and whatever else the process may see. False where they cannot be read; a file system
// without extended attributes gives none.
using Attributes = std::vector<std::pair<std::string, std::string>>;

bool read_attribute(int fd, const std::string& name, std::string& value) {
    for (int attempt = 0; attempt < 4; ++attempt) {  // it may grow between the two calls
        const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) return false;
        value.assign(static_cast<size_t>(size), '\0');
        const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    return false;
}

bool read_attributes(int fd, Attributes& attributes) {
    attributes.clear();
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    std::string names(static_cast<size_t>(size), '\0');
    const ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got < 0) return false;
    names.resize(static_cast<size_t>(got));
    for (size_t at = 0; at < names.size();) {
        std::string name(names.c_str() + at);
        at += name.size() + 1;
        std::string value;
        if (!read_attribute(fd, name, value)) return false;
        attributes.emplace_back(std::move(name), std::move(value));
    }
    std::sort(attributes.begin(), attributes.end());
    return true;
}

// Gives the new file, still empty, the owner, group, permission bits and extended attributes
// of the old one. False where some of them cannot be given, and where the new file came with an
// attribute that the old one lacks (a folder's default ACL gives it one): the in-place write
// then keeps the old file's own.
bool take_identity(int fd, const struct stat& original, const Attributes& attributes) {
    struct stat made {};
    if (::fstat(fd, &made) != 0) return false;
    // Only a privileged process may give the file to another owner; the owner may give it a
    // group of its own.
    if ((made.st_uid != original.st_uid || made.st_gid != original.st_gid) &&
        ::fchown(fd, original.st_uid, original.st_gid) != 0)
        return false;
    Attributes inherited;
    if (!read_attributes(fd, inherited)) return false;
    for (const auto& attribute : inherited) {
        const auto same_name = [&](const auto& a) { return a.first == attribute.first; };
        if (std::none_of(attributes.begin(), attributes.end(), same_name)) return false;
    }
    for (const auto& [name, value] : attributes) {
        // One that the new file already has as it is (often a security label) needs no right
        // to set it.
        if (std::binary_search(inherited.begin(), inherited.end(), std::make_pair(name, value))) continue;
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return false;
    }
    // After the chown, which clears the set-id bits, and after the ACL, which sets the group bits.
    if (::fchmod(fd, original.st_mode & 07777) != 0) return false;
    Attributes carried;
    return ::fstat(fd, &made) == 0 && made.st_uid == original.st_uid && made.st_gid == original.st_gid &&
           made.st_mode == original.st_mode && read_attributes(fd, carried) && carried == attributes;
}

// Removes the temporary file unless it was renamed into place.
class TemporaryName {
public:
    explicit TemporaryName(std::string path) : path_(std::move(path)) {}
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    ~TemporaryName() {
        if (!renamed_) ::unlink(path_.c_str());
    }
    void renamed() { renamed_ = true; }

private:
    std::string path_;
    bool renamed_ = false;
};

enum class Replaced { kYes, kCannotServe };

// Writes content to a temporary file in the target's folder, gives it everything the old file
// had, syncs it and renames it over the target. kCannotServe, with nothing changed, where a new
// file could not keep what the old one has (its other links, its owner, an attribute) or cannot
// be made there, or where the name is a mount point; throws when the replacement began and
// failed, the target being left as it was. The caller holds interrupts back.
Replaced replace_atomically(const fs::path& target, int original_fd, const struct stat& original,
                            const std::string& content, const std::string& path) {
    Attributes attributes;
    if (original.st_nlink != 1 || !read_attributes(original_fd, attributes)) return Replaced::kCannotServe;
    const fs::path folder = target.has_parent_path() ? target.parent_path() : ".";
    // A short fixed name still fits beside a file whose own name is near the length limit.
    std::string temp = (folder / ".corvane-XXXXXX").string();
    UniqueFd file(::mkostemp(temp.data(), O_CLOEXEC));
    if (file.get() < 0) return Replaced::kCannotServe;
    TemporaryName name(temp);
    if (!take_identity(file.get(), original, attributes)) return Replaced::kCannotServe;

    size_t done = 0;
    // The mode once more after the write: a write by an unprivileged process clears the set-id bits.
    if (!write_all_at(file.get(), content.data(), content.size(), 0, done) ||
        ::fchmod(file.get(), original.st_mode & 07777) != 0 || ::fsync(file.get()) != 0 || !file.close())
        throw ResultsWriteError(write_failure(path, std::strerror(errno), kNotChanged));
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // A file bound onto the name (as a container volume is) cannot be renamed over: only
        // its own inode can take the new content.
        if (errno == EBUSY || errno == EXDEV) return Replaced::kCannotServe;
        throw ResultsWriteError(write_failure(path, std::strerror(errno), kNotChanged));
    }
    name.renamed();
    // So that the rename outlasts a crash. It has been made and is seen already, and nothing
    // could undo it, so a failure here is not reported.
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return Replaced::kYes;
}

// Rewrites the file under its own inode without cutting it first: room for the new length is
// taken before a byte changes, the new bytes go over the old ones from the first that differs,
// and only then is the file cut to its new length. A failure puts the old bytes back.
void write_in_place(int fd, const std::string& original, const std::string& content, const std::string& path) {
    int error = 0;
    do {
        error = ::posix_fallocate(fd, 0, static_cast<off_t>(content.size()));
    } while (error == EINTR);
    if (error != 0) {
        // It may have grown the file; the bytes are the old ones.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) == original.size())
            throw ResultsWriteError(write_failure(path, std::strerror(error), kNotChanged));
        const bool cut_back = ::ftruncate(fd, static_cast<off_t>(original.size())) == 0;
        throw ResultsWriteError(
            write_failure(path, std::strerror(error), cut_back ? kNotChanged : restore_failed(errno)));
    }

    // What comes before the first change (the head, at least) is left as it is.
    const size_t common = std::min(original.size(), content.size());
    const size_t first_change = static_cast<size_t>(
        std::mismatch(original.data(), original.data() + common, content.data()).first - original.data());
    size_t written = 0;
    bool cut = false;
    bool ok = write_all_at(fd, content.data() + first_change, content.size() - first_change, first_change, written);
    if (ok) {
        ok = ::ftruncate(fd, static_cast<off_t>(content.size())) == 0;
        cut = ok && content.size() < original.size();
    }
    if (ok) ok = ::fsync(fd) == 0;
    if (ok) return;
    error = errno;

    // The old bytes from the first changed one as far as the write reached, or to the old end
    // once the file has been cut; then the old length.
    const size_t end = cut ? original.size() : std::min(original.size(), first_change + written);
    size_t put_back = 0;
    const bool restored =
        write_all_at(fd, original.data() + first_change, end - first_change, first_change, put_back) &&
        ::ftruncate(fd, static_cast<off_t>(original.size())) == 0 && ::fsync(fd) == 0;
    throw ResultsWriteError(write_failure(path, std::strerror(error), restored ? kRestored : restore_failed(errno)));
}

// The atomic replace where it keeps everything the in-place write keeps, else the in-place write.
void write_results_file(const std::string& path, const LockedFile& file, const std::string& content) {
    // Through a symbolic link, replace the file it names, not the link.
    fs::path target(path);
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::canonical(target, ec);
        if (ec) throw ResultsWriteError(write_failure(path, ec.message(), kNotChanged));
        target = resolved;
    }
    if (replace_atomically(target, file.fd.get(), file.st, content, path) == Replaced::kYes) return;
    write_in_place(file.fd.get(), file.content, content, path);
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
    // A real open, not truncating, and a try at the lock, so that the check meets what the
    // final write will meet. Another run holding the lock now is no obstacle.
    const UniqueFd file(open_regular_file(path, O_WRONLY));
    if (file.get() < 0) throw ResultsWriteError("cannot write " + path);
    while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) break;
        if (errno != EINTR)
            throw ResultsWriteError("cannot write " + path + ": cannot lock it (" + std::strerror(errno) + ")");
    }
}

void patch_results_file(const std::string& path, const std::string& table) {
    // From the wait for the lock until the file is closed and unlocked: an interrupt would
    // leave a temporary file, or a file part rewritten in place.
    const DeferredInterrupts deferred;
    const LockedFile file = open_locked(path);
    const Section section = find_section(file.content, path);
    std::string patched;
    patched.reserve(section.head_end + 3 + table.size() + (file.content.size() - section.tail_begin));
    patched.append(file.content, 0, section.head_end);
    patched += "\n\n";
    patched += table;
    patched += "\n";
    patched.append(file.content, section.tail_begin, std::string::npos);
    write_results_file(path, file, patched);
}

int publish_results(const std::string& table, bool dry_run, const std::string& results_path) {
    // Until the outcome is out: an interrupt during the write is let through only once the
    // error and the table, or "Patched", have been written.
    const DeferredInterrupts deferred;
    int status = kExitOk;
    if (dry_run) {
        std::printf("\n%s", table.c_str());
    } else {
        try {
            patch_results_file(results_path, table);
            std::printf("\nPatched %s\n", results_path.c_str());
        } catch (const CorvaneError& e) {
            // The sweep is done: whatever became of the file meanwhile, its table goes to
            // standard output rather than nowhere.
            std::fprintf(stderr, "error: %s\n", e.what());
            std::printf("\n%s", table.c_str());
            status = kExitResultsFile;
        }
    }
    std::fflush(stdout);
    return status;
}

}  // namespace corvane::bench
