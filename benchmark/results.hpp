#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "benchmark/sweep.hpp"
#include "modem/support/errors.hpp"

namespace corvane::bench {

inline constexpr std::string_view kResultsStartMarker = "<!-- BENCHMARK RESULTS START -->";
inline constexpr std::string_view kResultsEndMarker = "<!-- BENCHMARK RESULTS END -->";

// Fixed-point text with `precision` decimals, as printf's %f (or %+f with show_plus) writes it.
std::string format_fixed(double value, int precision, bool show_plus);

// The Markdown results table: heading paragraph, header and alignment rows, one row per slot.
std::string render_results_table(const std::vector<SweepResult>& results);

// "cannot write PATH": the results file could not be opened for writing or written.
class ResultsWriteError : public CorvaneError {
public:
    using CorvaneError::CorvaneError;
};

// Prints the table (dry run) or patches the results file; returns the exit status. When the
// file cannot be patched (it can no longer be read or written, or its markers are gone) the
// error is reported and the table is printed after it, so that a finished sweep is not lost.
int publish_results(const std::string& table, bool dry_run, const std::string& results_path);

// Everything the patch needs, checked before a long sweep: the path names a regular file
// (after symbolic links), it can be read, it holds the start marker and after it the end
// marker, and it can be opened for writing. Throws CorvaneError ("cannot read ...", "could
// not find markers ...") or ResultsWriteError ("cannot write ..."); the file is not changed.
void check_results_file(const std::string& path);

// Replaces the text between the markers with the table. A file that check_results_file would
// refuse is refused, and not changed. Where the file has a single link, no extended attribute
// (an ACL is one) and an owner, group and permission bits that can be given to a new file in
// its folder, the new content goes to a temporary file there that is renamed over it, so a
// failed write leaves the original intact; otherwise the file is rewritten in place. Throws
// as check_results_file does.
//
// SIGINT, SIGTERM and SIGHUP are held back on the calling thread while the file is written,
// so that an interrupt leaves neither a temporary file nor a cut-off one. That holds for the
// process only where every other thread blocks them too (see DeferredInterrupts): call it
// when no other thread runs, or when the others are ones that block them, as the workers of
// run_worker_threads and any thread they start do. main calls it after joining the workers.
void patch_results_file(const std::string& path, const std::string& table);

}  // namespace corvane::bench
