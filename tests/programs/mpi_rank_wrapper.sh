#!/bin/sh
# Runs "$@" as one rank of an MPI job. On the rank named by WRAP_RANK it first
# sets a virtual-memory limit of WRAP_ULIMIT_KB, or kills the program
# WRAP_KILL_AFTER seconds after starting it, as a crashing host would.
# WRAP_MASKS ("0-3 0-3 4-7 4-7") starts rank r on the r-th CPU list, as
# taskset -c would bind it.
rank=${OMPI_COMM_WORLD_RANK:-}
if [ "$rank" = "${WRAP_RANK:-}" ]; then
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
if [ -n "${WRAP_MASKS:-}" ]; then
  mask=$(echo $WRAP_MASKS | cut -d' ' -f$((rank + 1)))
  set -- taskset -c "$mask" "$@"
fi
exec "$@"
