// SPDX-License-Identifier: MIT
// Pairs module and hand-written results and writes the ratio table.
#include "summary_reporter.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <set>

namespace qebbench {

// Every finished run passes through the console reporter and is then filed in m_rows under its
// workload, entry count and thread count, while m_order remembers the order in which those keys
// first appeared. Nothing is computed until Finalize, which walks m_order, reduces each row to
// medians and ratios, and prints the tables. With an output directory set, the same figures also
// go to Markdown and data files. Finalize therefore has to come after the last ReportRuns, and a
// row that lacks one side is left out of the tables.
SummaryReporter::SummaryReporter(std::string outputDir, std::string baseline)
    : ConsoleReporter(OO_Tabular), m_outputDir(std::move(outputDir)), m_baseline(std::move(baseline))
{
}

namespace {

// Changes only an ASCII lower-case first letter, so "hand-written" becomes "Hand-written"; an
// empty text or any other first character comes back unchanged.
std::string Capitalised(std::string text)
{
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

} // namespace

void SummaryReporter::ReportRuns(const std::vector<Run> &runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs)
        Record(run);
}

namespace {

// Takes its argument by value because sorting would otherwise disturb the run order that pairs the
// rounds. The values must not be empty, which callers check first. An even count averages the
// middle two: 1, 2, 4, 9 gives 3.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

void SummaryReporter::Record(const Run &run)
{
    // A failed run has no usable times, so it only sets the flag that HadErrors returns and adds
    // nothing to a row.
    if (run.error_occurred) {
        m_errors = true;
        return;
    }
    // Every run counts once; aggregates of --benchmark_repetitions are
    // left out, their runs having been recorded already.
    if (run.run_type != Run::RT_Iteration)
        return;
    const std::string &name = run.run_name.function_name;
    // Splitting at the last slash lets a workload name contain slashes itself: "a/b/module" gives
    // workload "a/b" and side "module".
    const size_t slash = name.rfind('/');
    const size_t colon = run.run_name.args.find(':');
    if (slash == std::string::npos || colon == std::string::npos)
        return;
    const std::string workload = name.substr(0, slash), side = name.substr(slash + 1);
    // stol stops at the first character that is not a digit, so "entries:1000" gives 1000 and
    // anything after the number is ignored.
    const long entries = std::stol(run.run_name.args.substr(colon + 1));
    // A counter that is absent reads as 0, so a pair without "disturbed" counts as an undisturbed
    // round.
    const auto counter = [&run](const std::string &name) {
        const auto found = run.counters.find(name);
        return found == run.counters.end() ? 0.0 : found->second.value;
    };
    // The counter takes precedence because a pair starts threads of its own, which the framework's
    // run.threads does not include.
    const long threads = run.counters.count("threads") ? static_cast<long>(counter("threads"))
                                                       : static_cast<long>(run.threads);
    const Key key(workload, entries, threads);
    // Must stay ahead of the row lookup, or an unknown side would leave an empty row and key
    // behind.
    if (side != "module" && side != "hand" && side != "pair")
        return;
    // The test has to precede m_rows[key], which creates the row; after that the key would always
    // be found and never reach m_order.
    if (!m_rows.count(key))
        m_order.push_back(key);
    Row &row = m_rows[key];
    if (side == "pair") {
        // Both sides of one round in one run, as counters. A disturbed round
        // is kept apart, and used only if every round of the row was.
        const bool disturbed = counter("disturbed") != 0;
        if (disturbed) {
            // Counted on the outer row, even though the measurements go to the nested one, so that
            // the tables can report it beside the rounds used.
            ++row.leftOut;
            if (!row.disturbed)
                row.disturbed.reset(new Row);
        }
        // Both sides and the ratio of a round go to the same Row, which keeps equal indexes in its
        // vectors belonging to the same round.
        Row &kept = disturbed ? *row.disturbed : row;
        for (const char *name : {"module", "hand"}) {
            Side &record = std::string(name) == "module" ? kept.module : kept.hand;
            const std::string prefix = name;
            record.ns.push_back(counter(prefix + "_ns"));
            record.slowest.push_back(counter(prefix + "_slowest"));
            record.fastest.push_back(counter(prefix + "_fastest"));
        }
        kept.ratios.push_back(counter("ratio"));
        return;
    }
    Side &record = side == "module" ? row.module : row.hand;
    record.ns.push_back(run.GetAdjustedRealTime()); // every benchmark reports in ns
    // Tested by presence, since Even takes an empty vector to mean that threads were not counted.
    // Both values are added together so that the vectors stay equally long.
    if (run.counters.count("slowest")) {
        record.slowest.push_back(counter("slowest"));
        record.fastest.push_back(counter("fastest"));
    }
}

bool SummaryReporter::Summarise(const Row &given, Summary &summary)
{
    // Binds a reference without copying, so the address comparison below can tell which row was
    // chosen. When the disturbed rounds are the ones used, none counts as left out.
    const Row &row = given.module.ns.empty() && given.disturbed ? *given.disturbed : given;
    summary.leftOut = &row == &given ? given.leftOut : 0;
    // A round needs both sides: five module runs and four hand runs make four rounds.
    summary.rounds = std::min(row.module.ns.size(), row.hand.ns.size());
    if (summary.rounds == 0)
        return false;
    summary.module = Median(row.module.ns);
    summary.hand = Median(row.hand.ns);
    std::vector<double> ratios = row.ratios;
    // Recorded ratios serve only when there is one for each round; otherwise all are recomputed by
    // index. The median of ratios can differ from the ratio of medians: module 10, 20, 30 against
    // hand 10, 10, 30 gives 1, 2, 1, so 1.00 is reported beside medians of 20 and 10.
    if (ratios.size() != summary.rounds) {
        ratios.clear();
        for (size_t i = 0; i < summary.rounds; ++i)
            ratios.push_back(row.module.ns[i] / row.hand.ns[i]);
    }
    summary.ratio = Median(ratios);
    // The ratio is module time over hand time, so lower is better for the module and the minimum
    // is the best round.
    summary.bestRatio = *std::min_element(ratios.begin(), ratios.end());
    summary.worstRatio = *std::max_element(ratios.begin(), ratios.end());
    return true;
}

// Reduces the thread counts of one side; the module flag says which side given is, as the fallback
// must pick the same one from the disturbed rounds. A run with 900 operations on the slowest
// thread and 1000 on the fastest has ratio 0.9.
bool SummaryReporter::Even(const Side &given, const Row &row, bool module, Evenness &evenness)
{
    const Side &side = !given.slowest.empty() || !row.disturbed
                           ? given
                           : (module ? row.disturbed->module : row.disturbed->hand);
    if (side.slowest.empty())
        return false;
    std::vector<double> ratios;
    for (size_t i = 0; i < side.slowest.size(); ++i)
        ratios.push_back(side.slowest[i] / side.fastest[i]);
    evenness.slowest = Median(side.slowest);
    evenness.fastest = Median(side.fastest);
    evenness.ratio = Median(ratios);
    return true;
}

void SummaryReporter::Finalize()
{
    std::ostream &out = GetOutputStream();
    std::string markdown = "| Workload | Entries | Threads | Module ns/op | " + Capitalised(m_baseline) +
                           " ns/op | Module / " + m_baseline +
                           ", median round | Worst round | Best round |\n"
                           "|---|---:|---:|---:|---:|---:|---:|---:|\n";
    // Reused for every row, so its text must be written out or appended before the next snprintf
    // replaces it.
    char line[256];
    std::string leftOut; // rows with disturbed rounds, for the note below the table
    out << "\nModule against " << m_baseline << " over the rounds of this run: median ns per operation, "
           "and the ratio of the median, the worst and the best round:\n";
    std::snprintf(line, sizeof line, "%-20s %8s %7s %7s %10s %10s %7s %7s %7s\n", "workload", "entries",
                  "threads", "rounds", "module", "hand", "ratio", "worst", "best");
    out << line;
    for (const Key &key : m_order) {
        Summary summary;
        if (!Summarise(m_rows[key], summary))
            continue;
        char rounds[32];
        // Eight used and two left out print as "8+2"; with none left out the shorter format
        // ignores the extra argument.
        std::snprintf(rounds, sizeof rounds, summary.leftOut ? "%zu+%zu" : "%zu", summary.rounds,
                      summary.leftOut);
        std::snprintf(line, sizeof line, "%-20s %8ld %7ld %7s %10.1f %10.1f %7.2f %7.2f %7.2f\n",
                      std::get<0>(key).c_str(), std::get<1>(key), std::get<2>(key), rounds,
                      summary.module, summary.hand, summary.ratio, summary.worstRatio,
                      summary.bestRatio);
        out << line;
        if (summary.leftOut) {
            std::snprintf(line, sizeof line, "%s%s at %ld threads: %zu of %zu", leftOut.empty() ? "" : "; ",
                          std::get<0>(key).c_str(), std::get<2>(key), summary.leftOut,
                          summary.leftOut + summary.rounds);
            leftOut += line;
        }
        std::snprintf(line, sizeof line, "| %s | %ld | %ld | %.1f | %.1f | **%.2f** | %.2f | %.2f |\n",
                      std::get<0>(key).c_str(), std::get<1>(key), std::get<2>(key), summary.module,
                      summary.hand, summary.ratio, summary.worstRatio, summary.bestRatio);
        markdown += line;
    }

    if (!leftOut.empty()) {
        out << "Rounds left out, most of their slices disturbed by other programs (rounds: used+left out): "
            << leftOut << "\n";
        markdown += "\nRounds left out, most of their slices disturbed by other programs: " + leftOut + ".\n";
    }

    // The threads of the threaded runs: what the slowest and the fastest got
    // done in the same time.
    std::string evenMarkdown;
    std::string evenData = "# index label module_slowest/fastest hand_slowest/fastest\n";
    int index = 0;
    for (const Key &key : m_order) {
        Evenness module, hand;
        const Row &row = m_rows[key];
        // Needs at least two threads and counts for both sides, as one line compares the two.
        if (std::get<2>(key) < 2 || !Even(row.module, row, true, module) ||
            !Even(row.hand, row, false, hand))
            continue;
        // The headings wait for the first row that qualifies, so an empty evenMarkdown also means,
        // further down, that there is no such table to write.
        if (evenMarkdown.empty()) {
            out << "\nOperations of the slowest and of the fastest thread in the same time, medians:\n";
            std::snprintf(line, sizeof line, "%-20s %7s %10s %10s %6s %10s %10s %6s\n", "workload",
                          "threads", "module min", "max", "ratio", "hand min", "max", "ratio");
            out << line;
            evenMarkdown = "| Workload | Threads | Module: slowest | fastest | slowest / fastest | " +
                           Capitalised(m_baseline) + ": slowest | fastest | slowest / fastest |\n"
                           "|---|---:|---:|---:|---:|---:|---:|---:|\n";
        }
        std::snprintf(line, sizeof line, "%-20s %7ld %10.0f %10.0f %6.2f %10.0f %10.0f %6.2f\n",
                      std::get<0>(key).c_str(), std::get<2>(key), module.slowest, module.fastest,
                      module.ratio, hand.slowest, hand.fastest, hand.ratio);
        out << line;
        std::snprintf(line, sizeof line, "| %s | %ld | %.0f | %.0f | **%.2f** | %.0f | %.0f | **%.2f** |\n",
                      std::get<0>(key).c_str(), std::get<2>(key), module.slowest, module.fastest,
                      module.ratio, hand.slowest, hand.fastest, hand.ratio);
        evenMarkdown += line;
        // The index advances only for rows written, so it runs without gaps; the label is quoted
        // because it contains a space.
        std::snprintf(line, sizeof line, "%d \"%s %ld\" %.4f %.4f\n", index++, std::get<0>(key).c_str(),
                      std::get<2>(key), module.ratio, hand.ratio);
        evenData += line;
    }
    out.flush();
    // The console part is complete here; everything below only writes files, into a directory that
    // must already exist because ofstream does not create one.
    if (m_outputDir.empty())
        return;

    if (!evenMarkdown.empty()) {
        markdown += "\nOperations done in the same time by the slowest and by the fastest thread "
                    "of a threaded run (medians over the rounds):\n\n" +
                    evenMarkdown;
        std::ofstream(m_outputDir + "/Evenness.dat") << evenData;
    }
    std::ofstream(m_outputDir + "/summary.md") << markdown;
    // One data file per workload; a workload measured on several thread
    // counts is plotted against the threads, the others against entries.
    std::set<std::string> written;
    for (const Key &first : m_order) {
        const std::string &workload = std::get<0>(first);
        // insert reports false for a workload already handled, so its file is opened once, and the
        // inner loop gathers all its rows.
        if (!written.insert(workload).second)
            continue;
        std::ofstream data(m_outputDir + "/" + workload + ".dat");
        data << "# x module_ns hand_ns median_round_ratio best_round_ratio worst_round_ratio\n";
        for (const Key &key : m_order) {
            Summary summary;
            if (std::get<0>(key) != workload || !Summarise(m_rows[key], summary))
                continue;
            // The name test covers the single-thread point of a threaded workload: at 1000 entries
            // on 1, 2 and 4 threads, x is 1, 2, 4 rather than 1000, 2, 4.
            const long x = std::get<2>(key) > 1 || workload.find("Threads") != std::string::npos
                               ? std::get<2>(key)
                               : std::get<1>(key);
            // The best ratio comes before the worst here, the reverse of the tables, to match the
            // header line of the data file.
            std::snprintf(line, sizeof line, "%ld %.3f %.3f %.4f %.4f %.4f\n", x, summary.module,
                          summary.hand, summary.ratio, summary.bestRatio, summary.worstRatio);
            data << line;
        }
    }
}

} // namespace qebbench
