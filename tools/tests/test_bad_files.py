"""Every reader of result files against a table of malformed ones: wrong
types, NaN, infinities, times of 0 or below, deep nesting. Each refuses
with one line naming the file and the field, never a traceback."""

import copy
import json
import os
import tempfile
import unittest

from support import entry, run_tool

from prefixsum_tools import scaling

SCAN = "BM_ParallelPrefixSumPth"
TEAM = "BM_TeamInclusiveI64"
# stands for a number JSON holds but Python reads as infinite
HUGE = "@1e400@"


def good_suite():
    return {"context": {"cpus_allowed": "2", "git_commit": "abc", "date": "2026-01-01T00:00:00",
                        "chained_ahead": "2"},
            "benchmarks": [entry(f"{SCAN}/N:1000/T:1/real_time", 20, "us"),
                           entry(f"{TEAM}/N:1000/T:1/real_time", 20, "us"),
                           entry("BM_MemLimit/N:1000/T:1/real_time", 10, "us"),
                           entry("BM_ChainedAhead/N:1000/T:1/ahead:2/real_time", 10, "us")]}


def good_sweep():
    base = scaling.Point(1000, 1, [0.2, 0.3])
    rows = [dict(scaling.scaling_row(p, base), distributed=False, times_s=list(p.times_s))
            for p in (base, scaling.Point(1000, 2, [0.1, 0.2]))]
    return {"machine": {"cpu": "a CPU", "cpus_allowed": 2, "date": "2026-01-01T00:00:00",
                        "build": {"git_commit": "abc"}, "arguments": {"model": False},
                        "command": ["sweep.py"]},
            "rows": rows, "floors": {}}


def setter(*path, value):
    def change(doc):
        where = doc
        for key in path[:-1]:
            where = where[key]
        where[path[-1]] = value
    return change


# (what, change of the good document or the whole text, a word the message names)
SUITE_CASES = [
    ("time_unit a list", setter("benchmarks", 0, "time_unit", value=[]), "time_unit"),
    ("time_unit unknown", setter("benchmarks", 0, "time_unit", value="h"), "time_unit"),
    ("git_commit a number", setter("context", "git_commit", value=123), "git_commit"),
    ("cpus_allowed null", setter("context", "cpus_allowed", value=None), "cpus_allowed"),
    ("cpus_allowed a list", setter("context", "cpus_allowed", value=[4]), "cpus_allowed"),
    ("cpus_allowed 0", setter("context", "cpus_allowed", value="0"), "cpus_allowed"),
    ("chained_ahead text", setter("context", "chained_ahead", value="sum"), "chained_ahead"),
    ("real_time NaN", setter("benchmarks", 0, "real_time", value=float("nan")), "real_time"),
    ("real_time Infinity", setter("benchmarks", 0, "real_time", value=float("inf")), "real_time"),
    ("real_time 1e400", setter("benchmarks", 0, "real_time", value=HUGE), "real_time"),
    ("real_time 0", setter("benchmarks", 1, "real_time", value=0), "real_time"),
    ("real_time negative", setter("benchmarks", 2, "real_time", value=-5), "real_time"),
    ("real_time text", setter("benchmarks", 0, "real_time", value="20"), "real_time"),
    ("run_name a number", setter("benchmarks", 0, "run_name", value=7), "run_name"),
    ("iterations text", setter("benchmarks", 0, "iterations", value="x"), "iterations"),
    ("nested", "[" * 100000, "nested"),
]
SWEEP_CASES = [
    ("elements text", setter("rows", 0, "elements", value="x"), "elements"),
    ("threads 0", setter("rows", 1, "threads", value=0), "threads"),
    ("runs a float", setter("rows", 0, "runs", value=1.5), "runs"),
    ("median_s NaN", setter("rows", 0, "median_s", value=float("nan")), "median_s"),
    ("median_s 1e400", setter("rows", 0, "median_s", value=HUGE), "median_s"),
    ("median_s 0", setter("rows", 1, "median_s", value=0), "median_s"),
    ("min_s negative", setter("rows", 0, "min_s", value=-1.0), "min_s"),
    ("speedup Infinity", setter("rows", 1, "speedup", value=float("inf")), "speedup"),
    ("efficiency text", setter("rows", 1, "efficiency", value="high"), "efficiency"),
    ("times_s with 0", setter("rows", 0, "times_s", value=[0.2, 0]), "times_s"),
    ("a row not an object", setter("rows", 1, value=[1]), "rows[1]"),
    ("scan unknown", setter("rows", 0, "scan", value="three-pass"), "scan"),
    ("git_commit a number", setter("machine", "build", "git_commit", value=123), "git_commit"),
    ("cpus_allowed null", setter("machine", "cpus_allowed", value=None), "cpus_allowed"),
    ("cpus_allowed a list", setter("machine", "cpus_allowed", value=[4]), "cpus_allowed"),
    ("command not words", setter("machine", "command", value=[1]), "command"),
    ("interrupted text", setter("interrupted", value="yes"), "interrupted"),
    ("nested", '{"rows": ' + "[" * 100000, "nested"),
]


def text_of(good, change):
    if isinstance(change, str):
        return change
    doc = copy.deepcopy(good)
    change(doc)
    return json.dumps(doc).replace(f'"{HUGE}"', "1e400")


class BadFileTest(unittest.TestCase):
    def refused(self, r, status, name, field, what):
        self.assertEqual(r.returncode, status, (what, r.stderr))
        self.assertNotIn("Traceback", r.stderr, what)
        self.assertEqual(len(r.stderr.splitlines()), 1, (what, r.stderr))
        self.assertIn(name, r.stderr, what)
        self.assertIn(field, r.stderr, what)

    def test_every_reader_refuses_every_bad_file(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "docs"))
            good = os.path.join(root, "good.json")
            with open(good, "w") as f:
                json.dump(good_suite(), f)
            for kind, cases, doc in (("suite", SUITE_CASES, good_suite()),
                                     ("sweep", SWEEP_CASES, good_sweep())):
                readers = [("compare.py", lambda p: [p, good], 2)]
                if kind == "suite":
                    readers += [("team_goals.py", lambda p: [p], 2),
                            ("tuning_goals.py", lambda p: [p], 2),
                                ("bench_plots.py", lambda p: [p, "--out", root], 2)]
                # update_docs reads the file a page names: one line naming the page and file
                page = (f"<!--=rate {SCAN} 1000 1 docs/bad.json-->1<!--/-->" if kind == "suite"
                        else "<!-- begin: sweep-table docs/bad.json -->\n<!-- end: sweep-table -->")
                for what, change, field in cases:
                    path = os.path.join(root, "docs", "bad.json")
                    with open(path, "w") as f:
                        f.write(text_of(doc, change))
                    with open(os.path.join(root, "README.md"), "w") as f:
                        f.write(f"# t\n{page}\n")
                    for tool, args, status in readers:
                        with self.subTest(kind=kind, case=what, tool=tool):
                            self.refused(run_tool(tool, *args(path)), status, "bad.json", field,
                                         what)
                    with self.subTest(kind=kind, case=what, tool="update_docs.py"):
                        r = run_tool("update_docs.py", "--check", "--root", root)
                        self.refused(r, 1, "README.md:2: ", field, what)

    def test_the_good_files_read(self):
        """The table's changes are what makes each file bad."""
        with tempfile.TemporaryDirectory() as root:
            suite, sweep = os.path.join(root, "suite.json"), os.path.join(root, "sweep.json")
            for path, doc in ((suite, good_suite()), (sweep, good_sweep())):
                with open(path, "w") as f:
                    json.dump(doc, f)
            for tool, args in (("compare.py", [suite, suite]), ("team_goals.py", [suite]),
                              ("tuning_goals.py", [suite]),
                               ("bench_plots.py", [suite, "--out", root])):
                r = run_tool(tool, *args)
                self.assertEqual(r.returncode, 0, (tool, r.stderr))
            r = run_tool("compare.py", sweep, sweep)
            # two sweeps without the model have no figure in common, which is not a bad file
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("no figure in common", r.stderr)


if __name__ == "__main__":
    unittest.main()
