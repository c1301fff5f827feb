"""Tests of tools/sweep.py; PREFIXSUM_EXE names the real executable."""

import csv
import json
import os
import shutil
import tempfile
import unittest

from support import BENCH, DATA, EXE, MPI_EXE, ROOT_MPI, STAND_IN, run_tool

from prefixsum_tools import plotting


def run_sweep(*args, env=None):
    return run_tool("sweep.py", *args, env=env)


@unittest.skipUnless(os.access(EXE, os.X_OK), f"no executable at {EXE}")
class EndToEndTest(unittest.TestCase):
    def test_sweep_writes_every_file(self):
        with tempfile.TemporaryDirectory() as out:
            r = run_sweep("--exe", EXE, "--elements", "2000", "--threads", "1,2",
                          "--repeat", "2", "--no-model", "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("2000 elements (speedup against 1 thread)", r.stdout)
            self.assertRegex(r.stderr, r"\[4/4\] 2000 elements, 2 threads, run 2/2")

            with open(os.path.join(out, "sweep.csv"), newline="") as f:
                rows = list(csv.DictReader(f))
            self.assertEqual([(r["elements"], r["threads"]) for r in rows],
                             [("2000", "1"), ("2000", "2")])
            self.assertEqual(float(rows[0]["speedup"]), 1.0)
            for col in ("speedup", "efficiency", "median_s"):
                self.assertGreater(float(rows[1][col]), 0)

            with open(os.path.join(out, "sweep.json")) as f:
                data = json.load(f)
            self.assertEqual(len(data["rows"]), 2)
            self.assertTrue(all(len(r["times_s"]) == 2 for r in data["rows"]))
            for key in ("cpu", "cpus_online", "date", "executable", "arguments"):
                self.assertIn(key, data["machine"])
            self.assertEqual(data["machine"]["cpus_allowed"], len(os.sched_getaffinity(0)))
            self.assertEqual(data["machine"]["executable"], os.path.abspath(EXE))

            with open(os.path.join(out, "sweep.md")) as f:
                md = f.read().splitlines()
            self.assertTrue(md[0].startswith("| elements | threads |"))
            self.assertEqual(len(md), 4)

            if plotting.have_gnuplot():
                with open(os.path.join(out, "speedup.svg")) as f:
                    self.assertIn("<svg", f.read())
                with open(os.path.join(out, "speedup.png"), "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_without_gnuplot_the_data_is_still_written(self):
        with tempfile.TemporaryDirectory() as out:
            env = dict(os.environ, PATH=out)  # nothing to find there
            r = run_sweep("--exe", EXE, "--elements", "100", "--threads", "1", "--repeat", "1",
                          "--no-model", "--out", out, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("gnuplot not found", r.stderr)
            self.assertIn(f"results in {out}/: sweep.csv sweep.json sweep.md\n", r.stderr)
            self.assertIn("gnuplot-nox", r.stderr)
            for name in ("sweep.csv", "sweep.json", "sweep.md"):
                self.assertTrue(os.path.exists(os.path.join(out, name)), name)
            self.assertFalse(os.path.exists(os.path.join(out, "speedup.png")))

    def test_refused_arguments_run_nothing(self):
        for args in (["--threads", "64"], ["--threads", "0"], ["--elements", "500000001"],
                     ["--elements", "1000-1000000"], ["--timeout", "0"]):
            with tempfile.TemporaryDirectory() as out:
                r = run_sweep("--exe", EXE, "--out", os.path.join(out, "res"), *args)
                self.assertEqual(r.returncode, 2, args)
                self.assertFalse(os.path.exists(os.path.join(out, "res")), args)


@unittest.skipUnless(os.access(EXE, os.X_OK) and os.access(BENCH, os.X_OK),
                     f"no executable at {EXE} or no suite at {BENCH}")
class ModelEndToEndTest(unittest.TestCase):
    def test_model_beside_every_point(self):
        with tempfile.TemporaryDirectory() as out:
            r = run_sweep("--exe", EXE, "--bench", BENCH, "--elements", "20000", "--threads",
                          "1,2", "--repeat", "1", "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("BM_MemLimit", r.stderr)
            with open(os.path.join(out, "sweep.csv"), newline="") as f:
                rows = list(csv.DictReader(f))
            self.assertEqual(len(rows), 2)
            for row in rows:
                floor, memory, model = (float(row[c]) for c in
                                        ("floor_call_s", "memory_call_s", "model_call_s"))
                self.assertGreater(floor, 0)
                self.assertGreater(memory, 0)
                self.assertAlmostEqual(model, floor + memory)
                self.assertAlmostEqual(float(row["model_efficiency"]),
                                       model / float(row["call_s"]))
            with open(os.path.join(out, "sweep.json")) as f:
                data = json.load(f)
            self.assertEqual(sorted(data["floors"]), ["1", "2"])
            self.assertIn("model", data["machine"])
            with open(os.path.join(out, "sweep.md")) as f:
                self.assertIn("model ÷ measured", f.readline())
            if plotting.have_gnuplot():
                self.assertTrue(os.path.exists(os.path.join(out, "model.png")))


@unittest.skipUnless(os.access(MPI_EXE, os.X_OK) and shutil.which("mpirun"),
                     f"no MPI executable at {MPI_EXE} or no mpirun")
class MpiEndToEndTest(unittest.TestCase):
    def test_sweep_over_ranks_and_threads(self):
        with tempfile.TemporaryDirectory() as out:
            r = run_sweep("--ranks", "1,2", "--threads", "1,2", "--exe", MPI_EXE,
                          "--mpirun", "mpirun --oversubscribe --bind-to none",
                          "--elements", "10000", "--repeat", "1", "--out", out, env=ROOT_MPI)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(out, "sweep.json")) as f:
                data = json.load(f)
            self.assertEqual([(r["ranks"], r["threads"]) for r in data["rows"]],
                             [(1, 1), (1, 2), (2, 1), (2, 2)])
            self.assertTrue(all((r["base_ranks"], r["base_threads"]) == (1, 1)
                                for r in data["rows"]))
            self.assertEqual(data["rows"][0]["speedup"], 1.0)


class StandInTest(unittest.TestCase):
    def test_repetitions_are_interleaved_across_points(self):
        with tempfile.TemporaryDirectory() as out:
            log = os.path.join(out, "runs.log")
            r = run_sweep("--exe", STAND_IN, "--elements", "10,20", "--threads", "1,2",
                          "--repeat", "2", "--no-model", "--out", out,
                          env=dict(os.environ, SWEEP_LOG=log))
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(log) as f:
                runs = f.read().split("\n")[:-1]
            self.assertEqual(runs, ["10 1", "10 2", "20 1", "20 2"] * 2)

    def test_ranks_go_to_the_launcher(self):
        with tempfile.TemporaryDirectory() as out:
            log = os.path.join(out, "runs.log")
            r = run_sweep("--exe", STAND_IN, "--ranks", "1-2", "--threads", "3",
                          "--mpirun", os.path.join(DATA, "fake-mpirun.sh"), "--elements", "10",
                          "--repeat", "1", "--out", out, env=dict(os.environ, SWEEP_LOG=log))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("model is drawn for prefixsum only", r.stderr)
            with open(log) as f:
                # the probe for the usage line, then each point
                self.assertEqual(f.read().split("\n")[:-1],
                                 ["np 1", "np 1", "10 3", "np 2", "10 3"])
            with open(os.path.join(out, "sweep.csv"), newline="") as f:
                rows = list(csv.DictReader(f))
            self.assertEqual([(r["ranks"], r["threads"]) for r in rows], [("1", "3"), ("2", "3")])
            self.assertIn("ranks x threads", r.stdout)

    def test_weak_scaling_gives_each_rank_its_elements(self):
        with tempfile.TemporaryDirectory() as out:
            log = os.path.join(out, "runs.log")
            r = run_sweep("--exe", STAND_IN, "--ranks", "1,3", "--threads", "1", "--weak",
                          "--mpirun", os.path.join(DATA, "fake-mpirun.sh"), "--elements", "10",
                          "--repeat", "1", "--out", out, env=dict(os.environ, SWEEP_LOG=log))
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(log) as f:
                self.assertEqual(f.read().split("\n")[2:-1], ["10 1", "np 3", "30 1"])
            self.assertIn("10 elements per rank (scaled speedup against 1 rank x 1 thread)",
                          r.stdout)
            with open(os.path.join(out, "sweep.csv"), newline="") as f:
                rows = list(csv.DictReader(f))
            self.assertEqual([(r["elements"], r["elements_per_rank"]) for r in rows],
                             [("10", "10"), ("30", "10")])
        self.assertEqual(run_sweep("--exe", STAND_IN, "--weak").returncode, 2, "needs --ranks")

    def test_a_run_past_the_timeout_stops_the_sweep(self):
        with tempfile.TemporaryDirectory() as out:
            r = run_sweep("--exe", STAND_IN, "--elements", "10", "--threads", "1",
                          "--repeat", "1", "--no-model", "--timeout", "1", "--out", out,
                          env=dict(os.environ, SWEEP_SLEEP="30"))
            self.assertEqual(r.returncode, 1)
            self.assertIn("the run with 10 elements and 1 threads failed: no result within 1 s",
                          r.stderr)


class FailureTest(unittest.TestCase):
    def test_failed_verdict_fails_the_sweep_and_keeps_rows(self):
        with tempfile.TemporaryDirectory() as out:
            r = run_sweep("--exe", os.path.join(DATA, "wrong-above-one-thread.sh"),
                          "--elements", "10", "--threads", "1,2", "--repeat", "1", "--no-model",
                          "--out", out)
            self.assertEqual(r.returncode, 1)
            self.assertIn("the run with 10 elements and 2 threads failed", r.stderr)
            self.assertIn("Prefix Sum DID NOT compute correctly!!!", r.stderr)
            self.assertIn("In[3]= 1", r.stderr)
            with open(os.path.join(out, "sweep.csv"), newline="") as f:
                rows = list(csv.DictReader(f))
            self.assertEqual([r["threads"] for r in rows], ["1"])

    def test_missing_executable(self):
        with tempfile.TemporaryDirectory() as out:
            r = run_sweep("--exe", os.path.join(out, "nope"), "--out", os.path.join(out, "res"))
            self.assertEqual(r.returncode, 2)
            self.assertIn("not found", r.stderr)
            self.assertFalse(os.path.exists(os.path.join(out, "res")))


if __name__ == "__main__":
    unittest.main()
