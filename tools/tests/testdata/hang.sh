#!/bin/sh
# Stands in for a program that never ends: run without arguments it prints
# the programs' usage line; with any, it notes its pid (the leader of its
# process group) in $HANG_PIDS, starts a child that sleeps as well, and sleeps.
if [ $# -eq 0 ]; then
  echo "usage: $0 <nTotalElements> <nThreads>"
  exit 0
fi
sleep 600 &
[ -n "${HANG_PIDS:-}" ] && echo $$ >> "$HANG_PIDS"
sleep 600
