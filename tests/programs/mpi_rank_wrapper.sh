#!/bin/sh
# Runs "$@" as one rank of an MPI job. On the rank named by WRAP_RANK it first
# sets a virtual-memory limit of WRAP_ULIMIT_KB, or kills the program
# WRAP_KILL_AFTER seconds after starting it, as a crashing host would.
# WRAP_MASKS ("0-3 0-3 4-7 4-7") starts rank r on the r-th CPU list, as
# taskset -c would bind it; with WRAP_THREADS_TO, the CPU lists of the
# program's threads (all but its first) are sampled while it runs into
# WRAP_THREADS_TO/rank-r, one "TID CPULIST" a line.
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
[ -n "${WRAP_THREADS_TO:-}" ] || exec "$@"

"$@" &
pid=$!
out=$WRAP_THREADS_TO/rank-$rank
# until it ends (a zombie until the wait below)
while state=$(sed 's/.*) //' /proc/$pid/stat 2>/dev/null) && [ "${state%% *}" != Z ]; do
  grep -H '^Cpus_allowed_list' /proc/$pid/task/*/status 2>/dev/null |
    sed -n "/\/task\/$pid\//d; s|^/proc/$pid/task/\([0-9]*\)/status:Cpus_allowed_list:[[:space:]]*|\1 |p" >>"$out"
  sleep 0.01
done
wait $pid
