#include "benchmark/results.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <ios>
#include <locale>
#include <sstream>

#include "modem/support/errors.hpp"

namespace corvane::bench {

namespace {

std::string markers_message(const std::string& path) {
    return "could not find markers " + std::string(kResultsStartMarker) + " and " +
           std::string(kResultsEndMarker) + " in " + path;
}

std::string read_results_file(const std::string& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) throw CorvaneError("cannot read " + path);
    std::string content;
    char buffer[1 << 16];
    for (;;) {
        // read() turns a read error (a directory, an I/O failure) into badbit rather than
        // letting the stream buffer's exception escape.
        in.read(buffer, sizeof buffer);
        content.append(buffer, static_cast<size_t>(in.gcount()));
        if (!in) break;
    }
    if (in.bad()) throw CorvaneError("cannot read " + path);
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

// Writes content to a temporary file in the target's folder and renames it over the
// target, keeping the target's permission bits (and owner, where allowed).
void replace_file(const std::string& path, const std::string& content) {
    namespace fs = std::filesystem;
    const std::string failure = "cannot write " + path;

    // Through a symbolic link, replace the file it names, not the link.
    fs::path target(path);
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::canonical(target, ec);
        if (ec) throw CorvaneError(failure);
        target = resolved;
    }
    struct stat original {};
    if (::stat(target.c_str(), &original) != 0) throw CorvaneError(failure);

    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string name = ".";
    name += target.filename().string();
    name += ".XXXXXX";
    std::string temp = (folder / name).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw CorvaneError(failure);

    bool ok = write_all(fd, content) && ::fsync(fd) == 0 &&
              ::fchmod(fd, original.st_mode & 07777) == 0;
    if (ok && (original.st_uid != ::geteuid() || original.st_gid != ::getegid())) {
        // Best effort: only a privileged process may give the file back to its owner.
        [[maybe_unused]] const int ignored = ::fchown(fd, original.st_uid, original.st_gid);
    }
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(temp.c_str());
        throw CorvaneError(failure);
    }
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

void check_results_file(const std::string& path) { find_section(read_results_file(path), path); }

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
    replace_file(path, patched);
}

int publish_results(const std::string& table, bool dry_run, const std::string& results_path) {
    if (dry_run) {
        std::printf("\n%s", table.c_str());
        return kExitOk;
    }
    try {
        patch_results_file(results_path, table);
    } catch (const CorvaneError& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return kExitResultsFile;
    }
    std::printf("\nPatched %s\n", results_path.c_str());
    return kExitOk;
}

}  // namespace corvane::bench
