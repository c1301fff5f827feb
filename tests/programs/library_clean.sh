#!/bin/sh
# The installed library as a user's program meets it: the archive and the
# shared library define no name outside the API and the project's namespace,
# the archive links whole beside a C program that has its own names of the
# benchmark's (partialSum, blockOffset, ...), and loading the shared
# library reads nothing of the machine (no open under /sys or /proc) until
# a team is made.
#   library_clean.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d /tmp/prefixsum-clean-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(dirname "$(find "$prefix" -name libprefixsum.a)")

# C names of the API; C++ names inside namespace prefixsum (their local
# statics and guards too); the personality routine's pointer, which the
# compiler emits for any C++ with cleanups and no C program can name.
allowed='^(prefixsum_|_ZN9prefixsum|_ZZN9prefixsum|_ZGVZN9prefixsum|DW\.ref\.__gxx_personality_v0$)'
others=$(nm -g --defined-only "$lib/libprefixsum.a" | awk 'NF == 3 {print $3}' |
         grep -Ev "$allowed" | sort -u || true)
[ -z "$others" ] || { echo "libprefixsum.a defines names outside the API:"; echo "$others"; exit 1; }
others=$(nm -D --defined-only "$lib/libprefixsum.so" | awk 'NF == 3 {print $3}' |
         grep -v '^prefixsum_' || true)
[ -z "$others" ] || { echo "libprefixsum.so exports more than the API:"; echo "$others"; exit 1; }

cat >"$prefix/own_names.c" <<'C'
#include <prefixsum/prefixsum.h>
#include <stdio.h>
/* the benchmark's names, the user's own here */
long blockOffset;
int partialSum[4];
int chainedAhead;
long chainedTileElements;
void scanFailureExit(int status) { (void)status; }
int main(void)
{
    long long in[1000], out[1000];
    prefixsum_team* team = NULL;
    for (int i = 0; i < 1000; i++)
        in[i] = 1;
    if (prefixsum_team_create(&team, 2) != PREFIXSUM_OK)
        return 1;
    int ok = prefixsum_inclusive_i64(team, (const int64_t*)in, (int64_t*)out, 1000, NULL) ==
                 PREFIXSUM_OK && out[999] == 1000;
    prefixsum_team_destroy(team);
    partialSum[0] = (int)blockOffset + chainedAhead + (int)chainedTileElements;
    printf("%s\n", ok ? "exact" : "WRONG");
    return ok ? 0 : 1;
}
C
cc -std=c11 -Wall -Wextra -I"$prefix/include" "$prefix/own_names.c" -Wl,--whole-archive \
  "$lib/libprefixsum.a" -Wl,--no-whole-archive -lstdc++ -lm -pthread -o "$prefix/own_names" ||
  { echo "the whole archive does not link beside a program's own names"; exit 1; }
[ "$("$prefix/own_names")" = exact ] || { echo "the program with its own names was not exact"; exit 1; }

cat >"$prefix/status_only.c" <<'C'
#include <prefixsum/prefixsum.h>
#include <stdio.h>
int main(void)
{
    puts(prefixsum_status_text(PREFIXSUM_OK));
    return 0;
}
C
cc -std=c11 -I"$prefix/include" "$prefix/status_only.c" -L"$lib" -lprefixsum \
  -Wl,-rpath,"$lib" -o "$prefix/status_only"
if ! command -v strace >/dev/null; then
  echo "strace is not installed: the opens at load are not checked"
  exit 77
fi
strace -f -e trace=open,openat,openat2 -o "$prefix/opens" "$prefix/status_only" >/dev/null
grep -q 'libprefixsum' "$prefix/opens" || { echo "strace did not see the library load"; exit 1; }
if grep -E '"/(sys|proc)/' "$prefix/opens"; then
  echo "loading libprefixsum opened files under /sys or /proc"
  exit 1
fi
echo "clean: names, a whole archive beside a program's own, no reads at load"
