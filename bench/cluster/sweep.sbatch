#!/bin/sh
# A sweep over ranks as a Slurm batch job: 1, 2, 4, 8 ranks of 8 threads, 2
# ranks a node, over 1e9 elements, with the model beside every point.
#
#   sbatch bench/cluster/sweep.sbatch [BUILD [ELEMENTS [OUT]]]
#
# The sweep runs in the batch step on the first node and starts every run
# with srun inside the allocation; the ranks and threads default to the
# job's tasks and CPUs a task (1, 2, 4, ... up to SLURM_NTASKS). Memory: 16
# bytes an element a rank, the most at 1 rank (1.6e10 bytes for 1e9), and
# the memory-bound runs of the model in the batch step beside it: --mem
# leaves room for both. Time: the model gives 283 ms a call over 1e9
# elements on 1 rank, 35 ms on 8; with 3 rounds of the points, their floor,
# memory and exchange runs about 25 minutes; --time leaves twice that.
#SBATCH --job-name=prefixsum-sweep
#SBATCH --nodes=4
#SBATCH --ntasks-per-node=2
#SBATCH --cpus-per-task=8
#SBATCH --mem=40G
#SBATCH --time=01:00:00
#SBATCH --exclusive
set -eu
build=${1:-build}
elements=${2:-1000000000}
out=${3:-sweep-slurm-$SLURM_JOB_ID}
export PREFIXSUM_PLACEMENT=${PREFIXSUM_PLACEMENT:-1}
python3 tools/sweep.py --exe "$build/prefixsum_mpi" --elements "$elements" \
  --ranks-per-host "${SLURM_NTASKS_PER_NODE:-2}" \
  --launcher "srun -n {ranks} -c {threads} --cpu-bind=cores --mpi=pmix" --out "$out"
