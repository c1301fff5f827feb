#!/bin/sh
# prefixsum with all cores beside prefixsum_mpi with the same cores split into
# ranks: tools/mpi_goals.py, which reads REPEAT as its argument and MPIRUN,
# SIZES and BUILD from the environment.
#   tools/mpi_goals.sh [REPEAT]
exec python3 "$(dirname "$0")/mpi_goals.py" "$@"
