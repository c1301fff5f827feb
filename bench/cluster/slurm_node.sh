#!/bin/sh
# A one-node Slurm from Debian's packages (slurmctld slurmd slurm-client
# munge), for the tests and for trying the cluster recipes on one machine.
# Everything lives in DIR: a munge key and daemon on a socket of their own,
# slurm.conf (point SLURM_CONF at DIR/slurm.conf), the daemons' state, logs
# and pids; nothing under /etc is touched.
#
#   bench/cluster/slurm_node.sh start DIR   # prints "export SLURM_CONF=..."
#   bench/cluster/slurm_node.sh status DIR  # the node's state (sinfo)
#   bench/cluster/slurm_node.sh stop DIR    # ends the daemons it started
#
# Needs root (slurmd runs jobs as their users). The node gets the CPUs and
# memory `slurmd -C` reads; task/cgroup where the cgroup v1 cpuset and
# freezer hierarchies are mounted (each job's tasks kept to its CPUs),
# task/affinity otherwise. SLURM_NODE_PORT (default: a free one) is the
# controller's port, the next one slurmd's; SLURM_NODE_WAIT_S (default 60)
# bounds the wait for the node to be idle.
#
# A daemon is this node's only where its command line names DIR's files
# (slurm.conf, munge's socket): stop ends those and no other process, whatever
# the pid files say. start and stop hold a lock on DIR (DIR/node.lock), so a
# second start at the same time refuses; start refuses where DIR's node runs
# and ends what a crashed start left (a munged without its controller). DIR
# and the port are checked before anything starts; a start that fails ends
# what it started. Status 77 where it cannot start here (not root, a package
# missing), 2 for a bad command line, DIR or port, 1 where it started and
# failed or DIR is busy.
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
refuse() { # bad input: nothing was started
  echo "slurm_node: $*" >&2
  exit 2
}

# DIR goes into slurm.conf, whose values cannot be quoted: blanks, '#', '%'
# (Slurm's own expansions) and the like would be read as something else
case $dir in
  '') refuse "DIR is empty" ;;
  *[!A-Za-z0-9._/+-]*) refuse "DIR '$dir' has a character other than letters, digits and . _ / + - (slurm.conf cannot hold it): choose another" ;;
esac
dir=$(realpath -m -- "$dir")
case $dir in
  /) refuse "DIR is /: give the node a folder of its own" ;;
  *[!A-Za-z0-9._/+-]*) refuse "DIR resolves to '$dir', which has a character slurm.conf cannot hold: choose another" ;;
esac
conf=$dir/slurm.conf
socket=$dir/munge/socket

# Whether pid $1 is daemon $2 of this node: its name, and its command line
# naming this node's file (one argument, compared whole).
ours() {
  comm=
  { read -r comm < "/proc/$1/comm"; } 2>/dev/null || return 1
  [ "$comm" = "$2" ] || return 1
  case $2 in munged) mine="--socket=$socket" ;; *) mine=$conf ;; esac
  tr '\0' '\n' < "/proc/$1/cmdline" 2>/dev/null | grep -qxF -e "$mine"
}

# The pids of this node's daemon $1: whichever processes of that name name
# this node's files, found in /proc (a pid file can be stale or lost).
pids_of() {
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    if ours "$p" "$1"; then echo "$p"; fi
  done
}

# Ends this node's daemon $1: SIGTERM, then SIGKILL after 5 s; each pid is
# checked again before every signal, since it may have ended and been reused.
stop_daemon() {
  for pid in $(pids_of "$1"); do
    ours "$pid" "$1" && kill "$pid" 2>/dev/null || true
    i=0
    while ours "$pid" "$1" && [ $i -lt 50 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    if ours "$pid" "$1"; then
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
  rm -f "$dir/$1.pid"
}

# the jobs still running first, then the daemons (slurmd ends its steps)
stop_node() {
  if [ -f "$conf" ] && [ -n "$(pids_of slurmctld)" ]; then
    SLURM_CONF=$conf timeout 20 scancel --quiet --user="$(id -un)" 2>/dev/null || true
  fi
  for d in slurmd slurmctld munged; do
    stop_daemon "$d"
  done
}

# DIR's lock on descriptor 9, for start (at once, or refuse) and stop (wait)
lock_dir() {
  exec 9>> "$dir/node.lock"
  if [ "$1" = now ]; then
    flock -n 9 || fail "another start or stop runs on $dir: wait for it, or stop the node"
  else
    flock -w 120 9 || fail "$dir is held by another start or stop for more than 120 s"
  fi
}

if [ "$cmd" = stop ]; then
  [ -d "$dir" ] || exit 0
  lock_dir wait
  stop_node
  exit 0
fi

if [ "$cmd" = status ]; then
  [ -f "$conf" ] || fail "no node in $dir (start it first)"
  SLURM_CONF=$conf sinfo --noheader --Node --format="%N %T %c"
  exit $?
fi

# the port before anything starts: a number, its pair within 1024..65535
if [ -n "${SLURM_NODE_PORT:-}" ]; then
  case $SLURM_NODE_PORT in
    *[!0-9]* | 0*) refuse "SLURM_NODE_PORT='$SLURM_NODE_PORT' is not a port number" ;;
  esac
  if [ ${#SLURM_NODE_PORT} -gt 5 ] || [ "$SLURM_NODE_PORT" -lt 1024 ] ||
     [ "$SLURM_NODE_PORT" -gt 65534 ]; then
    refuse "SLURM_NODE_PORT=$SLURM_NODE_PORT is out of range: the controller's port and the next one (slurmd's) must lie in 1024..65535"
  fi
fi
wait_s=${SLURM_NODE_WAIT_S:-60}
case $wait_s in '' | *[!0-9]*) refuse "SLURM_NODE_WAIT_S='$wait_s' is not a number of seconds" ;; esac

[ "$(id -u)" -eq 0 ] || cannot "needs root (slurmd runs each job as its user)"
PATH=$PATH:/usr/sbin
for p in munged slurmctld slurmd srun sbatch sinfo scontrol scancel python3 flock; do
  command -v "$p" >/dev/null 2>&1 ||
    cannot "$p not found (apt-get install slurmctld slurmd slurm-client munge python3 util-linux)"
done

mkdir -p "$dir" || refuse "cannot make $dir"
lock_dir now
running=""
for d in munged slurmctld slurmd; do
  if [ -n "$(pids_of "$d")" ]; then running="$running $d"; fi
done
if [ "$running" = " munged slurmctld slurmd" ]; then
  fail "a node already runs from $dir (stop it first)"
fi
if [ -n "$running" ]; then
  echo "slurm_node: ending what an earlier start left in $dir:$running" >&2
  stop_node
fi

# from here on, a start that fails ends what it started
started=no
trap 'status=$?; [ $started = yes ] || stop_node; exit $status' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# a free port for the controller and the next for slurmd; a given pair must be free
SLURM_NODE_PORT=$(python3 -c '
import socket, sys
given = sys.argv[1]
for port in [int(given)] if given else range(16817, 30000, 2):
    try:
        with socket.socket() as a, socket.socket() as b:
            a.bind(("", port)); b.bind(("", port + 1))
        print(port); break
    except OSError:
        pass' "${SLURM_NODE_PORT:-}")
[ -n "$SLURM_NODE_PORT" ] || fail "no free port pair (the given one is taken, or none from 16817)"

# a new node each time: its key is new, so an earlier node's jobs and state
# mean nothing to it
rm -rf "$dir/state" "$dir/spool"
mkdir -p "$dir/state" "$dir/spool" "$dir/munge"
chmod 700 "$dir/munge"
rm -f "$dir/munged.pid" "$dir/slurmctld.pid" "$dir/slurmd.pid"

# munge: a key of its own and a daemon on a socket of its own (the daemons
# do not inherit the lock)
dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 2>/dev/null
chmod 400 "$dir/munge/munge.key"
munged --force --key-file="$dir/munge/munge.key" --socket="$socket" \
  --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munge/seed" 9>&- ||
  fail "munged did not start (see $dir/munged.log)"

# the node as slurmd reads it: CPUs, sockets, cores, threads, memory
node=$(slurmd -C | sed -n 's/^NodeName=//p' | head -n 1)
[ -n "$node" ] || fail "slurmd -C gave no node line"
name=${node%% *}
hardware=${node#* }
host=$(hostname -s)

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
# The timeouts outlast a machine that pauses (a virtual machine snapshotted)
# or is loaded: a message slurmd cannot answer within MessageTimeout fails a
# job's launch, and a failed launch would requeue the job for later, which
# leaves sbatch --wait and srun waiting; without requeueing it fails at once.

cat > "$dir/slurm.conf" <<EOF
ClusterName=prefixsum
SlurmctldHost=$host
SlurmctldPort=$SLURM_NODE_PORT
SlurmdPort=$((SLURM_NODE_PORT + 1))
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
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
MessageTimeout=60
SlurmdTimeout=120
JobRequeue=0
InactiveLimit=0
KillWait=5
MinJobAge=30
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
NodeName=$name NodeHostname=$host $hardware State=UNKNOWN
PartitionName=debug Nodes=$name Default=YES MaxTime=INFINITE State=UP OverSubscribe=NO
EOF

export SLURM_CONF=$conf
slurmctld -f "$conf" 9>&- || fail "slurmctld did not start (see $dir/slurmctld.log)"
slurmd -f "$conf" -N "$name" 9>&- || fail "slurmd did not start (see $dir/slurmd.log)"

# bounded wait for the node to take jobs
start=$(date +%s)
while :; do
  state=$(sinfo --noheader --Node --format=%T 2>/dev/null | head -n 1 || true)
  case $state in idle*) break ;; esac
  if [ $(($(date +%s) - start)) -ge "$wait_s" ]; then
    echo "slurm_node: the node is '${state:-not answering}' after ${wait_s} s; last log lines:" >&2
    tail -n 5 "$dir/slurmctld.log" "$dir/slurmd.log" >&2 || true
    exit 1
  fi
  sleep 0.5
done
started=yes
echo "slurm_node: node $name idle ($hardware; $task) after $(($(date +%s) - start)) s" >&2
echo "export SLURM_CONF=$SLURM_CONF"
