#!/usr/bin/env python3
"""Stands in for prefixsum_bench: a few benchmarks of the suite's families,
listed with --benchmark_list_tests and run (as JSON) under
--benchmark_filter, written to --benchmark_out. $FAKE_SUITE picks a fault:
errored, missing-family, not-json, status (run-status: only when running,
not when listing). Faults of the JSON itself: empty-object prints {},
junk prints bytes that are not UTF-8, sleep sleeps a minute first."""

import json
import os
import re
import sys
import time

NAMES = ["BM_ParallelPrefixSumPth/N:1000/T:1/real_time", "BM_ParallelPrefixSumPth/N:1000/T:2/real_time",
         "BM_ThreadFloor/N:0/T:1/real_time", "BM_MemLimit/N:1000/T:1/real_time",
         "BM_StdInclusiveScan/N:1000/T:1/real_time", "BM_StdInclusiveScanPar/N:1000/T:1/real_time",
         "BM_TbbParallelScan/N:1000/T:1/real_time", "BM_OmpScan/N:1000/T:1/real_time"]
flags = dict(a[2:].split("=", 1) if "=" in a else (a[2:], "true") for a in sys.argv[1:])
fault = os.environ.get("FAKE_SUITE", "")
if fault == "sleep":
    time.sleep(60)
if fault in ("empty-object", "junk"):
    sys.stdout.buffer.write(b"{}\n" if fault == "empty-object" else b"\xff\xfe{\n")
    sys.exit(0)
if fault == "status":
    print("fake-suite: broken", file=sys.stderr)
    sys.exit(3)
pattern = flags.get("benchmark_filter", ".")
negate = pattern.startswith("-")
chosen = [n for n in NAMES if bool(re.search(pattern.lstrip("-"), n)) != negate]
if flags.get("benchmark_list_tests") == "true":
    print("\n".join(chosen))
    sys.exit(0)
if fault == "run-status":
    print("fake-suite: broken run", file=sys.stderr)
    sys.exit(3)
if not chosen:
    print(f"Failed to match any benchmarks against regex: {pattern}", file=sys.stderr)
    sys.exit(0)
if fault == "missing-family":
    chosen = [n for n in chosen if not n.startswith("BM_OmpScan/")]
runs = [{"name": n, "run_name": n, "run_type": "iteration", "real_time": 1000.0 + i,
         "time_unit": "ns"} for i, n in enumerate(chosen)]
if fault == "errored":
    runs[0] = {"name": chosen[0], "run_name": chosen[0], "run_type": "iteration",
               "error_occurred": True, "error_message": "allocation failed"}
text = "not JSON at all" if fault == "not-json" else \
    json.dumps({"context": {"cpus_allowed": "2", "scan_kernel": "fake"}, "benchmarks": runs})
if "benchmark_out" in flags:
    with open(flags["benchmark_out"], "w") as f:
        f.write(text)
else:
    print(text)
