#!/bin/sh
# prefixsum_mpi against its model over namespace hosts, one rank a host
# (model_check.py through the cluster's launcher). The hosts share this
# machine's memory, so the memory term is that of all ranks together.
#   model_hosts.sh BUILD [OUT]
# HOSTS=8 (the largest count; the points run 2, 4, ... up to it)
# DELAY_MS= (empty: plain links; a number: links through hub and filter,
# delayed that many whole milliseconds) ELEMENTS="1000000 20000000" ROUNDS=3
# THREADS=1 MPIRUN=mpirun MPIRUN_FLAGS=
set -u
build=${1:?usage: model_hosts.sh BUILD [OUT]}
[ -n "${2:-}" ] && exec >"$2"
here=$(cd "$(dirname "$0")" && pwd)
CLUSTER_TAG=${CLUSTER_TAG:-psbench}
. "$here/netns_cluster.sh"
HOSTS=${HOSTS:-8}
DELAY_MS=${DELAY_MS:-}
ELEMENTS=${ELEMENTS:-1000000 20000000}
ROUNDS=${ROUNDS:-3}
THREADS=${THREADS:-1}
MPIRUN=${MPIRUN:-mpirun}
MPIRUN_FLAGS=${MPIRUN_FLAGS:-}
why=$(cluster_check) || { echo "model_hosts: $why" >&2; exit 2; }
cluster_up "$HOSTS" $DELAY_MS || { echo "model_hosts: no cluster of $HOSTS hosts" >&2; exit 1; }
launcher=$(cluster_launcher "$MPIRUN" 1)
[ "$HOSTS" -gt "$(nproc)" ] && MPIRUN_FLAGS="$MPIRUN_FLAGS --mca mpi_yield_when_idle 1"
points=
h=2
while [ $h -le "$HOSTS" ]; do
  points=$points${points:+,}${h}x$THREADS
  h=$((h * 2))
done
[ $((h / 2)) -eq "$HOSTS" ] || points=$points,${HOSTS}x$THREADS
echo "# model_hosts: HOSTS=$HOSTS DELAY_MS='$DELAY_MS' ELEMENTS='$ELEMENTS' ROUNDS=$ROUNDS"
python3 "$here/model_check.py" --build "$build" \
  --launcher "$launcher -np {ranks} --bind-to none $MPIRUN_FLAGS" --points "$points" \
  --elements "$(echo $ELEMENTS | tr ' ' ,)" --rounds "$ROUNDS"
