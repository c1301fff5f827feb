#!/bin/sh
# Installs the build into a fresh prefix and runs what landed in bin/ from
# there: the program, and the sweep with its default executable; then looks
# at what the library installed (a user's builds against it: consumers.py).
#   install_test.sh BUILD_DIR
set -eu
build=$1
verdict=$(python3 "$(dirname "$0")/../../tools/prefixsum_tools/contract.py" VERIFIED_LINE)
prefix=$(mktemp -d /tmp/prefixsum-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in prefixsum prefixsum-sweep; do
  [ -x "$prefix/bin/$f" ] || { echo "missing $prefix/bin/$f"; exit 1; }
done
"$prefix/bin/prefixsum" 1000 2 | tail -n 1 | grep -qxF "$verdict" ||
  { echo "installed prefixsum did not verify"; exit 1; }
# what the build made beside them
for f in prefixsum_mpi bench/prefixsum_bench; do
  if [ -e "$build/$f" ]; then
    [ -x "$prefix/bin/${f#bench/}" ] || { echo "missing $prefix/bin/${f#bench/}"; exit 1; }
  fi
done
cd "$prefix"
"$prefix/bin/prefixsum-sweep" --elements 100 --threads 1 --repeat 1 --no-model --out out \
  >/dev/null 2>err || { cat err; exit 1; }
grep -q "\"executable\": \"$prefix/bin/prefixsum\"" out/sweep.json ||
  { echo "the installed sweep did not run the installed prefixsum"; exit 1; }
# the installed sweep finds the installed suite beside the program, for its model
if [ -x "$prefix/bin/prefixsum_bench" ]; then
  "$prefix/bin/prefixsum-sweep" --elements 1000 --threads 1 --repeat 1 --out out2 \
    >/dev/null 2>err || { cat err; exit 1; }
  grep -q "BM_MemReadPass and BM_CopyLimit of $prefix/bin/prefixsum_bench" out2/sweep.json ||
    { echo "the installed sweep did not find the installed suite"; exit 1; }
fi

# the library: its C header with the version header, the C++ header, both
# libraries, the package and the .pc file
[ "$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')" = \
  "./prefixsum/prefixsum.h ./prefixsum/prefixsum.hpp ./prefixsum/version.h " ] ||
  { echo "installed headers are not prefixsum.h, prefixsum.hpp and version.h:"; find "$prefix/include"; exit 1; }
# the C header is C99 too (without the C11 names)
echo '#include <prefixsum/prefixsum.h>
int main(void) { return prefixsum_version() == PREFIXSUM_VERSION ? 0 : 1; }' >"$prefix/c99.c"
cc -std=c99 -pedantic -Wall -Wextra -Werror -I"$prefix/include" -c "$prefix/c99.c" -o "$prefix/c99.o" ||
  { echo "the C header did not compile as C99"; exit 1; }
pc=$(find "$prefix" -name prefixsum.pc)
libdir=$(dirname "$(dirname "$pc")")
for f in libprefixsum.a libprefixsum.so libprefixsum.so.1 cmake/prefixsum/prefixsumConfig.cmake \
         cmake/prefixsum/prefixsumConfigVersion.cmake; do
  [ -e "$libdir/$f" ] || { echo "missing $libdir/$f"; exit 1; }
done
# the shared library exports the API and nothing of the internals
others=$(nm -D --defined-only "$libdir/libprefixsum.so" | awk '$2 ~ /^[TDBVW]$/ {print $3}' |
         grep -v '^prefixsum_' || true)
[ -z "$others" ] || { echo "libprefixsum.so exports more than the API:"; echo "$others"; exit 1; }
echo "installed and ran from $prefix/bin; the library lies in $libdir"
