"""Tests of the sampler of other_cpus_busy: /proc/stat texts, the run's own
CPU time taken off, the warning, --wait-quiet's limit and the wrapper that
bench_suite.sh runs the suite under."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from support import TOOLS

from prefixsum_tools import busy

# a process that spins until it has used SECONDS of CPU, whatever the load
SPIN = "import sys, time\nwhile time.process_time() < float(sys.argv[1]): pass\n"


def cpu_s(pid):
    """utime + stime of a live process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / busy.ticks_per_s()


class StatTextTest(unittest.TestCase):
    def test_busy_ticks_of_stat_texts(self):
        cases = [  # text, busy ticks (user + nice + system + irq + softirq), or None: refused
            ("cpu  100 5 20 900 7 3 2 50 0 0\ncpu0 1 0 0 1 0 0 0 0 0 0\n", 130),
            # guest time is inside user and nice; steal and iowait are no work here
            ("cpu  100 5 20 900 7 3 2 50 40 4\n", 130),
            ("cpu  10 0 5 100\n", 15),  # an old kernel's four columns
            ("intr 1 2\ncpu  1 2 3 4 5 6 7\n", 1 + 2 + 3 + 6 + 7),
            ("cpu0 1 2 3 4 5 6 7\n", None),  # no line of all CPUs
            ("cpu  1 2 x 4\n", None),
            ("cpu  1 2\n", None),
            ("", None),
        ]
        for text, want in cases:
            if want is None:
                with self.assertRaises(busy.StatError, msg=text):
                    busy.busy_jiffies(text)
            else:
                self.assertEqual(busy.busy_jiffies(text), want, text)

    def test_watch_takes_the_runs_own_time_off(self):
        hz = busy.ticks_per_s()
        cases = [  # busy ticks before/after, own s before/after, wall s, other_cpus_busy
            ((0, 3 * hz), (0.0, 1.0), 2.0, 1.0),
            ((0, hz), (5.0, 7.0), 1.0, 0.0),  # more of its own than the counters show: 0
            ((10, 10), (0.0, 0.0), 4.0, 0.0),
            ((None, hz), (0.0, 0.0), 1.0, None),  # /proc/stat not readable
        ]
        for ticks, own, wall, want in cases:
            reads, owns, clocks = list(ticks), list(own), [0.0, wall]
            with busy.Watch(read=lambda: reads.pop(0), own=lambda: owns.pop(0),
                            clock=lambda: clocks.pop(0)) as w:
                pass
            self.assertEqual(w.value, want, (ticks, own, wall))

    def test_a_real_busy_child_is_the_runs_own_and_a_stranger_is_not(self):
        if busy.read_stat() is None:
            self.skipTest("no /proc/stat")
        # a child the run waits for: its CPU time is the run's own, and the
        # machine's counters saw at least that much work
        with busy.Watch() as w:
            subprocess.run([sys.executable, "-c", SPIN, "0.5"], check=True)
        # in whole ticks, differences of sums: up to a tick under the child's
        # own clock, which its loop watched
        self.assertGreaterEqual(w.own_s, 0.5 - 1.5 / busy.ticks_per_s())
        self.assertGreaterEqual(w.busy_s, w.own_s - 0.1)  # the counters tick coarsely
        self.assertAlmostEqual(w.value, round(max(w.busy_s - w.own_s, 0) / w.wall_s, 3))
        # a process this one does not wait for is another's work: all it used counts
        stranger = subprocess.Popen([sys.executable, "-c", SPIN, "1000"])
        try:
            time.sleep(0.1)
            before = cpu_s(stranger.pid)
            with busy.Watch() as w:
                time.sleep(1.0)
            used = cpu_s(stranger.pid) - before
        finally:
            stranger.kill()
            stranger.wait()
        self.assertGreaterEqual(w.value * w.wall_s, used - 0.1)


class WarningTest(unittest.TestCase):
    def test_the_warning_above_half_a_cpu(self):
        for value, warned in ((None, False), (0.0, False), (0.5, False), (0.51, True),
                              (3.2, True)):
            lines = []
            self.assertEqual(busy.warn(value, "the run with 10 elements", "sweep", lines.append),
                             warned, value)
            self.assertEqual(len(lines), int(warned))
            if warned:
                self.assertIn(f"kept {value:.2f} CPUs busy during the run with 10 elements",
                              lines[0])
                self.assertTrue(lines[0].startswith("sweep: warning: "))

    def test_wait_quiet_stops_at_quiet_or_at_its_limit(self):
        cases = [  # samples, limit s, (quiet, seconds waited, last sample)
            ([2.0, 1.0, 0.2], 10, (True, 3.0, 0.2)),  # quiet at the third sample
            ([0.1], 10, (True, 1.0, 0.1)),
            ([2.0] * 20, 2.5, (False, 3.0, 2.0)),  # past the limit: gives up
            ([2.0], 0, (False, 1.0, 2.0)),  # a limit of 0 looks once
            ([None], 10, (True, 1.0, None)),  # no /proc/stat: nothing to wait for
        ]
        for samples, limit, want in cases:
            now = [0.0]

            def measure():
                now[0] += 1.0  # each sample takes a second
                return samples.pop(0)
            self.assertEqual(busy.wait_quiet(limit, measure=measure, clock=lambda: now[0]),
                             want, (samples, limit))

    def test_readers_of_the_result_files(self):
        self.assertEqual(busy.of_sweep({"other_cpus_busy": 0.7, "rows": []}), 0.7)
        self.assertIsNone(busy.of_sweep({"rows": []}))  # an older file
        self.assertEqual(busy.of_row({"other_cpus_busy": 0.2}), 0.2)
        self.assertIsNone(busy.of_row({"other_cpus_busy": ""}))
        self.assertEqual(busy.of_suite({"other_cpus_busy": "1.5"}), 1.5)
        self.assertEqual(busy.of_suite({"other_cpus_busy": 0.25}), 0.25)
        self.assertIsNone(busy.of_suite({"scan_kernel": "avx2"}))


WRAPPER = os.path.join(TOOLS, "other_cpus_busy.py")


class WrapperTest(unittest.TestCase):
    def wrap(self, *args):
        return subprocess.run([sys.executable, WRAPPER, *args], capture_output=True, text=True,
                              timeout=60)

    def test_the_status_passes_and_the_suite_file_gets_the_field(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bench.json")
            with open(path, "w") as f:
                json.dump({"context": {"scan_kernel": "x"}, "benchmarks": []}, f)
            r = self.wrap("--into", path, "--", "true")
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(path) as f:
                context = json.load(f)["context"]
            self.assertEqual(context["scan_kernel"], "x")
            self.assertIsInstance(busy.of_suite(context), float)
            # a failed run leaves the file as it was and ends with its status
            os.unlink(path)
            r = self.wrap("--into", path, "--", "sh", "-c", "exit 3")
            self.assertEqual(r.returncode, 3)
            self.assertFalse(os.path.exists(path))
        for args in ((), ("--", ), ("--bogus", "--", "true")):
            self.assertEqual(self.wrap(*args).returncode, 2, args)

    def test_a_busy_machine_is_warned_about(self):
        spinner = subprocess.Popen([sys.executable, "-c", SPIN, "1000"])
        try:
            r = self.wrap("--what", "the scan group", "--", "sleep", "1")
        finally:
            spinner.kill()
            spinner.wait()
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stderr, r"other_cpus_busy: warning: other processes kept [0-9.]+ "
                                   r"CPUs busy during the scan group")


if __name__ == "__main__":
    unittest.main()
