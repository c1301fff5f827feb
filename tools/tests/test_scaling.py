"""Tests of the sweep's arithmetic: speedup, efficiency and the model's columns."""

import unittest

import support  # noqa: F401

from prefixsum_tools import model, scaling
from prefixsum_tools.scaling import Point


class ScalingTest(unittest.TestCase):
    def test_speedup_and_efficiency(self):
        base = Point(1000, 1, [2.0, 4.0, 3.0])
        cases = [  # threads, times, speedup, efficiency
            (1, [2.0, 4.0, 3.0], 1.0, 1.0),
            (2, [1.0, 2.0, 1.5], 2.0, 1.0),
            (4, [1.0, 1.0, 5.0], 3.0, 0.75),
        ]
        for threads, times, speedup, efficiency in cases:
            row = scaling.scaling_row(Point(1000, threads, times), base)
            self.assertAlmostEqual(row["speedup"], speedup)
            self.assertAlmostEqual(row["efficiency"], efficiency)
            self.assertEqual(row["base_threads"], 1)
        row = scaling.scaling_row(Point(1000, 2, [1.0, 2.0, 1.5]), base)
        self.assertEqual((row["median_s"], row["min_s"], row["max_s"]), (1.5, 1.0, 2.0))
        self.assertAlmostEqual(row["throughput_elements_per_s"], 1000 * 1000 / 1.5)

    def test_even_run_count_takes_the_mean_of_the_middle_two(self):
        self.assertEqual(Point(10, 1, [4.0, 1.0, 3.0, 2.0]).median_s, 2.5)

    def test_model_columns(self):
        base = Point(1000000, 1, [0.4])
        row = scaling.scaling_row(Point(1000000, 4, [0.2]), base, model=(50e-6, 100e-6))
        self.assertAlmostEqual(row["call_s"], 200e-6)
        self.assertAlmostEqual(row["floor_call_s"], 50e-6)
        self.assertAlmostEqual(row["memory_call_s"], 100e-6)
        self.assertAlmostEqual(row["model_call_s"], 150e-6)  # floor + memory-bound time
        self.assertAlmostEqual(row["model_efficiency"], 0.75)  # model / measured
        self.assertAlmostEqual(row["bandwidth_bytes_per_s"], 24 * 1000000 / 100e-6)
        plain = scaling.scaling_row(Point(1000000, 4, [0.2]), base)
        self.assertEqual([plain[c] for c in model.MODEL_COLUMNS], [""] * len(model.MODEL_COLUMNS))

    def test_in_round_model(self):
        cases = [  # floor runs (s, 1000 calls each), limit runs beside the point, N, parts
            ([0.05, 0.04, 0.09], [100e-6, 300e-6, 200e-6], 10**6, (50e-6, 200e-6)),
            ([0.04, 0.06], [100e-6, 400e-6], 10**6, (50e-6, 250e-6)),  # medians of even counts
            ([0.05], [], 0, (50e-6, 0.0)),  # nothing to move at N = 0
            ([0.05], [], 10**6, None),  # the limit not run yet this round
            ([], [100e-6], 10**6, None),
        ]
        for floors, limits, n, want in cases:
            got = model.parts(floors, limits, n)
            if want is None:
                self.assertIsNone(got, (floors, limits))
            else:
                self.assertEqual(len(got), 2)
                for a, b in zip(got, want):
                    self.assertAlmostEqual(a, b, msg=(floors, limits))
        # the single-pass scan's terms: its own above the cut-over, the two-pass scan's below
        self.assertEqual(model.terms("two-pass", 10**7, None), model.TWO_PASS)
        self.assertEqual(model.terms("chained", 2**21, 2**21), model.CHAINED)
        self.assertEqual(model.terms("chained", 2**21 - 1, 2**21), model.CHAINED_BELOW_CUT_OVER)
        row = scaling.scaling_row(Point(10**6, 2, [0.5]), Point(10**6, 1, [1.0]),
                                  model=(50e-6, 200e-6), bytes_per_element=16)
        self.assertAlmostEqual(row["bandwidth_bytes_per_s"], 16 * 10**6 / 200e-6)
        self.assertAlmostEqual(row["model_efficiency"], 250e-6 / 500e-6)

    def test_ranks_count_as_workers(self):
        base = Point(100, 1, [8.0], ranks=1)
        row = scaling.scaling_row(Point(100, 2, [1.0], ranks=2), base)
        self.assertAlmostEqual(row["speedup"], 8.0)
        self.assertAlmostEqual(row["efficiency"], 2.0)
        self.assertEqual((row["ranks"], row["base_ranks"]), (2, 1))

    def test_base_other_than_one_thread(self):
        base = Point(10, 2, [4.0])
        row = scaling.scaling_row(Point(10, 8, [1.0]), base)
        self.assertAlmostEqual(row["speedup"], 4.0)
        self.assertAlmostEqual(row["efficiency"], 1.0)  # 4x on 4 times the threads
        self.assertEqual(row["base_threads"], 2)


if __name__ == "__main__":
    unittest.main()
