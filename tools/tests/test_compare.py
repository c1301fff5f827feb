"""Tests of tools/compare.py on small results of two machines: each figure a
share of a limit from its own file, the table and picture, and the inputs
that do not read."""

import os
import tempfile
import unittest

from support import entry, run_tool, write_suite_files

from prefixsum_tools import files, plotting, scaling

SCAN = "BM_ParallelPrefixSumPth"


def suite(scan_us, limit_us, floor_us):
    """A suite run at N = 4000, T = 1 and 2: the scan, the memory limit, the
    thread floor (µs per call)."""
    out = []
    for t in (1, 2):
        out += [entry(f"{SCAN}/N:4000/T:{t}/real_time", scan_us, "us"),
                entry(f"BM_MemLimit/N:4000/T:{t}/real_time", limit_us, "us"),
                entry(f"BM_ThreadFloor/N:0/T:{t}/real_time", floor_us, "us")]
    return out


def machine(folder, scan_us, limit_us, floor_us, runs):
    """A machine's folder: bench/bench-0.json and sweep/sweep.json, the sweep
    at 10^6 elements on 1 and 2 threads with runs of those seconds and a
    model of 0.1 + 0.2 ms a call."""
    os.makedirs(os.path.join(folder, "bench"))
    write_suite_files(os.path.join(folder, "bench"), suite(scan_us, limit_us, floor_us),
                      context={"cpus_allowed": "2", "git_commit": "abc123"})
    made = [scaling.Point(10**6, t, [s]) for t, s in zip((1, 2), runs)]
    rows = [dict(scaling.scaling_row(p, made[0], (1e-4, 2e-4)), distributed=False) for p in made]
    machine = {"arguments": {"model": True}, "build": {"git_commit": "def456"}}
    files.ResultFiles(os.path.join(folder, "sweep"), machine, False, True).update(rows, {})


class CompareTest(unittest.TestCase):
    def test_figures_side_by_side(self):
        with tempfile.TemporaryDirectory() as top:
            a, b = os.path.join(top, "a"), os.path.join(top, "b")
            machine(a, 20, 16, 10, (1.0, 0.5))  # memory 0.8 of the scan's speed, floor 0.5
            machine(b, 10, 4, 8, (0.6, 0.3))  # 0.4 and 0.8
            r = run_tool("compare.py", a, b, "--markdown", "--out", top)
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = r.stdout.splitlines()
            self.assertEqual(lines[0], "| figure | point | A: a (abc123, def456) | "
                                       "B: b (abc123, def456) | B ÷ A |")
            self.assertEqual(lines[2:], [
                "| two-pass scan ÷ memory limit | N = 4e3, T = 2 | 0.8 | 0.4 | 0.500 |",
                "| two-pass scan ÷ thread floor | N = 4e3, T = 2 | 0.5 | 0.8 | 1.600 |",
                # the model's 300 µs against calls of 1000, 500 µs and of 600, 300 µs
                "| sweep: model ÷ measured | two-pass, N = 1e6, T = 1 | 0.3 | 0.5 | 1.667 |",
                "| sweep: model ÷ measured | two-pass, N = 1e6, T = 2 | 0.6 | 1 | 1.667 |"])
            if plotting.have_gnuplot():
                for ext in ("svg", "png"):
                    self.assertGreater(os.path.getsize(os.path.join(top, f"compare.{ext}")), 0)
            # one file against another, at a T asked for, as plain text
            r = run_tool("compare.py", os.path.join(a, "bench", "bench-0.json"),
                         os.path.join(b, "bench", "bench-0.json"), "--threads", "1",
                         "--names", "zen3,zen5")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertRegex(r.stdout.splitlines()[1],
                             r"^two-pass scan ÷ memory limit +N = 4e3, T = 1 +0\.8 +0\.4 +0\.500$")
            self.assertIn("A: zen3 (abc123)", r.stdout)

    def test_a_limit_is_taken_from_the_scans_own_file(self):
        with tempfile.TemporaryDirectory() as top:
            scan, limit = suite(20, 16, 10)[0::3], suite(20, 16, 10)[1::3]
            write_suite_files(top, scan, limit)
            r = run_tool("compare.py", top, top)
            self.assertEqual(r.returncode, 2)
            self.assertIn("have no figure in common", r.stderr)

    def test_inputs_that_do_not_read(self):
        with tempfile.TemporaryDirectory() as top:
            good = os.path.join(top, "good")
            machine(good, 20, 16, 10, (1.0, 0.5))
            for name, text in (("notjson.json", "{"), ("other.json", '{"x": 1}')):
                with open(os.path.join(top, name), "w") as f:
                    f.write(text)
            os.makedirs(os.path.join(top, "empty"))
            cases = [  # arguments, the problem
                ([os.path.join(top, "none"), good], "none: no such file or folder"),
                ([good, os.path.join(top, "empty")], "holds no bench-*.json and no sweep.json"),
                ([os.path.join(top, "notjson.json"), good], "notjson.json is not JSON"),
                ([good, os.path.join(top, "other.json")], "is not the output of a Google Benchmark "
                                                          "program (no list of benchmarks), nor a sweep.json"),
                ([good, good, "--threads", "8"], "--threads 8: not measured in both (they share 1, 2)"),
                ([good, good, "--names", "x"], "--names 'x': give two names"),
            ]
            for args, problem in cases:
                r = run_tool("compare.py", *args)
                self.assertEqual(r.returncode, 2, args)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("compare: "), r.stderr)
                self.assertIn(problem, r.stderr)
                self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main()
