#!/bin/sh
# Stands in for mpirun: notes the rank count in $SWEEP_LOG and runs the
# program once.
[ "$1" = -np ] || { echo "fake-mpirun: expected -np first" >&2; exit 2; }
[ -n "${SWEEP_LOG:-}" ] && echo "np $2" >> "$SWEEP_LOG"
shift 2
exec "$@"
