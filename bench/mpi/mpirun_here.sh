#!/bin/sh
# mpirun on this host with its ranks on the CPUs this shell may use. mpirun
# binds from core 0 of the machine whatever the caller's mask (taskset, a
# container's or a job's CPUs), so here each rank's CPUs are written into a
# rankfile from the mask instead: rank r gets the r-th T of the allowed CPUs,
# in order. On every CPU that is the binding mpirun makes itself.
#
#   bench/mpi/mpirun_here.sh -np P [--map-by slot:PE=T | --map-by core] \
#       [--bind-to core] [other mpirun options] PROGRAM ARGS...
#
# T is 1 without PE. The mapping and binding go into the rankfile; every
# other option goes to mpirun as given. One host only: a hostfile, a host
# list or another mapping is refused (several hosts: mpirun itself, or srun
# in a Slurm job). MPIRUN names the mpirun (default: mpirun). Status 2 for
# what it refuses, mpirun's status otherwise.
set -eu

refuse() {
  echo "mpirun_here: $*" >&2
  exit 2
}

ranks=""
per_rank=1
n=$#
i=0
# the options it reads are taken out; the rest keep their order
while [ $i -lt $n ]; do
  a=$1
  shift
  i=$((i + 1))
  case $a in
    -np | -n | --np | -c)
      [ $i -lt $n ] || refuse "$a needs a rank count"
      ranks=$1
      shift
      i=$((i + 1))
      ;;
    --map-by)
      [ $i -lt $n ] || refuse "--map-by needs a mapping"
      case $1 in
        slot:PE=* | slot:pe=*) per_rank=${1#slot:??=} ;;
        core | slot) per_rank=1 ;;
        *) refuse "--map-by $1: on one host this takes slot:PE=T or core (several hosts: mpirun itself)" ;;
      esac
      shift
      i=$((i + 1))
      ;;
    --bind-to)
      [ $i -lt $n ] || refuse "--bind-to needs a unit"
      [ "$1" = core ] || refuse "--bind-to $1: the rankfile binds each rank to its cores"
      shift
      i=$((i + 1))
      ;;
    --hostfile | --machinefile | -hostfile | -machinefile | -H | --host | -host | --rankfile | -rf)
      refuse "$a: one host only (several hosts: mpirun itself, or srun in a Slurm job)"
      ;;
    *) set -- "$@" "$a" ;;
  esac
done
case $ranks in '' | *[!0-9]* | 0) refuse "give the rank count as -np P (P from 1)" ;; esac
case $per_rank in '' | *[!0-9]* | 0) refuse "PE=$per_rank is not a CPU count (from 1)" ;; esac

# the allowed CPUs, one a line, in order
allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' '\n' |
  awk -F- '{ last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) print c }')
count=$(echo "$allowed" | grep -c .)
need=$((ranks * per_rank))
if [ "$need" -gt "$count" ]; then
  refuse "$ranks ranks x $per_rank CPUs need $need CPUs; this shell may use $count" \
    "($(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status))"
fi

rankfile=$(mktemp "${TMPDIR:-/tmp}/mpirun_here.XXXXXX")
trap 'rm -f "$rankfile"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
echo "$allowed" | head -n "$need" | awk -v t="$per_rank" '
  { cpus = (NR - 1) % t == 0 ? $1 : cpus "," $1 }
  NR % t == 0 { printf "rank %d=localhost slot=%s\n", NR / t - 1, cpus }' > "$rankfile"

# the rankfile's slots are the kernel's CPU numbers, as the mask gives them
status=0
"${MPIRUN:-mpirun}" -np "$ranks" --rankfile "$rankfile" --mca rmaps_rank_file_physical 1 \
  "$@" || status=$?
exit $status
