#!/bin/sh
# Each rank's set-up of its input at a large N, as prefixsum_mpi does it (a
# jump to the block, then its values) beside drawing all the values before
# the block (--step, the landed way), interleaved in every round.
#   setup_goal.sh BUILD [OUT]
# Lines of prefixsum_fill_bench, each led by "round=R", to OUT (default
# standard output). ELEMENTS=1000000000 RANKS=(CPUs allowed) ROUNDS=3
# MPIRUN=mpirun. The ranks together hold ELEMENTS x 8 bytes (8 GB at 1e9):
# the script refuses where the machine has not a quarter more than that free.
set -u
build=${1:?usage: setup_goal.sh BUILD [OUT]}
[ -n "${2:-}" ] && exec >"$2"
ELEMENTS=${ELEMENTS:-1000000000}
RANKS=${RANKS:-$(nproc)}
ROUNDS=${ROUNDS:-3}
MPIRUN=${MPIRUN:-mpirun}
bench=$build/bench/mpi/prefixsum_fill_bench
[ -x "$bench" ] || { echo "setup_goal: no $bench (build it first)" >&2; exit 2; }
need_kb=$((ELEMENTS / 1024 * 8 * 5 / 4))
free_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
[ "$free_kb" -gt "$need_kb" ] || {
  echo "setup_goal: $ELEMENTS elements need about $((need_kb / 1024)) MiB, $((free_kb / 1024)) MiB are free" >&2
  exit 1
}
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) $(uname -n), $(nproc) CPUs allowed, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# ELEMENTS=$ELEMENTS RANKS=$RANKS ROUNDS=$ROUNDS, one rank a core"
round=1
while [ $round -le "$ROUNDS" ]; do
  for mode in "" --step; do
    "$MPIRUN" --oversubscribe -np "$RANKS" --map-by core --bind-to core "$bench" "$ELEMENTS" $mode |
      sed "s/^/round=$round /"
  done
  round=$((round + 1))
done
