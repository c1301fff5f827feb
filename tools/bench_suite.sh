#!/bin/sh
# Runs the benchmark suite with each library's families in a process of its
# own, writing DIR/bench-GROUP.json. An OpenMP or oneTBB pool left spinning
# beside another library's threads makes small calls of the other jump by
# milliseconds, so the peers never share a process; the scan's yardsticks
# stay beside it, so that they are measured side by side.
#
#   tools/bench_suite.sh DIR [prefixsum_bench flags...]
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 DIR [prefixsum_bench flags...]" >&2
  exit 2
fi
out=$1
shift
here=$(dirname "$0")
bench=${PREFIXSUM_BENCH:-$here/../build/bench/prefixsum_bench}
mkdir -p "$out"
run() {
  group=$1 filter=$2
  shift 2
  echo "== $group" >&2
  "$bench" --benchmark_filter="$filter" --benchmark_out="$out/bench-$group.json" \
    --benchmark_out_format=json "$@" >/dev/null
}
# the scan with its yardsticks (the pinned persistent team and the memory
# passes), side by side, and the sequential baseline
run scan '^BM_(ParallelPrefixSumPth|ThreadFloor|TwoPhasePersistentTeam|Mem|StdInclusiveScan/|KernelSum|KernelScan|StreamStores)' "$@"
run tbb '^BM_(StdInclusiveScanPar|TbbParallelScan)/' "$@"
run omp '^BM_OmpScan/' "$@"
