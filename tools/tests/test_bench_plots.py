"""Tests of tools/bench_plots.py on small suite outputs."""

import unittest

from support import entry, load_suite

import bench_plots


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
        self.assertIn("- N = 1e8, T = 4: throughput / memory limit: 0.900 (goal >= 0.95)", lines)
        self.assertIn("- N = 1e8, T = 4: throughput / tbb::parallel_scan: 1.200 (goal >= 1.05)", lines)
        self.assertIn("- N = 1e3, T = 4: time per call / thread floor (8 threads not run here: "
                      "T = 4): 1.100 (goal <= 1.05)", lines)
        self.assertIn("- N = 1e5, T = 1: time per call / (thread floor + sequential "
                      "std::inclusive_scan): 1.091 (goal <= 0.9)", lines)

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


if __name__ == "__main__":
    unittest.main()
