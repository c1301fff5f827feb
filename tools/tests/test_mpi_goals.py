"""Tests of tools/mpi_goals.py (and its shell entry): refused counts and
launchers, and a short real run where Open MPI and both programs are built."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from support import EXE, MPI_EXE, ROOT_MPI, TOOLS, runnable

from prefixsum_tools import contract


def run_goals(*args, env=None, cpus=None):
    """mpi_goals.sh with args, on the given CPUs (default: all this process may use)."""
    return subprocess.run([os.path.join(TOOLS, "mpi_goals.sh"), *args], capture_output=True,
                          text=True, timeout=600, env=dict(os.environ, **(env or {})),
                          preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)


class RefusedTest(unittest.TestCase):
    def test_bad_counts_repeats_and_launchers(self):
        most = contract.load().max_total_elements
        with tempfile.TemporaryDirectory() as empty:
            cases = [  # arguments, environment, text of the message
                ([], {"SIZES": "1e3"}, "SIZES='1e3': '1e3' is not a count of elements"),
                ([], {"SIZES": "abc"}, "'abc' is not a count of elements"),
                ([], {"SIZES": "-5"}, "'-5' is not a count of elements"),
                ([], {"SIZES": f"{most + 1}"}, f"is more than {most} elements"),
                (["--sizes", "1e3"], {}, "argument --sizes: '1e3' is not a count of elements"),
                (["x"], {}, "argument REPEAT: 'x' is not a count of runs"),
                (["0"], {}, "argument REPEAT: '0' is not a count of runs"),
                ([], {"MPIRUN": '"'}, "No closing quotation"),
                ([], {"MPIRUN": ""}, "the launcher is empty"),
                (["--build", empty], {}, f"no prefixsum in {empty}"),
            ]
            for args, env, text in cases:
                r = run_goals(*args, env=env)
                self.assertEqual(r.returncode, 2, (args, env, r.stderr))
                self.assertEqual(r.stdout, "", (args, env))
                self.assertIn(text, r.stderr, (args, env))
                self.assertEqual(len(r.stderr.splitlines()), 1, (args, env, r.stderr))


@unittest.skipUnless(runnable(EXE) and runnable(MPI_EXE) and shutil.which("mpirun") and
                     os.path.dirname(EXE) == os.path.dirname(MPI_EXE),
                     "needs prefixsum and prefixsum_mpi of one build, and mpirun")
class RealRunTest(unittest.TestCase):
    def test_lines_for_a_count_and_for_the_floor(self):
        cpus = sorted(os.sched_getaffinity(0))[:2]  # two CPUs keep the runs short
        r = run_goals("1", "--sizes", "1000,0", "--build", os.path.dirname(EXE),
                      env=dict(ROOT_MPI, MPIRUN="mpirun --oversubscribe"), cpus=cpus)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        cores = len(cpus)
        # the machine told apart: its CPU, caches and the kernel the suite says the library chose
        self.assertRegex(lines.pop(0), r"^# host \S+, cpu_model_name .+, cpu_family \d+, "
                                       r"cpu_model \d+, cpu_stepping \d+, l1d_cache_bytes \d+, "
                                       r"l2_cache_bytes \d+, l3_cache_bytes \d+, "
                                       r"chained_l2_share_bytes \d+, git_commit \S+, "
                                       r"compiler .*, build_flags .*, "
                                       r"scan_kernel (avx512|avx2|sse2|scalar), ")
        self.assertRegex(lines[0], rf"^cores {cores}: prefixsum with T = {cores}; prefixsum_mpi "
                                   rf"with \d+ x \d+ and {cores} x 1$")
        number = r"[0-9.e+]+"
        self.assertRegex(lines[1], rf"^N = 1000, \d+ ranks x \d+ threads: {number} elements/s, "
                                   rf"prefixsum T = {cores}: {number} elements/s, ratio {number}$")
        self.assertRegex(lines[2], rf"^N = 1000, {cores} ranks x 1 thread: ")
        self.assertRegex(lines[3], rf"^N = 0, \d+ ranks x \d+ threads: {number} us per call, "
                                   rf"prefixsum 0 {cores}: {number} us per call, ratio {number}$")
        self.assertEqual(len([line for line in lines if re.match(r"^N = ", line)]), 4)
        # how busy others kept the machine over each count's runs
        self.assertRegex(lines[-2], rf"^# N = 1000: other_cpus_busy {number} at most over its runs$")
        self.assertRegex(lines[-1], rf"^# N = 0: other_cpus_busy {number} at most over its runs$")


if __name__ == "__main__":
    unittest.main()
