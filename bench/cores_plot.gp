# SPDX-License-Identifier: MIT
# Draws bench/cores_report.py's cores-plot.dat: speed against threads, one line per program
# (quen in red), packing on the left and unpacking on the right, one row for each of the inputs
# that ran (the tar of the corpus, the corpus as separate files). Needs datafile, outfile,
# titlefile, nprog (the number of data blocks), withquen, withbefore (whether the build before
# ran: its block follows quen's), allcores and inputs (the words tar and/or set) set on the
# command line (gnuplot -e "datafile='...'; ...").
set terminal pngcairo size 1400,(100 + 450 * words(inputs)) font "sans,11"
set output outfile
extra = system("cat '".titlefile."'")
set multiplot layout words(inputs),2 title "Speed against threads, the same cores for every program".extra
set grid
set logscale x 2
set logscale y 10
set xrange [0.8:allcores * 1.25]
set xtics ()
do for [k = 0:10] {
  if (2**k < allcores) { set xtics add (sprintf("%d", 2**k) 2**k) }
}
set xtics add (sprintf("%d (all)", allcores) allcores)
set key outside right top vertical samplen 2 font ",9"
set xlabel "threads (cores)"
# The report writes quen's block first; quen (when it ran: withquen = 1) is red and drawn wider,
# the build before (withbefore = 1, the next block) dark red and dashed.
array peers[8] = [0x1f77b4, 0x2ca02c, 0xff7f0e, 0x9467bd, 0x8c564b, 0x17becf, 0x7f7f7f, 0xbcbd22]
isbefore(i) = withbefore && i == withquen
colour(i) = (i == 0 && withquen) ? 0xd62728 : isbefore(i) ? 0x7f0000 : \
            peers[(i - withquen - withbefore) % 8 + 1]
width(i) = (i == 0 && withquen) ? 3 : isbefore(i) ? 2.5 : 1.5
dash(i) = isbefore(i) ? 2 : 1
# Columns: 2 and 3 the tar's pack and unpack speeds, 4 and 5 the set's.
do for [c = 2:5] {
  if (strstrt(inputs, (c <= 3 ? "tar" : "set")) > 0) {
    set ylabel (c % 2 == 0 ? "pack" : "unpack")." MB/s (log scale)"
    set title (c <= 3 ? "the corpus as one tar" : "the corpus as separate files").", ". \
      (c % 2 == 0 ? "packing" : "unpacking")
    plot for [i = 0:nprog - 1] datafile index i using 1:c with linespoints pt 7 ps 1.1 \
         lw width(i) dt dash(i) lc rgb colour(i) title columnheader(1)
  }
}
unset multiplot
