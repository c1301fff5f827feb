#!/bin/sh
# Stands in for prefixsum: notes each run's arguments in $SWEEP_LOG, then
# prints a good report. With SWEEP_SLEEP set it first sleeps that long (with
# SWEEP_SLEEP_THREADS set, only in runs with that many threads); with
# SWEEP_JUNK set its banner carries bytes that are not UTF-8; SWEEP_PIDS
# collects the process ids of the runs; with SWEEP_WARN set it warns on
# stderr. Under a stand-in launcher ($SWEEP_RANKS) it announces ranks and reports
# an exchange wait of 1000 ns a call per rank, as prefixsum_mpi does; it
# announces the threads and elements it was given. SWEEP_TWICE prints the
# report twice; SWEEP_PLACEMENT prints placement lines (see below). With
# PREFIXSUM_PHASES=1 and SWEEP_PHASES naming a file, that file follows the
# report on stderr (where a call's time went). SWEEP_NS, where set, is the
# timed loop's nanoseconds in the report (with SWEEP_NS_THREADS set, only in
# runs with that many threads).
here=$(dirname "$0")
if [ $# -ne 2 ]; then
  echo "usage: $0 <nTotalElements> <nThreads>"
  exit 0
fi
[ -n "${SWEEP_LOG:-}" ] && echo "$1 $2" >> "$SWEEP_LOG"
[ -n "${SWEEP_PIDS:-}" ] && echo $$ >> "$SWEEP_PIDS"
if [ -n "${SWEEP_SLEEP:-}" ] && [ "${SWEEP_SLEEP_THREADS:-$2}" = "$2" ]; then
  sleep "$SWEEP_SLEEP"
fi
[ -n "${SWEEP_JUNK:-}" ] && printf 'caf\351 \377\n'
[ -n "${SWEEP_WARN:-}" ] && echo "prefixsum_mpi: warning: $SWEEP_WARN" >&2
if [ -n "${SWEEP_PLACEMENT:-}" ]; then # "same": all ranks on CPUs 0-1, else each its own
  r=0
  while [ "$r" -lt "${SWEEP_RANKS:-1}" ]; do
    c=$((2 * r))
    [ "$SWEEP_PLACEMENT" = same ] && c=0
    echo "prefixsum_mpi: rank $r on stand-in: workers on CPUs $c-$((c + 1)) of $c-$((c + 1)); input filled in 0.001 s" >&2
    r=$((r + 1))
  done
fi
[ -n "${SWEEP_TWICE:-}" ] && SWEEP_TWICE= "$0" "$@"
if [ -n "${SWEEP_RANKS:-}" ]; then
  wait="Longest exchange wait: ${SWEEP_RANKS}000000 ns in 1000 calls, ${SWEEP_RANKS}000 ns per call"
  sed -e "s/^will use 4 threads .* of 10 /will use $SWEEP_RANKS ranks x $2 threads to calculate prefix-sum of $1 /" \
      -e "s/^Throughput: .*/&\n$wait (rank 0 on stand-in)/" "$here/good-10-4.txt"
else
  ns=294867791
  [ -n "${SWEEP_NS:-}" ] && [ "${SWEEP_NS_THREADS:-$2}" = "$2" ] && ns=$SWEEP_NS
  sed -e "s/^will use 4 threads .* of 10 /will use $2 threads to calculate prefix-sum of $1 /" \
      -e "s/294867791 ns/$ns ns/" "$here/good-10-4.txt"
fi
if [ "${PREFIXSUM_PHASES:-}" = 1 ] && [ -n "${SWEEP_PHASES:-}" ]; then
  cat "$SWEEP_PHASES" >&2
fi
