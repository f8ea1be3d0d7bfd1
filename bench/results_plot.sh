#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Draws the pictures beside the tables of bench/results that their own scripts leave as text:
# memory.md (peak memory against the stated bound, by thread count, one line per block size),
# python.md (the package's time over the C library's, per call and worker count) and quenz.md
# (quenz's speed over quen's, and tar -I's create and extract times beside its peers). Reads the
# markdown tables with awk and draws with gnuplot (pngcairo).
#   bench/results_plot.sh [RESULTS_DIR]      default: bench/results
set -euo pipefail
dir=${1:-"$(dirname "$0")/results"}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# memory.md: | Block | Threads | Input | Packing peak | Bound | Unpacking peak | Bound |
awk -F'|' '/^\| *[0-9]+m *\|/ { gsub(/ /, ""); print $2, $3, $5, $6, $7, $8 }' \
  "$dir/memory.md" > "$tmp/memory.dat"
# python.md: the first table's rows | quen.call | workers | C s | Python s | ratio | ...
awk -F'|' '/^\| quen\./ && !done { gsub(/ /, ""); sub(/quen\./, "", $2); print $2 "/" $3, $6 }
           /^## / && seen { done = 1 } /^## / { seen = 1 }' "$dir/python.md" > "$tmp/python.dat"
# quenz.md: the speed rows, then the tar rows
awk -F'|' '/x \|$/ { gsub(/\\\|/, "PIPE"); $0 = $0; n = $2; gsub(/^ +| +$/, "", n); gsub(/PIPE/, "|", n); gsub(/ /, "", $6); sub(/x/, "", $6);
           gsub(/"/, "", n); print "\"" n "\"", $6 }' "$dir/quenz.md" > "$tmp/quenz.dat"
awk -F'|' 'f && /^\| [a-z]/ { n = $2; gsub(/^ +| +$/, "", n); print "\"" n "\"", $3, $5 }
           /^\| tar -I/ { f = 1 }' "$dir/quenz.md" | grep -v -- '---' > "$tmp/tar.dat"

gnuplot <<GP
set terminal pngcairo size 1200,500 font "sans,11"
set output "$dir/memory.png"
set multiplot layout 1,2 title "Peak memory against the stated bound (MiB, log scale)"
set logscale y; set grid; set key top left; set xlabel "threads"
set title "packing"
plot for [b in "1m 4m 16m 64m"] "$tmp/memory.dat" using 2:(strcol(1) eq b ? \$3 : 1/0) \
       with linespoints title b." peak", \
     for [b in "1m 4m 16m 64m"] "$tmp/memory.dat" using 2:(strcol(1) eq b ? \$4 : 1/0) \
       with lines dt 2 title b." bound"
set title "unpacking"
plot for [b in "1m 4m 16m 64m"] "$tmp/memory.dat" using 2:(strcol(1) eq b ? \$5 : 1/0) \
       with linespoints title b." peak", \
     for [b in "1m 4m 16m 64m"] "$tmp/memory.dat" using 2:(strcol(1) eq b ? \$6 : 1/0) \
       with lines dt 2 title b." bound"
unset multiplot

set output "$dir/python.png"
unset logscale; set style fill solid 0.6; set boxwidth 0.6; set yrange [0:1.2]
set title "The Python package's time over the C library's (call / workers; 1 = the same)"
set xlabel ""; set ylabel "Python time / C time"; set key off
plot "$tmp/python.dat" using 0:2:xtic(1) with boxes lc rgb "#1f77b4", 1.05 with lines dt 2 lc rgb "#d62728", \
     1 with lines lc rgb "black"

set output "$dir/quenz.png"
set multiplot layout 1,2 title "quenz"
set yrange [0:1.3]; set title "speed over quen's (1 = the same; target 0.95)"
set ylabel "speed / quen's"
plot "$tmp/quenz.dat" using 0:2:xtic(1) with boxes lc rgb "#1f77b4", 0.95 with lines dt 2 lc rgb "#d62728"
set yrange [10:*]; set logscale y; set title "tar -I, a 12 MB tree (ms, log scale)"
set ylabel "ms"; set key top left; set style data histograms; set style histogram clustered
plot "$tmp/tar.dat" using 2:xtic(1) title "create", '' using 3 title "extract"
unset multiplot
GP
echo "wrote $dir/memory.png, $dir/python.png and $dir/quenz.png"
