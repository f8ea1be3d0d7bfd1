# SPDX-License-Identifier: MIT
# Draws bench/report.py's plot.dat: bits per byte against pack speed (left) and against unpack
# speed (right), one labelled point per program, quen in red. Needs datafile, outfile and
# titlefile set on the command line (gnuplot -e "datafile='...'; ...").
set terminal pngcairo size 1400,600 font "sans,11"
set output outfile
which = system("cat '".titlefile."'")
set multiplot layout 1,2 title "Bits per byte against speed, one thread (".which.")"
set grid
set logscale x 10
set ylabel "bits per byte (lower is better)"
set key off
set offsets graph 0.08, graph 0.25, graph 0.1, graph 0.1
colour(s) = (s eq "quen") ? 0xd62728 : 0x1f77b4
set xlabel "pack speed, MB/s (log scale, right is faster)"
plot datafile using 3:2:(colour(stringcolumn(1))) with points pt 7 ps 1.6 lc rgb variable, \
     '' using 3:2:1 with labels left offset char 1,0.6
set xlabel "unpack speed, MB/s (log scale, right is faster)"
plot datafile using 4:2:(colour(stringcolumn(1))) with points pt 7 ps 1.6 lc rgb variable, \
     '' using 4:2:1 with labels left offset char 1,0.6
unset multiplot
