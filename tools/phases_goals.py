#!/usr/bin/env python3
"""The two-pass scan against its bounds, in one suite process: at 1e8
elements on all the CPUs and on 4, the scan ÷ the two-pass limit (a read pass
and the copy limit, each the fastest way at the point) and ÷ oneTBB's scan,
with the scan's own phases; then one worker at 1e5 against the thread floor
plus a serial scan, the program runs alternated.

    tools/phases_goals.py [--exe PATH] [--bench PATH] [--repetitions R] [--rounds R]
                          [--timeout SECONDS]

Ratios are of speeds (elements a second): above 1 the scan is faster.
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from prefixsum_tools import contract, programs, runner, stats, suite_json  # noqa: E402
from prefixsum_tools.failure import Failure, OptionParser  # noqa: E402
from prefixsum_tools.report import ReportError, loop_seconds  # noqa: E402

FAMILIES = ("BM_ParallelPrefixSumPth", "BM_ParallelPrefixSumPthPhases", "BM_MemLimit",
            "BM_MemPassesOneTeam", "BM_MemReadPass", "BM_CopyLimit", "BM_TbbParallelScan")
PHASES = ("create_us", "phase1_us", "barrier_us", "phase2_us", "join_us")


def suite(bench, sizes, threads, repetitions, timeout, families=FAMILIES):
    """{(family, n, t): [the repetitions' runs]} of one suite process."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.json")
        cmd = [bench, f"--sizes={sizes}", f"--threads={threads}",
               "--benchmark_filter=^(" + "|".join(families) + ")/",
               "--benchmark_min_time=0.2", f"--benchmark_repetitions={repetitions}",
               "--benchmark_enable_random_interleaving=true", f"--benchmark_out={out}",
               "--benchmark_format=json"]
        runner.run(cmd, timeout)
        try:
            data = suite_json.read(out)
        except suite_json.SuiteError as e:
            raise Failure(2, f"{e} ({' '.join(cmd)})") from None
    runs = {}
    for b in data["benchmarks"]:
        m = suite_json.NAME_RE.match(b.get("run_name", b["name"]))
        if b.get("run_type") != "iteration" or m is None:
            continue
        for name in PHASES if m.group(1) == "BM_ParallelPrefixSumPthPhases" else ():
            if not suite_json.nonnegative(b.get(name)):
                raise Failure(2, f"the output of {bench}: {b['name']} has no {name} "
                                 f"(a number of us)")
        key = (m.group(1), int(m.group(2)), int(m.group(3)))
        runs.setdefault(key, []).append(b)
    return runs


def ms(runs, key):
    return stats.median([b["real_time"] * suite_json.UNIT_SECONDS[b.get("time_unit", "ns")]
                         for b in runs[key]]) * 1e3


def program_us(exe, args, c, timeout):
    out, _ = runner.run([exe, *args], timeout)
    try:
        return loop_seconds(out) / c.ntimes * 1e6
    except ReportError as e:
        raise Failure(1, f"{exe} {' '.join(args)} failed: {e}") from None


def count(text):
    """A count of 1 or more."""
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a count (1 or more)")
    return int(text)


def main(argv=None):
    c = contract.load()
    p = OptionParser(prog="phases_goals", description=__doc__.splitlines()[0])
    p.add_argument("--exe", default=programs.default_exe(False), metavar="PATH")
    p.add_argument("--bench", default=os.path.join(os.path.dirname(programs.default_exe(False)),
                                                   "bench", "prefixsum_bench"), metavar="PATH")
    p.add_argument("--repetitions", type=count, default=5, metavar="R")
    p.add_argument("--rounds", type=count, default=7, metavar="R",
                   help="rounds of the one-worker runs (default 7)")
    runner.add_timeout(p, 3600)
    args = p.parse_args(argv)
    programs.check_program(args.exe, "--exe", "prefixsum")
    programs.check_program(args.bench, "--bench", "the benchmark suite")
    try:
        cores = len(os.sched_getaffinity(0))
        runs = suite(args.bench, "100000000", f"{cores},4", args.repetitions, args.timeout)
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
        one, floor = [], []
        for i in range(args.rounds):
            for which in ((one, ["100000", "1"]), (floor, ["0", "1"]))[::1 if i % 2 == 0 else -1]:
                which[0].append(program_us(args.exe, which[1], c, args.timeout))
        serial = suite(args.bench, "100000", "1", args.repetitions, args.timeout,
                       ["BM_StdInclusiveScan"])
        s = ms(serial, ("BM_StdInclusiveScan", 100000, 1)) * 1e3
        o, f = stats.median(one), stats.median(floor)
        print(f"1e5, 1 worker, {args.rounds} rounds: {o:.1f} us a call (runs {min(one):.1f}-"
              f"{max(one):.1f}); thread floor {f:.1f} us (runs {min(floor):.1f}-"
              f"{max(floor):.1f}) + serial scan {s:.1f} us: ratio {o / (f + s):.3f}", flush=True)
    except KeyError as e:
        raise Failure(1, f"missing from the suite: {e}") from None
    return 0


if __name__ == "__main__":
    sys.exit(runner.entry("phases_goals", main, contract.ContractError))
