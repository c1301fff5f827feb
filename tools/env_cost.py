#!/usr/bin/env python3
"""What one environment variable does to prefixsum's timed loop: runs with
NAME=VALUE set beside runs without it, alternated, so that both see the same
machine.

    tools/env_cost.py [--exe PATH] [--set NAME=VALUE] [--points N:T,...] [--pairs R]
                      [--timeout SECONDS]

prints, per point, the median time per call with and without the variable,
the ratio of the medians and the range of the pairs' ratios. The default,
PREFIXSUM_PHASES=1, gives what the phase timestamps cost; with
--set GLIBC_TUNABLES=glibc.pthread.stack_cache_size=268435456 it gives what a
larger cache of freed thread stacks saves.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from prefixsum_tools import contract, programs, runner, stats  # noqa: E402
from prefixsum_tools.failure import Failure, OptionParser  # noqa: E402
from prefixsum_tools.report import ReportError, loop_seconds  # noqa: E402
from progress_cost import parse_points  # noqa: E402


def run(cmd, env, timeout):
    """Seconds of the timed loop."""
    out, _ = runner.run(cmd, timeout, env)
    try:
        return loop_seconds(out)
    except ReportError as e:
        raise Failure(1, f"{' '.join(cmd)} failed: {e}") from None


def main(argv=None):
    c = contract.load()
    p = OptionParser(prog="env_cost", description=__doc__.splitlines()[0])
    p.add_argument("--exe", default=programs.default_exe(False), metavar="PATH")
    p.add_argument("--set", default="PREFIXSUM_PHASES=1", metavar="NAME=VALUE",
                   help="the variable of the runs it is set in (default PREFIXSUM_PHASES=1)")
    p.add_argument("--points", default="100000:1,10000000:4,0:15", metavar="N:T,...",
                   type=lambda text: parse_points(text, c))
    p.add_argument("--pairs", type=int, default=11, metavar="R",
                   help="rounds of the two runs (default 11)")
    runner.add_timeout(p, 600)
    args = p.parse_args(argv)
    name, eq, value = args.set.partition("=")
    if not eq or not name:
        p.error(f"--set {args.set!r} is not NAME=VALUE")
    if args.pairs < 1:
        p.error("--pairs must be 1 or more")
    without = {k: v for k, v in os.environ.items() if k != name}
    with_it = dict(without, **{name: value})
    programs.check_program(args.exe, "--exe", "prefixsum")
    for n, t in args.points:
        on, off = [], []
        for i in range(args.pairs):
            # turn the order round, so that neither always runs first
            for env, into in ((with_it, on), (without, off))[::1 if i % 2 == 0 else -1]:
                into.append(run([args.exe, str(n), str(t)], env, args.timeout))
        ratios = sorted(a / b for a, b in zip(on, off))
        us = lambda runs: stats.median(runs) / c.ntimes * 1e6  # noqa: E731
        print(f"{n} elements, {t} threads, {args.pairs} pairs: with {args.set} "
              f"{us(on):.1f} us per call, without {us(off):.1f} us per call, ratio "
              f"{stats.median(on) / stats.median(off):.3f} (pairs {ratios[0]:.3f}-"
              f"{ratios[-1]:.3f})", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(runner.entry("env_cost", main, contract.ContractError))
