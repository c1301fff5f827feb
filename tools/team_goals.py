#!/usr/bin/env python3
"""The library team's scans against their peers, from the suite's JSON.

    tools/bench_suite.sh results --benchmark_filter='Team|Scan|CopyLimit' ...
    python3 tools/team_goals.py results/bench-*.json

prints, for each element type, a Markdown table over the grid: the team's
inclusive scan, the best of the peers at the point (oneTBB's parallel_scan,
OpenMP's scan, std::inclusive_scan(par) at T threads, the serial
std::inclusive_scan at any T), and the speed ratio team / best peer; then
the worst ratio of the grid, and at the largest N the team's speed against
the copy limit (BM_CopyLimit, 64-bit only). Status 1 when no team family
is in the files.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from prefixsum_tools import suite_json  # noqa: E402
from prefixsum_tools.failure import Failure  # noqa: E402

# element type -> (team family, exclusive team family, parallel peers, serial peers)
TYPES = {
    "i64": ("BM_TeamInclusiveI64", "BM_TeamExclusiveI64",
            ("BM_TbbParallelScan", "BM_OmpScan", "BM_StdInclusiveScanPar"),
            "BM_StdInclusiveScan", "BM_StdExclusiveScan"),
    "i32": ("BM_TeamInclusiveI32", "BM_TeamExclusiveI32",
            ("BM_TbbParallelScanI32", "BM_OmpScanI32", "BM_StdInclusiveScanParI32"),
            "BM_StdInclusiveScanI32", "BM_StdExclusiveScanI32"),
}


def best_peer(times, peers, serial, n, t):
    """(family, seconds) of the fastest peer at (n, t); None if none ran."""
    found = [(times[(f, n, t)], f) for f in peers if (f, n, t) in times]
    if (serial, n, 1) in times:
        found.append((times[(serial, n, 1)], serial))
    if not found:
        return None
    s, f = min(found)
    return f, s


def report(times):
    """The lines to print; raises Failure when no team family ran."""
    lines = []
    for name, (team, team_ex, peers, serial, serial_ex) in TYPES.items():
        points = sorted((n, t) for f, n, t in times if f == team)
        if not points:
            continue
        lines += [f"{name}: the team's inclusive scan against the best peer (speed ratio; "
                  f"exclusive against {serial_ex})", "",
                  "| N | T | team µs | best peer | peer µs | ratio | exclusive ratio |",
                  "| ---: | ---: | ---: | --- | ---: | ---: | ---: |"]
        worst = None
        for n, t in points:
            mine = times[(team, n, t)]
            peer = best_peer(times, peers, serial, n, t)
            ex = ""
            if (team_ex, n, t) in times and (serial_ex, n, 1) in times:
                ex = f"{times[(serial_ex, n, 1)] / times[(team_ex, n, t)]:.2f}"
            if peer is None:
                lines.append(f"| {n} | {t} | {mine * 1e6:.1f} | - | - | - | {ex} |")
                continue
            ratio = peer[1] / mine
            if worst is None or ratio < worst[0]:
                worst = (ratio, n, t, peer[0])
            lines.append(f"| {n} | {t} | {mine * 1e6:.1f} | {peer[0]} | {peer[1] * 1e6:.1f} | "
                         f"{ratio:.2f} | {ex} |")
        lines.append("")
        if worst is not None:
            lines.append(f"{name}: worst ratio {worst[0]:.2f} at N = {worst[1]}, T = {worst[2]} "
                         f"(against {worst[3]})")
        if name == "i64":
            nmax = max(n for n, _ in points)
            for n, t in points:
                if n == nmax and ("BM_CopyLimit", n, t) in times:
                    lines.append(f"i64 at N = {n}, T = {t}: {times[('BM_CopyLimit', n, t)] / times[(team, n, t)]:.3f}"
                                 f" x the copy limit")
        lines.append("")
    if not lines:
        raise Failure(1, "no team family (BM_TeamInclusiveI64, BM_TeamInclusiveI32) in the files")
    return lines


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0].startswith("-"):
        print("team_goals: usage: team_goals.py FILE.json...", file=sys.stderr)
        return 2
    try:
        _, times, _ = suite_json.load(argv)
        print("\n".join(report(times)).rstrip())
    except suite_json.SuiteError as e:
        print(f"team_goals: {e}", file=sys.stderr)
        return 2
    except Failure as e:
        print(f"team_goals: {e.message}", file=sys.stderr)
        return e.status
    return 0


if __name__ == "__main__":
    sys.exit(main())
