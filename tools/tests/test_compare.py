"""Tests of tools/compare.py on small results of two machines: each figure a
ratio of two times of its own file, the table and picture, the sweep's models
set like with like, what only one input holds named, and the inputs that do
not read."""

import json
import os
import tempfile
import unittest

from support import DATA, entry, run_tool, write_suite_files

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
            self.assertEqual(lines[0], "| figure | point | reads | A: a (abc123, def456) | "
                                       "B: b (abc123, def456) | B ÷ A |")
            limit, floor = ("1: at the limit; below 1: slower than it",
                            "1: the call is all floor; below 1: longer than it")
            model = "1: as the model; below 1: the call took longer"
            self.assertEqual(lines[2:], [
                f"| memory limit ÷ two-pass scan, time a call | N = 4e3, T = 2 | {limit} | 0.8 | "
                "0.4 | 0.500 |",
                f"| thread floor ÷ two-pass scan, time a call | N = 4e3, T = 2 | {floor} | 0.5 | "
                "0.8 | 1.600 |",
                # the model's 300 µs against calls of 1000, 500 µs and of 600, 300 µs
                f"| sweep: floor + memory ÷ measured, time a call | two-pass, N = 1e6, T = 1 | "
                f"{model} | 0.3 | 0.5 | 1.667 |",
                f"| sweep: floor + memory ÷ measured, time a call | two-pass, N = 1e6, T = 2 | "
                f"{model} | 0.6 | 1 | 1.667 |"])
            # the single-pass scan and its limit are in neither: nothing only one has
            self.assertEqual(r.stderr, "")
            if plotting.have_gnuplot():
                for ext in ("svg", "png"):
                    self.assertGreater(os.path.getsize(os.path.join(top, f"compare.{ext}")), 0)
            # one file against another, at a T asked for, as plain text
            r = run_tool("compare.py", os.path.join(a, "bench", "bench-0.json"),
                         os.path.join(b, "bench", "bench-0.json"), "--threads", "1",
                         "--names", "zen3,zen5")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertRegex(r.stdout.splitlines()[1],
                             r"^memory limit ÷ two-pass scan, time a call +N = 4e3, T = 1 +1: at "
                             r"the limit; below 1: slower than it +0\.8 +0\.4 +0\.500$")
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
                ([good, os.path.join(top, "empty")], "holds no bench-*.json, goals.json nor sweep.json"),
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

    def test_help_is_whole(self):
        r = run_tool("compare.py", "--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        text = r.stdout
        for words in ("memory limit ÷ two-pass scan", "copy limit ÷ single-pass scan",
                      "thread floor ÷ two-pass scan", "predicted", "floor+memory", "breakdown",
                      "named\non standard error", "no model in common.", "--model", "--out DIR"):
            self.assertIn(words, text)
        # the description ends on a whole sentence before the options
        self.assertRegex(text.split("positional arguments:")[0].rstrip(), r"\.$")

    def test_models_like_with_like(self):
        def sweep_of(folder, change):
            path = os.path.join(folder, "sweep", "sweep.json")
            with open(path) as f:
                data = json.load(f)
            for row in data["rows"]:
                change(row)
            with open(path, "w") as f:
                json.dump(data, f)

        def phases(row):  # the breakdown in model_efficiency, floor + memory apart
            row["floor_memory_efficiency"] = row["model_efficiency"]
            row["model_efficiency"] = 1.0
            row["model_terms"] = ["floor", "memory", "wake"]

        def breakdown_only(row):
            phases(row)
            row["floor_memory_efficiency"] = ""

        def predicted(row):
            row["predicted_call_s"] = row["call_s"] / 2
        fm, bd, pr = ("sweep: floor + memory ÷ measured", "sweep: phases' breakdown ÷ measured",
                      "sweep: predicted ÷ measured")
        cases = [  # A's rows, B's rows, options, status, figures shown, on stderr
            (None, phases, [], 0, {fm}, ["breakdown ÷ measured, time a call: only b's sweep records this model"]),
            (phases, phases, [], 0, {fm, bd}, []),
            (predicted, predicted, ["--model", "predicted"], 0, {pr}, []),
            (None, breakdown_only, [], 2, set(),
             ["two different models, not set against each other: A (a) records floor+memory, "
              "B (b) records breakdown (--model none compares the suite alone)"]),
            (None, predicted, ["--model", "predicted"], 2, set(),
             ["--model predicted: not recorded by a (A records floor+memory; B records "
              "floor+memory, predicted)"]),
            (None, breakdown_only, ["--model", "none"], 0, set(), []),
        ]
        for change_a, change_b, options, status, shown, said in cases:
            with self.subTest(options=options, a=change_a, b=change_b), \
                    tempfile.TemporaryDirectory() as top:
                a, b = os.path.join(top, "a"), os.path.join(top, "b")
                machine(a, 20, 16, 10, (1.0, 0.5))
                machine(b, 10, 4, 8, (0.6, 0.3))
                for folder, change in ((a, change_a), (b, change_b)):
                    if change:
                        sweep_of(folder, change)
                r = run_tool("compare.py", a, b, "--markdown", *options)
                self.assertEqual(r.returncode, status, r.stderr)
                body = r.stdout.splitlines()[2:]
                figures = {line.split(" | ")[0][2:] for line in body}
                # every row says how its ratio reads
                self.assertTrue(all(line.split(" | ")[2].startswith("1: ") for line in body))
                self.assertEqual({f.split(",")[0] for f in figures if f.startswith("sweep")},
                                 shown)
                for line in said:
                    self.assertIn(line, r.stderr)
                if not said:
                    self.assertEqual(r.stderr, "")

    def test_a_sweep_of_the_prediction_against_older_ones(self):
        """The fixture is a sweep of the prediction (predicted_terms per row,
        the breakdown on its two-pass rows); the older sweeps are machine()'s
        floor + memory, with or without a breakdown in model_efficiency."""
        with open(os.path.join(DATA, "new-sweep.json")) as f:
            new = json.load(f)

        def older_breakdown(row):  # as the first sweeps with phases wrote it
            row["floor_memory_efficiency"] = row["model_efficiency"]
            row["model_efficiency"] = 1.0
            row["model_terms"] = ["floor", "memory", "cold", "skew", "wake", "spread", "tail"]

        def other_terms(row):  # one name, another sum
            if row["scan"] == "two-pass" and row["threads"] == 2:
                row["predicted_terms"] = ["floor", "read", "copy"]

        def write(top, name, change=None, older=False):
            if older:
                machine(os.path.join(top, name), 20, 16, 10, (1.0, 0.5))
                path = os.path.join(top, name, "sweep", "sweep.json")
                with open(path) as f:
                    data = json.load(f)
            else:
                path, data = os.path.join(top, f"{name}.json"), json.loads(json.dumps(new))
            for row in data["rows"]:
                if change:
                    change(row)
            with open(path, "w") as f:
                json.dump(data, f)
            return path

        bd, pr = "sweep: phases' breakdown ÷ measured", "sweep: predicted ÷ measured"
        cases = [  # A (name, change, older), B, status, figures shown, on stderr
            (("old", None, True), ("new", None, False), 2, set(),
             ["two different models, not set against each other: A (old) records floor+memory, "
              "B (new) records breakdown, predicted (--model none compares the suite alone)"]),
            (("old", older_breakdown, True), ("new", None, False), 0, {bd},
             ["sweep: floor + memory ÷ measured, time a call: only old's sweep records this "
              "model; left out",
              "sweep: predicted ÷ measured, time a call: only new's sweep records this model; "
              "left out"]),
            (("new", None, False), ("changed", other_terms, False), 0, {pr, bd},
             ["sweep: predicted ÷ measured, time a call: two-pass, N = 1e5, T = 2: A adds floor "
              "+ read + copy + first_touch, B adds floor + read + copy: not the same model; "
              "left out"]),
        ]
        for side_a, side_b, status, shown, said in cases:
            with self.subTest(a=side_a, b=side_b), tempfile.TemporaryDirectory() as top:
                a, b = write(top, *side_a), write(top, *side_b)
                r = run_tool("compare.py", a, b, "--markdown", "--names",
                             f"{side_a[0]},{side_b[0]}")
                self.assertEqual(r.returncode, status, r.stderr)
                body = r.stdout.splitlines()[2:]
                self.assertEqual({line.split(" | ")[0][2:].split(",")[0] for line in body}, shown)
                for line in said:
                    self.assertIn(f"compare: {line}", r.stderr)
                if side_b[1] is other_terms:
                    # the points both name alike are set side by side, each its value
                    self.assertIn("| sweep: predicted ÷ measured, time a call | two-pass, N = 1e5, "
                                  "T = 1 |", r.stdout)
                    self.assertNotIn("two-pass, N = 1e5, T = 2 | 1: as the model; below 1: the "
                                     "call took longer | 0.835", r.stdout)

    def test_the_heading_says_how_busy_the_machine_was(self):
        # a suite's context may keep the value as text, as Google Benchmark keeps its own
        for value in (0.25, "0.25"):
            with self.subTest(value=value), tempfile.TemporaryDirectory() as top:
                files_ = []
                for name, context in (("a", {"git_commit": "abc"}),
                                      ("b", {"git_commit": "def", "other_cpus_busy": value})):
                    os.makedirs(os.path.join(top, name))
                    files_ += write_suite_files(os.path.join(top, name), suite(20, 16, 10),
                                                context=context)
                r = run_tool("compare.py", *files_, "--markdown", "--names", "a,b")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("| A: a (abc) | B: b (def; other CPUs busy up to 0.25) |",
                              r.stdout.splitlines()[0])

    def test_what_only_one_holds_is_named(self):
        with tempfile.TemporaryDirectory() as top:
            a, b = os.path.join(top, "a"), os.path.join(top, "b")
            machine(a, 20, 16, 10, (1.0, 0.5))
            os.makedirs(os.path.join(b, "bench"))
            # B's grid has no two-pass scan; its goals run has one point of it
            write_suite_files(os.path.join(b, "bench"),
                              [entry(f"BM_MemLimit/N:4000/T:2/real_time", 4, "us")])
            with open(os.path.join(b, "bench", "goals.json"), "w") as f:
                json.dump({"context": {}, "benchmarks": [
                    entry(f"{SCAN}/N:1000/T:2/real_time", 10, "us"),
                    entry("BM_MemLimit/N:1000/T:2/real_time", 1, "us"),
                    entry(f"{SCAN}/N:4000/T:2/real_time", 10, "us")]}, f)
            r = run_tool("compare.py", a, b)
            self.assertEqual(r.returncode, 2)
            self.assertEqual(r.stderr.splitlines(), [
                "compare: memory limit ÷ two-pass scan, time a call: only a has N = 4e3 at T = 2 "
                "(BM_ParallelPrefixSumPth and BM_MemLimit in one file); left out",
                "compare: memory limit ÷ two-pass scan, time a call: only b has N = 1e3 at T = 2 "
                "(BM_ParallelPrefixSumPth and BM_MemLimit in one file); left out",
                "compare: thread floor ÷ two-pass scan, time a call: only a has N = 4e3 at T = 2 "
                "(BM_ParallelPrefixSumPth and BM_ThreadFloor in one file); left out",
                "compare: the sweep: only a has one with a model; left out",
                f"compare: {a} and {b} have no figure in common"])


if __name__ == "__main__":
    unittest.main()
