#!/bin/sh
# Stands in for mpirun: notes the rank count in $SWEEP_LOG and runs the
# program once, telling it the rank count in $SWEEP_RANKS.
[ "$1" = -np ] || { echo "fake-mpirun: expected -np first" >&2; exit 2; }
[ -n "${SWEEP_LOG:-}" ] && echo "np $2" >> "$SWEEP_LOG"
SWEEP_RANKS=$2
export SWEEP_RANKS
shift 2
exec "$@"
