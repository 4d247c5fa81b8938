// Pairs module and hand-written results and writes the ratio table.
#include "summary_reporter.h"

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

void SummaryReporter::Record(const Run &run)
{
    if (run.error_occurred) {
        m_errors = true;
        return;
    }
    // The median of the repetitions, or the one run when there is only one.
    if (run.repetitions > 1 ? run.aggregate_name != "median" : run.run_type != Run::RT_Iteration)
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
    if (side == "module") {
        row.module = ns;
        row.hasModule = true;
    } else if (side == "hand") {
        row.hand = ns;
        row.hasHand = true;
    }
}

void SummaryReporter::Finalize()
{
    std::ostream &out = GetOutputStream();
    std::string markdown =
        "| Workload | Entries | Threads | Module ns/op | Hand-written ns/op | Module / hand-written |\n"
        "|---|---:|---:|---:|---:|---:|\n";
    char line[256];
    out << "\nModule against hand-written, medians of this run (ns per operation):\n";
    std::snprintf(line, sizeof line, "%-20s %8s %7s %12s %12s %7s\n", "workload", "entries", "threads",
                  "module", "hand", "ratio");
    out << line;
    for (const Key &key : m_order) {
        const Row &row = m_rows[key];
        if (!row.hasModule || !row.hasHand)
            continue;
        const double ratio = row.module / row.hand;
        std::snprintf(line, sizeof line, "%-20s %8ld %7ld %12.1f %12.1f %7.2f\n",
                      std::get<0>(key).c_str(), std::get<1>(key), std::get<2>(key), row.module,
                      row.hand, ratio);
        out << line;
        std::snprintf(line, sizeof line, "| %s | %ld | %ld | %.1f | %.1f | %.2f |\n",
                      std::get<0>(key).c_str(), std::get<1>(key), std::get<2>(key), row.module,
                      row.hand, ratio);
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
        data << "# x module_ns hand_ns ratio\n";
        for (const Key &key : m_order) {
            const Row &row = m_rows[key];
            if (std::get<0>(key) != workload || !row.hasModule || !row.hasHand)
                continue;
            const long x = std::get<2>(key) > 1 || workload.find("Threads") != std::string::npos
                               ? std::get<2>(key)
                               : std::get<1>(key);
            std::snprintf(line, sizeof line, "%ld %.3f %.3f %.4f\n", x, row.module, row.hand,
                          row.module / row.hand);
            data << line;
        }
    }
}

} // namespace qebbench
