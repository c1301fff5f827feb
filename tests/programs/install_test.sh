#!/bin/sh
# Installs the build into a fresh prefix and runs what landed in bin/ from
# there: the program, and the sweep with its default executable.
#   install_test.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d /tmp/prefixsum-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in prefixsum prefixsum-sweep; do
  [ -x "$prefix/bin/$f" ] || { echo "missing $prefix/bin/$f"; exit 1; }
done
"$prefix/bin/prefixsum" 1000 2 | tail -n 1 | grep -qx "Prefix Sum verified correctly." ||
  { echo "installed prefixsum did not verify"; exit 1; }
if [ -e "$build/prefixsum_mpi" ]; then
  [ -x "$prefix/bin/prefixsum_mpi" ] || { echo "missing $prefix/bin/prefixsum_mpi"; exit 1; }
fi
cd "$prefix"
"$prefix/bin/prefixsum-sweep" --elements 100 --threads 1 --repeat 1 --no-model --out out \
  >/dev/null 2>err || { cat err; exit 1; }
grep -q "\"executable\": \"$prefix/bin/prefixsum\"" out/sweep.json ||
  { echo "the installed sweep did not run the installed prefixsum"; exit 1; }
echo "installed and ran from $prefix/bin"
