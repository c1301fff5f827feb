"""Tests of tools/bench_plots.py on small suite outputs."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_plots  # noqa: E402


def entry(name, real_time, unit="ns", aggregate=None):
    e = {"name": name + (f"_{aggregate}" if aggregate else ""), "run_name": name,
         "run_type": "aggregate" if aggregate else "iteration", "real_time": real_time,
         "time_unit": unit}
    if aggregate:
        e["aggregate_name"] = aggregate
    return e


class LoadTest(unittest.TestCase):
    def load(self, benchmarks):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump({"context": {}, "benchmarks": benchmarks}, f)
        try:
            return bench_plots.load(f.name)[1]
        finally:
            os.unlink(f.name)

    def test_medians_win_over_other_aggregates_and_units_are_seconds(self):
        times = self.load([
            entry("BM_ParallelPrefixSumPth/N:1000/T:8/real_time", 900, aggregate="mean"),
            entry("BM_ParallelPrefixSumPth/N:1000/T:8/real_time", 800, "us", aggregate="median"),
            entry("BM_KernelScan/N:1000/kernel:1", 5),  # not a family of the table
            {"name": "BM_ThreadFloor/N:0/T:8/real_time", "error_occurred": True, "real_time": 1},
        ])
        self.assertEqual(list(times), [("BM_ParallelPrefixSumPth", 1000, 8)])
        self.assertAlmostEqual(times[("BM_ParallelPrefixSumPth", 1000, 8)], 800e-6)

    def test_goal_ratios(self):
        times = self.load([
            entry("BM_ParallelPrefixSumPth/N:100000000/T:4/real_time", 50, "ms"),
            entry("BM_MemLimit/N:100000000/T:4/real_time", 45, "ms"),
            entry("BM_TbbParallelScan/N:100000000/T:4/real_time", 60, "ms"),
            entry("BM_ParallelPrefixSumPth/N:100000/T:1/real_time", 120, "us"),
            entry("BM_ThreadFloor/N:0/T:1/real_time", 50, "us"),
            entry("BM_StdInclusiveScan/N:100000/T:1/real_time", 60, "us"),
        ])
        lines = bench_plots.goals(times, [100000, 100000000], [1, 4])
        self.assertIn("- N = 1e8, T = 4: throughput / memory limit: 0.900 (goal >= 0.95)", lines)
        self.assertIn("- N = 1e8, T = 4: throughput / tbb::parallel_scan: 1.200 (goal >= 1.05)", lines)
        self.assertIn("- N = 1e5, T = 1: time per call / (thread floor + sequential "
                      "std::inclusive_scan): 1.091 (goal <= 1)", lines)


if __name__ == "__main__":
    unittest.main()
