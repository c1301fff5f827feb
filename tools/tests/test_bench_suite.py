"""Tests of tools/bench_suite.sh on a stand-in suite: the groups, a user's
filter combined with each group's, and the runs that write nothing."""

import json
import os
import subprocess
import tempfile
import unittest

from support import BENCH, DATA, TOOLS, runnable

FAKE = os.path.join(DATA, "fake-suite.py")


def bench_suite(out, *flags, fault="", env=None):
    return subprocess.run([os.path.join(TOOLS, "bench_suite.sh"), out, *flags],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PREFIXSUM_BENCH=FAKE, FAKE_SUITE=fault, **(env or {})))


def names_by_file(out):
    found = {}
    for name in sorted(os.listdir(out)):
        with open(os.path.join(out, name)) as f:
            found[name] = [b["name"] for b in json.load(f)["benchmarks"]]
    return found


class GroupsTest(unittest.TestCase):
    def test_each_group_runs_its_benchmarks_that_the_filter_matches(self):
        scan = ["BM_ParallelPrefixSumPth/N:1000/T:1/real_time",
                "BM_ParallelPrefixSumPth/N:1000/T:2/real_time", "BM_ThreadFloor/N:0/T:1/real_time",
                "BM_MemLimit/N:1000/T:1/real_time", "BM_StdInclusiveScan/N:1000/T:1/real_time"]
        cases = [  # filter flags, {file: benchmarks in it}
            ([], {"bench-scan.json": scan,
                  "bench-tbb.json": ["BM_StdInclusiveScanPar/N:1000/T:1/real_time",
                                     "BM_TbbParallelScan/N:1000/T:1/real_time"],
                  "bench-omp.json": ["BM_OmpScan/N:1000/T:1/real_time"]}),
            (["--benchmark_filter=T:2"],
             {"bench-scan.json": ["BM_ParallelPrefixSumPth/N:1000/T:2/real_time"]}),
            (["--benchmark_filter=StdInclusiveScan|Omp"],
             {"bench-scan.json": ["BM_StdInclusiveScan/N:1000/T:1/real_time"],
              "bench-tbb.json": ["BM_StdInclusiveScanPar/N:1000/T:1/real_time"],
              "bench-omp.json": ["BM_OmpScan/N:1000/T:1/real_time"]}),
        ]
        for flags, files in cases:
            with tempfile.TemporaryDirectory() as out:
                r = bench_suite(out, "--benchmark_min_time=0.01", *flags)
                self.assertEqual(r.returncode, 0, (flags, r.stderr))
                self.assertEqual(names_by_file(out), files, flags)
                # each file says how busy others kept the machine while it ran
                for name in files:
                    with open(os.path.join(out, name)) as f:
                        self.assertIsInstance(json.load(f)["context"]["other_cpus_busy"], float)

    @unittest.skipUnless(runnable(BENCH), f"no suite at {BENCH}")
    def test_every_benchmark_of_the_suite_is_in_one_group(self):
        listed = subprocess.run([BENCH, "--benchmark_list_tests"], capture_output=True, text=True,
                                timeout=120, check=True).stdout.split()
        with tempfile.TemporaryDirectory() as out:
            names = os.path.join(out, "names")
            with open(names, "w") as f:
                f.write("\n".join(listed))
            results = os.path.join(out, "results")
            r = bench_suite(results, env={"FAKE_SUITE_NAMES": names})
            self.assertEqual(r.returncode, 0, r.stderr)
            ran = [name for group in names_by_file(results).values() for name in group]
        self.assertEqual(sorted(ran), sorted(listed))

    def test_nothing_to_run_writes_nothing_and_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            kept = os.path.join(tmp, "kept")
            os.mkdir(kept)
            with open(os.path.join(kept, "bench-scan.json"), "w") as f:
                f.write("earlier results\n")
            cases = [  # folder, flags, fault, status, text of the message
                (os.path.join(tmp, "new"), ["--benchmark_filter=^nothing"], "", 1,
                 "the filter '^nothing' matches no benchmark"),
                (kept, [], "status", 1, "could not list its benchmarks"),
                (kept, [], "run-status", 1, "the scan group failed; " + kept + "/bench-scan.json is "
                                          "as it was"),
                (kept, ["--benchmark_out=x.json"], "", 2, "the results go to"),
            ]
            for out, flags, fault, status, text in cases:
                r = bench_suite(out, *flags, fault=fault)
                self.assertEqual(r.returncode, status, (flags, fault, r.stderr))
                self.assertIn(text, r.stderr, (flags, fault))
            self.assertEqual(sorted(os.listdir(tmp)), ["kept"])
            self.assertEqual(os.listdir(kept), ["bench-scan.json"])
            with open(os.path.join(kept, "bench-scan.json")) as f:
                self.assertEqual(f.read(), "earlier results\n")


if __name__ == "__main__":
    unittest.main()
