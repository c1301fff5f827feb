#!/bin/sh
# Stands in for prefixsum: notes each run's arguments in $SWEEP_LOG, then
# prints a good report; with SWEEP_SLEEP set it first sleeps that long.
here=$(dirname "$0")
if [ $# -ne 2 ]; then
  echo "usage: $0 <nTotalElements> <nThreads>"
  exit 0
fi
[ -n "${SWEEP_LOG:-}" ] && echo "$1 $2" >> "$SWEEP_LOG"
[ -n "${SWEEP_SLEEP:-}" ] && sleep "$SWEEP_SLEEP"
cat "$here/good-10-4.txt"
