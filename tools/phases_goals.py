#!/usr/bin/env python3
"""The two-pass scan against its bounds, in one suite process: at 1e8
elements on all the CPUs and on 4, the scan ÷ the two-pass limit (a read pass
and the copy limit, each the fastest way at the point) and ÷ oneTBB's scan,
with the scan's own phases; then one worker at 1e5 against the thread floor
plus a serial scan, the program runs alternated.

    tools/phases_goals.py [--exe PATH] [--bench PATH] [--repetitions R] [--rounds R]

Ratios are of speeds (elements a second): above 1 the scan is faster.
"""

import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from prefixsum_tools import busy, contract, programs, stats  # noqa: E402
from prefixsum_tools.failure import Failure, OptionParser  # noqa: E402
from prefixsum_tools.report import ReportError, parse_report  # noqa: E402

FAMILIES = ("BM_ParallelPrefixSumPth", "BM_ParallelPrefixSumPthPhases", "BM_MemLimit",
            "BM_MemPassesOneTeam", "BM_MemReadPass", "BM_CopyLimit", "BM_TbbParallelScan")
PHASES = ("create_us", "phase1_us", "barrier_us", "phase2_us", "join_us")


def suite(bench, sizes, threads, repetitions, families=FAMILIES):
    """{(family, n, t): [the repetitions' runs]} of one suite process."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.json")
        cmd = [bench, f"--sizes={sizes}", f"--threads={threads}",
               "--benchmark_filter=^(" + "|".join(families) + ")/",
               "--benchmark_min_time=0.2", f"--benchmark_repetitions={repetitions}",
               "--benchmark_enable_random_interleaving=true", f"--benchmark_out={out}",
               "--benchmark_format=json"]
        with busy.Watch() as w:
            r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        print(f"# {busy.FIELD} {w.value} during the suite at N = {sizes}, T = {threads}",
              flush=True)
        busy.warn(w.value, f"the suite at N = {sizes}, T = {threads}", "phases_goals")
        if r.returncode != 0:
            raise Failure(1, f"{' '.join(cmd)} failed: {r.stderr.strip()}")
        with open(out) as f:
            data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        family, n, t = b["run_name"].split("/")[:3]
        key = (family, int(n.split(":")[1]), int(t.split(":")[1]))
        runs.setdefault(key, []).append(b)
    return runs


def ms(runs, key):
    return stats.median([b["real_time"] for b in runs[key]]) / 1e6  # ns -> ms


def program_us(exe, args, c, seen=None):
    """The program's time per call; seen, where given, gets other_cpus_busy
    over the run."""
    with busy.Watch() as w:
        r = subprocess.run([exe, *args], capture_output=True, text=True)
    if seen is not None:
        seen.append(w.value)
    try:
        if r.returncode != 0:
            raise ReportError(f"exit status {r.returncode}")
        return parse_report(r.stdout) / c.ntimes / 1e3
    except ReportError as e:
        raise Failure(1, f"{exe} {' '.join(args)} failed: {e}") from None


def main(argv=None):
    c = contract.load()
    p = OptionParser(prog="phases_goals", description=__doc__.splitlines()[0])
    p.add_argument("--exe", default=programs.default_exe(False), metavar="PATH")
    p.add_argument("--bench", default=os.path.join(os.path.dirname(programs.default_exe(False)),
                                                   "bench", "prefixsum_bench"), metavar="PATH")
    p.add_argument("--repetitions", type=int, default=5, metavar="R")
    p.add_argument("--rounds", type=int, default=7, metavar="R",
                   help="rounds of the one-worker runs (default 7)")
    args = p.parse_args(argv)
    try:
        cores = len(os.sched_getaffinity(0))
        runs = suite(args.bench, "100000000", f"{cores},4", args.repetitions)
        n = 100000000
        for t in (cores, 4):
            scan = ms(runs, ("BM_ParallelPrefixSumPth", n, t))
            limit = ms(runs, ("BM_MemLimit", n, t))
            read = ms(runs, ("BM_MemReadPass", n, t))
            copy = ms(runs, ("BM_CopyLimit", n, t))
            team = ms(runs, ("BM_MemPassesOneTeam", n, t))
            tbb = ms(runs, ("BM_TbbParallelScan", n, t))
            phases = runs[("BM_ParallelPrefixSumPthPhases", n, t)]
            parts = ", ".join(f"{name[:-3]} {stats.median([b[name] for b in phases]) / 1e3:.2f}"
                              for name in PHASES)
            print(f"1e8, {t} threads: scan {scan:.2f} ms a call; ÷ two-pass limit "
                  f"{limit:.2f} ms: {limit / scan:.3f}; ÷ read pass {read:.2f} + copy limit "
                  f"{copy:.2f} ms: {(read + copy) / scan:.3f}; ÷ oneTBB {tbb:.2f} ms: "
                  f"{tbb / scan:.3f}; the passes on one team {team:.2f} ms; phases (ms): "
                  f"{parts}", flush=True)
        one, floor, seen = [], [], []
        for i in range(args.rounds):
            for which in ((one, ["100000", "1"]), (floor, ["0", "1"]))[::1 if i % 2 == 0 else -1]:
                which[0].append(program_us(args.exe, which[1], c, seen))
        most = busy.most(seen)
        print(f"# {busy.FIELD} {most} at most during the one-worker runs", flush=True)
        busy.warn(most, "the one-worker runs", "phases_goals")
        serial = suite(args.bench, "100000", "1", args.repetitions, ["BM_StdInclusiveScan"])
        s = ms(serial, ("BM_StdInclusiveScan", 100000, 1)) * 1e3
        o, f = stats.median(one), stats.median(floor)
        print(f"1e5, 1 worker, {args.rounds} rounds: {o:.1f} us a call (runs {min(one):.1f}-"
              f"{max(one):.1f}); thread floor {f:.1f} us (runs {min(floor):.1f}-"
              f"{max(floor):.1f}) + serial scan {s:.1f} us: ratio {o / (f + s):.3f}", flush=True)
    except (Failure, KeyError) as e:
        print(f"phases_goals: {getattr(e, 'message', f'missing from the suite: {e}')}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
