// Scans 1..n on a team of every CPU through the C++ header and checks the
// result against the closed form; prints one line and exits 0 when it
// matches.
#include <prefixsum/prefixsum.hpp>

#include <cstdint>
#include <cstdio>
#include <vector>

int main()
{
    prefixsum::team team(0); // destroyed on every way out
    if (!team) {
        fprintf(stderr, "scan_example: %s\n", prefixsum::status_text(team.status()));
        return 1;
    }
    const int64_t n = 10000000;
    std::vector<int64_t> v(n);
    for (int64_t i = 0; i < n; i++)
        v[i] = i + 1;
    int64_t total = 0;
    int st = prefixsum::inclusive(team, v.data(), v.data(), n, &total); // in place
    bool ok = st == PREFIXSUM_OK && total == n * (n + 1) / 2;
    for (int64_t i = 0; ok && i < n; i++)
        ok = v[i] == (i + 1) * (i + 2) / 2;
    // doubles whose sums are exact: 0.5 each, exclusive from 1
    std::vector<double> d(1000, 0.5), e(1000);
    double dtotal = 0;
    st = prefixsum::exclusive(team, d.data(), e.data(), 1000, 1.0, &dtotal);
    ok = ok && st == PREFIXSUM_OK && e[0] == 1.0 && e[999] == 1.0 + 999 * 0.5 && dtotal == 501.0;
    printf("%s: %d workers, %ld elements, total %ld, prefixsum %s\n", ok ? "exact" : "WRONG",
           team.workers(), static_cast<long>(n), static_cast<long>(total), PREFIXSUM_VERSION_STRING);
    return ok ? 0 : 1;
}
