# Run time against file size for the four contenders of bench/compare.py, and against the number
# of other entries in the file's directory for quib and the floor.
# usage: gnuplot -e "table='TABLE'; neighbours='NEIGHBOURS'; out='docs/performance.png'" bench/plot.gp
# TABLE is the file written by bench/compare.py --table: bytes, then the median milliseconds of
# quib, floor, awk and perl; NEIGHBOURS the one written by --neighbour-table: other entries, then
# the median milliseconds of quib and the floor.
if (!exists("table")) table = 'bench-table.txt'
if (!exists("neighbours")) neighbours = 'bench-neighbours.txt'
if (!exists("out")) out = 'docs/performance.png'
set terminal pngcairo size 1200,500 font ",10"
set output out
set multiplot layout 1,2 title "One durable rewrite of line 8: median wall time"
set ylabel "median run time (ms)"
# The legend goes below the plot, where it covers no curve whatever the figures.
set key below horizontal
set grid

set title "against the file's size"
set xlabel "file size (bytes)"
set logscale x
set xrange [200:100000]
set yrange [0:*]
plot table using 1:2 with linespoints lw 2 pt 7 title "quib", \
     table using 1:3 with linespoints lw 2 pt 5 title "floor (C)", \
     table using 1:4 with linespoints lw 2 pt 9 title "awk + sync + mv", \
     table using 1:5 with linespoints lw 2 pt 11 title "perl"

set title "against the other entries in its directory (100 lines)"
set xlabel "other entries in the directory"
unset logscale x
set xrange [-0.5:3.5]
set logscale y
set yrange [*:*]
plot neighbours using 0:2:xtic(1) with linespoints lw 2 pt 7 title "quib", \
     neighbours using 0:3 with linespoints lw 2 pt 5 title "floor (C)"
unset multiplot
