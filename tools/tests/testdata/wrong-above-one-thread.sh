#!/bin/sh
# Stands in for prefixsum: verifies with 1 thread, fails the check with more.
here=$(dirname "$0")
if [ $# -ne 2 ]; then
  echo "usage: $0 <nTotalElements> <nThreads>"
  exit 0
fi
if [ "$2" = 1 ]; then
  sed -e "s/^will use 4 threads .* of 10 /will use 1 threads to calculate prefix-sum of $1 /" \
    "$here/good-10-4.txt"
  exit 0
fi
cat "$here/failed-verdict.txt"
echo "In[3]= 1" >&2
exit 1
