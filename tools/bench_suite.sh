#!/bin/sh
# Runs the benchmark suite with each library's families in a process of its
# own, writing DIR/bench-GROUP.json. An OpenMP or oneTBB pool left spinning
# beside another library's threads makes small calls of the other jump by
# milliseconds, so the peers never share a process; the scan's yardsticks
# stay beside it, so that they are measured side by side.
#
#   tools/bench_suite.sh DIR [prefixsum_bench flags...]
#
# A --benchmark_filter among the flags narrows every group to those of its
# benchmarks that the filter also matches: the suite lists what the filter
# matches and each group runs the listed names of its own families, still in
# a process of its own. A group left with nothing is not run (an earlier file
# of it stays); a filter that matches nothing writes nothing and fails.
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 DIR [prefixsum_bench flags...]" >&2
  exit 2
fi
out=$1
shift
here=$(dirname "$0")
bench=${PREFIXSUM_BENCH:-$here/../build/bench/prefixsum_bench}
if [ ! -f "$bench" ] || [ ! -x "$bench" ]; then
  echo "bench_suite: no benchmark suite at $bench (build it, or set PREFIXSUM_BENCH)" >&2
  exit 2
fi

# the user's filter out of the flags; every other flag goes to every run
filter=
n=$#
for a in "$@"; do
  case $a in
    --benchmark_filter=*) filter=${a#--benchmark_filter=} ;;
    --benchmark_out=* | --benchmark_out_format=*)
      echo "bench_suite: $a: the results go to $out/bench-GROUP.json" >&2
      exit 2 ;;
    *) set -- "$@" "$a" ;;
  esac
done
shift "$n"

listed=$("$bench" --benchmark_list_tests ${filter:+"--benchmark_filter=$filter"} "$@") || {
  echo "bench_suite: $bench could not list its benchmarks" >&2
  exit 1
}
# every name the suite lists is a benchmark's; another program's output is not
stray=$(printf '%s\n' "$listed" | grep -v -E '^BM_[A-Za-z0-9_]+(/|$)' | head -n 1 || true)
if [ -n "$stray" ]; then
  echo "bench_suite: $bench is not the benchmark suite prefixsum_bench: asked for its benchmarks" \
       "it printed '$stray'" >&2
  exit 1
fi
if [ -z "$listed" ]; then
  echo "bench_suite: the filter '$filter' matches no benchmark of $bench; nothing written" >&2
  exit 1
fi

tmp=
trap 'if [ -n "$tmp" ]; then rm -f "$tmp"; fi' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# how busy other processes kept the machine during a run goes into its
# file's context (other_cpus_busy), with a warning above half a CPU
watched() { # group file command...: the command, watched where python3 is
  what="the $1 group" into=$2
  shift 2
  if command -v python3 >/dev/null 2>&1; then
    python3 "$here/other_cpus_busy.py" --what "$what" --into "$into" -- "$@"
  else
    "$@"
  fi
}

run() { # group regex: runs the group's listed benchmarks into $out/bench-group.json
  group=$1 regex=$2
  shift 2
  names=$(printf '%s\n' "$listed" | grep -E "$regex" || true)
  if [ -z "$names" ]; then
    echo "== $group: none of its benchmarks is listed${filter:+ under the filter}; not run" >&2
    return
  fi
  if [ -n "$filter" ]; then # the names themselves, as one anchored alternation
    regex="^($(printf '%s\n' "$names" | sed 's/[].[\*^$+?(){}|]/\\&/g' | paste -sd '|' -))\$"
  fi
  echo "== $group" >&2
  mkdir -p "$out"
  tmp=$out/.bench-$group.json.tmp
  if ! watched "$group" "$tmp" "$bench" --benchmark_filter="$regex" --benchmark_out="$tmp" --benchmark_out_format=json \
      "$@" >/dev/null || [ ! -s "$tmp" ]; then
    echo "bench_suite: the $group group failed; $out/bench-$group.json is as it was" >&2
    exit 1
  fi
  mv "$tmp" "$out/bench-$group.json"
  tmp=
}
# the scans with their yardsticks (the pinned persistent team, the memory
# passes, the copy, the first touch and fresh workers beside warm ones), side
# by side, the library's team
# scans, and the sequential baselines
run scan '^BM_(ParallelPrefixSumPth|Chained|ThreadFloor|TwoPhasePersistentTeam|Mem|CopyLimit|CopyBesideTeam|SinglePassBesideCopy|ExclusiveBesideInclusive|TileEngineParts|FirstTouch|FreshBesideWarm|StdInclusiveScan(I32|F64)?/|StdExclusiveScan|Team|TuningCallByCall|KernelSum|KernelScan|ScanKernels|StreamStores)' "$@"
run tbb '^BM_(StdInclusiveScanPar|TbbParallelScan|TbbExclusiveScan)(I32|F64)?/' "$@"
run omp '^BM_Omp(Exclusive)?Scan(I32|F64)?/' "$@"
