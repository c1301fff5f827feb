#!/bin/sh
# One run of prefixsum_mpi as a Slurm batch job: 4 nodes, 2 ranks a node, 8
# threads a rank, 4e9 elements (5e8 a rank).
#
#   sbatch bench/cluster/prefixsum.sbatch [BUILD [ELEMENTS]]
#
# What it assumes:
# - Submitted from the repository's top folder, on a file system every node
#   sees: BUILD (default build) and tools/ are read relative to it, and the
#   job starts where sbatch was run.
# - Nodes of 16 cores or more and 20 GB or more for the job: a rank holds
#   its block's input and output, 16 bytes an element, 8 GB for 5e8, 16 GB
#   for the node's two ranks; --mem leaves room beside them.
# - Your site's account and partition: add them on sbatch's command line
#   (sbatch -A ACCOUNT -p PARTITION ...) or take one '#' off the two '##SBATCH'
#   lines below. Options on sbatch's command line override every line here
#   (sbatch --nodes=1 ... for one node: 2 ranks hold up to 1e9 elements).
# - The MPI prefixsum_mpi was built with, loaded where the 'module' line
#   below is, and srun's PMIx (srun --mpi=list); python3 on the first node,
#   which reads the program's limits and its verdict line from tools/.
# Output: slurm-JOBID.out in the folder sbatch was run from (the report, each
# rank's placement line); the job succeeded when its last report line is
# "Prefix Sum verified correctly." and Slurm shows it COMPLETED with exit
# code 0. Any other end fails the job (non-zero status): a count the ranks
# cannot hold (checked before srun), a failed run, a report without the
# verdict.
#
# Time: the model gives 0.28 s a call over 5e8 elements a rank at a host's
# 84.6 GB/s shared by 2 ranks, so 284 s for the 1000 calls, and a fill of
# about 10 s; --time leaves three times that.
#SBATCH --job-name=prefixsum
#SBATCH --nodes=4
#SBATCH --ntasks-per-node=2
#SBATCH --cpus-per-task=8
#SBATCH --mem=20G
#SBATCH --time=00:15:00
#SBATCH --exclusive
##SBATCH --account=ACCOUNT
##SBATCH --partition=PARTITION
set -eu
# module load openmpi   # the MPI prefixsum_mpi was built with, if your site uses modules
build=${1:-build}
elements=${2:-4000000000}
ranks=${SLURM_NTASKS:?run this through sbatch}
threads=${SLURM_CPUS_PER_TASK:?give --cpus-per-task (the threads a rank)}

stop() {
  echo "prefixsum.sbatch: $*" >&2
  exit 1
}
[ -x "$build/prefixsum_mpi" ] ||
  stop "no $build/prefixsum_mpi here ($(pwd)): submit from the repository, BUILD its build folder"
command -v python3 >/dev/null 2>&1 || stop "python3 not found on $(hostname): it reads the program's limits"
# the program's limits, from the contract the program is built with
limits=$(python3 tools/prefixsum_tools/contract.py MAX_TOTAL_ELEMENTS MAX_THREADS VERIFIED_LINE) ||
  stop "cannot read the program's limits (tools/prefixsum_tools/contract.py)"
per_rank=$(echo "$limits" | sed -n 1p)
max_threads=$(echo "$limits" | sed -n 2p)
verified=$(echo "$limits" | sed -n 3p)
case $elements in '' | *[!0-9]*) stop "ELEMENTS '$elements' is not a plain decimal count" ;; esac
if ! python3 -c "import sys; sys.exit(0 if int(sys.argv[1]) <= int(sys.argv[2]) * int(sys.argv[3]) else 1)" \
     "$elements" "$per_rank" "$ranks"; then
  stop "$elements elements are more than $ranks ranks hold ($per_rank a rank): more nodes or tasks, or fewer elements"
fi
[ "$threads" -lt "$max_threads" ] || stop "$threads threads a rank: the program takes fewer than $max_threads"

# each rank names its host and its workers' CPUs on standard error
export PREFIXSUM_PLACEMENT=${PREFIXSUM_PLACEMENT:-1}
report=$(mktemp "${TMPDIR:-/tmp}/prefixsum-${SLURM_JOB_ID:-job}.XXXXXX")
trap 'rm -f "$report" "$report.status"' EXIT
# srun does not take --cpus-per-task from the job (Slurm 22.05 on): say it
# again. The report goes to the job's output as it comes, and is kept to
# find the verdict in.
{
  status=0
  srun --cpus-per-task="$threads" --cpu-bind=cores --mpi=pmix \
    "$build/prefixsum_mpi" "$elements" "$threads" || status=$?
  echo "$status" > "$report.status"
} | tee "$report"
status=$(cat "$report.status")
[ "$status" -eq 0 ] || stop "the run ended with status $status"
[ "$(tail -n 1 "$report")" = "$verified" ] || stop "the report does not end with \"$verified\""
