# SPDX-License-Identifier: MIT
# The benchmark plot: ns per operation of the module and of the hand-written
# registry, one panel per workload, from the summary files of one run: the
# medians over its rounds, and the median of the rounds' ratios module /
# hand-written above each module point.
#   gnuplot -e "dir='build-bench/results'; out='docs/benchmarks.png'" bench/plot.gp
if (!exists("dir")) dir = 'build-bench/results'
if (!exists("out")) out = 'docs/benchmarks.png'
if (!exists("subtitle")) subtitle = ''

set terminal pngcairo size 2000,1400 font "DejaVu Sans,11" linewidth 1.5 noenhanced
set output out
set multiplot layout 3,4 title "qeb module against a hand-written std::map + std::recursive_mutex \nmedian ns per operation over the rounds of one run, lower is better; labels: module / hand-written, median of the rounds' ratios\n".subtitle font ",13"

set grid ytics mytics xtics
set autoscale yfix
set offsets 0, 0, graph 0.15, graph 0.05
set logscale y
set key bottom right box opaque
set ylabel "ns per operation"
set style line 1 lc rgb "#1f77b4" lt 1 pt 7 ps 1.3
set style line 2 lc rgb "#d62728" dt 2 pt 5 ps 1.3

set logscale x 10
set xrange [0.5:2000000]
set xtics ("1" 1, "1 000" 1000, "1 000 000" 1000000)
set xlabel "entries in the registry"

# The table operations grow with the entries: logarithmic. GetRelease and
# AddRefRelease do not touch the table: linear from zero, so that their
# difference is not drawn larger than it is.
do for [workload in "QueryPresent QueryAbsent RegisterUnregister GetRelease AddRefRelease"] {
    if (workload eq "GetRelease") {
        unset logscale y
        set autoscale y
        set yrange [0:*]
        set offsets 0, 0, graph 0.15, 0
    }
    set title workload
    file = dir.'/'.workload.'.dat'
    plot file using 1:2 with linespoints ls 1 title "module", \
         file using 1:3 with linespoints ls 2 title "hand-written", \
         file using 1:2:(sprintf("%.2f", $4)) with labels offset 0,1.2 font ",9" notitle
}

# Threads: linear from zero as well. The hand-written registry's lock, a
# plain recursive mutex, is the lock the module had before its own.
set logscale x 2
set xrange [0.8:10]
set xtics (1, 2, 4, 8)
set xlabel "threads, each running for the same time"
set style line 3 lc rgb "#2ca02c" lt 1 pt 9 ps 1.6
set style line 4 lc rgb "#ff7f0e" pt 11 ps 1.6
set key top left box opaque font ",9"
do for [workload in "QueryThreads QuerySharedThreads RegisterThreads GetThreads"] {
    file = dir.'/'.workload.'.dat'
    if (workload eq "QueryThreads") {
        set title "QueryPresent at 1 000 entries, an object per key\n(wall time / all operations; triangles: 8 threads on 2 CPUs)"
        two = dir.'/QueryTwoCores.dat'
        plot file using 1:2 with linespoints ls 1 title "module", \
             file using 1:3 with linespoints ls 2 title "hand-written: plain recursive mutex", \
             file using 1:2:(sprintf("%.2f", $4)) with labels offset 0,1.2 font ",9" notitle, \
             two using 1:2 with points ls 3 title "module, 2 CPUs", \
             two using 1:3 with points ls 4 title "hand-written, 2 CPUs", \
             two using 1:2:(sprintf("%.2f", $4)) with labels offset 0,-1.2 font ",9" notitle
    } else {
        if (workload eq "QuerySharedThreads") {
            set title "QueryPresent at 1 000 entries, one object for every key\n(wall time / all operations)"
        } else {
            if (workload eq "RegisterThreads") {
                set title "RegisterUnregister at 1 000 entries, own keys per thread\n(wall time / all operations)"
            } else {
                set title "GetQEB with Release (hand-written: its own GetQEB)\n(wall time / all operations)"
            }
        }
        plot file using 1:2 with linespoints ls 1 title "module", \
             file using 1:3 with linespoints ls 2 title "hand-written: plain recursive mutex", \
             file using 1:2:(sprintf("%.2f", $4)) with labels offset 0,1.2 font ",9" notitle
    }
}

# Evenness: what the slowest thread got done against the fastest, per run.
set title "Slowest thread's operations / fastest thread's, same time\n(1 = every thread got as much done)"
unset logscale x
unset logscale y
set xrange [-0.6:*]
set yrange [0:1.1]
set autoscale xfix
set offsets 0.6, 0.6, 0, 0
set xtics () rotate by -90 font ",8"
set bmargin 9
set xlabel ""
set ylabel "slowest / fastest"
set key top right
set style fill solid 0.6 noborder
set boxwidth 0.38
file = dir.'/Evenness.dat'
plot file using ($1-0.2):3:xtic(2) with boxes lc rgb "#1f77b4" title "module", \
     file using ($1+0.2):4 with boxes lc rgb "#d62728" title "hand-written"
unset multiplot
