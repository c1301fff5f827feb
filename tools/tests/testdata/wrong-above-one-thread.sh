#!/bin/sh
# Stands in for prefixsum: verifies with 1 thread, fails the check with more.
here=$(dirname "$0")
if [ $# -ne 2 ]; then
  echo "usage: $0 <nTotalElements> <nThreads>"
  exit 0
fi
if [ "$2" = 1 ]; then
  cat "$here/good-10-4.txt"
  exit 0
fi
cat "$here/failed-verdict.txt"
echo "In[3]= 1" >&2
exit 1
