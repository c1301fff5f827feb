#!/bin/sh
# tools/sweep.py over ranks on namespace hosts, one rank a host: the sweep's
# model measured beside every point, over real TCP links.
#   sweep_hosts.sh BUILD OUT [SWEEP OPTIONS...]
# HOSTS=8 (the most ranks; --ranks defaults to 1, 2, 4, ... up to it)
# DELAY_MS= (empty: plain links; a number: links through hub and filter,
# delayed that many whole milliseconds) MPIRUN=mpirun
set -u
build=${1:?usage: sweep_hosts.sh BUILD OUT [SWEEP OPTIONS...]}
out=${2:?usage: sweep_hosts.sh BUILD OUT [SWEEP OPTIONS...]}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
CLUSTER_TAG=${CLUSTER_TAG:-pssweep}
. "$here/netns_cluster.sh"
HOSTS=${HOSTS:-8}
DELAY_MS=${DELAY_MS:-}
MPIRUN=${MPIRUN:-mpirun}
why=$(cluster_check) || { echo "sweep_hosts: $why" >&2; exit 2; }
cluster_up "$HOSTS" $DELAY_MS || { echo "sweep_hosts: no cluster of $HOSTS hosts" >&2; exit 1; }
launcher=$(cluster_launcher "$MPIRUN" 1)
ranks=
r=1
while [ $r -le "$HOSTS" ]; do
  ranks=$ranks${ranks:+,}$r
  r=$((r * 2))
done
[ $((r / 2)) -eq "$HOSTS" ] || ranks=$ranks,$HOSTS
flags=--bind-to\ none
[ "$HOSTS" -gt "$(nproc)" ] && flags="$flags --mca mpi_yield_when_idle 1"
python3 "$here/../../tools/sweep.py" --exe "$build/prefixsum_mpi" --ranks "$ranks" \
  --launcher "$launcher -np {ranks} $flags" --out "$out" "$@"
