#!/bin/sh
# A sweep over ranks as a Slurm batch job: 1, 2, 4, 8 ranks of 8 threads, 2
# ranks a node, over 5e8 elements (the most one rank takes), with the model
# beside every point.
#
#   sbatch bench/cluster/sweep.sbatch [BUILD [ELEMENTS [OUT [SWEEP FLAGS...]]]]
#
# The sweep runs in the batch step on the first node and starts every run
# with srun inside the allocation; the ranks and threads default to the
# job's tasks and CPUs a task (1, 2, 4, ... up to SLURM_NTASKS). Memory: 16
# bytes an element a rank, the most at 1 rank (8 GB for 5e8), and the
# model's memory-bound run on the first node after it (the host's share,
# as much again): --mem leaves room for both. Time: the model gives 142 ms
# a call over 5e8 elements on 1 rank at 84.6 GB/s, 142 on 2 ranks sharing a
# host, 71 on 4, 35 on 8: about 390 s a round for the points and as much
# for their memory-bound runs, so 3 rounds take about 40 minutes; --time
# leaves twice that.
#SBATCH --job-name=prefixsum-sweep
#SBATCH --nodes=4
#SBATCH --ntasks-per-node=2
#SBATCH --cpus-per-task=8
#SBATCH --mem=32G
#SBATCH --time=01:30:00
#SBATCH --exclusive
set -eu
build=${1:-build}
elements=${2:-500000000}
out=${3:-sweep-slurm-$SLURM_JOB_ID}
if [ $# -gt 3 ]; then shift 3; else set --; fi
export PREFIXSUM_PLACEMENT=${PREFIXSUM_PLACEMENT:-1}
python3 tools/sweep.py --exe "$build/prefixsum_mpi" --elements "$elements" \
  --ranks-per-host "${SLURM_NTASKS_PER_NODE:-2}" \
  --launcher "srun -n {ranks} -c {threads} --cpu-bind=cores --mpi=pmix" --out "$out" "$@"
