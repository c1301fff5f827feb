#!/bin/sh
# One run of prefixsum_mpi as a Slurm batch job: 4 nodes, 2 ranks a node, 8
# threads a rank, 4e9 elements (5e8 a rank).
#
#   sbatch bench/cluster/prefixsum.sbatch [BUILD [ELEMENTS]]
#
# Memory: a rank holds its block's input and output, 16 bytes an element:
# 8 GB for 5e8, 16 GB for the node's two ranks, --mem leaves room beside
# them. Time: the model gives 0.28 s a call over 5e8 elements a rank at a
# host's 84.6 GB/s shared by 2 ranks, so 284 s for the 1000 calls, and a
# fill of about 10 s; --time leaves three times that. Options on sbatch's
# command line override these lines (sbatch --nodes=1 ... for one node).
#SBATCH --job-name=prefixsum
#SBATCH --nodes=4
#SBATCH --ntasks-per-node=2
#SBATCH --cpus-per-task=8
#SBATCH --mem=20G
#SBATCH --time=00:15:00
#SBATCH --exclusive
set -eu
build=${1:-build}
elements=${2:-4000000000}
# each rank names its host and its workers' CPUs on standard error
export PREFIXSUM_PLACEMENT=${PREFIXSUM_PLACEMENT:-1}
# srun does not take --cpus-per-task from the job (Slurm 22.05 on): say it again
srun --cpus-per-task="$SLURM_CPUS_PER_TASK" --cpu-bind=cores --mpi=pmix \
  "$build/prefixsum_mpi" "$elements" "$SLURM_CPUS_PER_TASK"
