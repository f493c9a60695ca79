# Cycle time against heap size: gnuplot -e "data='...'; output='...'" plot.gp
set terminal pngcairo size 800,500 font ",11"
set output output
set title "One text's whole cycle against the JVM's heap size"
set xlabel "heap (MB, pre-touched above 64 MB)"
set ylabel "time per cycle (µs)"
set logscale xy
set xtics ("64 MB" 64, "1 GB" 1024, "2 GB" 2048, "4 GB" 4096)
set key top left
set grid
plot data using 1:2 with linespoints lw 2 title "Quendrix", \
     data using 1:3 with linespoints lw 2 title "ProcessBuilder", \
     data using 1:4 with linespoints lw 2 title "fork + exec"
