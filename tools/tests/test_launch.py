"""Tests of how the sweep and the tools run programs: a wrong job refused, the
ranks' placement checked, a limit that holds whatever a launcher leaves
behind, and tools given something that is not their program."""

import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

from support import DATA, STAND_IN, TOOLS, run_tool

SPLIT = os.path.join(DATA, "split-launcher.sh")
LEAVE_BEHIND = os.path.join(DATA, "leave-behind.sh")
FAKE_LAUNCHER = os.path.join(DATA, "fake-launcher.sh")


def sweep(out, *args, env=None):
    return run_tool("sweep.py", "--exe", STAND_IN, "--elements", "10", "--repeat", "1",
                    "--no-model", "--out", out, *args, env=dict(os.environ, **(env or {})))


class WrongJobTest(unittest.TestCase):
    def test_a_run_that_is_not_the_point_fails_with_what_ran(self):
        cases = [  # arguments, environment, status, text of the last line
            (["--ranks", "1,2", "--threads", "1", "--launcher", f"{SPLIT} -n {{ranks}} -c {{threads}}"],
             {}, 2, "the launcher started 2 one-rank jobs where one job of 2 ranks x 1 threads over "
                    "0 elements was asked for (2 reports); with srun, is --mpi=pmix set?"),
            # the launcher gives the program other threads than the point's
            (["--ranks", "1", "--threads", "3", "--launcher",
              "sh -c 'SWEEP_RANKS=$1 exec \"$2\" \"$3\" 1' launcher {ranks}"],
             {}, 1, "the run announced 1 ranks x 1 threads over 10 elements, not the point's 1 "
                    "ranks x 3 threads over 10 elements"),
            (["--threads", "2"], {"SWEEP_TWICE": "1"}, 1,
             "the output holds 2 announcements and 2 reports where one run of 2 threads over 10 "
             "elements was asked for"),
            (["--ranks", "2", "--threads", "1", "--launcher",
              f"{FAKE_LAUNCHER} -n {{ranks}} -c {{threads}}"], {"SWEEP_PLACEMENT": "same"}, 1,
             "ranks 0 and 1 on stand-in both have workers on CPU 0: give each rank cores of its "
             "own"),
        ]
        for args, env, status, text in cases:
            with tempfile.TemporaryDirectory() as tmp:
                r = sweep(os.path.join(tmp, "res"), *args, env=env)
                self.assertEqual(r.returncode, status, (args, r.stderr))
                self.assertIn(text, r.stderr, args)
                self.assertNotIn("Traceback", r.stderr, args)

    def test_the_ranks_placement_is_recorded(self):
        with tempfile.TemporaryDirectory() as out:
            r = sweep(out, "--ranks", "2", "--threads", "1", "--launcher",
                      f"{FAKE_LAUNCHER} -n {{ranks}} -c {{threads}}", env={"SWEEP_PLACEMENT": "own"})
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(out, "sweep.json")) as f:
                row = json.load(f)["rows"][0]
        self.assertEqual(row["placement_runs"], [[
            {"rank": 0, "host": "stand-in", "cpus": "0-1", "of": "0-1"},
            {"rank": 1, "host": "stand-in", "cpus": "2-3", "of": "2-3"}]])


class SlurmJobTest(unittest.TestCase):
    def test_the_job_gives_the_default_ranks_and_threads(self):
        outside = {k: v for k, v in os.environ.items() if not k.startswith("SLURM_")}
        cases = [  # the job's variables, arguments, (ranks, threads) swept
            ({"SLURM_JOB_ID": "7", "SLURM_JOB_NUM_NODES": "2", "SLURM_NTASKS": "4",
              "SLURM_CPUS_PER_TASK": "3", "SLURM_CPUS_ON_NODE": "6"},
             ["--launcher", f"{FAKE_LAUNCHER} -n {{ranks}} -c {{threads}}"], ([1, 2, 4], [3])),
            # no CPUs a task: those on the node over its tasks
            ({"SLURM_JOB_ID": "7", "SLURM_JOB_NUM_NODES": "1", "SLURM_NTASKS": "2",
              "SLURM_JOB_CPUS_PER_NODE": "4(x1)"}, ["--mpirun", os.path.join(DATA, "fake-mpirun.sh")],
             ([1, 2], [2])),
            # the single-process program: the job's CPUs on this node
            ({"SLURM_JOB_ID": "7", "SLURM_JOB_NUM_NODES": "1", "SLURM_NTASKS": "1",
              "SLURM_CPUS_ON_NODE": "5"}, [], (None, [1, 2, 4, 5])),
        ]
        for job, args, (ranks, threads) in cases:
            with tempfile.TemporaryDirectory() as out:
                r = run_tool("sweep.py", "--exe", STAND_IN, "--elements", "10", "--repeat", "1",
                             "--no-model", "--out", out, *args, env=dict(outside, **job))
                self.assertEqual(r.returncode, 0, (job, r.stderr))
                with open(os.path.join(out, "sweep.json")) as f:
                    machine = json.load(f)["machine"]
            self.assertEqual((machine["arguments"]["ranks"], machine["arguments"]["threads"]),
                             (ranks, threads), job)
            self.assertEqual(machine["slurm_job"]["job_id"], "7")
            self.assertEqual(machine["slurm_job"]["tasks"], int(job["SLURM_NTASKS"]))


class TimeoutTest(unittest.TestCase):
    def test_the_limit_holds_when_a_launcher_leaves_a_process_holding_the_pipes(self):
        with tempfile.TemporaryDirectory() as tmp:
            left = os.path.join(tmp, "left")
            start = time.monotonic()
            # the probe (1 thread) ends at once, the floor run with 3 sleeps
            r = sweep(os.path.join(tmp, "res"), "--ranks", "1", "--threads", "3", "--timeout", "2",
                      "--mpirun", LEAVE_BEHIND,
                      env={"SWEEP_LEFT": left, "SWEEP_SLEEP": "60", "SWEEP_SLEEP_THREADS": "3"})
            took = time.monotonic() - start
            with open(left) as f:
                try:
                    os.kill(int(f.read()), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("no result within 2 s (--timeout)", r.stderr)
        self.assertLess(took, 2 * 2 + 5)


class NotTheProgramTest(unittest.TestCase):
    def test_progress_cost_refuses_what_is_not_prefixsum(self):
        with tempfile.TemporaryDirectory() as tmp:
            text = os.path.join(tmp, "text")
            with open(text, "w") as f:
                f.write("not a program\n")
            os.chmod(text, 0o755)
            cases = [  # --exe, text of the message
                (text, "cannot run the executable"),
                ("/bin/true", "/bin/true does not look like prefixsum"),
                (os.path.join(tmp, "nope"), "not found"),
            ]
            for exe, message in cases:
                r = run_tool("progress_cost.py", "--exe", exe, "--pairs", "1", timeout=60)
                self.assertEqual(r.returncode, 2, (exe, r.stderr))
                self.assertEqual(len(r.stderr.splitlines()), 1, (exe, r.stderr))
                self.assertIn(message, r.stderr, exe)

    def test_bench_suite_refuses_a_program_that_is_not_the_suite(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out")
            r = subprocess.run([os.path.join(TOOLS, "bench_suite.sh"), out], capture_output=True,
                               text=True, timeout=60, env=dict(os.environ, PREFIXSUM_BENCH=STAND_IN))
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn(f"{STAND_IN} is not the benchmark suite prefixsum_bench", r.stderr)
            self.assertNotIn("not run", r.stderr)
            self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
