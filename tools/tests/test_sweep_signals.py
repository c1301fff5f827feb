"""A stop signal during a sweep (tools/sweep.py) on a stand-in whose second
run sleeps: the run and its group end, the finished points are kept."""

import csv
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from support import STAND_IN, TOOLS


def group_alive(pgid):
    """Whether a process of group pgid still runs (zombies do not count)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[2]) == pgid:
            return True
    return False


def lines_of(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class StopSignalTest(unittest.TestCase):
    def test_term_and_hup_end_the_run_and_keep_finished_points(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with tempfile.TemporaryDirectory() as out:
                log, pids = os.path.join(out, "runs.log"), os.path.join(out, "pids")
                env = dict(os.environ, SWEEP_LOG=log, SWEEP_PIDS=pids, SWEEP_SLEEP="600",
                           SWEEP_SLEEP_THREADS="2")
                res = os.path.join(out, "res")
                proc = subprocess.Popen(
                    [sys.executable, os.path.join(TOOLS, "sweep.py"), "--exe", STAND_IN,
                     "--elements", "10", "--threads", "1,2", "--repeat", "1", "--no-model",
                     "--out", res], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    text=True)
                # until the run that sleeps has noted its arguments and then its pid,
                # which leads its group
                while lines_of(log)[-1:] != ["10 2"] or len(lines_of(pids)) < len(lines_of(log)):
                    self.assertIsNone(proc.poll(), "the sweep ended before its second run")
                    time.sleep(0.05)
                sleeper = int(lines_of(pids)[-1])
                self.assertTrue(group_alive(sleeper))
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=120)
                self.assertEqual(proc.returncode, 128 + sig, err)
                self.assertIn(f"sweep: stopped by {signal.Signals(sig).name}; the 1 runs measured "
                              f"so far are in {res}/: sweep.csv sweep.json sweep.md", err)
                with open(os.path.join(res, "sweep.csv"), newline="") as f:
                    self.assertEqual([r["threads"] for r in csv.DictReader(f)], ["1"])
                # killed before the sweep wrote its files; gone once the kernel has run it
                deadline = time.monotonic() + 60
                while group_alive(sleeper) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertFalse(group_alive(sleeper), signal.Signals(sig).name)


if __name__ == "__main__":
    unittest.main()
