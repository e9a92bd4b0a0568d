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

// "cannot write PATH", or once the sweep is done "cannot write PATH: why; what became of the
// file": "the file was not changed", "the file was restored", or "restoring the file failed
// too (why), so it may be damaged".
class ResultsWriteError : public CorvaneError {
public:
    using CorvaneError::CorvaneError;
};

// Prints the table (dry run) or patches the results file; returns the exit status. When the
// file cannot be patched (it can no longer be read or written, or its markers are gone) the
// error is reported and the table is printed after it, so that a finished sweep is not lost.
// Interrupts are held back as patch_results_file holds them, until that output has been
// flushed to standard output; an interrupt that came meanwhile is then let through.
int publish_results(const std::string& table, bool dry_run, const std::string& results_path);

// Everything the patch needs, checked before a long sweep: the path names a regular file
// (after symbolic links), it can be read, it holds the start marker and after it the end
// marker, it can be opened for writing, and it can be locked. Throws CorvaneError ("cannot
// read ...", "could not find markers ...") or ResultsWriteError ("cannot write PATH", or
// "cannot write PATH: cannot lock it (why)"); the file is not changed.
void check_results_file(const std::string& path);

// Replaces the text between the markers with the table. A file that check_results_file would
// refuse is refused, and not changed.
//
// The file is locked (flock) from before it is read until it has been written, so that a
// second run waits for the first and then patches what the first wrote. Where it can, the new
// content goes to a temporary file in the same folder that is given the file's owner, group,
// permission bits and every extended attribute (an ACL, a security label, user.*), synced and
// renamed over it, and the folder synced: a failed write leaves the original intact. Where a
// rename cannot serve (other links, a name that is a mount point, an owner or attribute that
// the process cannot give a new file, a folder whose default ACL gives the new file one that
// the old lacks), the file is rewritten in place: the new size is reserved first, the new bytes
// written over the old, the file then cut to its new length and synced; a failure puts the
// old bytes back. Throws as check_results_file does, and ResultsWriteError with what became of
// the file when the write fails.
//
// The signals that DeferredInterrupts names are held back on the calling thread meanwhile, so
// that an interrupt leaves neither a temporary file nor a part-rewritten one. That holds for
// the process only where every other thread blocks them too (see DeferredInterrupts): call it
// when no other thread runs, or when the others are ones that block them, as the workers of
// run_worker_threads and any thread they start do. main calls it after joining the workers.
// A write past the file-size limit fails with EFBIG, and is reported, where SIGXFSZ is
// ignored (main ignores it) or caught; at its default that signal ends the process.
void patch_results_file(const std::string& path, const std::string& table);

}  // namespace corvane::bench
