"""Tests of the reader of the suite's JSON on small suite outputs."""

import unittest

from support import entry, load_suite

from prefixsum_tools import suite_json


class LoadTest(unittest.TestCase):
    def test_medians_win_over_other_aggregates_and_units_are_seconds(self):
        _, times, cvs = load_suite([
            entry("BM_ParallelPrefixSumPth/N:1000/T:8/real_time", 900, aggregate="mean"),
            entry("BM_ParallelPrefixSumPth/N:1000/T:8/real_time", 800, "us", aggregate="median"),
            entry("BM_ParallelPrefixSumPth/N:1000/T:8/real_time", 0.25, aggregate="cv"),
            entry("BM_KernelScan/N:1000/kernel:1", 5),  # not a family of the table
            {"name": "BM_ThreadFloor/N:0/T:8/real_time", "error_occurred": True, "real_time": 1},
        ])
        self.assertEqual(list(times), [("BM_ParallelPrefixSumPth", 1000, 8)])
        self.assertAlmostEqual(times[("BM_ParallelPrefixSumPth", 1000, 8)], 800e-6)
        self.assertEqual(cvs[("BM_ParallelPrefixSumPth", 1000, 8)], 0.25)

    def test_plain_repetitions_give_the_median(self):
        _, times, _ = load_suite([entry("BM_OmpScan/N:1000/T:2/real_time", v, "us")
                                  for v in (4, 1, 3, 2)])
        self.assertAlmostEqual(times[("BM_OmpScan", 1000, 2)], 2.5e-6)  # not the upper 3

    def test_files_of_separate_processes_are_merged(self):
        _, times, _ = load_suite([entry("BM_OmpScan/N:1000/T:2/real_time", 5, "us")],
                                 [entry("BM_TbbParallelScan/N:1000/T:2/real_time", 7, "us")])
        self.assertEqual(sorted(k[0] for k in times), ["BM_OmpScan", "BM_TbbParallelScan"])


class SpreadTest(unittest.TestCase):
    def test_spread_of_the_repetitions(self):
        name = "BM_OmpScan/N:1000/T:2/real_time"
        key = ("BM_OmpScan", 1000, 2)
        median = dict(entry(name, 3, "us", aggregate="median"), repetitions=4)
        cases = [  # benchmarks, spread of the key (or None)
            ([entry(name, v, "us") for v in (4, 1, 3)], (1e-6, 4e-6, 3, "min-max")),
            ([median, entry(name, 0.5, "us", aggregate="stddev")], (2.5e-6, 3.5e-6, 4, "sd")),
            ([entry(name, 3, "us")], None),  # a single run has none
        ]
        for benchmarks, want in cases:
            got = suite_json.suite_spreads([{"benchmarks": benchmarks}]).get(key)
            if want is None:
                self.assertIsNone(got)
            else:
                self.assertEqual(got[2:], want[2:])
                self.assertAlmostEqual(got[0], want[0])
                self.assertAlmostEqual(got[1], want[1])


if __name__ == "__main__":
    unittest.main()
