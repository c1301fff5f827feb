"""Tests of the sweep's arithmetic: speedup, efficiency, the prediction's
columns and the breakdown's."""

import unittest

import support  # noqa: F401

from prefixsum_tools import distributed_model, model, phases, scaling
from prefixsum_tools.model import Parts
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
        parts = Parts(floor=50e-6, read=40e-6, copy=60e-6, first_touch=10e-6, create=30e-6,
                      meet_join=15e-6)
        row = scaling.scaling_row(Point(1000000, 4, [0.2]), base, model=parts)
        self.assertAlmostEqual(row["call_s"], 200e-6)
        for column, want in (("floor_call_s", 50e-6), ("read_call_s", 40e-6),
                             ("copy_call_s", 60e-6), ("memory_call_s", 100e-6),
                             ("first_touch_call_s", 10e-6), ("create_call_s", 30e-6),
                             ("meet_join_call_s", 15e-6),
                             # floor + read + copy + first touch; the floor's parts not again
                             ("predicted_call_s", 160e-6), ("predicted_over_measured", 0.8),
                             ("bandwidth_bytes_per_s", 24 * 1000000 / 100e-6)):
            self.assertAlmostEqual(row[column], want, msg=column)
        self.assertEqual(model.predicted_ratio(row), row["predicted_over_measured"])
        # no phases: no breakdown, and no column of the older model
        self.assertEqual((row["breakdown_call_s"], row["breakdown_over_measured"]), ("", ""))
        self.assertIsNone(model.breakdown_ratio(row))
        self.assertFalse({"model_call_s", "model_efficiency"} & set(row))
        plain = scaling.scaling_row(Point(1000000, 4, [0.2]), base)
        columns = model.row_columns()
        self.assertEqual([plain[c] for c in columns], [""] * len(columns))
        # an older sweep's ratio is not a prediction
        self.assertIsNone(model.predicted_ratio({"model_efficiency": 0.9}))

    def test_in_round_model(self):
        read, copy, touch = model.READ_FAMILY, model.COPY_FAMILY, model.FIRST_TOUCH_FAMILY

        def run(r, c, t=None):
            return {read: r, copy: c, **({touch: t} if t is not None else {})}
        cases = [  # floor runs (s, 1000 calls each), the terms' runs before the point, N,
            # terms, (floor, read, copy, first touch)
            ([0.05, 0.04, 0.09], [run(40e-6, 60e-6, 0.1), run(10e-6, 90e-6, 0.3),
                                  run(20e-6, 80e-6, 0.2)], 10**6, model.TWO_PASS,
             (50e-6, 20e-6, 80e-6, 200e-6)),  # each term's median; the touch per 1000 calls
            ([0.04, 0.06], [run(10e-6, 90e-6, 0.1), run(30e-6, 110e-6, 0.1)], 10**6,
             model.TWO_PASS, (50e-6, 20e-6, 100e-6, 100e-6)),  # medians of even counts
            ([0.05], [{}], 0, model.TWO_PASS, (50e-6, 0.0, 0.0, 0.0)),  # nothing moves at N = 0
            ([0.05], [], 10**6, model.TWO_PASS, None),  # the terms not run yet
            ([], [run(1e-6, 1e-6, 1.0)], 10**6, model.TWO_PASS, None),
            # the single-pass scan above its cut-over: the copy alone, no first touch
            ([0.05], [{copy: 70e-6}], 10**6, model.CHAINED, (50e-6, 0.0, 70e-6, 0.0)),
        ]
        for floors, limits, n, terms, want in cases:
            got = model.parts(floors, limits, n, terms)
            if want is None:
                self.assertIsNone(got, (floors, limits))
                continue
            for name, value in zip(("floor", "read", "copy", "first_touch"), want):
                self.assertAlmostEqual(getattr(got, name), value, msg=(name, floors, limits))
            self.assertAlmostEqual(got.predicted, sum(want))
            self.assertIsNone(got.create)
        # the floor's own phases give the creation and the empty call's meeting
        floor = phases.parse(FLOOR_TEXT.splitlines())
        got = model.parts([0.1], [run(1e-6, 1e-6, 0.0)], 10, model.TWO_PASS, [floor, None])
        self.assertAlmostEqual(got.create, 60e-6)
        self.assertAlmostEqual(got.meet_join, 30e-6)
        self.assertAlmostEqual(got.predicted, 100e-6 + 2e-6)  # parts of the floor, not added
        # the single-pass scan's terms: its own above the cut-over, the two-pass scan's below
        self.assertEqual(model.terms("two-pass", 10**7, None), model.TWO_PASS)
        self.assertEqual(model.terms("chained", 2**21, 2**21), model.CHAINED)
        self.assertEqual(model.terms("chained", 2**21 - 1, 2**21), model.CHAINED_BELOW_CUT_OVER)
        row = scaling.scaling_row(Point(10**6, 2, [0.5]), Point(10**6, 1, [1.0]),
                                  model=Parts(50e-6, 0.0, 200e-6), bytes_per_element=16)
        self.assertAlmostEqual(row["bandwidth_bytes_per_s"], 16 * 10**6 / 200e-6)
        self.assertAlmostEqual(row["predicted_over_measured"], 250e-6 / 500e-6)
        self.assertEqual(row["read_call_s"], "")  # the single-pass scan makes no read pass

    def test_ranks_count_as_workers(self):
        base = Point(100, 1, [8.0], ranks=1)
        row = scaling.scaling_row(Point(100, 2, [1.0], ranks=2), base)
        self.assertAlmostEqual(row["speedup"], 8.0)
        self.assertAlmostEqual(row["efficiency"], 2.0)
        self.assertEqual((row["ranks"], row["base_ranks"]), (2, 1))

    def test_model_over_ranks(self):
        # the memory-bound run of a point: the host's share of N with its ranks' threads
        cases = [  # N, P, ranks a host (None: all), CPUs, T, most -> elements, threads, scale
            (1000, 1, None, 8, 2, 10**9, (1000, 2, 1.0)),  # one rank: the process's own
            (1000, 4, None, 8, 1, 10**9, (1000, 4, 1.0)),  # all on one host
            (1000, 4, None, 8, 4, 10**9, (1000, 8, 1.0)),  # threads up to the CPUs
            (1001, 4, 2, 8, 1, 10**9, (500, 2, 1.0)),  # 250 a rank, 2 ranks a host
            (1000, 2, 8, 8, 1, 10**9, (1000, 2, 1.0)),  # never more ranks than there are
            (3000, 2, None, 8, 1, 1000, (1000, 2, 3.0)),  # past what the suite takes: scaled
            (1, 2, None, 8, 1, 10**9, (0, 2, 1.0)),  # no element a rank
        ]
        for n, p, r, cpus, t, most, want in cases:
            self.assertEqual(model.host_share(n, p, r, cpus, t, most), want,
                             (n, p, r, cpus, t, most))

        # the exchange term of the bench's work lines: the median, at least 0
        line = "exscan ranks=2 hosts=1 algorithm=linear mode={} work_us=50 median_us={}"
        cases = [  # lines, seconds
            ([line.format("work", 2.5)], 2.5e-6),
            ([line.format("work", 1.0), line.format("work", 4.0)], 2.5e-6),
            ([line.format("work", -0.3)], 0.0),  # faster than the work alone: no cost
            ([line.format("loop", 9.0), line.format("work", 3.0)], 3e-6),
            (["hop ranks=2 hosts=1 pair=0-1 median_us=1.0"], None),
        ]
        for lines, want in cases:
            got = model.exchange_s(distributed_model.parse_exchange("\n".join(lines)))
            if want is None:
                self.assertIsNone(got, lines)
            else:
                self.assertAlmostEqual(got, want, msg=lines)

        # the exchange bench's calls: a run's worth, fewer where the work would
        # hold the launch (a large block, terms measured on a busy machine)
        cases = [  # work before each call (s), calls
            (100e-6, 1000), (0.0, 1000), (2e-3, 500), (25e-3, 40), (0.1, 20), (60.0, 20),
        ]
        for work_s, want in cases:
            self.assertEqual(distributed_model.exchange_calls(work_s), want, work_s)

        # the row: floor + memory (of a host's elements) + first touch + exchange
        row = scaling.scaling_row(Point(4000, 2, [0.5], ranks=2), Point(4000, 1, [1.0]),
                                  model=Parts(50e-6, 50e-6, 150e-6, 10e-6, exchange=30e-6),
                                  ranks=True, memory_elements=2000)
        self.assertAlmostEqual(row["predicted_call_s"], 290e-6)
        self.assertAlmostEqual(row["exchange_call_s"], 30e-6)
        self.assertAlmostEqual(row["predicted_over_measured"], 290e-6 / 500e-6)
        self.assertAlmostEqual(row["bandwidth_bytes_per_s"], 24 * 2000 / 200e-6)
        empty = scaling.scaling_row(Point(4000, 2, [0.5], ranks=2), Point(4000, 1, [1.0]),
                                    ranks=True)
        self.assertEqual(empty["exchange_call_s"], "")
        self.assertNotIn("exchange_call_s", scaling.scaling_row(Point(9, 1, [1.0]),
                                                                Point(9, 1, [1.0])))

    def test_base_other_than_one_thread(self):
        base = Point(10, 2, [4.0])
        row = scaling.scaling_row(Point(10, 8, [1.0]), base)
        self.assertAlmostEqual(row["speedup"], 4.0)
        self.assertAlmostEqual(row["efficiency"], 1.0)  # 4x on 4 times the threads
        self.assertEqual(row["base_threads"], 2)

PHASES_TEXT = """\
a warning before

Where a call's time went, median of 1000 calls:
  create        100.0 us   20.0 %
  phase1        200.0 us   40.0 %
  barrier        50.0 us   10.0 %
  phase2        100.0 us   20.0 %
  join           30.0 us    6.0 %
  parts         480.0 us   96.0 %
  call          500.0 us  100.0 %
  phase 1 by worker: slowest 200.0 us, median 150.0 us
"""
FLOOR_TEXT = """
Where a call's time went, median of 1000 calls:
  create         60.0 us   50.0 %
  phase1          0.1 us    0.0 %
  barrier        20.0 us   20.0 %
  phase2          0.1 us    0.0 %
  join           10.0 us   10.0 %
  parts          90.2 us   80.0 %
  call          100.0 us  100.0 %
  phase 1 by worker: slowest 0.1 us, median 0.1 us
"""


class PhasesTest(unittest.TestCase):
    def test_parse_and_split(self):
        found, rest = phases.split(PHASES_TEXT.splitlines())
        self.assertEqual(rest, ["a warning before"])  # phase lines and blanks kept parsed
        self.assertEqual(found["calls"], 1000)
        for name, us in (("create", 100), ("phase1", 200), ("barrier", 50), ("phase2", 100),
                         ("join", 30), ("parts", 480), ("call", 500), ("phase1_slowest", 200),
                         ("phase1_median", 150)):
            self.assertAlmostEqual(found[name], us * 1e-6, msg=name)
        self.assertNotIn("exchange", found)  # prefixsum prints none
        # an older build: no phases, its standard error kept whole
        self.assertEqual(phases.split(["", "a warning"]), (None, ["", "a warning"]))
        # a header without its lines is no phases
        self.assertIsNone(phases.parse(["Where a call's time went, median of 10 calls:"]))

    def test_terms_split_the_call(self):
        point = phases.parse(PHASES_TEXT.splitlines())
        floor = phases.parse(FLOOR_TEXT.splitlines())
        memory = 150e-6
        terms = model.phase_terms([point, None, point], [floor], memory, call_s=700e-6,
                                  floor_s=130e-6)
        want = {  # us
            "cold": 300 * 150 / 200 - 150,  # the typical worker's passes beyond the limit
            "skew": 300 * (1 - 150 / 200),  # waiting for the slowest worker
            "wake": (100 + 50 + 30) - (60 + 20 + 10),  # beyond the floor's empty call
            "spread": (500 - 480) - (100 - 90.2),  # the median call beyond its parts
            "tail": (700 - 500) - (130 - 100),  # the measured (mean) call beyond the median
        }  # each beyond the floor run's own
        self.assertEqual(list(terms), list(want))
        for name, us in want.items():
            self.assertAlmostEqual(terms[name], us * 1e-6, msg=name)
        # the breakdown: floor + memory + the terms; the prediction beside it is the
        # terms measured apart alone, whatever the phases show
        parts = Parts(100e-6, 50e-6, 100e-6, 20e-6)
        row = scaling.scaling_row(Point(10**6, 4, [0.7]), Point(10**6, 1, [1.0]),
                                  model=parts, extra=terms)
        self.assertAlmostEqual(row["breakdown_call_s"], (100 + 150 + sum(want.values())) * 1e-6)
        self.assertAlmostEqual(row["predicted_call_s"], 270e-6)
        self.assertAlmostEqual(row["predicted_over_measured"], 270 / 700)
        alone = scaling.scaling_row(Point(10**6, 4, [0.7]), Point(10**6, 1, [1.0]), model=parts)
        self.assertEqual(alone["predicted_call_s"], row["predicted_call_s"])
        # with the floor term the floor run's: the measured call, but the floor's phases 1 and 2
        row = scaling.scaling_row(Point(10**6, 4, [0.7]), Point(10**6, 1, [1.0]),
                                  model=Parts(130e-6, 50e-6, 100e-6), extra=terms)
        self.assertAlmostEqual(row["breakdown_call_s"], (700 + 0.2) * 1e-6)
        self.assertAlmostEqual(row["breakdown_over_measured"], row["breakdown_call_s"] / 700e-6)
        self.assertAlmostEqual(model.breakdown_ratio(row), row["breakdown_over_measured"])
        # over ranks: the slowest rank's exchange beyond the exchange term
        point_mpi = dict(point, exchange=80e-6)
        self.assertAlmostEqual(model.phase_terms([point_mpi], [floor], memory, 30e-6)["rank_wait"],
                               50e-6)
        # without phases on either side the model keeps its two terms
        self.assertEqual(model.phase_terms([None], [floor], memory), {})
        self.assertEqual(model.phase_terms([point], [None], memory), {})
        plain = scaling.scaling_row(Point(10**6, 4, [0.7]), Point(10**6, 1, [1.0]),
                                    model=Parts(100e-6, 50e-6, 100e-6))
        self.assertAlmostEqual(plain["predicted_call_s"], 250e-6)
        self.assertEqual((plain["cold_call_s"], plain["breakdown_call_s"]), ("", ""))



if __name__ == "__main__":
    unittest.main()
