/* The library from C, built with pkg-config:
 *   cc -std=c11 scan.c $(pkg-config --cflags --libs prefixsum) -o scan
 * Scans 32-bit counts on a team of 4 and checks them. */
#include <prefixsum/prefixsum.h>

#include <stdio.h>
#include <stdlib.h>

int main(void)
{
    prefixsum_team* team = NULL;
    int st = prefixsum_team_create(&team, 4);
    if (st != PREFIXSUM_OK) {
        fprintf(stderr, "scan: %s\n", prefixsum_status_text(st));
        return 1;
    }
    const int64_t n = 1000000;
    int32_t* in = malloc((size_t)n * sizeof *in);
    int32_t* out = malloc((size_t)n * sizeof *out);
    if (in == NULL || out == NULL)
        return 1;
    for (int64_t i = 0; i < n; i++)
        in[i] = (int32_t)(i % 3); /* 0 1 2 0 1 2 ... */
    int32_t total = 0;
    st = prefixsum_exclusive_i32(team, in, out, n, 0, &total);
    int ok = st == PREFIXSUM_OK;
    int32_t s = 0;
    for (int64_t i = 0; ok && i < n; i++) {
        ok = out[i] == s;
        s += in[i];
    }
    ok = ok && total == s;
    /* a bad argument gives a status, not a crash */
    ok = ok && prefixsum_inclusive_i32(team, NULL, out, n, NULL) == PREFIXSUM_E_ARG;
    printf("%s: exclusive i32 over %ld elements, total %d\n", ok ? "exact" : "WRONG", (long)n,
           (int)total);
    prefixsum_team_destroy(team);
    free(in);
    free(out);
    return ok ? 0 : 1;
}
