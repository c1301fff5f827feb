#!/bin/sh
# A one-node Slurm from Debian's packages (slurmctld slurmd slurm-client
# munge), for the tests and for trying the cluster recipes on one machine.
# Everything lives in DIR: a munge key and daemon on a socket of their own,
# slurm.conf (point SLURM_CONF at DIR/slurm.conf), the daemons' state, logs
# and pids; nothing under /etc is touched.
#
#   bench/cluster/slurm_node.sh start DIR   # prints "export SLURM_CONF=..."
#   bench/cluster/slurm_node.sh status DIR  # the node's state (sinfo)
#   bench/cluster/slurm_node.sh stop DIR    # ends the daemons it started, by pid
#
# Needs root (slurmd runs jobs as their users). The node gets the CPUs and
# memory `slurmd -C` reads; task/cgroup where the cgroup v1 cpuset and
# freezer hierarchies are mounted (each job's tasks kept to its CPUs),
# task/affinity otherwise. SLURM_NODE_PORT (default: a free one) is the
# controller's port, the next one slurmd's; SLURM_NODE_WAIT_S (default 60)
# bounds the wait for the node to be idle. Status 77 where it cannot start
# here (not root, a package missing), 1 where it started and failed.
set -eu

usage() {
  echo "usage: $0 start|stop|status DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
cmd=$1
dir=$2
case $cmd in start | stop | status) ;; *) usage ;; esac

cannot() { # a machine where the node cannot run: status 77
  echo "slurm_node: $*" >&2
  exit 77
}
fail() {
  echo "slurm_node: $*" >&2
  exit 1
}

# ends the daemon whose pid file is $1, by its pid, if it is still that daemon
stop_pid() {
  pidfile=$1 name=$2
  [ -s "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  if [ -r "/proc/$pid/comm" ] && [ "$(cat "/proc/$pid/comm")" = "$name" ]; then
    kill "$pid" 2>/dev/null || true
    i=0
    while [ -e "/proc/$pid" ] && [ $i -lt 50 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    if [ -e "/proc/$pid" ]; then
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$pidfile"
}

if [ "$cmd" = stop ]; then
  # the jobs still running first, then the daemons (slurmd ends its steps)
  if [ -f "$dir/slurm.conf" ] && [ -s "$dir/slurmctld.pid" ]; then
    SLURM_CONF=$dir/slurm.conf scancel --quiet --user="$(id -un)" 2>/dev/null || true
  fi
  stop_pid "$dir/slurmd.pid" slurmd
  stop_pid "$dir/slurmctld.pid" slurmctld
  stop_pid "$dir/munged.pid" munged
  exit 0
fi

if [ "$cmd" = status ]; then
  [ -f "$dir/slurm.conf" ] || fail "no node in $dir (start it first)"
  SLURM_CONF=$dir/slurm.conf sinfo --noheader --Node --format="%N %T %c"
  exit $?
fi

[ "$(id -u)" -eq 0 ] || cannot "needs root (slurmd runs each job as its user)"
for p in munged slurmctld slurmd srun sbatch sinfo scontrol; do
  command -v "$p" >/dev/null 2>&1 || [ -x "/usr/sbin/$p" ] ||
    cannot "$p not found (apt-get install slurmctld slurmd slurm-client munge)"
done
PATH=$PATH:/usr/sbin
if [ -s "$dir/slurmctld.pid" ] && [ -e "/proc/$(cat "$dir/slurmctld.pid")" ]; then
  fail "a node already runs from $dir (stop it first)"
fi
mkdir -p "$dir/state" "$dir/spool" "$dir/munge"
dir=$(cd "$dir" && pwd)
chmod 700 "$dir/munge"

# munge: a key of its own and a daemon on a socket of its own
dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 2>/dev/null
chmod 400 "$dir/munge/munge.key"
munged --force --key-file="$dir/munge/munge.key" --socket="$dir/munge/socket" \
  --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munge/seed" ||
  fail "munged did not start (see $dir/munged.log)"

# the node as slurmd reads it: CPUs, sockets, cores, threads, memory
node=$(slurmd -C | sed -n 's/^NodeName=//p' | head -n 1)
[ -n "$node" ] || fail "slurmd -C gave no node line"
name=${node%% *}
hardware=${node#* }
host=$(hostname -s)

# a free port for the controller and the next for slurmd, unless given
if [ -z "${SLURM_NODE_PORT:-}" ]; then
  SLURM_NODE_PORT=$(python3 -c '
import socket
for port in range(16817, 30000, 2):
    try:
        with socket.socket() as a, socket.socket() as b:
            a.bind(("", port)); b.bind(("", port + 1))
        print(port); break
    except OSError:
        pass')
fi
[ -n "$SLURM_NODE_PORT" ] || fail "no free port pair from 16817"

# the jobs' tasks kept to their CPUs by cgroups where the hierarchies are here
if [ -d /sys/fs/cgroup/cpuset ] && [ -d /sys/fs/cgroup/freezer ] &&
   grep -q ' /sys/fs/cgroup/cpuset cgroup ' /proc/mounts; then
  task=task/cgroup,task/affinity
  proctrack=proctrack/cgroup
  cat > "$dir/cgroup.conf" <<EOF
CgroupPlugin=cgroup/v1
CgroupMountpoint=/sys/fs/cgroup
ConstrainCores=yes
EOF
else
  task=task/affinity
  proctrack=proctrack/linuxproc
  : > "$dir/cgroup.conf"
fi
# job ids apart from another node started at the same time (their cgroups
# are named by job id)
first_job=$(( ($$ % 20000) * 100 + 1000 ))

cat > "$dir/slurm.conf" <<EOF
ClusterName=prefixsum
SlurmctldHost=$host
SlurmctldPort=$SLURM_NODE_PORT
SlurmdPort=$((SLURM_NODE_PORT + 1))
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool/%n
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
FirstJobId=$first_job
ProctrackType=$proctrack
TaskPlugin=$task
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
ReturnToService=2
SlurmdTimeout=60
InactiveLimit=0
KillWait=5
MinJobAge=30
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
NodeName=$name NodeHostname=$host $hardware State=UNKNOWN
PartitionName=debug Nodes=$name Default=YES MaxTime=INFINITE State=UP OverSubscribe=NO
EOF

export SLURM_CONF=$dir/slurm.conf
slurmctld -f "$SLURM_CONF" || fail "slurmctld did not start (see $dir/slurmctld.log)"
slurmd -f "$SLURM_CONF" -N "$name" || fail "slurmd did not start (see $dir/slurmd.log)"

# bounded wait for the node to take jobs
wait_s=${SLURM_NODE_WAIT_S:-60}
start=$(date +%s)
while :; do
  state=$(sinfo --noheader --Node --format=%T 2>/dev/null | head -n 1 || true)
  case $state in idle*) break ;; esac
  if [ $(($(date +%s) - start)) -ge "$wait_s" ]; then
    echo "slurm_node: the node is '${state:-not answering}' after ${wait_s} s; last log lines:" >&2
    tail -n 5 "$dir/slurmctld.log" "$dir/slurmd.log" >&2 || true
    "$0" stop "$dir"
    exit 1
  fi
  sleep 0.5
done
echo "slurm_node: node $name idle ($hardware; $task) after $(($(date +%s) - start)) s" >&2
echo "export SLURM_CONF=$SLURM_CONF"
