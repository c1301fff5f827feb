#!/bin/sh
# A sweep over ranks as a Slurm batch job: 1, 2, 4, 8 ranks of 8 threads, 2
# ranks a node, over 5e8 elements (the most one rank takes), with the model
# beside every point.
#
#   sbatch bench/cluster/sweep.sbatch [BUILD [ELEMENTS [OUT [SWEEP FLAGS...]]]]
#
# The sweep runs in the batch step on the first node and starts every run
# with srun inside the allocation; the ranks and threads default to the
# job's tasks and CPUs a task (1, 2, 4, ... up to SLURM_NTASKS).
#
# What it assumes:
# - Submitted from the repository's top folder, on a file system every node
#   sees: BUILD (default build), tools/ and OUT are relative to it, and the
#   job starts where sbatch was run.
# - Nodes of 16 cores or more and 32 GB or more for the job: 16 bytes an
#   element a rank, the most at 1 rank (8 GB for 5e8), and the model's
#   memory-bound run on the first node after it (the host's share, as much
#   again); --mem leaves room for both.
# - Your site's account and partition: add them on sbatch's command line
#   (sbatch -A ACCOUNT -p PARTITION ...) or take one '#' off the two '##SBATCH'
#   lines below. Options on sbatch's command line override every line here.
# - The MPI prefixsum_mpi was built with, loaded where the 'module' line
#   below is, and srun's PMIx (srun --mpi=list).
# - On the first node: python3 (the sweep), the suite BUILD/bench/prefixsum_bench
#   (the model's memory-bound time) and BUILD/bench/mpi/prefixsum_exchange_bench
#   (its exchange time), both built with the programs (Google Benchmark
#   present at configure time), and gnuplot for the pictures (without it the
#   sweep writes its tables and says so). Without the suite or the exchange
#   bench the job stops before any run; --no-model runs the points alone.
# The sweep checks ELEMENTS (N[,N...]) against the fewest ranks it sweeps
# before any srun.
# Output: the sweep's folder OUT (default sweep-slurm-JOBID: sweep.csv,
# sweep.json, sweep.md, the pictures) and its progress in slurm-JOBID.out;
# the job fails (non-zero status) when any run fails or lacks the verdict.
#
# Time: the model gives 142 ms a call over 5e8 elements on 1 rank at 84.6
# GB/s, 142 on 2 ranks sharing a host, 71 on 4, 35 on 8: about 390 s a
# round for the points and as much for their memory-bound runs, so 3 rounds
# take about 40 minutes; --time leaves twice that.
#SBATCH --job-name=prefixsum-sweep
#SBATCH --nodes=4
#SBATCH --ntasks-per-node=2
#SBATCH --cpus-per-task=8
#SBATCH --mem=32G
#SBATCH --time=01:30:00
#SBATCH --exclusive
##SBATCH --account=ACCOUNT
##SBATCH --partition=PARTITION
set -eu
# module load openmpi   # the MPI prefixsum_mpi was built with, if your site uses modules
build=${1:-build}
elements=${2:-500000000}
out=${3:-sweep-slurm-${SLURM_JOB_ID:-job}}
if [ $# -gt 3 ]; then shift 3; else set --; fi
ranks=${SLURM_NTASKS:?run this through sbatch}

stop() {
  echo "sweep.sbatch: $*" >&2
  exit 1
}
[ -x "$build/prefixsum_mpi" ] ||
  stop "no $build/prefixsum_mpi here ($(pwd)): submit from the repository, BUILD its build folder"
command -v python3 >/dev/null 2>&1 || stop "python3 not found on $(hostname): the sweep needs it"
model=yes bench=no exchange=no
for flag in "$@"; do
  case $flag in
    --no-model) model=no ;;
    --bench | --bench=*) bench=yes ;;
    --exchange-bench | --exchange-bench=*) exchange=yes ;;
  esac
done
if [ $model = yes ]; then
  [ $bench = yes ] || [ -x "$build/bench/prefixsum_bench" ] ||
    stop "no suite $build/bench/prefixsum_bench for the model's memory-bound time: build it (Google Benchmark), give --bench PATH, or --no-model"
  [ $exchange = yes ] || [ -x "$build/bench/mpi/prefixsum_exchange_bench" ] ||
    stop "no $build/bench/mpi/prefixsum_exchange_bench for the model's exchange time: build it, give --exchange-bench PATH, or --no-model"
fi
command -v gnuplot >/dev/null 2>&1 ||
  echo "sweep.sbatch: gnuplot not found on $(hostname): the sweep writes its tables, no pictures" >&2
# the sweep checks its element counts against the fewest ranks it sweeps
# (the program's limits) before it starts any run
export PREFIXSUM_PLACEMENT=${PREFIXSUM_PLACEMENT:-1}
python3 tools/sweep.py --exe "$build/prefixsum_mpi" --elements "$elements" \
  --ranks-per-host "${SLURM_NTASKS_PER_NODE:-2}" \
  --launcher "srun -n {ranks} -c {threads} --cpu-bind=cores --mpi=pmix" --out "$out" "$@" ||
  stop "the sweep failed (status $?): see above and $out"
echo "sweep.sbatch: $ranks tasks swept into $out"
