"""Tests of tools/tuning_goals.py on small hand-made suite outputs."""

import tempfile
import unittest

from support import entry, run_tool, write_suite_files

# the rules' choices as the suite's context records them
CONTEXT = {"chained_tile_elements": "26208", "chained_held_tiles": "3", "chained_ahead": "2",
           "scan_ahead_lines": "64", "team_tiles_each": "0", "chained_min_elements": "2097152"}
# ten repetitions a value: the best the time itself, their median 10 % above it
TEN = (1.0, 1.1, 1.1, 1.1, 1.1, 1.1, 1.1, 1.2, 1.2, 1.3)


def runs(name, us, reps=TEN, **counters):
    return [entry(name, us * f, "us") | counters for f in reps]


def family(name, arg, times, n=10**8, t=4, reps=TEN):
    """The runs of one family at (n, t): {value: us}."""
    out = []
    for value, us in times.items():
        counters = {"tile_elements": 262080 // value} if name == "BM_ChainedTiles" else {}
        out += runs(f"{name}/N:{n}/T:{t}/{arg}:{value}/real_time", us, reps, **counters)
    return out


def cut_over(n, t, tiles, two):
    return (runs(f"BM_ChainedNoCutOver/N:{n}/T:{t}/real_time", tiles) +
            runs(f"BM_ParallelPrefixSumPth/N:{n}/T:{t}/real_time", two))


class TuningGoalsTest(unittest.TestCase):
    def goals(self, benchmarks, context=CONTEXT):
        with tempfile.TemporaryDirectory() as d:
            (path,) = write_suite_files(d, benchmarks, context=context)
            return run_tool("tuning_goals.py", path)

    def test_the_rule_against_the_best(self):
        cases = [  # (what, benchmarks, lines the output holds)
            ("rule best", family("BM_ChainedAhead", "ahead", {0: 120, 1: 110, 2: 100}),
             ["BM_ChainedAhead N = 100000000, T = 4: rule ahead 2 0.1 ms, best ahead 2 "
              "0.1 ms, rule / best 1.000 (spread 20 %)",
              "BM_ChainedAhead: rule within 3 % of the best: met (worst 1.000, spread 20 % at "
              "N = 100000000, T = 4; 1 points)",
              "tuning rules within 3 % of the best: 1 of 1 families met"]),
            # the rule's tile found by the family's counter, not by its divisor
            ("rule within 3 %", family("BM_ChainedTiles", "k", {4: 100, 10: 102, 16: 130}),
             ["rule k 10 (tile_elements 26208) 0.102 ms, best k 4 (tile_elements 65520) "
              "0.1 ms, rule / best 1.020",
              "BM_ChainedTiles: rule within 3 % of the best: met (worst 1.020"]),
            ("rule behind",
             family("BM_ChainedHeldTiles", "held", {1: 100, 3: 110}) +
             family("BM_ChainedHeldTiles", "held", {1: 100, 3: 101}, t=1),
             ["BM_ChainedHeldTiles N = 100000000, T = 1: rule held 3",
              "BM_ChainedHeldTiles: rule within 3 % of the best: not met (worst 1.100, spread "
              "20 % at N = 100000000, T = 4; 2 points)",
              "tuning rules within 3 % of the best: 0 of 1 families met; not met: "
              "BM_ChainedHeldTiles"]),
            # below the cut-over the rule takes two passes, from it tiles
            ("the cut-over",
             cut_over(10**6, 4, 80, 100) + cut_over(10**8, 4, 100, 150) +
             runs("BM_ParallelPrefixSumPth/N:1000/T:4/real_time", 5),
             ["BM_ChainedNoCutOver N = 1000000, T = 4: rule two passes 0.1 ms, best tiles "
              "0.08 ms, rule / best 1.250",
              "BM_ChainedNoCutOver N = 100000000, T = 4: rule tiles",
              "BM_ChainedNoCutOver: rule within 3 % of the best: not met (worst 1.250, spread "
              "20 % at N = 1000000, T = 4; 2 points)"]),
            # below the size, on more workers than the cut-over's, tiles
            ("the cut-over's workers",
             cut_over(10**6, 4, 100, 80) + cut_over(10**6, 8, 50, 100),
             ["BM_ChainedNoCutOver N = 1000000, T = 4: rule two passes 0.08 ms, best two passes",
              "BM_ChainedNoCutOver N = 1000000, T = 8: rule tiles 0.05 ms, best tiles",
              "BM_ChainedNoCutOver: rule within 3 % of the best: met"],
             dict(CONTEXT, chained_cut_over_threads="5")),
            ("a family missing",
             family("BM_TeamTilesEach", "tilesEach", {0: 100, 4: 120}, n=10**6),
             ["BM_TeamTilesEach: rule within 3 % of the best: met",
              "tuning rules within 3 % of the best: 1 of 1 families met; not in the file: "
              "BM_ChainedTiles, BM_ChainedHeldTiles, BM_ChainedAhead, BM_ChainedAheadLines, "
              "BM_TeamAhead, BM_ChainedNoCutOver"]),
            # the rule's value cannot be found: never met, and said why
            ("the rule's value not measured",
             family("BM_ChainedAheadLines", "lines", {32: 100, 128: 100}),
             ["BM_ChainedAheadLines N = 100000000, T = 4: not checked (the rule's lines 64 not "
              "measured)",
              "BM_ChainedAheadLines: rule within 3 % of the best: not checked",
              "0 of 1 families met; not checked: BM_ChainedAheadLines"]),
        ]
        for what, benchmarks, lines, *context in cases:
            with self.subTest(what):
                r = self.goals(benchmarks, *context)
                self.assertEqual(r.returncode, 0, r.stderr)
                for line in lines:
                    self.assertIn(line, r.stdout)
                self.assertNotIn("repetition(s)", r.stderr)

    def test_call_by_call(self):
        names = {0: "chained_tiles", 2: "chained_ahead", 4: "cut_over"}

        def knob(k, n, t, rule, best, ratio, q1=1.0, q3=1.0, label=None):
            return entry(f"BM_TuningCallByCall/N:{n}/T:{t}/knob:{k}/manual_time", 5) | {
                "rule": rule, "best": best, "rule_over_best": ratio, "best_q1": q1,
                "best_q3": q3, "rounds": 40, "label": names.get(k) if label is None else label}
        cases = [  # (what, benchmarks, lines the output holds)
            ("the rule best and the rule behind",
             [knob(2, 10**8, 4, 2, 2, 1.0), knob(4, 10**5, 2, 0, 1, 1.5, 1.2, 1.8),
              knob(4, 10**5, 8, 1, 1, 1.0)],
             ["BM_TuningCallByCall chained_ahead N = 100000000, T = 4: rule sum, best sum, "
              "rule / best 1.000 (rounds' median; quartiles 1.000-1.000, 40 rounds)",
              "BM_TuningCallByCall chained_ahead: rule within 3 % of the best: met (worst 1.000",
              "BM_TuningCallByCall cut_over N = 100000, T = 2: rule two passes, best tiles, "
              "rule / best 1.500 (rounds' median; quartiles 1.200-1.800, 40 rounds)",
              "BM_TuningCallByCall cut_over: rule within 3 % of the best: not met (worst 1.500 "
              "at N = 100000, T = 2; 2 points)",
              "call by call, rules within 3 % of the best: 1 of 2 knobs met; not met: cut_over"]),
            # beside the families of repetitions, a part of its own
            ("beside the repetitions",
             family("BM_ChainedAhead", "ahead", {1: 110, 2: 100}) +
             [knob(0, 10**7, 4, 26208, 16384, 1.02, 0.99, 1.05)],
             ["tuning rules within 3 % of the best: 1 of 1 families met",
              "BM_TuningCallByCall chained_tiles N = 10000000, T = 4: rule tile_elements 26208, "
              "best tile_elements 16384, rule / best 1.020",
              "call by call, rules within 3 % of the best: 1 of 1 knobs met"]),
        ]
        for what, benchmarks, lines in cases:
            with self.subTest(what):
                r = self.goals(benchmarks)
                self.assertEqual(r.returncode, 0, r.stderr)
                for line in lines:
                    self.assertIn(line, r.stdout)
                self.assertNotIn("repetition(s)", r.stderr)
        r = self.goals([knob(9, 10**8, 4, 1, 1, 1.0, label="")])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("no label naming knob 9", r.stderr)

    def test_the_context_lacks_the_rule(self):
        r = self.goals(family("BM_ChainedAhead", "ahead", {1: 100, 2: 100}), context={})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("not checked (context.chained_ahead not recorded)", r.stdout)

    def test_too_few_repetitions_warned_of(self):
        r = self.goals(family("BM_ChainedAhead", "ahead", {1: 100, 2: 100}, reps=(1.0, 1.1)))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("as few as 2 repetition(s) at a point", r.stderr)
        self.assertIn("rule / best 1.000 (spread 10 %)", r.stdout)

    def test_refusals(self):
        cases = [  # (what, benchmarks, context, status, words of the one line)
            ("no tuning family", runs("BM_ParallelPrefixSumPth/N:1000/T:1/real_time", 5),
             CONTEXT, 1, "no tuning family"),
            ("a rule's value not a count", family("BM_ChainedAhead", "ahead", {2: 100}),
             dict(CONTEXT, chained_ahead="sum"), 2, "context.chained_ahead"),
            ("a counter not a number",
             [entry("BM_ChainedTiles/N:1000/T:1/k:4/real_time", 5) | {"tile_elements": "x"}],
             CONTEXT, 2, "tile_elements"),
        ]
        for what, benchmarks, context, status, words in cases:
            with self.subTest(what):
                r = self.goals(benchmarks, context)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(words, r.stderr)


if __name__ == "__main__":
    unittest.main()
