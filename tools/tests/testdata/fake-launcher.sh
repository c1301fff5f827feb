#!/bin/sh
# Stands in for a launcher given as a template, "fake-launcher.sh -n P -c T
# PROGRAM ARGS...": notes "launch -n P -c T" in $SWEEP_LOG and runs the
# program once, telling it the rank count in $SWEEP_RANKS.
[ "$1" = -n ] && [ "$3" = -c ] || { echo "fake-launcher: expected -n P -c T first" >&2; exit 2; }
[ -n "${SWEEP_LOG:-}" ] && echo "launch -n $2 -c $4" >> "$SWEEP_LOG"
SWEEP_RANKS=$2
export SWEEP_RANKS
shift 4
exec "$@"
