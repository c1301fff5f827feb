#!/bin/sh
# The exchange on one host, 2 to 32 ranks: Open MPI's exscan algorithms side
# by side over shared memory and over TCP (pml ob1, btl tcp,self), the
# algorithms and transports interleaved in every round.
#   exchange_local.sh BUILD [OUT]
# Raw lines from prefixsum_exchange_bench, each led by "transport=T round=R",
# to OUT (default standard output; standard error to OUT.err). The grid:
#   RANKS="2 4 8 16 32" ROUNDS=3 CALLS=1000 WORK_US=100
#   ALGORITHMS="fixed linear recursive_doubling" TRANSPORTS="shm tcp" MPIRUN=mpirun
# More ranks than CPUs run with --oversubscribe (Open MPI then yields when
# idle); each rank is bound to a core where there are enough.
set -u
build=${1:?usage: exchange_local.sh BUILD [OUT]}
if [ -n "${2:-}" ]; then
  exec >"$2" 2>"$2.err"
fi
RANKS=${RANKS:-2 4 8 16 32}
ROUNDS=${ROUNDS:-3}
CALLS=${CALLS:-1000}
WORK_US=${WORK_US:-100}
ALGORITHMS=${ALGORITHMS:-fixed linear recursive_doubling}
TRANSPORTS=${TRANSPORTS:-shm tcp}
MPIRUN=${MPIRUN:-mpirun}
bench=$build/bench/mpi/prefixsum_exchange_bench
[ -x "$bench" ] || { echo "exchange_local: no $bench (build it first)" >&2; exit 2; }
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
cpus=$(nproc)

. "$(cd "$(dirname "$0")" && pwd)/exscan_algorithms.sh"
transport() {
  case $1 in
    shm) echo "--mca pml ob1 --mca btl vader,self" ;;
    tcp) echo "--mca pml ob1 --mca btl tcp,self" ;;
  esac
}

echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) $(uname -n), $cpus CPUs allowed, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# RANKS='$RANKS' ROUNDS=$ROUNDS CALLS=$CALLS WORK_US=$WORK_US"
round=1
while [ $round -le "$ROUNDS" ]; do
  for p in $RANKS; do
    if [ "$p" -le "$cpus" ]; then binding="--map-by core --bind-to core"; else binding="--bind-to none"; fi
    for t in $TRANSPORTS; do
      for a in $ALGORITHMS; do
        # shellcheck disable=SC2046
        "$MPIRUN" --oversubscribe -np "$p" $binding $(transport "$t") $(exscan_settings "$a") \
          "$bench" --calls="$CALLS" --repeat=1 --work-us="$WORK_US" |
          sed "s/^/transport=$t round=$round /"
      done
    done
  done
  round=$((round + 1))
done
[ -n "${2:-}" ] && [ ! -s "$2.err" ] && rm -f "$2.err"
exit 0
