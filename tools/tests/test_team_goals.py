"""Tests of tools/team_goals.py on small suite outputs."""

import os
import sys
import tempfile
import unittest

from support import TOOLS, entry, run_tool, write_suite_files

sys.path.insert(0, TOOLS)
import team_goals  # noqa: E402
from prefixsum_tools import suite_json  # noqa: E402

# each time a family takes at a point, repeated as three runs around it: the
# best is the time itself, their median 10 % above it
SPREAD_RUNS = (1.2, 1.0, 1.1)


def runs(family, n, t, ns):
    return [entry(f"{family}/N:{n}/T:{t}/real_time", ns * f) for f in SPREAD_RUNS]


def every_kind():
    """A suite of every kind over N 1e4, 1e6, 1e8 x T 1, 4, 8 (8 the CPUs):
    the team 1.5 times as fast as each peer, but for the faults each test
    looks for."""
    out = []
    kinds = [("InclusiveI64", ["BM_TbbParallelScan", "BM_OmpScan"], "BM_StdInclusiveScan", 1.0),
             ("ExclusiveI64", ["BM_TbbExclusiveScan", "BM_OmpExclusiveScan"],
              "BM_StdExclusiveScan", 1.0),
             ("InclusiveI32", ["BM_TbbParallelScanI32", "BM_OmpScanI32"],
              "BM_StdInclusiveScanI32", 0.5),
             ("ExclusiveI32", ["BM_TbbExclusiveScanI32", "BM_OmpExclusiveScanI32"],
              "BM_StdExclusiveScanI32", 0.5),
             ("InclusiveF64", ["BM_TbbParallelScanF64", "BM_OmpScanF64"],
              "BM_StdInclusiveScanF64", 1.0),
             ("ExclusiveF64", ["BM_TbbExclusiveScanF64", "BM_OmpExclusiveScanF64"],
              "BM_StdExclusiveScanF64", 1.0)]
    for n in (10**4, 10**6, 10**8):
        base = n / 100  # ns of the 64-bit team at 1e4: 100
        for t in (1, 4, 8):
            out += runs("BM_CopyLimit", n, t, base * 0.98)
            for kind, peers, serial, scale in kinds:
                team = base * scale
                if kind == "ExclusiveI64" and (n, t) == (10**8, 1):
                    team *= 1.25  # 0.80 x the inclusive scan, and of the copy limit 0.78
                if kind == "InclusiveF64" and (n, t) == (10**8, 4):
                    team *= 0.5  # twice the copy limit: no bound
                out += runs(f"BM_Team{kind}", n, t, team)
                for p in peers:
                    peer = base * scale * 1.5
                    if p == "BM_OmpScan" and (n, t) == (10**6, 8):
                        peer = base * 1.1  # the team only 1.10 x OpenMP here
                    out += runs(p, n, t, peer)
                if t == 1:
                    out += runs(serial, n, 1, base * scale * 3)
    return out


class TeamGoalsTest(unittest.TestCase):
    def test_every_kind_with_its_goals(self):
        with tempfile.TemporaryDirectory() as d:
            paths = write_suite_files(d, every_kind(), context={"cpus_allowed": "8"})
            r = run_tool("team_goals.py", *paths)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout
        for kind in ("inclusive", "exclusive"):
            for ty in ("i64", "i32", "f64"):
                self.assertIn(f"{kind} {ty} goals:", out)
        for line in [
            # the best of the runs, the best peer by name, the ratio's spread
            "| inclusive i64 | 1000000 | 8 | 100.00 | OpenMP 90.91 | 1.10 | 20 % |",
            "| inclusive i32 | 10000 | 1 | 200.00 | oneTBB 133.33 | 1.50 | 20 % |",
            "- >= the best peer at every point of N 10000-100000000 x T 1, 4, 8: met (worst "
            "1.10, spread 20 % at N = 1000000, T = 8, against OpenMP; 9 points)",
            "- >= 1.25 x OpenMP at N = 1000000, T = 8: not met (1.10, spread 20 %)",
            "- >= 1.25 x OpenMP at N = 1000000, T = 8: met (1.50, spread 20 %)",
            # 4-byte elements move half the bytes of the 64-bit copy
            "- >= 0.97 x the copy limit at N = 100000000: met (worst 0.98, spread 20 % at T = 1; "
            "T 1: 0.980, T 4: 0.980, T 8: 0.980)",
            "- >= 0.97 x the copy limit at N = 100000000: not met (worst 0.78, spread 20 % at "
            "T = 1; T 1: 0.784, T 4: 0.980, T 8: 0.980)",
            "- within 5 % of the inclusive scan at every point: not met (worst 0.80, spread 20 % "
            "x the inclusive scan's speed at N = 100000000, T = 1)",
            "- within 5 % of the inclusive scan at every point: met (worst 1.00, spread 20 % x "
            "the inclusive scan's speed at N = 10000, T = 1)",
            "- the copy limit is no bound: the team passes it by more than the spread at "
            "N = 100000000, T = 4 (1.96, spread 20 %)",
        ]:
            self.assertIn(line, out)
        self.assertIn("as few as 3 repetition(s) at a point", r.stderr)

    def test_the_best_peer_and_a_kind_left_out(self):
        with tempfile.TemporaryDirectory() as d:
            paths = write_suite_files(d, [
                entry("BM_TeamInclusiveI64/N:1000/T:2/real_time", 100),
                entry("BM_StdInclusiveScan/N:1000/T:1/real_time", 150),
            ], [
                entry("BM_OmpScan/N:1000/T:2/real_time", 80),  # the best peer here
            ])
            r = run_tool("team_goals.py", *paths)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("| inclusive i64 | 1000 | 2 | 10.00 | OpenMP 12.50 | 0.80 | 0 % |", r.stdout)
        self.assertIn("- >= 0.97 x the copy limit at N = 100000000: not measured", r.stdout)
        self.assertNotIn("i32", r.stdout)

    def test_goal_lines_from_plain_times(self):
        # as the docs' generated regions take them: a median a point, no spread
        times = {("BM_TeamInclusiveI64", 10**6, 4): 1e-4, ("BM_OmpScan", 10**6, 4): 1.5e-4,
                 ("BM_TeamInclusiveI64", 10**8, 4): 1e-2, ("BM_CopyLimit", 10**8, 4): 1.2e-2}
        self.assertEqual(team_goals.goal_lines(times, {"cpus_allowed": "4"}), [
            "inclusive i64: >= the best peer at every point of N 10000-100000000 x T 1, 4: met "
            "(worst 1.50 at N = 1000000, T = 4, against OpenMP; 1 points)",
            "inclusive i64: >= 0.97 x the copy limit at N = 100000000: met (worst 1.20 at T = 4; "
            "T 4: 1.200)",
            "inclusive i64: the copy limit is no bound: the team passes it by more than the "
            "spread at N = 100000000, T = 4 (1.20)",
            "inclusive i64: >= 1.25 x OpenMP at N = 1000000, T = 4: met (1.50)"])

    def test_the_copy_beside_the_team_call_by_call(self):
        def beside(n, t, rounds, c_i, c_e, i_e, aggregate=None):
            e = entry(f"BM_CopyBesideTeam/N:{n}/T:{t}/manual_time", 1e6, aggregate=aggregate)
            e["iterations"] = rounds
            for k, (best, median) in (("copy_over_inclusive", c_i), ("copy_over_exclusive", c_e),
                                      ("inclusive_over_exclusive", i_e)):
                e[k], e[k + "_median"] = best, median
            return e
        benchmarks = [
            beside(10**8, 1, 20, (1.0, 0.98), (0.97, 0.975), (0.97, 0.99)),
            beside(10**8, 15, 80, (0.9, 0.89), (0.92, 0.91), (1.02, 1.02)),
            beside(10**7, 4, 6, (0.8, 0.7), (0.8, 0.7), (1.0, 0.94)),
            beside(10**7, 4, 6, (0.5, 0.5), (0.5, 0.5), (0.5, 0.5), aggregate="mean"),  # ignored
            beside(10**7, 15, 9, ("x", 1), (1, 1), (1, 1)),  # not a ratio: left out
        ]
        with tempfile.TemporaryDirectory() as d:
            alone = run_tool("team_goals.py", *write_suite_files(d, benchmarks))
            beside_team = run_tool("team_goals.py", *write_suite_files(d, every_kind() + benchmarks))
        self.assertEqual(alone.returncode, 0, alone.stderr)
        for line in [
            "| 10000000 | 4 | 6 | 0.800 (0.700) | 0.800 (0.700) | 1.000 (0.940) |",
            "| 100000000 | 15 | 80 | 0.900 (0.890) | 0.920 (0.910) | 1.020 (1.020) |",
            "- >= 0.97 x the copy limit at N = 100000000, call by call (rounds' medians): not met "
            "(worst 0.890, inclusive at T = 15)",
            "- exclusive within 5 % of inclusive, call by call (rounds' medians): not met (worst "
            "0.940 x the inclusive scan's speed at N = 10000000, T = 4)",
            "- as few as 6 rounds (N = 10000000, T = 4): a longer --benchmark_min_time gives more",
        ]:
            self.assertIn(line, alone.stdout)
        self.assertNotIn("| 10000000 | 15 |", alone.stdout)
        self.assertEqual(beside_team.returncode, 0, beside_team.stderr)
        self.assertIn("inclusive i64 goals:", beside_team.stdout)
        self.assertIn("| 100000000 | 1 | 20 | 1.000 (0.980) |", beside_team.stdout)

    def test_exclusive_beside_inclusive_call_by_call(self):
        def beside(n, t, kind, rounds, best, median):
            e = entry(f"BM_ExclusiveBesideInclusive/N:{n}/T:{t}/kind:{kind}/manual_time", 1e6)
            e["iterations"] = rounds
            e["inclusive_over_exclusive"], e["inclusive_over_exclusive_median"] = best, median
            return e
        benchmarks = [
            beside(10**4, 1, 0, 500, 1.0, 0.99),
            beside(10**6, 4, 1, 100, 0.97, 0.96),
            beside(10**8, 4, 2, 10, 1.01, 1.0),
            beside(10**3, 4, 0, 900, 0.5, 0.5),  # below the goals' sizes: shown, not judged
        ]
        with tempfile.TemporaryDirectory() as d:
            met = run_tool("team_goals.py", *write_suite_files(d, benchmarks))
            missed = run_tool("team_goals.py", *write_suite_files(
                d, benchmarks + [beside(10**7, 4, 2, 30, 0.95, 0.93)]))
        self.assertEqual(met.returncode, 0, met.stderr)
        for line in [
            "| i32 | 1000000 | 4 | 100 | 0.970 (0.960) |",
            "| i64 | 1000 | 4 | 900 | 0.500 (0.500) |",
            "- exclusive within 5 % of inclusive at every point of N 10000-100000000 x T 1, 4, "
            "call by call (rounds' medians): met (worst 0.960, i32 at N = 1000000, T = 4; "
            "3 points)",
        ]:
            self.assertIn(line, met.stdout)
        self.assertEqual(missed.returncode, 0, missed.stderr)
        self.assertIn("not met (worst 0.930, f64 at N = 10000000, T = 4; 4 points)", missed.stdout)

    def test_no_team_family_fails(self):
        with tempfile.TemporaryDirectory() as d:
            paths = write_suite_files(d, [entry("BM_OmpScan/N:1000/T:2/real_time", 80)])
            r = run_tool("team_goals.py", *paths)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no team family", r.stderr)

    def test_best_of_the_repetitions_and_their_spread(self):
        name = "BM_OmpScan/N:1000/T:2/real_time"
        key = ("BM_OmpScan", 1000, 2)
        cases = [  # the file's benchmarks, (best s, spread, repetitions)
            ([entry(name, v) for v in (300, 100, 200, 400, 110)], (100e-9, 1.0, 5)),
            ([entry(name, 2, "us")], (2e-6, 0.0, 1)),
            # aggregates only: their median, the spread not known
            ([entry(name, 5, "us", "median") | {"repetitions": 10}, entry(name, 1, "us", "stddev")],
             (5e-6, None, 10)),
            ([entry(name, 7, "us", "median") | {"repetitions": 3}, entry(name, 8, "us"),
              entry(name, 6, "us")], (6e-6, 1 / 6, 2)),  # the runs win over the aggregates
        ]
        for benchmarks, want in cases:
            got = suite_json.suite_bests([{"benchmarks": benchmarks}])[key]
            self.assertAlmostEqual(got[0], want[0], places=15)
            if want[1] is None:
                self.assertIsNone(got[1])
            else:
                self.assertAlmostEqual(got[1], want[1])
            self.assertEqual(got[2], want[2])


if __name__ == "__main__":
    unittest.main()
