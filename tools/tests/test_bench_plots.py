"""Tests of tools/bench_plots.py on small suite outputs."""

import json
import os
import tempfile
import unittest

from support import entry, load_suite, run_tool

import bench_plots
from prefixsum_tools import plotting


class GoalsAndTableTest(unittest.TestCase):
    def test_goal_ratios(self):
        _, times, _ = load_suite([
            entry("BM_ParallelPrefixSumPth/N:100000000/T:4/real_time", 50, "ms"),
            entry("BM_MemLimit/N:100000000/T:4/real_time", 45, "ms"),
            entry("BM_TbbParallelScan/N:100000000/T:4/real_time", 60, "ms"),
            entry("BM_ParallelPrefixSumPth/N:100000/T:1/real_time", 120, "us"),
            entry("BM_ParallelPrefixSumPth/N:1000/T:4/real_time", 110, "us"),
            entry("BM_ThreadFloor/N:0/T:1/real_time", 50, "us"),
            entry("BM_ThreadFloor/N:0/T:4/real_time", 100, "us"),
            entry("BM_StdInclusiveScan/N:100000/T:1/real_time", 60, "us"),
        ])
        lines = bench_plots.goals(times, [1000, 100000, 100000000], [1, 4], 4)
        self.assertIn("- N = 1e8, T = 4: throughput / memory limit: 0.900 (goal >= 0.95: not met)", lines)
        self.assertIn("- N = 1e8, T = 4: throughput / tbb::parallel_scan: 1.200 (goal >= 1.05: met)", lines)
        self.assertIn("- N = 1e3, T = 4: time per call / thread floor (8 threads not run here: "
                      "T = 4): 1.100 (goal <= 1.05: not met)", lines)
        self.assertIn("- N = 1e5, T = 1: time per call / (thread floor + sequential "
                      "std::inclusive_scan): 1.091 (goal <= 0.9: not met)", lines)

    def test_single_pass_goal_lines(self):
        ms = {  # (family, N, T): ms per call
            ("BM_ChainedPrefixSum", 10**8, 8): 30, ("BM_CopyLimit", 10**8, 8): 28.5,
            ("BM_ParallelPrefixSumPth", 10**8, 8): 45, ("BM_TbbParallelScan", 10**8, 8): 50,
            ("BM_ChainedPrefixSum", 10**8, 4): 40, ("BM_CopyLimit", 10**8, 4): 38,
            ("BM_ParallelPrefixSumPth", 10**8, 4): 50,
            ("BM_ChainedPrefixSum", 1000, 4): 0.11, ("BM_ParallelPrefixSumPth", 1000, 4): 0.1,
            ("BM_ChainedPrefixSum", 10**6, 4): 1, ("BM_ParallelPrefixSumPth", 10**6, 4): 1.2,
            ("BM_CopyLimit", 1000, 4): 0.1, ("BM_StdInclusiveScan", 1000, 1): 0.002,
            ("BM_CopyLimit", 1000, 1): 0.0025, ("BM_OmpScan", 10**6, 4): 0.8,
        }
        times = {k: v * 1e-3 for k, v in ms.items()}
        cvs = {("BM_StdInclusiveScan", 1000, 1): 0.04}
        lines = bench_plots.goals(times, [1000, 10**6, 10**8], [1, 4, 8], 8, cvs)
        want = [
            "- N = 1e8, T = 8: single-pass throughput / copy limit: 0.950 (goal >= 0.95: met)",
            "- N = 1e8, T = 8: single-pass / two-pass throughput: 1.500 (goal >= 1.4: met)",
            "- N = 1e8, T = 8: single-pass throughput / tbb::parallel_scan: 1.667 (goal >= 1.6: met)",
            "- N = 1e8, T = 4: single-pass throughput / copy limit: 0.950 (goal >= 0.9: met)",
            "- T = 1: the worst N for single-pass / two-pass throughput: not measured",
            "- T = 4: the worst N for single-pass / two-pass throughput: N = 1e3, 0.909 "
            "(goal >= 0.95: not met)",
            "- T = 8: the worst N for single-pass / two-pass throughput: N = 1e8, 1.500 "
            "(goal >= 0.95: met)",
            # the sequential scan in cache beats the copy there by a quarter
            "- the largest scan throughput / copy limit over the grid: 1.250, std::inclusive_scan "
            "(sequential) at N = 1e3, T = 1 (cv: 4% here, one run for the copy limit) (goal: above 1 "
            "by no more than noise: not met)",
        ]
        self.assertEqual(lines[-len(want):], want)
        # a worst N below the cut-over, where both run the two-pass code, is
        # set beside the worst from the cut-over on
        lines = bench_plots.goals(times, [1000, 10**6, 10**8], [1, 4, 8], 8, cvs,
                                  cut_over=(10**6, None))
        self.assertIn("- T = 4: the worst N for single-pass / two-pass throughput: N = 1e3, 0.909 "
                      "(goal >= 0.95: not met); from the cut-over on (N >= 1000000; below it both run the "
                      "two-pass code): N = 1e6, 1.200", lines)
        # on more workers than the cut-over's the single-pass scan runs its own
        # code at every size: its worst N stands alone
        lines = bench_plots.goals(times, [1000, 10**6, 10**8], [1, 4, 8], 8, cvs,
                                  cut_over=(10**6, 2))
        self.assertIn("- T = 4: the worst N for single-pass / two-pass throughput: N = 1e3, 0.909 "
                      "(goal >= 0.95: not met)", lines)
        # a run without the single-pass scan keeps the lines it had
        old = {k: v for k, v in times.items() if k[0] not in ("BM_ChainedPrefixSum", "BM_CopyLimit")}
        self.assertEqual(len(bench_plots.goals(old, [1000, 10**6, 10**8], [1, 4, 8], 8)), 4)

    def test_all_cores_comes_from_the_context(self):
        self.assertEqual(bench_plots.all_cores({"cpus_allowed": "2"}, [1, 2, 4, 8]), 2)
        self.assertEqual(bench_plots.all_cores({"cpus_allowed": "100"}, [1, 63]), 63)
        self.assertEqual(bench_plots.all_cores({}, [1, 2, 4]), 4)

    def test_table_floor_in_microseconds_and_noisy_cells_flagged(self):
        times = {("BM_ParallelPrefixSumPth", 1000, 2): 20e-6, ("BM_ThreadFloor", 0, 2): 19.5e-6}
        cvs = {("BM_ParallelPrefixSumPth", 1000, 2): 0.35, ("BM_ThreadFloor", 0, 2): 0.05}
        rows = bench_plots.table(times, cvs, [1000], [2]).splitlines()
        self.assertIn("thread floor (µs per call)", rows[0])
        self.assertEqual(rows[2], "| 1e3 | 2 | 0.050 (cv 35%) | 19.5 |")
        times = {(f, 1000, 2): 10e-6 for f in ("BM_ChainedPrefixSum", "BM_MemLimit", "BM_CopyLimit")}
        self.assertEqual(bench_plots.table(times, {}, [1000], [2]).splitlines()[0],
                         "| N | T | ChainedPrefixSum (single pass) | two-pass limit (2 reads + 1 "
                         "write) | copy limit (1 read + 1 write) |")


if __name__ == "__main__":
    unittest.main()


class CommandTest(unittest.TestCase):
    """The command on files that are not suite output or have little to draw."""

    def write(self, folder, name, data):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_files_that_are_not_suite_output_are_refused(self):
        other = {"context": {}, "benchmarks": [entry("BM_Other/1024", 5)]}
        cases = [  # file name, contents, text of the message
            ("empty.json", b"", "is not JSON (empty)"),
            ("truncated.json", b'{"context": {}, "benchmarks": [{"name": "BM_', "is not JSON"),
            ("list.json", b"[]", "is not the output of a Google Benchmark program"),
            ("null.json", b"null", "is not the output of a Google Benchmark program"),
            ("latin1.json", b'{"context": {"host": "caf\xe9"}, "benchmarks": []}',
             "is not UTF-8 text"),
            ("other.json", json.dumps(other).encode(), "no results of prefixsum_bench in"),
            ("missing.json", None, "cannot read"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "pictures")
            for name, data, text in cases:
                path = os.path.join(tmp, name) if data is None else self.write(tmp, name, data)
                r = run_tool("bench_plots.py", path, "--out", out)
                self.assertEqual(r.returncode, 2, (name, r.stderr))
                self.assertEqual(r.stdout, "", name)
                self.assertEqual(len(r.stderr.splitlines()), 1, (name, r.stderr))
                self.assertTrue(r.stderr.startswith("bench_plots: "), name)
                self.assertIn(text, r.stderr, name)
                self.assertFalse(os.path.exists(out), name)
            r = run_tool("bench_plots.py", tmp, "--out", out)  # a folder
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("cannot read", r.stderr)

    @unittest.skipUnless(plotting.have_gnuplot(), "no gnuplot")
    def test_pictures_of_a_suite_output(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = self.write(tmp, "bench.json", json.dumps({"context": {}, "benchmarks": [
                entry(f"BM_{fam}/N:{n}/T:{t}/real_time", n / t, "us")
                for fam in ("ParallelPrefixSumPth", "StdInclusiveScan") for n in (1000, 10000)
                for t in (1, 2)]}).encode())
            r = run_tool("bench_plots.py", path)
            self.assertEqual(r.returncode, 0, r.stderr)
            for name in ("bench-throughput.svg", "bench-speedup.svg"):
                with open(os.path.join(tmp, name)) as f:
                    self.assertIn("<svg", f.read())
            for name in ("bench-throughput.png", "bench-speedup.png"):
                with open(os.path.join(tmp, name), "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            self.assertFalse([n for n in os.listdir(tmp) if n.startswith(".")])

    @unittest.skipUnless(plotting.have_gnuplot(), "no gnuplot")
    def test_throughput_picture_names_what_it_draws(self):
        cases = [  # families measured, texts in the picture, texts not in it
            (("ParallelPrefixSumPth", "StdInclusiveScan"), ["(sequential std::inclusive_scan: T = 1)"],
             []),
            (("ParallelPrefixSumPth", "ChainedPrefixSum", "MemLimit", "CopyLimit",
              "TwoPhasePersistentTeam"),
             ["ChainedPrefixSum (single pass)", "two-pass limit (2 reads + 1 write)",
              "copy limit (1 read + 1 write)"], ["sequential", "persistent team"]),
        ]
        for families, shown, absent in cases:
            with tempfile.TemporaryDirectory() as tmp:
                path = self.write(tmp, "bench.json", json.dumps({"context": {}, "benchmarks": [
                    entry(f"BM_{fam}/N:{n}/T:{t}/real_time", n / t, "us")
                    for fam in families for n in (1000, 10000) for t in (1, 2)]}).encode())
                r = run_tool("bench_plots.py", path)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(os.path.join(tmp, "bench-throughput.svg")) as f:
                    svg = f.read()
                for text in shown:
                    self.assertIn(text, svg, families)
                for text in absent:
                    self.assertNotIn(text, svg, families)

    def test_little_to_draw_writes_no_picture_and_keeps_the_old_ones(self):
        cases = [  # what the file holds, text on standard error
            ([entry("BM_ThreadFloor/N:0/T:1/real_time", 40, "us"),
              entry("BM_ThreadFloor/N:0/T:2/real_time", 80, "us")], "only the thread floor"),
            ([entry("BM_MemReadPass/N:1000/T:1/real_time", 4, "us")], "nothing to draw in "
                                                                       "bench-throughput"),
        ]
        for benchmarks, text in cases:
            with tempfile.TemporaryDirectory() as tmp:
                for name in ("bench-throughput.png", "bench-speedup.svg"):
                    self.write(tmp, name, b"committed picture")
                path = self.write(tmp, "bench.json", json.dumps(
                    {"context": {}, "benchmarks": benchmarks}).encode())
                r = run_tool("bench_plots.py", path)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("| N | T |", r.stdout)
                if plotting.have_gnuplot():
                    self.assertIn(text, r.stderr)
                self.assertEqual(sorted(os.listdir(tmp)),
                                 ["bench-speedup.svg", "bench-throughput.png", "bench.json"])
                for name in ("bench-throughput.png", "bench-speedup.svg"):
                    with open(os.path.join(tmp, name), "rb") as f:
                        self.assertEqual(f.read(), b"committed picture")
