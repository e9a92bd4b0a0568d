#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "benchmark/interrupts.hpp"
#include "benchmark/results.hpp"
#include "benchmark/sweep.hpp"
#include "benchmark/worker.hpp"
#include "modem/support/errors.hpp"

int main(int argc, char** argv) {
    using namespace corvane::bench;

    // A reader of the progress lines that goes away (head, a closed pager) must not end a
    // sweep: the failed write is noted by stdio and reported at the end (status 5), after the
    // results file has been patched.
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the file-size limit (ulimit -f) then fails with EFBIG and is reported as any
    // failed write is, the table printed, rather than ending the run with nothing said.
    std::signal(SIGXFSZ, SIG_IGN);

    CLI::App app{"Streaming-modem SNR-cliff benchmark.", "corvane-modem-benchmark"};

    int trials = 5;
    bool dry_run = false;
    std::string bauds = joined_sweep_bauds();
    unsigned workers = default_worker_count();
    std::string results_path = "results.md";

    app.add_option("--trials", trials, "Trials per SNR step.")->default_val(5);
    app.add_flag("--dry-run", dry_run, "Print the table instead of patching the results file.");
    app.add_option("--bauds", bauds,
                   "Comma-separated baud rates to sweep. Default: all supported. Example: --bauds 300 skips "
                   "the slow 45-baud rows.");
    app.add_option("--workers", workers,
                   "Parallel worker threads. Configs are independent, so this scales roughly linearly with "
                   "core count. Default: cores - 2.");
    app.add_option("--results", results_path, "Markdown file to update between the BENCHMARK RESULTS markers.")
        ->default_val("results.md");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e, std::cout, std::cerr);
    }

    std::vector<int> requested_bauds;
    try {
        requested_bauds = parse_baud_list(bauds);
    } catch (const BaudListError& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return kExitBadBaudList;
    }

    const std::vector<SweepConfig> all_configs = enumerate_sweep();
    std::vector<SweepConfig> configs = filter_by_bauds(all_configs, requested_bauds);
    if (configs.empty()) {
        std::printf("no configs match --bauds %s\n", bauds.c_str());
        return kExitNoMatch;
    }

    // A long sweep must not end in a results file that was never usable.
    if (!dry_run) {
        try {
            check_results_file(results_path);
        } catch (const corvane::CorvaneError& e) {
            std::fprintf(stderr, "error: %s\n", e.what());
            return kExitResultsFile;
        }
    }

    std::printf("Sweeping %zu configs with %d trials/point across %u worker(s).\n\n", configs.size(), trials,
                workers);
    std::fflush(stdout);

    SharedWorkerState state(std::move(configs), trials);
    // Threads beyond the number of configurations would find no index left and end at once.
    const auto wanted = static_cast<unsigned>(std::min<size_t>(workers, state.configs.size()));
    const WorkerThreads threads = run_worker_threads(state, wanted);
    if (threads.started < wanted) {
        if (threads.started == 0) {
            std::fprintf(stderr, "error: cannot start a worker thread: %s\n", threads.start_error.c_str());
            return kExitNoWorkerThread;
        }
        // The threads that did start took every configuration, so the table is complete.
        std::fprintf(stderr, "warning: started only %u of %u worker threads: %s\n", threads.started, wanted,
                     threads.start_error.c_str());
    }

    const std::string table = render_results_table(state.results);
    int status = kExitOk;
    {
        // The workers are joined, so holding interrupts back here holds them back for the
        // process: one that comes while the results file is written is let through once
        // everything this run prints has reached standard output, not before.
        const DeferredInterrupts deferred;
        status = publish_results(table, dry_run, results_path);
        // stdio keeps the error indicator of a failed write, so this covers the sweep line, the
        // workers' progress lines and the final output alike.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "error: cannot write standard output\n");
            // A results file left unpatched is the graver failure and keeps its status.
            if (status == kExitOk) status = kExitStandardOutput;
        }
    }
    return status;
}
