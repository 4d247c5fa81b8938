#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks in Release and runs them.
#
#   bench/run.sh          the full run: every benchmark in several rounds, the
#                         JSON output, the plot docs/benchmarks.png and the
#                         table in docs/contributing/benchmarks.md
#   bench/run.sh --smoke  a brief run that only checks that every benchmark
#                         works; nothing is kept and no timing is judged
#
# Environment: QEB_BENCH_BUILD_DIR (build-bench), QEB_BENCH_ROUNDS (15),
# QEB_BENCH_MIN_TIME (0.2 seconds per benchmark and round), QEB_BENCH_WINDOW
# (0.2 seconds for each side of a threaded benchmark and round),
# QEB_BENCH_SLICES (8 slices per side and round), QEB_BENCH_CPUS (a CPU list
# for taskset, such as 2-9: the benchmark runs on those CPUs only; all by
# default), QEB_BENCH_JOBS (2).
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR=${QEB_BENCH_BUILD_DIR:-build-bench}
RESULTS=$BUILD_DIR/results
JOBS=${QEB_BENCH_JOBS:-2}

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release \
    -DQEB_BUILD_TESTS=OFF -DQEB_BUILD_EXAMPLES=OFF -DQEB_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target qeb_bench qeb_watch_bench qeb_helpers_bench
BENCH=$BUILD_DIR/bench/qeb_bench
if [ -n "${QEB_BENCH_CPUS:-}" ]; then
    BENCH_ON=(taskset -c "$QEB_BENCH_CPUS")
else
    BENCH_ON=()
fi

if [ "${1:-}" = "--smoke" ]; then
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    "${BENCH_ON[@]}" "$BENCH" --benchmark_min_time=0.001 --qeb_rounds=1 --qeb_window=0.01 --qeb_slices=2 --qeb_summary_dir="$scratch"
    for file in summary.md QueryPresent.dat QueryThreads.dat QuerySharedThreads.dat \
        RegisterThreads.dat QueryTwoCores.dat GetThreads.dat Evenness.dat; do
        [ -s "$scratch/$file" ] || { echo "bench smoke: no $file written" >&2; exit 1; }
    done
    # Against another build of the module (here a copy of the same file,
    # which the loader takes for another library): the peer's side.
    cp "$BUILD_DIR/libqeb.so" "$scratch/peer.so"
    mkdir "$scratch/peer"
    QEB_PEER_MODULE="$scratch/peer.so" "${BENCH_ON[@]}" "$BENCH" --benchmark_min_time=0.001 --qeb_rounds=1 \
        --qeb_window=0.01 --qeb_slices=2 --qeb_summary_dir="$scratch/peer" >/dev/null
    grep -q 'Peer module ns/op' "$scratch/peer/summary.md" ||
        { echo "bench smoke: the run against a peer module wrote no table" >&2; exit 1; }
    # What watching costs, against the copy as the baseline (bench/watch_bench.cpp).
    watch=$(QEB_BASELINE_MODULE="$scratch/peer.so" "${BENCH_ON[@]}" "$BUILD_DIR/bench/qeb_watch_bench" 1 1000)
    grep -q 'snapshot of 1 000 entries' <<<"$watch" ||
        { echo "bench smoke: qeb_watch_bench wrote no table: $watch" >&2; exit 1; }
    # The helpers' checked mode against their ordinary mode, one round.
    "${BENCH_ON[@]}" "$BUILD_DIR/bench/qeb_helpers_bench" "$BUILD_DIR/bench/qeb_bench_helpers_ordinary.so" \
        "$BUILD_DIR/bench/qeb_bench_helpers_checked.so" 1 >"$scratch/helpers.md"
    grep -q 'Checked / ordinary' "$scratch/helpers.md" ||
        { echo "bench smoke: the helpers' benchmark wrote no table" >&2; exit 1; }
    exit 0
fi

mkdir -p "$RESULTS" docs
load_before=$(cut -d ' ' -f 1-3 /proc/loadavg)
"${BENCH_ON[@]}" "$BENCH" --qeb_rounds="${QEB_BENCH_ROUNDS:-15}" \
    --benchmark_min_time="${QEB_BENCH_MIN_TIME:-0.2}" --qeb_window="${QEB_BENCH_WINDOW:-0.2}" \
    --qeb_slices="${QEB_BENCH_SLICES:-8}" \
    --benchmark_out="$RESULTS/benchmarks.json" --benchmark_out_format=json \
    --qeb_summary_dir="$RESULTS" | tee "$RESULTS/console.txt"
load_after=$(cut -d ' ' -f 1-3 /proc/loadavg)

# The machine, for the table and the plot.
# sed stops at the first match itself: `| head -n 1` would leave sed to die
# of SIGPIPE on a machine with many CPUs, which pipefail makes a failure.
cpu=$(sed -n '/^model name/{s/^model name[[:space:]]*: //p;q}' /proc/cpuinfo)
family=$(sed -n '/^cpu family/{s/^cpu family[[:space:]]*: //p;q}' /proc/cpuinfo)
model=$(sed -n '/^model[[:space:]]*:/{s/^model[[:space:]]*: //p;q}' /proc/cpuinfo)
[ -n "$family" ] && cpu="$cpu (family $family, model $model)"
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
compiler_version=$("$compiler" --version)
compiler_version=${compiler_version%%$'\n'*}
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
machine="$cpu, $(nproc) CPUs${QEB_BENCH_CPUS:+ (run on CPUs $QEB_BENCH_CPUS)}; $compiler_version, $build_type; $(uname -sr); $(date -u +%Y-%m-%d)"
grep -q '^flags.* hypervisor' /proc/cpuinfo && machine="$machine; virtual machine"

gnuplot -e "dir='$RESULTS'; out='docs/benchmarks.png'; subtitle='$machine'" bench/plot.gp

# The table goes between the markers of docs/contributing/benchmarks.md.
{
    echo "Measured on: $machine."
    echo "Load average (1, 5, 15 minutes) before the run: $load_before; after it: $load_after."
    echo "Rounds: ${QEB_BENCH_ROUNDS:-15}, at least ${QEB_BENCH_MIN_TIME:-0.2} s per benchmark and round;" \
        "threaded benchmarks ${QEB_BENCH_WINDOW:-0.2} s per side and round, in ${QEB_BENCH_SLICES:-8} slices."
    echo
    cat "$RESULTS/summary.md"
} >"$RESULTS/table.md"
if [ -f docs/contributing/benchmarks.md ] && grep -q '<!-- results begin -->' docs/contributing/benchmarks.md; then
    awk -v table="$RESULTS/table.md" '
        /<!-- results end -->/ { skip = 0 }
        !skip { print }
        /<!-- results begin -->/ { while ((getline line < table) > 0) print line; skip = 1 }
    ' docs/contributing/benchmarks.md >"$RESULTS/benchmarks.md"
    mv "$RESULTS/benchmarks.md" docs/contributing/benchmarks.md
fi
echo "JSON: $RESULTS/benchmarks.json; plot: docs/benchmarks.png; table: $RESULTS/table.md"
