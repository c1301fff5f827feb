"""The tools that run programs, each under a program that never ends: past
--timeout, on SIGTERM and on SIGINT the program and the child it started
are ended, and the tool says so in one line with the status of how it
ended (124, 143, 130)."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from support import DATA, STAND_IN, TOOLS
from test_sweep_signals import lines_of

HANG = os.path.join(DATA, "hang.sh")
ROOT = os.path.dirname(TOOLS)


def marked_alive(mark):
    """Whether a process (not a zombie) with mark in its environment runs:
    the program and its child carry it from their start, so no process they
    are escapes the look, however soon they were ended."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if mark in env and state != "Z":
            return True
    return False


def commands(build):
    """(tool, its command) under the program that hangs; build holds it as
    every program a tool looks for."""
    return [
        ("env_cost", [os.path.join(TOOLS, "env_cost.py"), "--exe", HANG, "--points", "10:1",
                      "--pairs", "1"]),
        ("progress_cost", [os.path.join(TOOLS, "progress_cost.py"), "--exe", HANG, "--points",
                           "10:1", "--pairs", "1"]),
        ("phases_goals", [os.path.join(TOOLS, "phases_goals.py"), "--exe", HANG, "--bench", HANG]),
        ("mpi_goals", [os.path.join(TOOLS, "mpi_goals.py"), "1", "--sizes", "10", "--build",
                       build]),
        ("model_check", [os.path.join(ROOT, "bench", "cluster", "model_check.py"), "--build", build,
                         "--launcher", "env RANKS={ranks}", "--points", "1x1", "--elements",
                         "10"]),
    ]


class HangingProgramTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.build = os.path.join(self.top, "build")
        os.makedirs(self.build)
        for name in ("prefixsum", "prefixsum_mpi"):
            os.symlink(HANG, os.path.join(self.build, name))

    def start(self, tool, cmd, extra):
        pids = os.path.join(self.top, f"{tool}.pids")
        self.mark = f"{self.top}/{tool}/{len(extra)}"
        proc = subprocess.Popen([sys.executable, *cmd, *extra], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, HANG_PIDS=pids, HANG_MARK=self.mark))
        return proc, pids

    def wait_for_program(self, proc, pids):
        deadline = time.monotonic() + 60
        while not lines_of(pids):
            self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
            self.assertLess(time.monotonic(), deadline, "the program never started")
            time.sleep(0.02)
        return int(lines_of(pids)[0])

    def ended(self, proc, status, said):
        _, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, status, err)
        self.assertNotIn("Traceback", err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn(said, err)
        mark = f"HANG_MARK={self.mark}".encode()
        deadline = time.monotonic() + 60
        while marked_alive(mark) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(marked_alive(mark), "the program or its child outlived the tool")

    def test_timeout_ends_the_group(self):
        for tool, cmd in commands(self.build):
            with self.subTest(tool=tool):
                proc, pids = self.start(tool, cmd, ["--timeout", "0.5"])
                self.ended(proc, 124, "within 0.5 s (--timeout)" if tool != "model_check"
                           else "more than 0.5 s (--timeout)")

    def test_stop_signals_end_the_group(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            for tool, cmd in commands(self.build):
                with self.subTest(tool=tool, signal=sig.name):
                    proc, pids = self.start(tool, cmd, [])
                    self.wait_for_program(proc, pids)
                    proc.send_signal(sig)
                    self.ended(proc, 128 + sig, f"{tool}: stopped by {sig.name}")
                    os.unlink(pids)

    def test_bad_timeouts_are_refused_first(self):
        for tool, cmd in commands(self.build):
            for value in ("0", "-1", "nan", "x"):
                with self.subTest(tool=tool, timeout=value):
                    proc, pids = self.start(tool, cmd, ["--timeout", value])
                    _, err = proc.communicate(timeout=120)
                    self.assertEqual(proc.returncode, 2, err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn("--timeout", err)
                    self.assertEqual(lines_of(pids), [])


# A stop whose raise lands where Python only prints exceptions (here a
# __del__; under load, a weakref callback of the runs' threads) must still
# stop the tool: the next run is not begun.
SWALLOWED_STOP = """
import os, signal, sys
sys.path.insert(0, sys.argv[1])
from prefixsum_tools import runner

class Stops:
    def __del__(self):
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(1000):
            pass

runner.stop_on_signals()
Stops()
print("the stop was swallowed", flush=True)
try:
    runner.run_command([sys.argv[2]], 10)
    print("the next run ran")
except runner.Interrupted as e:
    print("stopped by", e.name)
"""


class SwallowedStopTest(unittest.TestCase):
    def test_a_stop_raised_where_python_ignores_it_stops_the_next_run(self):
        with tempfile.TemporaryDirectory() as top:
            ran = os.path.join(top, "ran")
            prog = os.path.join(top, "prog.sh")
            with open(prog, "w") as f:
                f.write(f"#!/bin/sh\ntouch {ran}\n")
            os.chmod(prog, 0o755)
            r = subprocess.run([sys.executable, "-c", SWALLOWED_STOP, TOOLS, prog],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(r.stdout.splitlines(), ["the stop was swallowed", "stopped by SIGINT"],
                         r.stderr)
        self.assertIn("Exception ignored", r.stderr)
        self.assertFalse(os.path.exists(ran))


# A stop that lands in the wait for a run just as Popen has taken its wait
# lock, before the try that frees it (the profiler makes it land there every
# time): the run must still end, with its group, and the tool stop, where a
# raise there would leave the lock held and the next wait blocked for good.
STOP_IN_WAIT = """
import os, signal, sys, time
sys.path.insert(0, sys.argv[1])
from prefixsum_tools import runner

landed = []

def stop_once_the_lock_is_taken(frame, event, arg):
    if event == "c_return" and not landed and frame.f_code.co_name == "_wait" \\
            and getattr(arg, "__name__", "") == "acquire" \\
            and frame.f_locals["self"]._waitpid_lock.locked():
        landed.append(time.monotonic())
        signal.raise_signal(signal.SIGINT)

runner.stop_on_signals()
sys.setprofile(stop_once_the_lock_is_taken)
try:
    runner.run_command(["sleep", "30"], 60)
    print("the run ended without the stop" if landed else "this Python's wait took no lock")
except runner.Interrupted as e:
    sys.setprofile(None)
    print("stopped by", e.name, "within", round(time.monotonic() - landed[0]), "s")
"""


class StopInWaitTest(unittest.TestCase):
    def test_a_stop_as_the_wait_takes_its_lock_ends_the_run(self):
        r = subprocess.run([sys.executable, "-c", STOP_IN_WAIT, TOOLS], capture_output=True,
                           text=True, timeout=60)
        if r.stdout.strip() == "this Python's wait took no lock":
            self.skipTest("this Python's Popen.wait takes no lock to stop in")
        self.assertEqual(r.stdout.splitlines(), ["stopped by SIGINT within 0 s"], r.stderr)


# A run whose process detaches into a session of its own and outlives the
# run's leader, as an MPI daemon started through a remote shell does: its
# CPU time must still count as the run's own.
DETACHED = """
import os, sys
sys.path.insert(0, sys.argv[1])
from prefixsum_tools import runner

# the run's leader ends once the process is in its own session, so that
# the end of the run's group cannot reach it
burn = "import sys, time\\nopen(sys.argv[1], 'w').close()\\nwhile time.process_time() < 0.3: pass"
mark = os.path.join(sys.argv[2], "detached")
cmd = ["sh", "-c", 'setsid "$0" -c "$1" "$2" </dev/null >/dev/null 2>&1 & '
       'while [ ! -e "$2" ]; do sleep 0.01; done', sys.executable, burn, mark]
before = os.times()
status, _, _ = runner.run_command(cmd, 60)
if not runner._adopting:
    print("no subreaper here")
    sys.exit()
left = runner.reap_orphans(wait_s=60)
after = os.times()
own = after.children_user + after.children_system - before.children_user - before.children_system
print("status", status, "left", left, "its CPU time counted", own >= 0.3)
"""


class DetachedProcessTest(unittest.TestCase):
    def test_a_detached_process_of_the_run_is_waited_for(self):
        with tempfile.TemporaryDirectory() as top:
            r = subprocess.run([sys.executable, "-c", DETACHED, TOOLS, top], capture_output=True,
                               text=True, timeout=120)
        if r.stdout.strip() == "no subreaper here":
            self.skipTest("this system lets no process reap its descendants' orphans")
        self.assertEqual(r.stdout.splitlines(), ["status 0 left [] its CPU time counted True"],
                         r.stderr)


class PhasesGoalsInputTest(unittest.TestCase):
    def test_bad_input_is_one_line_before_any_run(self):
        fake = os.path.join(DATA, "fake-suite.py")
        with tempfile.TemporaryDirectory() as top:
            pids = os.path.join(top, "pids")
            cases = [  # arguments, $FAKE_SUITE, status, what the line says
                (["--exe", HANG, "--bench", HANG, "--rounds", "0"], "", 2, "--rounds"),
                (["--exe", HANG, "--bench", HANG, "--rounds", "-1"], "", 2, "--rounds"),
                (["--exe", HANG, "--bench", HANG, "--repetitions", "0"], "", 2, "--repetitions"),
                (["--exe", os.path.join(top, "none"), "--bench", HANG], "", 2, "not found"),
                (["--exe", HANG, "--bench", os.path.join(top, "none")], "", 2, "not found"),
                (["--exe", HANG, "--bench", top], "", 2, "is a folder"),
                (["--exe", HANG, "--bench", fake], "not-json", 2, "is not JSON"),
                (["--exe", HANG, "--bench", fake], "junk", 2, "out.json"),
                (["--exe", HANG, "--bench", fake], "status", 1, "exit status 3: fake-suite: broken"),
            ]
            for args, fault, status, said in cases:
                with self.subTest(args=args, fault=fault):
                    r = subprocess.run([sys.executable, os.path.join(TOOLS, "phases_goals.py"),
                                        *args], capture_output=True, text=True, timeout=120,
                                       env=dict(os.environ, HANG_PIDS=pids, FAKE_SUITE=fault))
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertNotIn("Traceback", r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertIn(said, r.stderr)
                    self.assertEqual(lines_of(pids), [], "a program ran")


class ZeroTimeTest(unittest.TestCase):
    def test_a_report_of_0_ns_is_refused(self):
        """A well-formed report whose timed loop took 0 ns (at 1 thread only,
        where the sweep divides by it) is a failed run, not a traceback."""
        with tempfile.TemporaryDirectory() as top:
            for tool, args in (
                    ("sweep.py", ["--exe", STAND_IN, "--elements", "10", "--threads", "1,2",
                                  "--repeat", "1", "--no-model", "--out", top]),
                    ("env_cost.py", ["--exe", STAND_IN, "--points", "10:1", "--pairs", "1"]),
                    ("progress_cost.py", ["--exe", STAND_IN, "--points", "10:1", "--pairs", "1"])):
                with self.subTest(tool=tool):
                    r = subprocess.run([sys.executable, os.path.join(TOOLS, tool), *args],
                                       capture_output=True, text=True, timeout=120,
                                       env=dict(os.environ, SWEEP_NS="0", SWEEP_NS_THREADS="1"))
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertNotIn("Traceback", r.stderr)
                    self.assertIn("the report's timed loop took 0 ns", r.stderr)


if __name__ == "__main__":
    unittest.main()
