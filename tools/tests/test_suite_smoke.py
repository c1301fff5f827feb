"""Tests of tools/suite_smoke.py: on a stand-in suite with each fault, and on
the real suite."""

import json
import os
import re
import subprocess
import unittest

from support import BENCH, DATA, run_tool, runnable

FAKE = os.path.join(DATA, "fake-suite.py")


class SuiteSmokeTest(unittest.TestCase):
    def test_faults_of_the_suite(self):
        cases = [  # $FAKE_SUITE, status, text on standard output or error
            ("", 0, "8 benchmarks in 7 families ran without errors"),
            ("errored", 1, "1 benchmark(s) errored, the first BM_ParallelPrefixSumPth/N:1000/T:1/"
                           "real_time: allocation failed"),
            ("missing-family", 1, "families listed but not run: BM_OmpScan"),
            ("not-json", 1, "is not JSON"),
            ("status", 1, "ended with status 3: fake-suite: broken"),
        ]
        for fault, status, text in cases:
            r = run_tool("suite_smoke.py", FAKE, env=dict(os.environ, FAKE_SUITE=fault))
            self.assertEqual(r.returncode, status, (fault, r.stderr))
            self.assertIn(text, r.stdout + r.stderr, fault)
            self.assertEqual(len((r.stdout + r.stderr).splitlines()), 1, fault)

    def test_a_filter_that_leaves_nothing_fails(self):
        r = run_tool("suite_smoke.py", FAKE, "--benchmark_filter=^nothing")
        self.assertEqual(r.returncode, 1)
        self.assertIn("lists no benchmarks", r.stderr)

    @unittest.skipUnless(runnable(BENCH), f"no suite at {BENCH}")
    def test_the_real_suite_on_a_small_grid(self):
        r = run_tool("suite_smoke.py", BENCH, "--sizes=1000", "--threads=1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^suite_smoke: \d+ benchmarks in \d+ families ran without "
                                   r"errors\n$")

    @unittest.skipUnless(runnable(BENCH), f"no suite at {BENCH}")
    def test_every_kind_checked_where_the_check_is_split(self):
        # from 2^20 elements on the result check runs on threads of its own
        r = run_tool("suite_smoke.py", BENCH, "--sizes=1048577", "--threads=2",
                     "--benchmark_filter=^BM_(Team(In|Ex)|Std|Tbb|Omp)")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^suite_smoke: \d+ benchmarks in \d+ families ran without "
                                   r"errors\n$")

    def run_family(self, family, sizes, threads):
        """The family's runs over the grid given, briefly; none may fail."""
        r = subprocess.run([BENCH, f"--sizes={sizes}", f"--threads={threads}",
                            "--benchmark_min_time=0.01", "--benchmark_format=json",
                            f"--benchmark_filter=^{family}/"],
                           capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        runs = json.loads(r.stdout)["benchmarks"]
        for b in runs:
            self.assertNotIn("error_occurred", b, b["name"])
        return runs

    @unittest.skipUnless(runnable(BENCH), f"no suite at {BENCH}")
    def test_the_copy_beside_the_team_checks_and_counts(self):
        # the family starts at 1e7 elements; its last result is checked
        runs = self.run_family("BM_CopyBesideTeam", "10000000", "2")
        self.assertEqual([b["name"] for b in runs], ["BM_CopyBesideTeam/N:10000000/T:2/manual_time"])
        for k in ("copy_over_inclusive", "copy_over_exclusive", "inclusive_over_exclusive"):
            for name in (k, k + "_median"):
                self.assertGreater(runs[0][name], 0, name)

    @unittest.skipUnless(runnable(BENCH), f"no suite at {BENCH}")
    def test_the_single_pass_beside_the_copy_checks_and_counts(self):
        # from 1e7 elements; the program's scan's output is checked
        runs = self.run_family("BM_SinglePassBesideCopy", "100000,10000000", "2")
        self.assertEqual([b["name"] for b in runs],
                         ["BM_SinglePassBesideCopy/N:10000000/T:2/manual_time"])
        for k in ("copy_over_single_pass", "copy_over_team", "team_over_single_pass"):
            for q in ("_q1", "_median", "_q3"):
                self.assertGreater(runs[0][k + q], 0, k + q)
            self.assertLessEqual(runs[0][k + "_q1"], runs[0][k + "_q3"], k)
        self.assertGreaterEqual(runs[0]["rounds"], 1)
        listed = subprocess.run([BENCH, "--quick-look", "--benchmark_list_tests"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertNotIn("BM_SinglePassBesideCopy", listed.stdout)
        self.assertIn("BM_CopyBesideTeam", listed.stdout)

    @unittest.skipUnless(runnable(BENCH), f"no suite at {BENCH}")
    def test_the_tile_engine_parts_check_and_count(self):
        # tiles on two workers and more, from 1e7 elements; the last scan is checked
        runs = self.run_family("BM_TileEngineParts", "100000,10000000", "1,2")
        self.assertEqual([b["name"] for b in runs], ["BM_TileEngineParts/N:10000000/T:2/manual_time"])
        for part in ("scan", "engine_copy", "engine_copy_unsummed", "prefetching_copy"):
            self.assertGreater(runs[0][f"copy_over_{part}_median"], 0, part)

    @unittest.skipUnless(runnable(BENCH), f"no suite at {BENCH}")
    def test_exclusive_beside_inclusive_checks_and_counts(self):
        # chunks at 1e5 on 2 workers, tiles at 1e7; each kind's last call checked
        runs = self.run_family("BM_ExclusiveBesideInclusive", "100000,10000000", "2")
        self.assertEqual([b["name"] for b in runs], [
            f"BM_ExclusiveBesideInclusive/N:{n}/T:2/kind:{k}/manual_time"
            for n in (100000, 10000000) for k in (0, 1, 2)])
        for b in runs:
            self.assertEqual(b["participants"], 2, b["name"])
            for name in ("inclusive_over_exclusive", "inclusive_over_exclusive_median"):
                self.assertGreater(b[name], 0, name)

    @unittest.skipUnless(runnable(BENCH), f"no suite at {BENCH}")
    def test_fresh_beside_warm_checks_and_counts(self):
        # a lone worker and a team, pinned (1e5) and not (1e3); the copy is checked
        runs = self.run_family("BM_FreshBesideWarm", "1000,100000", "1,2")
        self.assertEqual(len(runs), 4)
        for b in runs:
            for name in ("fresh_us", "warm_us", "floor_us"):
                self.assertGreater(b[name], 0, (b["name"], name))
            self.assertIn("fresh_term_us", b)

    @unittest.skipUnless(runnable(BENCH), f"no suite at {BENCH}")
    def test_the_rules_call_by_call(self):
        # the cut-over over the grid, the team's tiles each where it has two participants
        runs = self.run_family("BM_TuningCallByCall/.*/knob:[45]", "1000,100000", "1,2")
        got = {re.search(r"N:(\d+)/T:(\d+)/knob:(\d+)", b["name"]).groups(): b for b in runs}
        self.assertEqual(set(got), {("1000", "1", "4"), ("1000", "2", "4"), ("100000", "1", "4"),
                                    ("100000", "2", "4"), ("100000", "2", "5")})
        for key, b in got.items():
            self.assertGreaterEqual(b["rule_over_best"], 1, key)
            self.assertLessEqual(b["best_q1"], b["best_q3"], key)
            self.assertGreaterEqual(b["rounds"], 1, key)
        # the rule the scan runs: two passes (0) on one worker in cache, tiles (1) on two
        self.assertEqual(got[("1000", "1", "4")]["rule"], 0)
        self.assertEqual(got[("1000", "2", "4")]["rule"], 1)
        self.assertEqual(got[("1000", "2", "4")]["v1"], 0)
        listed = subprocess.run([BENCH, "--quick-look", "--benchmark_list_tests"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertNotIn("BM_TuningCallByCall", listed.stdout)
        self.assertIn("BM_ChainedNoCutOver", listed.stdout)

    @unittest.skipUnless(runnable(BENCH), f"no suite at {BENCH}")
    def test_the_quick_look_grid(self):
        cpus = sorted(os.sched_getaffinity(0))[:2]
        every = len(cpus)
        cases = [  # flags beside --quick-look, the (N, T) of a family over the grid
            ([], {(n, t) for n in (10**4, 10**6, 10**8) for t in {1, every}}),
            (["--threads=1"], {(n, 1) for n in (10**4, 10**6, 10**8)}),
            (["--sizes=5"], {(5, t) for t in {1, every}}),
        ]
        for flags, want in cases:
            r = subprocess.run([BENCH, "--quick-look", *flags, "--benchmark_list_tests",
                                "--benchmark_filter=^BM_OmpScan/"], capture_output=True,
                               text=True, timeout=60, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
            self.assertEqual(r.returncode, 0, r.stderr)
            got = {(int(n), int(t)) for n, t in re.findall(r"N:(\d+)/T:(\d+)", r.stdout)}
            self.assertEqual(got, want, flags)


if __name__ == "__main__":
    unittest.main()
