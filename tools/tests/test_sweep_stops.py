"""A sweep (tools/sweep.py) stopped by SIGINT at many moments, on a fast
stand-in: whenever it stops, sweep.csv, sweep.json and sweep.md describe
the same runs, sweep.json says it was interrupted and how many runs each
point got, the message counts what the files hold, and no temporary file
is left."""

import csv
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from support import STAND_IN, TOOLS, run_tool
from test_bad_files import good_sweep

STOPS = 25


def lines_of(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def md_rows(text):
    """(elements, threads) of each row of sweep.md's table."""
    rows = [line.split("|")[1:-1] for line in text.splitlines() if line.startswith("| ")]
    return [(int(c[0]), int(c[1])) for c in rows[2:]]


class InterruptedSweepTest(unittest.TestCase):
    def check_agree(self, res, status, err):
        left = sorted(os.listdir(res)) if os.path.isdir(res) else []
        self.assertEqual([f for f in left if "tmp" in f], [], err)
        if "sweep.json" not in left:
            self.assertEqual(left, [], err)
            self.assertIn("no point was measured", err)
            return
        with open(os.path.join(res, "sweep.json")) as f:
            data = json.load(f)
        with open(os.path.join(res, "sweep.csv"), newline="") as f:
            table = list(csv.DictReader(f))
        with open(os.path.join(res, "sweep.md")) as f:
            md = f.read()
        rows = data["rows"]
        points = [(r["elements"], r["threads"]) for r in rows]
        self.assertEqual([(int(r["elements"]), int(r["threads"])) for r in table], points)
        self.assertEqual([int(r["runs"]) for r in table], [r["runs"] for r in rows])
        self.assertEqual([float(r["median_s"]) for r in table], [r["median_s"] for r in rows])
        self.assertEqual(md_rows(md), points)
        if status == 0:  # it ended before the stop
            self.assertNotIn("interrupted", data)
            return
        self.assertIs(data["interrupted"], True)
        self.assertEqual(data["stopped_by"], "SIGINT")
        self.assertEqual([(p["elements"], p["threads"], p["runs"]) for p in data["runs_by_point"]],
                         [(r["elements"], r["threads"], r["runs"]) for r in rows])
        self.assertTrue(md.startswith("Interrupted by SIGINT"), md[:80])
        said = re.search(r"the (\d+) runs measured so far", err)
        self.assertIsNotNone(said, err)
        self.assertEqual(int(said.group(1)), sum(r["runs"] for r in rows))

    def test_every_stop_leaves_files_that_agree(self):
        rng = random.Random(28)
        with tempfile.TemporaryDirectory() as top:
            for i in range(STOPS):
                with self.subTest(stop=i):
                    log = os.path.join(top, f"runs-{i}.log")
                    res = os.path.join(top, f"res-{i}")
                    proc = subprocess.Popen(
                        [sys.executable, os.path.join(TOOLS, "sweep.py"), "--exe", STAND_IN,
                         "--elements", ",".join(str(10 + k) for k in range(40)),
                         "--threads", "1-63", "--repeat", "3", "--no-model", "--out", res],
                        env=dict(os.environ, SWEEP_LOG=log, PYTHONFAULTHANDLER="1"),
                        stdout=subprocess.DEVNULL,
                        stderr=subprocess.PIPE, text=True)
                    # the stop after a varied number of runs, at a varied moment of the next
                    while len(lines_of(log)) < i + 1 and proc.poll() is None:
                        time.sleep(0.005)
                    time.sleep(rng.uniform(0, 0.02))
                    proc.send_signal(signal.SIGINT)
                    try:
                        _, err = proc.communicate(timeout=120)
                    except subprocess.TimeoutExpired:
                        # where every thread of it was: what the failure shows
                        proc.send_signal(signal.SIGABRT)
                        _, err = proc.communicate(timeout=30)
                        self.fail(f"the sweep went on 120 s after its SIGINT:\n{err[-6000:]}")
                    self.assertIn(proc.returncode, (0, 128 + signal.SIGINT), err)
                    self.check_agree(res, proc.returncode, err)


class ReadersSayInterruptedTest(unittest.TestCase):
    def test_compare_and_update_docs_say_interrupted(self):
        with tempfile.TemporaryDirectory() as root:
            paths = {}
            for name, stopped in (("whole", False), ("stopped", True)):
                doc = good_sweep()
                for r in doc["rows"]:
                    r["model_efficiency"] = 0.5
                if stopped:
                    doc.update(interrupted=True, stopped_by="SIGINT")
                paths[name] = os.path.join(root, "docs", name, "sweep.json")
                os.makedirs(os.path.dirname(paths[name]))
                with open(paths[name], "w") as f:
                    json.dump(doc, f)
            r = run_tool("compare.py", *(os.path.dirname(paths[k]) for k in ("whole", "stopped")))
            self.assertEqual(r.returncode, 0, r.stderr)
            head = r.stdout.splitlines()[0]
            self.assertIn("B: stopped (abc; sweep interrupted)", head)
            self.assertNotIn("A: whole (abc; sweep interrupted)", head)
            with open(os.path.join(root, "README.md"), "w") as f:
                f.write("# t\n\n<!-- begin: sweep-table docs/stopped/sweep.json -->\n"
                        "<!-- end: sweep-table -->\n\n<!-- begin: measured docs/stopped/sweep.json "
                        "-->\n<!-- end: measured -->\n")
            r = run_tool("update_docs.py", "--root", root)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(root, "README.md")) as f:
                page = f.read()
            self.assertIn("Interrupted by SIGINT: the runs measured until then", page)
            self.assertIn("a sweep interrupted", page)


if __name__ == "__main__":
    unittest.main()
