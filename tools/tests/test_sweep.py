"""Tests of tools/sweep.py; PREFIXSUM_EXE names the real executable."""

import csv
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

from support import BENCH, DATA, EXE, FAKE_MPIRUN, MPI_EXE, ROOT_MPI, STAND_IN, TOOLS, run_tool

from prefixsum_tools import contract, plotting, provenance
from prefixsum_tools import machine as cpu_reader

FAKE_SUITE = os.path.join(DATA, "fake-suite.py")
FAKE_LAUNCHER = os.path.join(DATA, "fake-launcher.sh")
FAKE_EXCHANGE = os.path.join(DATA, "fake-exchange-bench.sh")
EXCHANGE_BENCH = os.path.join(os.path.dirname(MPI_EXE), "bench", "mpi",
                              "prefixsum_exchange_bench")


def run_sweep(*args, env=None):
    return run_tool("sweep.py", *args, env=env)


@unittest.skipUnless(os.access(EXE, os.X_OK), f"no executable at {EXE}")

def phase_terms_s(row):
    """The breakdown's terms of a row (seconds a call), 0 where the runs
    printed no phases: the breakdown is the floor, the memory term and these."""
    from prefixsum_tools.model import PHASE_TERMS, RANK_WAIT
    return sum(float(row.get(f"{t}_call_s") or 0) for t in PHASE_TERMS + (RANK_WAIT,))

def predicted_s(row):
    """The prediction of a row from its terms measured apart."""
    return sum(float(row.get(f"{t}_call_s") or 0) for t in ("floor", "read", "copy",
                                                             "first_touch", "fresh", "kernel",
                                                             "exchange"))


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
            self.assertIn("BM_MemReadPass + BM_CopyLimit and BM_FirstTouch", r.stderr)
            with open(os.path.join(out, "sweep.csv"), newline="") as f:
                rows = list(csv.DictReader(f))
            self.assertEqual(len(rows), 2)
            for row in rows:
                floor, memory, predicted, breakdown = (
                    float(row[c]) for c in ("floor_call_s", "memory_call_s", "predicted_call_s",
                                            "breakdown_call_s"))
                self.assertGreater(floor, 0)
                self.assertAlmostEqual(memory, float(row["read_call_s"]) +
                                       float(row["copy_call_s"]))
                self.assertGreater(float(row["first_touch_call_s"]), 0)
                self.assertGreaterEqual(float(row["kernel_call_s"]), 0)
                self.assertAlmostEqual(predicted, predicted_s(row))
                self.assertAlmostEqual(float(row["predicted_over_measured"]),
                                       predicted / float(row["call_s"]))
                self.assertAlmostEqual(breakdown, floor + memory + phase_terms_s(row))
                self.assertGreater(float(row["create_call_s"]), 0)  # from the floor's phases
                self.assertGreaterEqual(float(row["other_cpus_busy"]), 0)
            with open(os.path.join(out, "sweep.json")) as f:
                data = json.load(f)
            self.assertEqual(sorted(data["floors"]), ["1", "2"])
            self.assertIn("model", data["machine"])
            # the memory terms measured in the round, before each point
            self.assertEqual([len(r["terms_runs_s"]) for r in data["rows"]], [1, 1])
            self.assertEqual([run["what"] for run in data["suite_runs"]],
                             [f"the {what} run at N = 20000, T = {t}" for t in (1, 2)
                              for what in ("memory terms'", "first-touch", "warm passes'",
                                           "fresh workers'")])
            self.assertTrue(all(len(r["other_cpus_busy_runs"]) == 1 for r in data["rows"]))
            self.assertGreaterEqual(data["other_cpus_busy"], 0)
            # the suite's run for the model tells the kernel and its thresholds
            for key in ("scan_kernel", "stream_min_elements", "pin_min_elements",
                        "last_level_cache_bytes"):
                self.assertNotEqual(data["machine"]["build"][key], "unknown", key)
                self.assertEqual(data["machine"]["build_sources"][key], "the suite's JSON context")
            with open(os.path.join(out, "sweep.md")) as f:
                self.assertIn("predicted/measured", f.readline())
            if plotting.have_gnuplot():
                self.assertTrue(os.path.exists(os.path.join(out, "model.png")))


@unittest.skipUnless(os.access(EXE, os.X_OK) and os.access(BENCH, os.X_OK),
                     f"no executable at {EXE} or no suite at {BENCH}")
class BothScansEndToEndTest(unittest.TestCase):
    def test_both_designs_on_the_real_programs(self):
        with tempfile.TemporaryDirectory() as out:
            r = run_sweep("--exe", EXE, "--bench", BENCH, "--scan", "both", "--elements", "3000",
                          "--threads", "1,2", "--repeat", "1", "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(out, "sweep.json")) as f:
                data = json.load(f)
            rows = data["rows"]
            self.assertEqual([(r["scan"], r["threads"]) for r in rows],
                             [("two-pass", 1), ("two-pass", 2), ("chained", 1), ("chained", 2)])
            for row in rows:
                self.assertGreater(row["call_s"], 0)
                self.assertAlmostEqual(row["predicted_call_s"], predicted_s(row))
                self.assertGreater(row["memory_call_s"], 0)
            for row in rows[2:]:
                self.assertGreater(row["suite_iterations"][0], 0)
                self.assertIn(row["floor_family"], data["suite_floors"])  # measured in the round
                self.assertIn(row["memory_families"], (["BM_CopyLimit"],
                                                       ["BM_MemReadPass", "BM_CopyLimit"]))
            self.assertIsInstance(data["machine"]["single_pass"]["chained_min_elements"], int)
            self.assertEqual(read_rows(out)[2]["scan"], "chained")
            if plotting.have_gnuplot():
                with open(os.path.join(out, "speedup.svg")) as f:
                    self.assertIn("3,000 elements, single-pass", f.read())
                with open(os.path.join(out, "model.svg")) as f:
                    self.assertIn("single-pass: read pass + copy limit", f.read())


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

    def test_wait_quiet_gives_up_at_its_limit(self):
        # another process keeps a CPU busy: the machine is never quiet, so each
        # point waits one sample past the limit, says so and runs
        spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"])
        try:
            with tempfile.TemporaryDirectory() as out:
                r = run_sweep("--exe", STAND_IN, "--elements", "10", "--threads", "1",
                              "--repeat", "2", "--no-model", "--wait-quiet=0.2", "--out", out)
                with open(os.path.join(out, "sweep.json")) as f:
                    row = json.load(f)["rows"][0]
        finally:
            spinner.kill()
            spinner.wait()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.count("did not get quiet within --wait-quiet=0.2 s"), 2,
                         r.stderr)
        self.assertEqual(len(row["times_s"]), 2)
        self.assertEqual(len(row["other_cpus_busy_runs"]), 2)

    def test_ranks_go_to_the_launcher(self):
        with tempfile.TemporaryDirectory() as out:
            log = os.path.join(out, "runs.log")
            r = run_sweep("--exe", STAND_IN, "--ranks", "1-2", "--threads", "3",
                          "--mpirun", os.path.join(DATA, "fake-mpirun.sh"), "--elements", "10",
                          "--repeat", "1", "--out", out, env=dict(os.environ, SWEEP_LOG=log))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("no benchmark suite prefixsum_bench beside", r.stderr)
            self.assertIn("sweeping without the model", r.stderr)
            with open(log) as f:
                # the probe over 0 elements on 2 ranks under the launcher, then each point
                self.assertEqual(f.read().split("\n")[:-1],
                                 ["np 2", "0 1", "np 1", "10 3", "np 2", "10 3"])
            with open(os.path.join(out, "sweep.csv"), newline="") as f:
                rows = list(csv.DictReader(f))
            self.assertEqual([(r["ranks"], r["threads"]) for r in rows], [("1", "3"), ("2", "3")])
            self.assertIn("ranks x threads", r.stdout)

    def test_results_record_what_produced_them_and_pictures_their_spread(self):
        with tempfile.TemporaryDirectory() as out:
            r = run_sweep("--exe", STAND_IN, "--ranks", "1,2", "--threads", "1", "--weak",
                          "--mpirun", FAKE_MPIRUN, "--elements", "10", "--repeat", "2",
                          "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(out, "sweep.json")) as f:
                machine = json.load(f)["machine"]
            self.assertEqual(machine["host"], socket.gethostname())
            self.assertEqual(sorted(machine["build"]), sorted(provenance.CONTEXT_KEYS))
            self.assertEqual(sorted(machine["build_sources"]), sorted(provenance.CONTEXT_KEYS))
            # the CPU told apart from another of the same name, as the one reader reads it
            self.assertEqual(machine["cpu_facts"],
                             {k: str(v) for k, v in cpu_reader.cpu_facts().items()})
            self.assertEqual(machine["cpu"], machine["cpu_facts"]["cpu_model_name"])
            if plotting.have_gnuplot():
                with open(os.path.join(out, "weak.svg")) as f:
                    weak = f.read()
                self.assertIn("10 elements per rank, 1 thread per rank", weak)
                self.assertIn(f"{socket.gethostname()}: ", weak)
                with open(os.path.join(out, "speedup.svg")) as f:
                    speedup = f.read()
                self.assertIn("median of 2 runs, bars from the fastest to the slowest", speedup)
                self.assertIn("10 elements per rank", speedup)

    def test_weak_scaling_gives_each_rank_its_elements(self):
        with tempfile.TemporaryDirectory() as out:
            log = os.path.join(out, "runs.log")
            r = run_sweep("--exe", STAND_IN, "--ranks", "1,3", "--threads", "1", "--weak",
                          "--mpirun", os.path.join(DATA, "fake-mpirun.sh"), "--elements", "10",
                          "--repeat", "1", "--out", out, env=dict(os.environ, SWEEP_LOG=log))
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(log) as f:
                self.assertEqual(f.read().split("\n")[3:-1], ["10 1", "np 3", "30 1"])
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


def read_rows(out):
    with open(os.path.join(out, "sweep.csv"), newline="") as f:
        return list(csv.DictReader(f))


class ChainedStandInTest(unittest.TestCase):
    """The single-pass route on stand-ins: the program's report says 0.294867791 s
    for 1000 calls; the suite's benchmarks take 1000 + N / T + (family's rank) ns."""

    def sweep(self, out, *args, fault="", **env):
        log = os.path.join(out, "runs.log")
        r = run_sweep("--exe", STAND_IN, "--bench", FAKE_SUITE, "--out", os.path.join(out, "res"),
                      *args, env=dict(os.environ, SWEEP_LOG=log, FAKE_CUT_OVER="100",
                                      FAKE_SUITE="grid" + fault, **env))
        with open(log) as f:
            return r, f.read().splitlines()

    def test_phases_give_the_model_its_terms_and_their_absence_a_warning(self):
        phases_file = os.path.join(DATA, "phases-stand-in.txt")
        for given, terms in ((phases_file, True), (None, False)):
            with tempfile.TemporaryDirectory() as out:
                env = dict(os.environ, FAKE_CUT_OVER="100", FAKE_SUITE="grid")
                if given:
                    env["SWEEP_PHASES"] = given
                r = run_sweep("--exe", STAND_IN, "--bench", FAKE_SUITE, "--elements", "10",
                              "--threads", "1,2", "--repeat", "2", "--out", out, env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual("printed no phases" in r.stderr, not terms, r.stderr)
                self.assertNotIn("Where a call's time went", r.stderr)  # kept parsed, not shown
                with open(os.path.join(out, "sweep.json")) as f:
                    data = json.load(f)
                row = data["rows"][1]
                self.assertNotIn("stderr_runs", row)
                if not terms:
                    self.assertNotIn("phases_runs", row)
                    self.assertEqual(row["cold_call_s"], "")
                    self.assertEqual(row["breakdown_call_s"], "")
                    self.assertAlmostEqual(row["predicted_call_s"], predicted_s(row))
                    continue
                self.assertEqual(len(row["phases_runs"]), 2)
                self.assertEqual(len(data["floors"]["2"]["phases_runs"]), 2)
                self.assertIn("skew", data["machine"]["model"]["two-pass"]["breakdown_terms"])
                self.assertEqual(row["breakdown_terms"],
                                 ["floor", "memory", "cold", "skew", "wake", "spread", "tail"])
                # the stand-in's floor and point print the same phases: no wake or
                # spread; skew is half the passes; the tail the point's beyond the floor's
                self.assertAlmostEqual(row["wake_call_s"], 0.0)
                self.assertAlmostEqual(row["skew_call_s"], 45e-6)
                self.assertAlmostEqual(row["tail_call_s"], row["call_s"] - row["floor_call_s"])
                # it sums to the call, but for the floor's own phases 1 and 2
                self.assertAlmostEqual(row["breakdown_call_s"], row["call_s"] + 90e-6)
                self.assertAlmostEqual(row["breakdown_call_s"], row["floor_call_s"] + row[
                    "memory_call_s"] + sum(row[f"{t}_call_s"] for t in row["breakdown_terms"][2:]))
                # the prediction stays the terms measured apart, whatever the phases show
                self.assertAlmostEqual(row["predicted_call_s"], predicted_s(row))
                self.assertEqual(row["predicted_terms"],
                                 ["floor", "read", "copy", "first_touch", "fresh", "kernel"])
                self.assertAlmostEqual(row["create_call_s"], 100e-6)  # the floor's phases
                self.assertAlmostEqual(row["meet_join_call_s"], 50e-6)
                self.assertIn("predicted/measured", r.stdout)
                self.assertIn("breakdown/measured", r.stdout)
                self.assertNotIn("model", r.stdout)  # each named for what it is
                with open(os.path.join(out, "sweep.md")) as f:
                    self.assertIn("| breakdown: skew µs |", f.readline())
                if plotting.have_gnuplot():
                    with open(os.path.join(out, "phases.svg")) as f:
                        self.assertIn("where the time goes", f.read())

    def test_both_designs_with_the_model_measured_in_every_round(self):
        with tempfile.TemporaryDirectory() as out:
            r, log = self.sweep(out, "--scan", "both", "--elements", "10,200", "--threads", "1,2",
                                "--repeat", "2")
            self.assertEqual(r.returncode, 0, r.stderr)

            def suite(families, n, t, min_time):
                return f"suite ^({families})/N:{n}/T:{t}/real_time$ {min_time}"
            program = "0.210620"  # 1000 of the program's calls / 1.4
            first = [suite("BM_ChainedPrefixSum", 0, 1, "0.000001")]  # the probe
            for t in (1, 2):  # the floors: 10 is below the cut-over, 200 above
                first += [f"0 {t}", suite("BM_ThreadFloor", 0, t, program),
                          suite("BM_ChainedNoCutOver", 0, t, program)]
            for n, limit, warm in ((10, "BM_MemReadPass|BM_CopyLimit", "BM_TwoPhasePersistentTeam"),
                                   (200, "BM_CopyLimit", "BM_TeamInclusiveI64")):
                for t in (1, 2):  # each design's point after its terms, measured apart
                    first += [suite("BM_MemReadPass|BM_CopyLimit", n, t, "0.500000"),
                              suite("BM_FirstTouch", n, t, "0.050000"),
                              suite("BM_TwoPhasePersistentTeam", n, t, "0.500000"),
                              suite("BM_FreshBesideWarm", n, t, "1.000000"), f"{n} {t}",
                              suite(limit, n, t, program), suite(warm, n, t, program)] + \
                        ([suite("BM_FreshBesideWarm", n, t, "1.000000")] if n == 10 else []) + \
                        [suite("BM_ChainedPrefixSum", n, t, program)]
            self.assertEqual(log[:len(first)], first)
            # the next round asks for 1000 calls of what each took before
            self.assertEqual(log[len(first):len(first) + 3],
                             ["0 1", suite("BM_ThreadFloor", 0, 1, "0.000717"),
                              suite("BM_ChainedNoCutOver", 0, 1, "0.000716")])
            self.assertIn(suite("BM_ChainedPrefixSum", 200, 2, "0.000786"), log)
            self.assertEqual(len(log), 2 * len(first) - 1)

            rows = read_rows(os.path.join(out, "res"))
            self.assertEqual([(r["scan"], r["elements"], r["threads"]) for r in rows],
                             [(s, n, t) for n in ("10", "200") for s in ("two-pass", "chained")
                              for t in ("1", "2")])
            got = {(r["scan"], int(r["elements"]), int(r["threads"])): r for r in rows}
            # the kernel: the design's warm family (3000 + 3 N / T ns) beyond read + copy
            # the fresh term: BM_FreshBesideWarm's counter, 2 + N / T / 1000 us
            cases = [  # row, median s, floor, read + copy, first touch, kernel, fresh,
                # bytes an element
                (("two-pass", 10, 1), 0.294867791, 294.867791e-6, 2026e-9, 1016e-12, 1004e-9,
                 2.01e-6, 24),
                # the two-pass scan's terms, but no first touch (the suite's arrays are warm)
                (("chained", 10, 1), 1010e-6, 1004e-9, 2026e-9, 0.0, 1004e-9, 2.01e-6, 24),
                # the copy alone, and the tiles' warm family beyond it; no fresh term
                (("chained", 200, 2), 1100e-6, 1003e-9, 1101e-9, 0.0, 2199e-9, 0.0, 16),
            ]
            for key, median, floor, memory, touch, kernel, fresh, per_element in cases:
                row = {c: float(v) for c, v in got[key].items() if c != "scan" and v != ""}
                self.assertAlmostEqual(row["median_s"], median, msg=key)
                self.assertAlmostEqual(row["floor_call_s"], floor, msg=key)
                self.assertAlmostEqual(row["memory_call_s"], memory, msg=key)
                self.assertAlmostEqual(row["first_touch_call_s"], touch, msg=key)
                self.assertAlmostEqual(row["kernel_call_s"], kernel, msg=key)
                self.assertAlmostEqual(row["fresh_call_s"], fresh, msg=key)
                self.assertAlmostEqual(row["predicted_call_s"],
                                       floor + memory + touch + kernel + fresh, msg=key)
                self.assertAlmostEqual(row["bandwidth_bytes_per_s"] / 1e9,
                                       per_element * key[1] / memory / 1e9, msg=key)
            self.assertAlmostEqual(float(got[("chained", 200, 2)]["speedup"]), 1200 / 1100)
            self.assertIn("(speedup against 1 thread of the same scan)", r.stdout)
            self.assertRegex(r.stdout, r"\nsingle-pass +2 +0\.001100 ")

            with open(os.path.join(out, "res", "sweep.json")) as f:
                data = json.load(f)
            self.assertEqual(data["machine"]["arguments"]["scan"], "both")
            self.assertEqual(data["machine"]["single_pass"]["chained_min_elements"], 100)
            self.assertEqual(sorted(data["machine"]["model"]), ["chained", "min_time", "two-pass"])
            self.assertEqual(sorted(data["suite_floors"]), ["BM_ChainedNoCutOver", "BM_ThreadFloor"])
            self.assertEqual(len(data["suite_runs"]), len(log) - 1 - 2 * 2 * 3)  # no probe, program
            chained = [r for r in data["rows"] if r["scan"] == "chained" and r["elements"] == 200]
            self.assertTrue(all(r["suite_iterations"] == [700, 700] and r["memory_families"] ==
                                ["BM_CopyLimit"] and len(r["terms_runs_s"]) == 2 for r in chained))
            self.assertEqual(data["machine"]["build_sources"]["scan_kernel"],
                             "the suite's JSON context")
            with open(os.path.join(out, "res", "sweep.md")) as f:
                self.assertTrue(f.readline().startswith("| scan | elements | threads |"))

    def test_below_the_size_on_more_workers_than_the_cut_over_s_the_tiles_terms(self):
        with tempfile.TemporaryDirectory() as out:
            r, log = self.sweep(out, "--scan", "chained", "--elements", "10", "--threads", "1,2",
                                "--repeat", "1", FAKE_CUT_OVER_THREADS="1")
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(out, "res", "sweep.json")) as f:
                data = json.load(f)
            self.assertEqual(data["machine"]["single_pass"]["chained_cut_over_threads"], 1)
            self.assertEqual({r["threads"]: r["memory_families"] for r in data["rows"]},
                             {1: ["BM_MemReadPass", "BM_CopyLimit"], 2: ["BM_CopyLimit"]})
            self.assertEqual(sorted(data["suite_floors"]), ["BM_ChainedNoCutOver", "BM_ThreadFloor"])

    def test_a_suite_without_the_warm_families_predicts_without_the_kernel(self):
        # an older suite: no warm families, no fresh workers' family
        with tempfile.TemporaryDirectory() as out:
            r, log = self.sweep(out, "--scan", "both", "--elements", "10,200", "--threads", "1",
                                "--repeat", "2", fault=",no-warm,no-fresh")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr.count("predicting without the kernel term"), 1, r.stderr)
            self.assertEqual(r.stderr.count("predicting without the fresh term"), 1, r.stderr)
            self.assertEqual(sum("BM_FreshBesideWarm" in line for line in log), 1)
            # asked once, then left out for the rest of the sweep
            self.assertEqual(sum("BM_TwoPhasePersistentTeam" in line or "BM_TeamInclusiveI64"
                                 in line for line in log), 1)
            with open(os.path.join(out, "res", "sweep.json")) as f:
                rows = json.load(f)["rows"]
            self.assertEqual(len(rows), 4)
            for row in rows:
                self.assertNotIn("kernel", row["predicted_terms"])
                self.assertNotIn("fresh", row["predicted_terms"])
                self.assertEqual(row["kernel_call_s"], 0.0)
                self.assertEqual(row["fresh_call_s"], 0.0)
                self.assertAlmostEqual(row["predicted_call_s"], predicted_s(row))

    def test_the_single_pass_scan_alone(self):
        with tempfile.TemporaryDirectory() as out:
            r, log = self.sweep(out, "--scan", "chained", "--no-model", "--elements", "10",
                                "--threads", "1", "--repeat", "2")
            self.assertEqual(r.returncode, 0, r.stderr)
            # the first run goes by the suite's own min time, the next by that run
            self.assertEqual(log[1:], ["suite ^(BM_ChainedPrefixSum)/N:10/T:1/real_time$ 0.500000",
                                       "suite ^(BM_ChainedPrefixSum)/N:10/T:1/real_time$ 0.000721"])
            self.assertEqual([(r["scan"], r["median_s"]) for r in read_rows(os.path.join(out, "res"))],
                             [("chained", "0.00101")])

    def test_a_scan_that_errs_fails_the_run_with_its_message(self):
        with tempfile.TemporaryDirectory() as out:
            r, _ = self.sweep(out, "--scan", "chained", "--elements", "10", "--threads", "1",
                              "--repeat", "1", fault=",wrong-scan")
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertEqual(r.stderr.splitlines()[-1],
                             "sweep: the run with 10 elements and 1 threads of the single-pass scan "
                             "failed: BM_ChainedPrefixSum/N:10/T:1/real_time: wrong prefix sum")
            self.assertFalse(os.path.exists(os.path.join(out, "res")))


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


class PicturesTest(unittest.TestCase):
    """What the pictures' gnuplot commands say, without gnuplot."""

    @staticmethod
    def rows(points):
        """Rows of (ranks, threads, median s, max s, model s): min = median."""
        base_r, base_t, base_s = points[0][:3]
        return [{"elements": 1000, "ranks": p, "threads": t, "runs": 3, "median_s": m,
                 "min_s": m, "max_s": mx, "speedup": base_s / m, "efficiency": base_s / m / (p * t),
                 "base_ranks": base_r, "base_threads": base_t, "call_s": m / 1000,
                 "predicted_call_s": mod / 1000, "floor_call_s": mod / 2000,
                 "memory_call_s": mod / 2000, "exchange_call_s": 0.0,
                 "communication_call_s": "", "distributed": p > 1}
                for p, t, m, mx, mod in points]

    def bodies(self, rows, distributed):
        from prefixsum_tools.plots import SweepPictures
        pictures = SweepPictures("/nonexistent", {"cpu": "x", "cpus_allowed": 8}, rows,
                                 distributed, True)
        drawn = {}
        pictures.render = lambda body, stem, size: drawn.setdefault(stem, body) and None
        pictures.plot()
        return drawn

    def test_the_prediction_is_named_in_every_picture(self):
        rows = self.rows([(1, 1, 8.0, 8.0, 8.0), (1, 8, 2.0, 2.0, 1.0)])
        for row in rows:
            row["predicted_over_measured"] = row["predicted_call_s"] / row["call_s"]
        drawn = self.bodies(rows, False)
        self.assertIn("speedup the prediction allows", drawn["speedup"])
        self.assertIn("set ylabel 'predicted/measured'", drawn["speedup"])
        self.assertIn("beside the prediction", drawn["model"])
        self.assertIn("predicted/measured (right axis)", drawn["model"])
        self.assertNotIn("memory-bound", drawn["model"])

    def test_the_speedup_axis_covers_the_model_and_the_bars(self):
        # the model allows 8 x at 8 threads, the data reach 4 (5 at their bar's top)
        rows = self.rows([(1, 1, 8.0, 8.0, 8.0), (1, 8, 2.0, 2.0, 1.0)])
        rows[1]["min_s"] = 1.6
        body = self.bodies(rows, False)["speedup"]
        top = float(body.split("set yrange [0:", 1)[1].split("]", 1)[0])
        self.assertGreaterEqual(top, 8.0)
        self.assertIn("title 'ideal'", body)  # 8 threads reach no higher than the axis
        rows = self.rows([(1, 1, 8.0, 8.0, 8.0), (1, 16, 4.0, 4.0, 4.0)])
        body = self.bodies(rows, False)["speedup"]
        self.assertIn("ideal (past the top from", body)

    def test_over_ranks_each_thread_count_is_a_curve(self):
        rows = self.rows([(1, 1, 8.0, 8.0, 8.0), (1, 2, 4.0, 4.0, 4.0), (2, 1, 4.5, 4.5, 4.0),
                          (2, 2, 2.0, 2.0, 2.0)])
        drawn = self.bodies(rows, True)
        for stem in ("speedup", "model"):
            self.assertIn("1 thread a rank", drawn[stem])
            self.assertIn("2 threads a rank", drawn[stem])
        # 1x2 and 2x1 (both at 2 workers) are on curves of their own
        speedup = drawn["speedup"]
        self.assertEqual(speedup.count("$d0 << EOD"), 1)
        d0 = speedup.split("$d0 << EOD\n", 1)[1].split("EOD", 1)[0].splitlines()
        self.assertEqual([line.split()[0] for line in d0], ["1", "2"])  # 1x1, 2x1


if __name__ == "__main__":
    unittest.main()


def snapshot(folder):
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


class RefusedTest(unittest.TestCase):
    """Bad options and programs: a one-line message, nothing run past the
    probes, no file written."""

    def test_bad_options_and_programs(self):
        most = contract.load().max_total_elements
        true = shutil.which("true")
        with tempfile.TemporaryDirectory() as tmp:
            a_file = os.path.join(tmp, "a-file")
            with open(a_file, "w") as f:
                f.write("kept\n")
            unwritable = "/sys/sweep-out" if os.geteuid() == 0 else os.path.join(tmp, "ro", "out")
            os.makedirs(os.path.join(tmp, "ro"), mode=0o555)
            plain = ["--elements", "10", "--threads", "1", "--repeat", "1"]
            cases = [  # arguments, environment, status, text of the last line
                (["--timeout", "nan"], {}, 2, "--timeout must be a positive number of seconds"),
                (["--wait-quiet=-1"], {}, 2, "--wait-quiet must be 0 or more seconds"),
                (["--timeout", "inf"], {}, 2, "--timeout must be a positive number of seconds"),
                (["--repeat", "0"], {}, 2, "--repeat must be 1 or more"),
                (["--mpirun", '"'], {}, 2, "argument --mpirun: No closing quotation"),
                (["--ranks", "1", "--mpirun", ""], {}, 2, "the launcher is empty"),
                # the launcher template
                (["--ranks", "1", "--launcher", "srun -n 4"], {}, 2,
                 "argument --launcher: 'srun -n 4' has no {ranks}"),
                (["--ranks", "1", "--launcher", "srun -n {ranks} -c {cpus}"], {}, 2,
                 "unknown placeholder {cpus} in 'srun -n {ranks} -c {cpus}'"),
                (["--ranks", "1", "--launcher", "srun -n {} {ranks}"], {}, 2,
                 "unknown placeholder {}"),
                (["--ranks", "1", "--launcher", "srun -np {ranks:d}"], {}, 2,
                 "argument --launcher: {ranks:d} in 'srun -np {ranks:d}': the template takes "
                 "{ranks} and {threads} as they are, with no format or conversion"),
                (["--ranks", "1", "--launcher", "srun -n {ranks!r}"], {}, 2, "{ranks!r} in"),
                (["--ranks", "1", "--launcher", "srun -n {ranks} -c {threads:>3}"], {}, 2,
                 "{threads:>3} in"),
                (["--ranks", "1", "--launcher", "srun -n {ranks.real}"], {}, 2,
                 "unknown placeholder {ranks.real}"),
                (["--ranks", "1", "--launcher", "srun -n {ranks"], {}, 2,
                 "argument --launcher: expected '}' before end of string"),
                (["--ranks", "1", "--launcher", "srun -n {ranks} }"], {}, 2,
                 "argument --launcher: Single '}' encountered"),
                (["--ranks", "1", "--launcher", "srun '-n {ranks}"], {}, 2,
                 "argument --launcher: No closing quotation"),
                (["--ranks", "1", "--launcher", "srun -n {ranks}", "--mpirun", "mpirun"], {}, 2,
                 "--launcher and --mpirun cannot go together"),
                (["--launcher", "srun -n {ranks}"], {}, 2, "--launcher needs --ranks"),
                (["--ranks-per-host", "2"], {}, 2, "--ranks-per-host needs --ranks"),
                (["--exchange-bench", FAKE_EXCHANGE], {}, 2, "--exchange-bench needs --ranks"),
                (["--ranks", "1", "--ranks-per-host", "0"], {}, 2,
                 "--ranks-per-host must be 1 or more"),
                (["--ranks", "1,2", "--mpirun", FAKE_MPIRUN, "--bench", FAKE_SUITE,
                  "--exchange-bench", DATA], {}, 2,
                 f"--exchange-bench {DATA} is a folder, not the exchange microbenchmark"),
                (["--ranks", "1,2", "--mpirun", FAKE_MPIRUN, "--bench", FAKE_SUITE,
                  "--exchange-bench", true], {}, 2,
                 f"{true} does not look like prefixsum_exchange_bench"),
                (["--ranks", "1,2", "--elements", str(most + 1)], {}, 2,
                 f"more than {most} ({most} per rank, and the fewest ranks swept are 1)"),
                (["--exe", ""], {}, 2, "--exe is empty"),
                (["--exe", DATA], {}, 2, f"--exe {DATA} is a folder, not the program"),
                (["--exe", os.path.join(tmp, "nope")], {}, 2, "not found"),
                (["--out", a_file], {}, 2, f"--out {a_file} is a file, not a folder"),
                (["--out", os.path.join(a_file, "res")], {}, 2, "which is a file"),
                (["--out", unwritable], {}, 2, "cannot write in"),
                (["--bench", DATA], {}, 2, "is a folder, not the benchmark suite"),
                (["--bench", true], {}, 2, f"the output of {true} is not JSON (empty): not the "
                                           f"benchmark suite"),
                (["--bench", FAKE_SUITE], {"FAKE_SUITE": "empty-object"}, 2,
                 "is not the output of a Google Benchmark program"),
                (["--bench", FAKE_SUITE], {"FAKE_SUITE": "junk"}, 2, "is not JSON"),
                (["--bench", FAKE_SUITE, "--elements", "20"], {}, 2,
                 "gave no BM_MemReadPass time for N = 20, T = 1"),
                (["--bench", FAKE_SUITE, "--timeout", "1"], {"FAKE_SUITE": "sleep"}, 1,
                 "the memory terms' run at N = 10, T = 1 gave no result within 1 s (--timeout)"),
                (["--ranks", "1", "--mpirun", "sh -c 'shift 2; exec \"$@\"' launcher"], {}, 2,
                 f"{STAND_IN} is not the distributed benchmark"),
                (["--ranks", "1", "--mpirun", "false"], {}, 2,
                 f"false -np 1 {STAND_IN} 0 1 ended with status 1 before the program printed "
                 f"anything"),
                (["--ranks", "1", "--mpirun", os.path.join(tmp, "no-mpirun")], {}, 2,
                 "cannot run the launcher (--mpirun)"),
                # the design swept
                (["--scan", "single"], {}, 2, "argument --scan: invalid choice: 'single'"),
                (["--scan", "Chained"], {}, 2, "argument --scan: invalid choice: 'Chained'"),
                (["--scan", ""], {}, 2, "argument --scan: invalid choice: ''"),
                (["--scan"], {}, 2, "argument --scan: expected one argument"),
                (["--ranks", "1", "--scan", "chained"], {}, 2,
                 "--scan chained cannot go with --ranks: the distributed program has only the "
                 "two-pass scan"),
                (["--ranks", "1,2", "--scan", "both", "--no-model"], {}, 2,
                 "--scan both cannot go with --ranks"),
                (["--scan", "chained", "--no-model"], {}, 2,
                 f"no benchmark suite prefixsum_bench beside {STAND_IN} or in bench/ beside it to "
                 f"time the single-pass scan"),
                (["--scan", "both", "--bench", true], {}, 2,
                 f"the output of {true} is not JSON (empty): not the benchmark suite (pass --bench "
                 f"a suite that has the single-pass scan)"),
                (["--scan", "chained", "--bench", FAKE_SUITE, "--no-model"], {}, 2,
                 "gave no BM_ChainedPrefixSum time for N = 0, T = 1"),
                (["--scan", "chained", "--bench", FAKE_SUITE, "--no-model"],
                 {"FAKE_SUITE": "grid,errored"}, 2,
                 "the suite's run of BM_ChainedPrefixSum over 0 elements failed: "
                 "BM_ChainedPrefixSum/N:0/T:1/real_time: allocation failed"),
            ]
            for args, env, status, text in cases:
                res = os.path.join(tmp, "res")
                r = run_sweep("--exe", STAND_IN, *plain, "--out", res, *args,
                              env=dict(os.environ, **env))
                last = (r.stderr.splitlines() or [""])[-1]
                self.assertEqual(r.returncode, status, (args, r.stderr))
                self.assertTrue(last.startswith("sweep: "), (args, r.stderr))
                self.assertIn(text, last, args)
                self.assertNotIn("Traceback", r.stderr, args)
                self.assertFalse(os.path.exists(res), args)
                self.assertFalse(os.path.exists(unwritable), args)
            self.assertEqual(sorted(os.listdir(tmp)), ["a-file", "ro"])
            with open(a_file) as f:
                self.assertEqual(f.read(), "kept\n")

    @unittest.skipUnless(os.access(EXE, os.X_OK), f"no executable at {EXE}")
    def test_ranks_with_the_single_process_program(self):
        launchers = [FAKE_MPIRUN] + (["mpirun --oversubscribe --bind-to none"]
                                     if shutil.which("mpirun") else [])
        for mpirun in launchers:
            with tempfile.TemporaryDirectory() as tmp:
                r = run_sweep("--exe", EXE, "--ranks", "1,2", "--threads", "1", "--mpirun", mpirun,
                              "--elements", "100", "--repeat", "1", "--out",
                              os.path.join(tmp, "res"), env=ROOT_MPI)
                self.assertEqual(r.returncode, 2, (mpirun, r.stderr))
                self.assertIn("is not the distributed benchmark", r.stderr, mpirun)
                self.assertEqual(os.listdir(tmp), [], mpirun)


class LauncherStandInTest(unittest.TestCase):
    """Sweeps over ranks on stand-ins: the template's launcher notes each
    launch, the program reports 0.294867791 s for 1000 calls and waits
    P x 1000 ns a call, the suite's BM_MemReadPass takes 1005 + N / T ns,
    BM_CopyLimit 1001 + N / T ns, BM_FirstTouch 1006 + N / T ns,
    BM_TwoPhasePersistentTeam 3000 + 3 N / T ns and the exchange bench 2.5 us."""

    def test_the_template_fills_each_launch_and_the_model_over_ranks(self):
        cpus = len(os.sched_getaffinity(0))
        with tempfile.TemporaryDirectory() as out:
            log = os.path.join(out, "runs.log")
            r = run_sweep("--exe", STAND_IN, "--ranks", "1,2", "--threads", "3",
                          "--launcher", f"{FAKE_LAUNCHER} -n {{ranks}} -c {{threads}}",
                          "--ranks-per-host", "1", "--bench", FAKE_SUITE,
                          "--exchange-bench", FAKE_EXCHANGE, "--elements", "10", "--repeat", "1",
                          "--out", os.path.join(out, "res"),
                          env=dict(os.environ, SWEEP_LOG=log, FAKE_SUITE="grid",
                                   SWEEP_WARN="rank 1 on a busy CPU"))
            self.assertEqual(r.returncode, 0, r.stderr)
            t = min(3, cpus)  # one rank a host: its own threads, as far as there are CPUs
            memory = [(2006 + 20 / t) * 1e-9, (2006 + 10 / t) * 1e-9]  # 10, then 5 a host
            touch = [(1006 + 10 / t) * 1e-12, (1006 + 5 / t) * 1e-12]
            kernel = [(994 + 10 / t) * 1e-9, (994 + 5 / t) * 1e-9]  # the warm passes beyond
            floor = 294.867791e-6

            def terms(n):
                return [f"suite ^(BM_MemReadPass|BM_CopyLimit)/N:{n}/T:{t}/real_time$ 0.500000",
                        f"suite ^(BM_FirstTouch)/N:{n}/T:{t}/real_time$ 0.050000",
                        f"suite ^(BM_TwoPhasePersistentTeam)/N:{n}/T:{t}/real_time$ 0.500000"]
            with open(log) as f:
                self.assertEqual(f.read().splitlines(), [
                    "launch -n 2 -c 1", "0 1",  # the probes: the program, the exchange bench
                    "launch -n 1 -c 1", "exchange --modes=work --calls=1 --repeat=1 --work-us=0",
                    "launch -n 1 -c 3", "0 3",  # the floor on one rank
                    *terms(10), "launch -n 1 -c 3", "10 3",
                    # the exchange too before the point it predicts
                    *terms(5), "launch -n 2 -c 3", "exchange --modes=work --calls=1000 "
                    f"--repeat=3 --work-us={(floor + memory[1] + kernel[1]) * 1e6:.3f}",
                    "launch -n 2 -c 3", "10 3"])
            rows = read_rows(os.path.join(out, "res"))
            cases = [  # ranks, memory-bound, first touch, kernel, exchange, longest wait
                (1, memory[0], touch[0], kernel[0], 0.0, 1000e-9),
                (2, memory[1], touch[1], kernel[1], 2.5e-6, 2000e-9),
            ]
            for row, (p, mem, first, warm, exchange, wait) in zip(rows, cases):
                self.assertEqual(int(row["ranks"]), p)
                predicted = floor + mem + first + warm + exchange
                for column, want in (("floor_call_s", floor), ("memory_call_s", mem),
                                     ("first_touch_call_s", first), ("kernel_call_s", warm),
                                     ("exchange_call_s", exchange),
                                     ("predicted_call_s", predicted),
                                     ("predicted_over_measured", predicted / floor),
                                     ("communication_call_s", wait)):
                    self.assertAlmostEqual(float(row[column]), want, msg=(p, column))
            self.assertIn("exch. us", r.stdout)
            self.assertIn("comm. us", r.stdout)
            with open(os.path.join(out, "res", "sweep.md")) as f:
                self.assertIn("| exchange µs | predicted µs | predicted/measured | communication µs |",
                              f.read())
            with open(os.path.join(out, "res", "sweep.json")) as f:
                data = json.load(f)
            # every run's standard error kept beside its times
            warning = "prefixsum_mpi: warning: rank 1 on a busy CPU"
            self.assertEqual([row["stderr_runs"] for row in data["rows"]], [[[warning]]] * 2)
            self.assertEqual(data["floors"]["3"]["stderr_runs"], [[warning]])
            self.assertEqual(data["exchange_runs"][0]["stderr"],
                             ["prefixsum_exchange_bench: warning: rank 1 on a busy CPU"])
            self.assertEqual(data["machine"]["launcher"],
                             f"{FAKE_LAUNCHER} -n {{ranks}} -c {{threads}}")
            self.assertIn("over_ranks", data["machine"]["model"])
            if plotting.have_gnuplot():
                with open(os.path.join(out, "res", "model.svg")) as f:
                    self.assertIn("longest exchange wait (measured)", f.read())

    def test_standard_error_is_shown_as_it_comes_and_kept(self):
        with tempfile.TemporaryDirectory() as out:
            r = run_sweep("--exe", STAND_IN, "--threads", "1,2", "--elements", "10",
                          "--repeat", "1", "--bench", FAKE_SUITE, "--out", out,
                          env=dict(os.environ, FAKE_SUITE="grid", SWEEP_WARN="a CPU is hot"))
            self.assertEqual(r.returncode, 0, r.stderr)
            warning = "prefixsum_mpi: warning: a CPU is hot"
            # (a loaded machine adds its own warnings)
            lines = [line for line in r.stderr.splitlines() if "other_cpus_busy" not in line]
            # each run's line before the next run starts: the terms', then the point's
            point = lines.index("[3/4] 10 elements, 1 threads, run 1/1 (2 to go)")
            self.assertEqual(lines[point + 1:point + 6],
                             ["fake-suite: warning: a CPU is hot"] * 4 + [warning])
            with open(os.path.join(out, "sweep.json")) as f:
                data = json.load(f)
            self.assertEqual([row["stderr_runs"] for row in data["rows"]], [[[warning]]] * 2)
            self.assertEqual(data["floors"]["1"]["stderr_runs"], [[warning]])
            self.assertEqual([run["stderr"] for run in data["suite_runs"]],
                             [["fake-suite: warning: a CPU is hot"]] * 8)
            # without a word on standard error the files have no such entries
            quiet = os.path.join(out, "quiet")
            self.assertEqual(run_sweep("--exe", STAND_IN, "--threads", "1", "--elements", "10",
                                       "--repeat", "1", "--bench", FAKE_SUITE, "--out", quiet,
                                       env=dict(os.environ, FAKE_SUITE="grid")).returncode, 0)
            with open(os.path.join(quiet, "sweep.json")) as f:
                self.assertNotIn("stderr", f.read())

    def test_too_many_elements_are_refused_before_anything_runs(self):
        most = contract.load().max_total_elements
        cases = [  # arguments, text
            (["--ranks", "2,4", "--elements", str(2 * most + 1)],
             f"more than {2 * most} ({most} per rank, and the fewest ranks swept are 2)"),
            (["--ranks", "1,2", "--weak", "--elements", str(most + 1)],
             f"more than {most} ({most} per rank)"),
            (["--elements", str(most + 1)], f"more than {most}"),
        ]
        for args, text in cases:
            with tempfile.TemporaryDirectory() as out:
                log = os.path.join(out, "runs.log")
                r = run_sweep("--exe", STAND_IN, "--mpirun", FAKE_MPIRUN, "--threads", "1",
                              "--out", os.path.join(out, "res"), *args,
                              env=dict(os.environ, SWEEP_LOG=log))
                self.assertEqual(r.returncode, 2, args)
                self.assertIn(text, r.stderr, args)
                self.assertEqual(os.listdir(out), [], args)  # nothing ran, nothing written


@unittest.skipUnless(os.access(MPI_EXE, os.X_OK) and shutil.which("mpirun") and
                     os.access(EXCHANGE_BENCH, os.X_OK) and os.access(BENCH, os.X_OK),
                     f"no MPI executable at {MPI_EXE}, exchange bench, suite or mpirun")
class MpiModelEndToEndTest(unittest.TestCase):
    def test_the_model_over_ranks_on_the_real_programs(self):
        with tempfile.TemporaryDirectory() as out:
            r = run_sweep("--ranks", "1,2", "--threads", "1", "--exe", MPI_EXE,
                          "--launcher", "mpirun --oversubscribe --bind-to none -np {ranks}",
                          "--elements", "1000", "--repeat", "1", "--out", out, env=ROOT_MPI)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(out, "sweep.json")) as f:
                data = json.load(f)
            # found beside the program, in bench/mpi/ as in the build tree
            self.assertIn(f" {os.path.abspath(EXCHANGE_BENCH)} ",
                          data["machine"]["model"]["over_ranks"]["exchange"])
            for row in data["rows"]:
                terms = [row[c] for c in ("floor_call_s", "memory_call_s", "exchange_call_s",
                                          "first_touch_call_s")]
                self.assertTrue(all(v >= 0 for v in terms), row)
                self.assertGreater(row["floor_call_s"], 0)
                # the prediction is the sum of its named terms, all measured apart
                self.assertEqual(row["predicted_terms"],
                                 ["floor", "read", "copy", "first_touch", "kernel", "exchange"])
                self.assertAlmostEqual(row["predicted_call_s"],
                                       sum(row[f"{n}_call_s"] for n in row["predicted_terms"]))
                # the breakdown the sum of its own, the phases' among them
                named = row.get("breakdown_terms")
                if named:
                    self.assertEqual(named[:3], ["floor", "memory", "exchange"])
                    self.assertAlmostEqual(row["breakdown_call_s"],
                                           sum(row[f"{n}_call_s"] for n in named))
                self.assertGreater(row["communication_call_s"], 0)
            self.assertEqual(data["rows"][0]["exchange_call_s"], 0.0)  # one rank: no exchange
            self.assertEqual(len(data["exchange_runs"]), 1)
            if plotting.have_gnuplot():
                self.assertTrue(os.path.exists(os.path.join(out, "model.svg")))


class KeepResultsTest(unittest.TestCase):
    def test_a_failing_rerun_leaves_the_earlier_results(self):
        with tempfile.TemporaryDirectory() as out:
            r = run_sweep("--exe", STAND_IN, "--elements", "10", "--threads", "1,2",
                          "--repeat", "1", "--no-model", "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            before = snapshot(out)
            reruns = [  # each fails before its first point
                (["--exe", os.path.join(DATA, "wrong-above-one-thread.sh"), "--threads", "2"], {}),
                (["--exe", STAND_IN, "--threads", "1", "--timeout", "1"], {"SWEEP_SLEEP": "30"}),
                (["--exe", STAND_IN, "--threads", "1", "--timeout", "nan"], {}),
            ]
            for args, env in reruns:
                r = run_sweep("--elements", "10", "--repeat", "1", "--no-model", "--out", out,
                              *args, env=dict(os.environ, **env))
                self.assertNotEqual(r.returncode, 0, args)
                self.assertEqual(snapshot(out), before, args)

    def test_pictures_the_new_data_does_not_redraw_are_removed(self):
        with tempfile.TemporaryDirectory() as out:
            stale = ["model.png", "model.svg", "weak.png", "speedup.svg"]
            for name in stale:
                with open(os.path.join(out, name), "w") as f:
                    f.write("from an earlier sweep\n")
            r = run_sweep("--exe", STAND_IN, "--elements", "10", "--threads", "1",
                          "--repeat", "1", "--no-model", "--out", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            left = set(os.listdir(out))
            self.assertFalse(left & {"model.png", "model.svg", "weak.png"}, left)
            if "speedup.svg" in left:  # redrawn from the new data
                with open(os.path.join(out, "speedup.svg")) as f:
                    self.assertIn("<svg", f.read())

    def test_output_that_is_not_utf8_is_read(self):
        with tempfile.TemporaryDirectory() as out:
            r = run_sweep("--exe", STAND_IN, "--elements", "10", "--threads", "1",
                          "--repeat", "1", "--no-model", "--out", out,
                          env=dict(os.environ, SWEEP_JUNK="1"))
            self.assertEqual(r.returncode, 0, r.stderr)
