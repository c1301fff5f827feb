#!/bin/sh
# Stands in for a launcher that leaves a process of its own session holding
# the output pipes ($SWEEP_LEFT gets its pid), then runs the program as it was
# given, "leave-behind.sh -np P PROGRAM ARGS...".
setsid sleep 120 &
echo $! > "$SWEEP_LEFT"
SWEEP_RANKS=$2
export SWEEP_RANKS
shift 2
exec "$@"
