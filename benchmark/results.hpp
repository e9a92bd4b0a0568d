#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "benchmark/sweep.hpp"

namespace corvane::bench {

inline constexpr std::string_view kResultsStartMarker = "<!-- BENCHMARK RESULTS START -->";
inline constexpr std::string_view kResultsEndMarker = "<!-- BENCHMARK RESULTS END -->";

// Fixed-point text with `precision` decimals, as printf's %f (or %+f with show_plus) writes it.
std::string format_fixed(double value, int precision, bool show_plus);

// The Markdown results table: heading paragraph, header and alignment rows, one row per slot.
std::string render_results_table(const std::vector<SweepResult>& results);

// Prints the table (dry run) or patches the results file; returns the exit status.
int publish_results(const std::string& table, bool dry_run, const std::string& results_path);

// Throws CorvaneError unless the results file can be read and holds the start marker and,
// after it, the end marker: the check patch_results_file makes, done before a long sweep.
void check_results_file(const std::string& path);

// Replaces the text between the markers with the table. The new content goes to a temporary
// file beside the original, which is renamed over it, so a failed write leaves the original
// intact. Throws CorvaneError ("cannot read ...", "could not find markers ...", "cannot write ...").
void patch_results_file(const std::string& path, const std::string& table);

}  // namespace corvane::bench
