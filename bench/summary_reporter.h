// SPDX-License-Identifier: MIT
// A console reporter that also pairs each module benchmark with its
// hand-written counterpart from the same run and reports the ratio of their
// medians over all the times each ran, on the console and, when asked, as
// files for the plot and the documentation.
#ifndef QEB_BENCH_SUMMARY_REPORTER_H
#define QEB_BENCH_SUMMARY_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace qebbench {

// Benchmarks are named "<workload>/<side>/entries:<n>[/...]", side being "module"
// or "hand", and run on one or more threads: Google Benchmark's, or threads
// of their own, whose number is then the counter "threads". Those also
// count the operations of their slowest and of their fastest thread in the
// same time (counters "slowest" and "fastest").
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // outputDir empty: console only. Otherwise it receives <workload>.dat
    // (one line per size or thread count: x, module ns, hand ns, ratio, the
    // lowest and the highest ratio of one round) and summary.md (the table
    // in Markdown; with a second table of the slowest and fastest threads
    // where there are any). Times are medians over the runs of a benchmark;
    // the n-th run of the module and the n-th of the hand-written side make
    // a round.
    explicit SummaryReporter(std::string outputDir);

    void ReportRuns(const std::vector<Run> &runs) override;
    void Finalize() override;

    // True if a benchmark stopped with an error (a workload that did not
    // give the results it should).
    bool HadErrors() const { return m_errors; }

private:
    // Per run, in the order run: ns per operation, and the operations of
    // the slowest and of the fastest thread where counted.
    struct Side {
        std::vector<double> ns, slowest, fastest;
    };
    struct Row {
        Side module, hand;
    };
    struct Summary {
        double module, hand, ratio, lowestRatio, highestRatio;
        size_t rounds;
    };
    static bool Summarise(const Row &row, Summary &summary);
    // Medians of the slowest and fastest thread's operations, and of the
    // ratio slowest / fastest of each run (1: every thread got as much done).
    struct Evenness {
        double slowest, fastest, ratio;
    };
    static bool Even(const Side &side, Evenness &evenness);
    // (workload, entries, threads) in the order first seen.
    using Key = std::tuple<std::string, long, long>;

    void Record(const Run &run);

    std::string m_outputDir;
    std::map<Key, Row> m_rows;
    std::vector<Key> m_order;
    bool m_errors = false;
};

} // namespace qebbench

#endif // QEB_BENCH_SUMMARY_REPORTER_H
