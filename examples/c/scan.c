/* The library from C, built with pkg-config:
 *   cc -std=c11 scan.c $(pkg-config --cflags --libs prefixsum) -o scan
 * Scans 32-bit counts on a team of 4 made with attributes, through the
 * C11 names that choose the function by element type, and checks them. */
#include <prefixsum/prefixsum.h>

#include <stdio.h>
#include <stdlib.h>

int main(void)
{
    /* the library run with is the one built against (same major) */
    if (prefixsum_version() / 10000 != PREFIXSUM_VERSION_MAJOR) {
        fprintf(stderr, "scan: built for %s, running with %d\n", PREFIXSUM_VERSION_STRING,
                prefixsum_version());
        return 1;
    }
    prefixsum_team_attr attr;
    prefixsum_team_attr_init(&attr);
    attr.workers = 4;
    attr.spin_ns = 20000; /* idle workers sleep sooner than by default */
    prefixsum_team* team = NULL;
    int st = prefixsum_team_create_attr(&team, &attr);
    if (st != PREFIXSUM_OK) {
        fprintf(stderr, "scan: %s\n", prefixsum_status_text(st));
        return 1;
    }
    const int64_t n = 1000000;
    int32_t* in = malloc((size_t)n * sizeof *in);
    int32_t* out = malloc((size_t)n * sizeof *out);
    double* din = malloc((size_t)n * sizeof *din);
    double* dout = malloc((size_t)n * sizeof *dout);
    if (in == NULL || out == NULL || din == NULL || dout == NULL)
        return 1;
    for (int64_t i = 0; i < n; i++) {
        in[i] = (int32_t)(i % 3); /* 0 1 2 0 1 2 ... */
        din[i] = 0.5;
    }
    int32_t total = 0;
    st = prefixsum_exclusive(team, in, out, n, 0, &total); /* prefixsum_exclusive_i32 */
    int ok = st == PREFIXSUM_OK;
    int32_t s = 0;
    for (int64_t i = 0; ok && i < n; i++) {
        ok = out[i] == s;
        s += in[i];
    }
    ok = ok && total == s;
    double dtotal = 0;
    st = prefixsum_inclusive(team, din, dout, n, &dtotal); /* prefixsum_inclusive_f64 */
    ok = ok && st == PREFIXSUM_OK && dout[0] == 0.5 && dout[n - 1] == 0.5 * (double)n &&
         dtotal == 0.5 * (double)n;
    /* a bad argument gives a status, not a crash */
    ok = ok && prefixsum_inclusive(team, (const int32_t*)NULL, out, n, NULL) == PREFIXSUM_E_ARG;
    printf("%s: exclusive i32 and inclusive f64 over %ld elements on %d workers, total %d "
           "(library %d)\n",
           ok ? "exact" : "WRONG", (long)n, prefixsum_team_workers(team), (int)total,
           prefixsum_version());
    prefixsum_team_destroy(team);
    free(in);
    free(out);
    free(din);
    free(dout);
    return ok ? 0 : 1;
}
