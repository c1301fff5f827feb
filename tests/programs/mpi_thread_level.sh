#!/bin/sh
# An MPI library that gives only MPI_THREAD_SINGLE: a preloaded shim over the
# profiling interface lowers what MPI_Init_thread provides, on one rank. The
# job must end with status 1 and one clear line, not run threads beside MPI.
#   mpi_thread_level.sh PREFIXSUM_MPI MPIRUN MPICXX
set -u
exe=$1
mpirun=$2
mpicxx=$3
work=$(mktemp -d /tmp/prefixsum-thread-level-XXXXXX)
trap 'rm -rf "$work"' EXIT

cat >"$work/single.cpp" <<'SHIM'
#include <mpi.h>
#include <cstdlib>
#include <cstring>
extern "C" int MPI_Init_thread(int* argc, char*** argv, int required, int* provided)
{
    const int status = PMPI_Init_thread(argc, argv, required, provided);
    const char* rank = getenv("OMPI_COMM_WORLD_RANK");
    if (rank != nullptr && strcmp(rank, getenv("SINGLE_RANK")) == 0)
        *provided = MPI_THREAD_SINGLE;
    return status;
}
SHIM
"$mpicxx" -shared -fPIC -o "$work/single.so" "$work/single.cpp" || {
  echo "cannot build the shim with $mpicxx"
  exit 1
}

OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 SINGLE_RANK=1 timeout 60 \
  "$mpirun" --oversubscribe --bind-to none -np 3 -x SINGLE_RANK -x LD_PRELOAD="$work/single.so" \
  "$exe" 1000 2 >"$work/out" 2>"$work/err"
status=$?
expected="prefixsum_mpi: MPI provides MPI_THREAD_SINGLE, but the scan's worker threads need MPI_THREAD_FUNNELED"
# once, from rank 0, whichever rank lacks the level; mpirun adds its own
if [ $status -ne 1 ] || [ -s "$work/out" ] || ! grep -qxF "$expected" "$work/err" ||
  [ "$(grep -c '^prefixsum_mpi' "$work/err")" -ne 1 ]; then
  echo "expected status 1, no report and the line '$expected' once; got status $status"
  echo "--- standard output ---"
  cat "$work/out"
  echo "--- standard error ---"
  cat "$work/err"
  exit 1
fi
echo "refused with: $expected"
