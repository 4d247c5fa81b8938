// SPDX-License-Identifier: MIT
// A console reporter that also pairs each module benchmark with its
// hand-written counterpart from the same round and reports, over the
// rounds, the median ns of each side and the median, the worst and the best
// of the rounds' ratios, on the console and, when asked, as files for the
// plot and the documentation.
#ifndef QEB_BENCH_SUMMARY_REPORTER_H
#define QEB_BENCH_SUMMARY_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace qebbench {

// Benchmarks are named "<workload>/<side>/entries:<n>[/...]", side being "module"
// or "hand", each run of one side, or "pair", a run of both sides of a
// threaded workload on threads of their own: its counters "module_ns" and
// "hand_ns" give each side's ns per operation, "ratio" the round's ratio of
// the two (which may be a median of several, see ThreadedPair in
// registry_bench.cpp), "disturbed" 1 for a round that other programs
// disturbed (left out of the summary), "module_slowest",
// "module_fastest", "hand_slowest" and "hand_fastest" the operations of the
// slowest and of the fastest thread of each side, and "threads" their
// number.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // outputDir empty: console only. Otherwise it receives <workload>.dat
    // (one line per size or thread count: x, module ns, hand ns, the median,
    // the best and the worst round's ratio) and summary.md (the table
    // in Markdown; with a second table of the slowest and fastest threads
    // where there are any). Times are medians over the runs of a benchmark;
    // the n-th run of the module and the n-th of the hand-written side make
    // a round.
    // baseline names the other side in the tables ("hand-written", or
    // "peer module" when another build of the module takes its place).
    SummaryReporter(std::string outputDir, std::string baseline);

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
    // ratios: each round's own ratio where a run gave one (the counter
    // "ratio" of a pair); otherwise module.ns[i] / hand.ns[i].
    // disturbed: the rounds that a pair marked with the counter
    // "disturbed" (most of their slices disturbed by other programs), kept
    // apart from the others and used only when the row has no other;
    // leftOut: how many.
    struct Row {
        Side module, hand;
        std::vector<double> ratios;
        std::shared_ptr<Row> disturbed;
        size_t leftOut = 0;
    };
    // module and hand: medians of ns per operation; ratio: the median of
    // the rounds' ratios module / hand; worst and best: the highest and the
    // lowest of them.
    struct Summary {
        double module, hand, ratio, worstRatio, bestRatio;
        size_t rounds, leftOut;
    };
    static bool Summarise(const Row &row, Summary &summary);
    // Medians of the slowest and fastest thread's operations, and of the
    // ratio slowest / fastest of each run (1: every thread got as much done).
    struct Evenness {
        double slowest, fastest, ratio;
    };
    // side is row's module or hand, or, if it holds no round, the same side
    // of its disturbed rounds.
    static bool Even(const Side &side, const Row &row, bool module, Evenness &evenness);
    // (workload, entries, threads) in the order first seen.
    using Key = std::tuple<std::string, long, long>;

    void Record(const Run &run);

    std::string m_outputDir;
    std::string m_baseline;
    std::map<Key, Row> m_rows;
    std::vector<Key> m_order;
    bool m_errors = false;
};

} // namespace qebbench

#endif // QEB_BENCH_SUMMARY_REPORTER_H
