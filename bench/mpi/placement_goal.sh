#!/bin/sh
# prefixsum on all cores beside prefixsum_mpi with the same cores split into
# ranks, started with mpirun's default binding (no --bind-to, no --map-by:
# Open MPI binds more than two ranks to a socket or NUMA node each), the
# runs interleaved in every round. With BASE, a second build's prefixsum_mpi
# runs beside, in the same rounds (the landed one, say).
#   placement_goal.sh BUILD [OUT]
# To OUT (default standard output): a line a run,
#   round=R build=B program=P ranks=P threads=T elements=N seconds=S
# then the medians, and each split's elements per second over prefixsum's.
# ELEMENTS=20000000 ROUNDS=5 SPLITS="15x1 5x3" (default: C x 1 and the split
# nearest the square root, C the CPUs allowed) MPIRUN=mpirun BASE=
set -u
build=${1:?usage: placement_goal.sh BUILD [OUT]}
[ -n "${2:-}" ] && exec >"$2"
ELEMENTS=${ELEMENTS:-20000000}
ROUNDS=${ROUNDS:-5}
MPIRUN=${MPIRUN:-mpirun}
BASE=${BASE:-}
cores=$(nproc)
[ "$cores" -gt 63 ] && cores=63
if [ -z "${SPLITS:-}" ]; then
  t=1
  d=1
  while [ $((d * d)) -le "$cores" ]; do
    [ $((cores % d)) -eq 0 ] && t=$d
    d=$((d + 1))
  done
  SPLITS="${cores}x1 $((cores / t))x$t"
fi
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
runs=$(mktemp)
trap 'rm -f "$runs" "$runs.err"' EXIT

seconds() { sed -n 's/^total_time_in_seconds: \([0-9.]*\) s.*/\1/p'; }

echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) $(uname -n), $cores CPUs allowed, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# ELEMENTS=$ELEMENTS ROUNDS=$ROUNDS SPLITS='$SPLITS' BASE='$BASE'"
round=1
while [ $round -le "$ROUNDS" ]; do
  s=$("$build/prefixsum" "$ELEMENTS" "$cores" | seconds)
  echo "round=$round build=$build program=prefixsum ranks=1 threads=$cores elements=$ELEMENTS seconds=${s:-failed}"
  for split in $SPLITS; do
    p=${split%x*}
    t=${split#*x}
    for b in "$build" $BASE; do
      s=$("$MPIRUN" -np "$p" "$b/prefixsum_mpi" "$ELEMENTS" "$t" 2>"$runs.err" | seconds)
      echo "round=$round build=$b program=prefixsum_mpi ranks=$p threads=$t elements=$ELEMENTS seconds=${s:-failed}"
      # its warnings stay with the run
      sed 's/^/# stderr: /' "$runs.err"
    done
  done
  round=$((round + 1))
done | tee "$runs"

awk '
  /^#/ { next }
  { for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
    key = f["build"] " " f["program"] " " f["ranks"] "x" f["threads"]
    n[key]++; v[key, n[key]] = f["seconds"]; elements = f["elements"]
    if (f["program"] == "prefixsum") single = key }
  function median(k,   i, j, t, m) {
    m = n[k]
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++)
      if (v[k, j] < v[k, i]) { t = v[k, i]; v[k, i] = v[k, j]; v[k, j] = t }
    return m % 2 ? v[k, (m + 1) / 2] : (v[k, m / 2] + v[k, m / 2 + 1]) / 2 }
  END {
    s = median(single)
    for (k in n) {
      m = median(k)
      printf "median %s: %.6f s, %.3g elements/s, %.3f x prefixsum\n", k, m, elements * 1000 / m, s / m
    }
  }' "$runs" | sort
