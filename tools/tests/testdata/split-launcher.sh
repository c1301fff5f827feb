#!/bin/sh
# Stands in for srun without the MPI's process management, "split-launcher.sh
# -n P -c T PROGRAM ARGS...": runs the program P times, each a job of one rank.
[ "$1" = -n ] && [ "$3" = -c ] || { echo "split-launcher: expected -n P -c T first" >&2; exit 2; }
n=$2
shift 4
i=0
while [ "$i" -lt "$n" ]; do
  SWEEP_RANKS=1 "$@" || exit $?
  i=$((i + 1))
done
