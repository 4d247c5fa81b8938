// SPDX-License-Identifier: MIT
// What the checked mode of qeb.hpp's Implements and Create costs: the same
// workloads (helpers_object.cpp) built in the ordinary and in the checked
// mode, loaded side by side and run in turn, round after round, in this one
// process; the median of the rounds' ratios, checked / ordinary.
//
//   qeb_helpers_bench ORDINARY_LIBRARY CHECKED_LIBRARY [ROUNDS]
#include "qeb.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using PFN_BenchHelpers = long(QEB_CALL *)(int workload, long iterations);

double NanosecondsPerStep(PFN_BenchHelpers run, int workload, long iterations)
{
    const auto start = std::chrono::steady_clock::now();
    const long failed = run(workload, iterations);
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    if (failed != 0) {
        std::fprintf(stderr, "workload %d: %ld steps failed\n", workload, failed);
        std::exit(1);
    }
    return took.count() / static_cast<double>(iterations);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s ORDINARY_LIBRARY CHECKED_LIBRARY [ROUNDS]\n", argv[0]);
        return 2;
    }
    const int rounds = argc == 4 ? std::atoi(argv[3]) : 15;
    qeb::Library libraries[2];
    PFN_BenchHelpers run[2] = {};
    for (int side = 0; side < 2; ++side) {
        if (!libraries[side].Open(argv[1 + side]) ||
            !(run[side] = libraries[side].Find<PFN_BenchHelpers>("BenchHelpers"))) {
            std::fprintf(stderr, "%s\n", libraries[side].Error());
            return 2;
        }
    }
    struct Workload {
        const char *name;
        long iterations; // the lifetimes: each checked one keeps its storage
    };
    const Workload workloads[] = {{"AddRef + Release", 2000000}, {"QueryInterface + Release", 2000000},
                                  {"Create + call + last Release", 20000}};
    std::printf("| Workload | Ordinary ns/op | Checked ns/op | Checked / ordinary, median round | Worst round | Best round |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    for (int workload = 0; workload < 3; ++workload) {
        std::vector<double> ordinary, checked, ratios;
        for (int round = 0; round < rounds; ++round) {
            // The order alternates, so that neither side always runs first.
            const int first = round % 2;
            double ns[2];
            ns[first] = NanosecondsPerStep(run[first], workload, workloads[workload].iterations);
            ns[1 - first] = NanosecondsPerStep(run[1 - first], workload, workloads[workload].iterations);
            ordinary.push_back(ns[0]);
            checked.push_back(ns[1]);
            ratios.push_back(ns[1] / ns[0]);
        }
        std::printf("| %s | %.1f | %.1f | **%.2f** | %.2f | %.2f |\n", workloads[workload].name, Median(ordinary),
                    Median(checked), Median(ratios), *std::max_element(ratios.begin(), ratios.end()),
                    *std::min_element(ratios.begin(), ratios.end()));
    }
    return 0;
}
