#!/usr/bin/env python3
"""The two-pass scan against its bounds, in one suite process: at 1e8
elements on all the CPUs and on 4, the scan ÷ the two-pass limit (a read pass
and the copy limit, each the fastest way at the point), ÷ the thread floor +
read pass + copy limit and ÷ oneTBB's scan, with the scan's own phases; then
one worker at 1e5 against the thread floor plus a serial scan, the program
runs alternated.

    tools/phases_goals.py [--exe PATH] [--bench PATH] [--repetitions R] [--rounds R]
                          [--timeout SECONDS]

Ratios are of speeds (elements a second): above 1 the scan is faster. Each
time is the best of R interleaved repetitions (default 10), each ratio given
with its spread (how far the terms' medians lie above their bests, summed); a
scan or a phase that passes a bound by more than the spread is reported.
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from prefixsum_tools import busy, contract, programs, runner, stats, suite_json  # noqa: E402
from prefixsum_tools.failure import Failure, OptionParser  # noqa: E402
from prefixsum_tools.report import ReportError, loop_seconds  # noqa: E402

FAMILIES = ("BM_ParallelPrefixSumPth", "BM_ParallelPrefixSumPthPhases", "BM_MemLimit",
            "BM_MemPassesOneTeam", "BM_MemReadPass", "BM_CopyLimit", "BM_TbbParallelScan",
            "BM_ThreadFloor")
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
        with busy.Watch() as w:
            runner.run(cmd, timeout)
        try:
            data = suite_json.read(out)
        except suite_json.SuiteError as e:
            raise Failure(2, f"{e} ({' '.join(cmd)})") from None
        # said only of a result: a refused file is one line
        print(f"# {busy.FIELD} {w.value} during the suite at N = {sizes}, T = {threads}",
              flush=True)
        busy.warn(w.value, f"the suite at N = {sizes}, T = {threads}", "phases_goals")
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


def best_ms(runs, key):
    """(best ms, spread) of the repetitions of one benchmark."""
    best, spread = stats.best_and_spread(
        [b["real_time"] * suite_json.UNIT_SECONDS[b.get("time_unit", "ns")] for b in runs[key]])
    return best * 1e3, spread


def ms(runs, key):
    return best_ms(runs, key)[0]


def ratio(bound, scan, bound_spread, scan_spread, name, passed):
    """bound ÷ scan as text with its spread; name goes into passed where the
    scan passes the bound by more than the spread."""
    r, s = bound / scan, stats.ratio_spread(bound_spread, scan_spread)
    if r > 1 + s:
        passed.append(name)
    return f"{r:.3f} (spread {s * 100:.0f} %)"


def program_us(exe, args, c, timeout, seen=None):
    """The program's time per call; seen, where given, gets other_cpus_busy
    over the run."""
    with busy.Watch() as w:
        out, _ = runner.run([exe, *args], timeout)
    if seen is not None:
        seen.append(w.value)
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
    p.add_argument("--repetitions", type=count, default=stats.BEST_OF, metavar="R",
                   help=f"interleaved repetitions of each benchmark (default {stats.BEST_OF})")
    p.add_argument("--rounds", type=count, default=stats.BEST_OF, metavar="R",
                   help=f"rounds of the one-worker runs (default {stats.BEST_OF})")
    runner.add_timeout(p, 3600)
    args = p.parse_args(argv)
    programs.check_program(args.exe, "--exe", "prefixsum")
    programs.check_program(args.bench, "--bench", "the benchmark suite")
    if min(args.repetitions, args.rounds) < stats.BEST_OF:
        print(f"phases_goals: warning: the best of fewer than {stats.BEST_OF} repetitions is no "
              f"limit on a shared machine", file=sys.stderr)
    try:
        cores = len(os.sched_getaffinity(0))
        runs = suite(args.bench, "100000000", f"{cores},4", args.repetitions, args.timeout)
        n = 100000000
        for t in (cores, 4):
            scan, scan_s = best_ms(runs, ("BM_ParallelPrefixSumPth", n, t))
            limit, limit_s = best_ms(runs, ("BM_MemLimit", n, t))
            read, read_s = best_ms(runs, ("BM_MemReadPass", n, t))
            copy, copy_s = best_ms(runs, ("BM_CopyLimit", n, t))
            floor, floor_s = best_ms(runs, ("BM_ThreadFloor", 0, t))
            team = ms(runs, ("BM_MemPassesOneTeam", n, t))
            tbb, tbb_s = best_ms(runs, ("BM_TbbParallelScan", n, t))
            passed = []
            bounds = stats.ratio_spread(floor_s, read_s, copy_s)
            phases = runs[("BM_ParallelPrefixSumPthPhases", n, t)]
            parts = ", ".join(f"{name[:-3]} {stats.median([b[name] for b in phases]) / 1e3:.2f}"
                              for name in PHASES)
            # the parts add up to the call they come from, not to the plain family's
            call = stats.median([b["call_us"] for b in phases]) / 1e3
            # a phase is bounded as a scan is: phase 1 reads, phase 2 copies
            for name, bound, bound_s, what in (
                    ("phase1_us", read, read_s, "phase 1 passes the read pass"),
                    ("phase2_us", copy, copy_s, "phase 2 passes the copy limit")):
                fastest, spread = stats.best_and_spread([b[name] / 1e3 for b in phases])
                if fastest > 0:
                    ratio(bound, fastest, bound_s, spread, what, passed)
            sums = ratio(floor + read + copy, scan, bounds, scan_s,
                         "the scan passes floor + read + copy", passed)
            print(f"1e8, {t} threads, best of {args.repetitions}: scan {scan:.2f} ms a call; "
                  f"÷ two-pass limit {limit:.2f} ms: "
                  f"{ratio(limit, scan, limit_s, scan_s, 'the scan passes the two-pass limit', passed)}; "
                  f"÷ thread floor {floor:.2f} + read pass {read:.2f} + copy limit {copy:.2f} ms: "
                  f"{sums}; ÷ oneTBB {tbb:.2f} ms: {ratio(tbb, scan, tbb_s, scan_s, '', [])}; "
                  f"the passes on one team {team:.2f} ms; phases (ms, medians): {parts} "
                  f"(their call {call:.2f})",
                  flush=True)
            if passed:
                print(f"phases_goals: warning: at 1e8 on {t} threads {', '.join(passed)} by "
                      f"more than the spread: no bound there", file=sys.stderr)
        one, floor, seen = [], [], []
        for i in range(args.rounds):
            for which in ((one, ["100000", "1"]), (floor, ["0", "1"]))[::1 if i % 2 == 0 else -1]:
                which[0].append(program_us(args.exe, which[1], c, args.timeout, seen))
        most = busy.most(seen)
        print(f"# {busy.FIELD} {most} at most during the one-worker runs", flush=True)
        busy.warn(most, "the one-worker runs", "phases_goals")
        serial = suite(args.bench, "100000", "1", args.repetitions, args.timeout,
                       ["BM_StdInclusiveScan"])
        s, s_s = best_ms(serial, ("BM_StdInclusiveScan", 100000, 1))
        s *= 1e3
        (o, o_s), (f, f_s) = stats.best_and_spread(one), stats.best_and_spread(floor)
        print(f"1e5, 1 worker, best of {args.rounds} rounds: {o:.1f} us a call (runs "
              f"{min(one):.1f}-{max(one):.1f}); thread floor {f:.1f} us (runs {min(floor):.1f}-"
              f"{max(floor):.1f}) + serial scan {s:.1f} us: ratio {o / (f + s):.3f} "
              f"(spread {stats.ratio_spread(o_s, f_s, s_s) * 100:.0f} %)", flush=True)
    except KeyError as e:
        raise Failure(1, f"missing from the suite: {e}") from None
    return 0


if __name__ == "__main__":
    sys.exit(runner.entry("phases_goals", main, contract.ContractError))
