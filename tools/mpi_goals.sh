#!/bin/sh
# prefixsum with all cores beside prefixsum_mpi with the same cores split into
# ranks, side by side in one run, the repetitions interleaved; prints the
# elements per second (for N = 0, the time per call) of each and their ratio.
#   tools/mpi_goals.sh [REPEAT]   (MPIRUN: the launcher and its flags; SIZES: the
#                                  element counts, default "100000000 20000000 0")
set -eu
here=$(dirname "$0")
build=${BUILD:-$here/../build}
repeat=${1:-5}
cores=$(nproc)
[ "$cores" -gt 63 ] && cores=63
mpirun=${MPIRUN:-mpirun}
[ "$(id -u)" = 0 ] && export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1

# the divisor of the core count nearest its square root: P x T = all cores
t=1
for d in $(seq 1 "$cores"); do
  [ $((cores % d)) -eq 0 ] && [ $((d * d)) -le "$cores" ] && t=$d
done
p=$((cores / t))

seconds() { sed -n 's/^total_time_in_seconds: \([0-9.]*\) s.*/\1/p'; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

run() { # label command...: appends the seconds of one run to $work/label
  label=$1
  shift
  "$@" >"$work/out" 2>"$work/err" || { cat "$work/out" "$work/err"; exit 1; }
  tail -n 1 "$work/out" | grep -qx "Prefix Sum verified correctly." || { cat "$work/out"; exit 1; }
  seconds <"$work/out" >>"$work/$label"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "cores $cores: prefixsum with T = $cores; prefixsum_mpi with $p x $t and $cores x 1"
for n in ${SIZES:-100000000 20000000 0}; do
  for i in $(seq 1 "$repeat"); do
    run "single-$n" "$build/prefixsum" "$n" "$cores"
    run "pxt-$n" $mpirun -np "$p" --map-by "slot:PE=$t" "$build/prefixsum_mpi" "$n" "$t"
    run "px1-$n" $mpirun -np "$cores" --map-by core --bind-to core "$build/prefixsum_mpi" "$n" 1
  done
  s=$(median <"$work/single-$n")
  for label in "pxt-$n:$p ranks x $t threads" "px1-$n:$cores ranks x 1 thread"; do
    m=$(median <"$work/${label%%:*}")
    if [ "$n" = 0 ]; then
      awk -v s="$s" -v m="$m" -v what="${label#*:}" -v c="$cores" 'BEGIN {
        printf "N = 0, %s: %.1f us per call, prefixsum 0 %d: %.1f us per call, ratio %.3f\n",
               what, m * 1000, c, s * 1000, m / s }'
    else
      awk -v s="$s" -v m="$m" -v n="$n" -v what="${label#*:}" -v c="$cores" 'BEGIN {
        printf "N = %d, %s: %.3g elements/s, prefixsum T = %d: %.3g elements/s, ratio %.3f\n",
               n, what, n * 1000 / m, c, n * 1000 / s, s / m }'
    fi
  done
done
