#!/bin/sh
# Runs "$@" as one rank of an MPI job. On the rank named by WRAP_RANK it first
# sets a virtual-memory limit of WRAP_ULIMIT_KB, or kills the program
# WRAP_KILL_AFTER seconds after starting it, as a crashing host would.
if [ "${OMPI_COMM_WORLD_RANK:-}" = "${WRAP_RANK:-}" ]; then
  if [ -n "${WRAP_ULIMIT_KB:-}" ]; then
    ulimit -s 8192
    ulimit -v "$WRAP_ULIMIT_KB"
  fi
  if [ -n "${WRAP_KILL_AFTER:-}" ]; then
    "$@" &
    pid=$!
    sleep "$WRAP_KILL_AFTER"
    kill -KILL "$pid"
    wait "$pid"
    exit $?
  fi
fi
exec "$@"
