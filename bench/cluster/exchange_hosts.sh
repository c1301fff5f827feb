#!/bin/sh
# The exchange over H namespace hosts, one rank each, every link delayed:
# Open MPI's exscan algorithms side by side (prefixsum_exchange_bench: one
# hop, the critical path, back-to-back calls, calls after work), and
# prefixsum_mpi itself under each algorithm, the algorithms interleaved in
# every round so that the machine's noise spreads over all of them.
#   exchange_hosts.sh BUILD [OUT]
# BUILD holds prefixsum_mpi and bench/mpi/prefixsum_exchange_bench; the raw
# lines go to OUT (default standard output; standard error to OUT.err), each
# led by "hosts=H delay_ms=D round=R". The environment sets the grid:
#   HOSTS="8 16 24 32"  DELAY_MS=1 (per link and direction; wirefilter takes
#   whole milliseconds, 0 leaves the hub and filter's own cost, empty gives
#   plain links)  ROUNDS=3
#   CALLS=200 (exchange calls a measurement)  WORK_US=100 (the bench's work
#   mode)  ELEMENTS_PER_RANK="0 200000"  ALGORITHMS="fixed linear
#   recursive_doubling"  MPIRUN=mpirun  MPIRUN_FLAGS (more flags)
# Where hosts outnumber the CPUs, two hosts share one and the ranks yield
# when idle (mpi_yield_when_idle), as Open MPI does by itself when it knows
# a node is oversubscribed: a rank that polls would hold the CPU its
# neighbour needs.
set -u
build=${1:?usage: exchange_hosts.sh BUILD [OUT]}
if [ -n "${2:-}" ]; then
  exec >"$2" 2>"$2.err"
fi
here=$(cd "$(dirname "$0")" && pwd)
# a tag of its own: the tests' clusters (psmpi) and this one clean up only their own
CLUSTER_TAG=${CLUSTER_TAG:-psbench}
. "$here/netns_cluster.sh"
HOSTS=${HOSTS:-8 16 24 32}
DELAY_MS=${DELAY_MS-1}
ROUNDS=${ROUNDS:-3}
CALLS=${CALLS:-200}
ELEMENTS_PER_RANK=${ELEMENTS_PER_RANK:-0 200000}
ALGORITHMS=${ALGORITHMS:-fixed linear recursive_doubling}
WORK_US=${WORK_US:-100}
MPIRUN=${MPIRUN:-mpirun}
MPIRUN_FLAGS=${MPIRUN_FLAGS:-}
bench=$build/bench/mpi/prefixsum_exchange_bench
program=$build/prefixsum_mpi
for f in "$bench" "$program"; do
  [ -x "$f" ] || { echo "exchange_hosts: no $f (build it first)" >&2; exit 2; }
done
why=$(cluster_check) || { echo "exchange_hosts: $why" >&2; exit 2; }

. "$here/../mpi/exscan_algorithms.sh"

{
  echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) $(uname -n), $(nproc) CPUs allowed, load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "# HOSTS='$HOSTS' DELAY_MS=$DELAY_MS ROUNDS=$ROUNDS CALLS=$CALLS WORK_US=$WORK_US ELEMENTS_PER_RANK='$ELEMENTS_PER_RANK' MPIRUN_FLAGS='$MPIRUN_FLAGS'"
}
for h in $HOSTS; do
  cluster_up "$h" "$DELAY_MS" || { echo "exchange_hosts: no cluster of $h hosts" >&2; exit 1; }
  hostlist=$(cluster_hosts 1)
  flags=$MPIRUN_FLAGS
  [ "$h" -gt "$(nproc)" ] && flags="$flags --mca mpi_yield_when_idle 1"
  round=1
  while [ $round -le "$ROUNDS" ]; do
    lead="hosts=$h delay_ms=${DELAY_MS:-none} round=$round"
    for a in $ALGORITHMS; do
      # shellcheck disable=SC2046
      cluster_mpirun "$MPIRUN" --host "$hostlist" -np "$h" --bind-to none $flags $(exscan_settings "$a") \
        "$bench" --calls="$CALLS" --repeat=1 --work-us="$WORK_US" | sed "s/^/$lead /"
      for e in $ELEMENTS_PER_RANK; do
        n=$((e * h))
        report=$(cluster_mpirun "$MPIRUN" --host "$hostlist" -np "$h" --bind-to none $flags \
          $(exscan_settings "$a") "$program" "$n" 1)
        ns=$(echo "$report" | sed -n 's/^parallelPrefixSumTime deltaT(ns): \([0-9]*\) ns.*/\1/p')
        wait=$(echo "$report" | sed -n 's/^Longest exchange wait: \([0-9]*\) ns.*/\1/p')
        echo "$lead program algorithm=$a elements=$n threads=1 loop_ns=${ns:-failed} longest_wait_ns=${wait:-failed}"
      done
    done
    round=$((round + 1))
  done
  cluster_down
done
[ -n "${2:-}" ] && [ ! -s "$2.err" ] && rm -f "$2.err"
exit 0
