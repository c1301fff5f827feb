#!/usr/bin/env python3
"""Stands in for prefixsum_bench: a few benchmarks of the suite's families,
listed with --benchmark_list_tests and run (as JSON) under
--benchmark_filter, written to --benchmark_out. $FAKE_SUITE picks a fault:
errored, missing-family, not-json, status (run-status: only when running,
not when listing). Faults of the JSON itself: empty-object prints {},
junk prints bytes that are not UTF-8, sleep sleeps a minute first.

$FAKE_SUITE_NAMES names a file of benchmark names to use instead of the few.

With grid among the comma-separated words of $FAKE_SUITE the benchmarks are
instead those the sweep runs, over --sizes x --threads, each taking
1000 + N / T + (its family's rank) ns per iteration; chained_min_elements is
$FAKE_CUT_OVER (default 100); wrong-scan makes BM_ChainedPrefixSum err at
N > 0; the warm families (BM_TwoPhasePersistentTeam, BM_TeamInclusiveI64)
take 3000 + 3 N / T ns, and no-warm leaves them out (an older suite); the
fresh workers' family (BM_FreshBesideWarm) takes 5000 ns with its counter
fresh_term_us = 2 + N / T / 1000, and no-fresh leaves it out. Each
run appends "suite FILTER MIN_TIME" to $SWEEP_LOG and, with $SWEEP_WARN
set, warns on stderr, after the note the benchmark library prints of a
large family in every run."""

import json
import os
import re
import sys
import time

NAMES = ["BM_ParallelPrefixSumPth/N:1000/T:1/real_time", "BM_ParallelPrefixSumPth/N:1000/T:2/real_time",
         "BM_ThreadFloor/N:0/T:1/real_time", "BM_MemLimit/N:1000/T:1/real_time",
         "BM_StdInclusiveScan/N:1000/T:1/real_time", "BM_StdInclusiveScanPar/N:1000/T:1/real_time",
         "BM_TbbParallelScan/N:1000/T:1/real_time", "BM_OmpScan/N:1000/T:1/real_time"]
if os.environ.get("FAKE_SUITE_NAMES"):
    with open(os.environ["FAKE_SUITE_NAMES"]) as f:
        NAMES = f.read().split()
GRID = ["BM_ChainedPrefixSum", "BM_CopyLimit", "BM_MemLimit", "BM_ChainedNoCutOver",
        "BM_ThreadFloor", "BM_MemReadPass", "BM_FirstTouch"]
WARM = ["BM_TwoPhasePersistentTeam", "BM_TeamInclusiveI64"]
FRESH = "BM_FreshBesideWarm"
flags = dict(a[2:].split("=", 1) if "=" in a else (a[2:], "true") for a in sys.argv[1:])
words = os.environ.get("FAKE_SUITE", "").split(",")
grid = "grid" in words
fault = ([w for w in words if w not in ("grid", "no-warm", "no-fresh")] or [""])[0]
if grid:
    sizes = [int(v) for v in flags.get("sizes", "1000").split(",")]
    threads = [int(v) for v in flags.get("threads", "1,2").split(",")]
    families = GRID + ([] if "no-warm" in words else WARM) + \
        ([] if "no-fresh" in words else [FRESH])
    NAMES = [f"{fam}/N:{n}/T:{t}/real_time" for fam in families for n in sizes for t in threads]
    if os.environ.get("SWEEP_LOG"):
        with open(os.environ["SWEEP_LOG"], "a") as log:
            log.write(f"suite {flags.get('benchmark_filter', '')} "
                      f"{flags.get('benchmark_min_time', '')}\n")
if os.environ.get("SWEEP_WARN"):
    print("The number of inputs is very large. BM_ScanKernels will be repeated at least 240 "
          "times.", file=sys.stderr, flush=True)
    print(f"fake-suite: warning: {os.environ['SWEEP_WARN']}", file=sys.stderr, flush=True)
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
if grid:
    for r in runs:
        fam, n, t = re.match(r"(\w+)/N:(\d+)/T:(\d+)/", r["name"]).groups()
        r["real_time"] = 3000.0 + 3 * int(n) / int(t) if fam in WARM else 5000.0 \
            if fam == FRESH else 1000.0 + int(n) / int(t) + GRID.index(fam)
        if fam == FRESH:
            r["fresh_term_us"] = 2 + int(n) / int(t) / 1000
        r["iterations"] = 700
        if fault == "wrong-scan" and fam == "BM_ChainedPrefixSum" and int(n) > 0:
            r.update(error_occurred=True, error_message="wrong prefix sum")
if fault == "errored":
    runs[0] = {"name": chosen[0], "run_name": chosen[0], "run_type": "iteration",
               "error_occurred": True, "error_message": "allocation failed"}
text = "not JSON at all" if fault == "not-json" else \
    json.dumps({"context": {"cpus_allowed": "2", "scan_kernel": "fake", **(
        {"chained_min_elements": os.environ.get("FAKE_CUT_OVER", "100")} if grid else {}),
        **({"chained_cut_over_threads": os.environ["FAKE_CUT_OVER_THREADS"]}
           if grid and "FAKE_CUT_OVER_THREADS" in os.environ else {})},
        "benchmarks": runs})
if "benchmark_out" in flags:
    with open(flags["benchmark_out"], "w") as f:
        f.write(text)
else:
    print(text)
