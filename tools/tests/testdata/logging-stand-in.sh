#!/bin/sh
# Stands in for prefixsum: notes each run's arguments in $SWEEP_LOG, then
# prints a good report. With SWEEP_SLEEP set it first sleeps that long (with
# SWEEP_SLEEP_THREADS set, only in runs with that many threads); with
# SWEEP_JUNK set its banner carries bytes that are not UTF-8; SWEEP_PIDS
# collects the process ids of the runs; with SWEEP_WARN set it warns on
# stderr. Under a stand-in launcher ($SWEEP_RANKS) it announces ranks and reports
# an exchange wait of 1000 ns a call per rank, as prefixsum_mpi does; it
# announces the threads and elements it was given.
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
if [ -n "${SWEEP_RANKS:-}" ]; then
  wait="Longest exchange wait: ${SWEEP_RANKS}000000 ns in 1000 calls, ${SWEEP_RANKS}000 ns per call"
  sed -e "s/^will use 4 threads .* of 10 /will use $SWEEP_RANKS ranks x $2 threads to calculate prefix-sum of $1 /" \
      -e "s/^Throughput: .*/&\n$wait (rank 0 on stand-in)/" "$here/good-10-4.txt"
else
  sed -e "s/^will use 4 threads .* of 10 /will use $2 threads to calculate prefix-sum of $1 /" \
    "$here/good-10-4.txt"
fi
