# Run time against file size for the four contenders of bench/compare.py.
# usage: gnuplot -e "table='TABLE'; out='docs/performance.png'" bench/plot.gp
# TABLE is the file written by bench/compare.py --table: bytes, then the median milliseconds of
# quib, floor, awk and perl.
if (!exists("table")) table = 'bench-table.txt'
if (!exists("out")) out = 'docs/performance.png'
set terminal pngcairo size 800,500 font ",10"
set output out
set title "One durable rewrite of line 8: median wall time"
set xlabel "file size (bytes)"
set ylabel "median run time (ms)"
set logscale x
set xrange [200:100000]
set yrange [0:*]
# The legend goes below the plot, where it covers no curve whatever the figures.
set key below horizontal
set grid
plot table using 1:2 with linespoints lw 2 pt 7 title "quib", \
     table using 1:3 with linespoints lw 2 pt 5 title "floor (C)", \
     table using 1:4 with linespoints lw 2 pt 9 title "awk + sync + mv", \
     table using 1:5 with linespoints lw 2 pt 11 title "perl"
