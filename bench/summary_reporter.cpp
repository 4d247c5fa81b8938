// Pairs module and hand-written results and writes the ratio table.
#include "summary_reporter.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <set>

namespace qebbench {

SummaryReporter::SummaryReporter(std::string outputDir)
    : ConsoleReporter(OO_Tabular), m_outputDir(std::move(outputDir))
{
}

void SummaryReporter::ReportRuns(const std::vector<Run> &runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs)
        Record(run);
}

namespace {

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

void SummaryReporter::Record(const Run &run)
{
    if (run.error_occurred) {
        m_errors = true;
        return;
    }
    // Every run counts once; aggregates of --benchmark_repetitions are
    // left out, their runs having been recorded already.
    if (run.run_type != Run::RT_Iteration)
        return;
    const std::string &name = run.run_name.function_name;
    const size_t slash = name.rfind('/');
    const size_t colon = run.run_name.args.find(':');
    if (slash == std::string::npos || colon == std::string::npos)
        return;
    const std::string workload = name.substr(0, slash), side = name.substr(slash + 1);
    const long entries = std::stol(run.run_name.args.substr(colon + 1));
    const Key key(workload, entries, static_cast<long>(run.threads));
    if (!m_rows.count(key))
        m_order.push_back(key);
    Row &row = m_rows[key];
    const double ns = run.GetAdjustedRealTime(); // every benchmark reports in ns
    if (side == "module")
        row.module.push_back(ns);
    else if (side == "hand")
        row.hand.push_back(ns);
}

bool SummaryReporter::Summarise(const Row &row, Summary &summary)
{
    summary.rounds = std::min(row.module.size(), row.hand.size());
    if (summary.rounds == 0)
        return false;
    summary.module = Median(row.module);
    summary.hand = Median(row.hand);
    summary.ratio = summary.module / summary.hand;
    summary.lowestRatio = summary.highestRatio = row.module[0] / row.hand[0];
    for (size_t i = 1; i < summary.rounds; ++i) {
        const double ratio = row.module[i] / row.hand[i];
        summary.lowestRatio = std::min(summary.lowestRatio, ratio);
        summary.highestRatio = std::max(summary.highestRatio, ratio);
    }
    return true;
}

void SummaryReporter::Finalize()
{
    std::ostream &out = GetOutputStream();
    std::string markdown = "| Workload | Entries | Threads | Module ns/op | Hand-written ns/op | "
                           "Module / hand-written | Lowest–highest of one round |\n"
                           "|---|---:|---:|---:|---:|---:|---:|\n";
    char line[256];
    out << "\nModule against hand-written, medians over the rounds of this run (ns per operation):\n";
    std::snprintf(line, sizeof line, "%-20s %8s %7s %7s %10s %10s %7s %13s\n", "workload", "entries",
                  "threads", "rounds", "module", "hand", "ratio", "round ratios");
    out << line;
    for (const Key &key : m_order) {
        Summary summary;
        if (!Summarise(m_rows[key], summary))
            continue;
        std::snprintf(line, sizeof line, "%-20s %8ld %7ld %7zu %10.1f %10.1f %7.2f %6.2f-%.2f\n",
                      std::get<0>(key).c_str(), std::get<1>(key), std::get<2>(key), summary.rounds,
                      summary.module, summary.hand, summary.ratio, summary.lowestRatio,
                      summary.highestRatio);
        out << line;
        std::snprintf(line, sizeof line, "| %s | %ld | %ld | %.1f | %.1f | **%.2f** | %.2f–%.2f |\n",
                      std::get<0>(key).c_str(), std::get<1>(key), std::get<2>(key), summary.module,
                      summary.hand, summary.ratio, summary.lowestRatio, summary.highestRatio);
        markdown += line;
    }
    out.flush();
    if (m_outputDir.empty())
        return;

    std::ofstream(m_outputDir + "/summary.md") << markdown;
    // One data file per workload; a workload measured on several thread
    // counts is plotted against the threads, the others against entries.
    std::set<std::string> written;
    for (const Key &first : m_order) {
        const std::string &workload = std::get<0>(first);
        if (!written.insert(workload).second)
            continue;
        std::ofstream data(m_outputDir + "/" + workload + ".dat");
        data << "# x module_ns hand_ns ratio lowest_round_ratio highest_round_ratio\n";
        for (const Key &key : m_order) {
            Summary summary;
            if (std::get<0>(key) != workload || !Summarise(m_rows[key], summary))
                continue;
            const long x = std::get<2>(key) > 1 || workload.find("Threads") != std::string::npos
                               ? std::get<2>(key)
                               : std::get<1>(key);
            std::snprintf(line, sizeof line, "%ld %.3f %.3f %.4f %.4f %.4f\n", x, summary.module,
                          summary.hand, summary.ratio, summary.lowestRatio, summary.highestRatio);
            data << line;
        }
    }
}

} // namespace qebbench
