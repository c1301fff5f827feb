#!/bin/sh
# A job across H hosts: network namespaces of this machine play the hosts
# (bench/cluster/netns_cluster.sh), two ranks on each, talking TCP over the
# virtual links. The job must verify with the single rank's answer, and the
# report and the placement lines must name the hosts.
#   mpi_hosts.sh PREFIXSUM_MPI MPIRUN NETNS_CLUSTER_SH [H]
# Exit status 77 (skipped) where namespaces cannot be made.
set -u
exe=$1
mpirun=$2
. "$3"
hosts=${4:-2}
ranks=$((2 * hosts))

why=$(cluster_check) || { echo "skipped: $why"; exit 77; }
cluster_up "$hosts" || { echo "could not build a cluster of $hosts hosts"; exit 1; }
work=$CLUSTER_DIR

# the answer one rank gives, for comparison
expected=$(OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 timeout 60 \
  "$mpirun" --bind-to none -np 1 "$exe" 100003 2 | grep '^Last prefix sum:')

out=$work/out
PREFIXSUM_PLACEMENT=1 CLUSTER_TIMEOUT=120 cluster_mpirun "$mpirun" --host "$(cluster_hosts 2)" \
  -np $ranks --bind-to none -x PREFIXSUM_PLACEMENT "$exe" 100003 2 >"$out" 2>"$work/err"
status=$?
cat "$out"
fail() {
  echo "$*"
  echo "--- standard error ---"
  cat "$work/err"
  exit 1
}
[ $status -eq 0 ] || fail "mpirun across the namespaces ended with status $status"
grep -qx "will use $ranks ranks x 2 threads to calculate prefix-sum of 100003 total elements" \
  "$out" && grep -qx "$expected" "$out" &&
  [ "$(tail -n 1 "$out")" = "Prefix Sum verified correctly." ] ||
  fail "expected $ranks ranks on $hosts hosts to verify with '$expected'"
grep -Eq "^Loop time over ranks: .* \(rank [0-9]+ on host-[0-9]+\)$" "$out" &&
  grep -Eq "^Longest exchange wait: .* \(rank [0-9]+ on host-[0-9]+\)$" "$out" ||
  fail "the report does not name the hosts of its slowest ranks"
# ranks are placed by slot: 0 and 1 on host-1, 2 and 3 on host-2, ...; each
# starts on its host's CPUs
expand() {
  echo "$1" | awk -F, '{ for (i = 1; i <= NF; i++) { k = split($i, r, "-")
    for (c = r[1]; c <= (k > 1 ? r[2] : r[1]); c++) print c } }'
}
r=0
while [ $r -lt $ranks ]; do
  h=$((r / 2 + 1))
  line=$(grep "^prefixsum_mpi: rank $r on host-$h: workers on CPUs " "$work/err")
  [ -n "$line" ] || fail "no placement line for rank $r on host-$h"
  mask=$(echo "$line" | sed 's/.* of \([0-9,-]*\); .*/\1/')
  [ "$(expand "$mask")" = "$(expand "$(cluster_cpus $h)")" ] ||
    fail "rank $r started on CPUs $mask, not on host-$h's $(cluster_cpus $h)"
  r=$((r + 1))
done
echo "verified across $hosts hosts"
