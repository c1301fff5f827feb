#!/usr/bin/env python3
"""What the progress line costs the timed loop: prefixsum with its standard
error on a terminal (the line drawn, the clock read after every scan) beside
the same run on the same kind of terminal with the line turned off
(PREFIXSUM_PROGRESS=0), and, for reference, with standard error on a pipe;
the runs alternated, so that all see the same machine.

    tools/progress_cost.py [--exe PATH] [--points N:T,...] [--pairs R] [--timeout SECONDS]

prints, per point, the median time per call of each and the ratio of the
first two: the progress line's own cost. A terminal on standard error by
itself changes the runs' times on some machines, whether or not anything is
drawn; the pipe's figure shows by how much. Of the default points, 1000
elements on one thread has the shortest calls, where one clock reading per
call weighs the most (its loop ends before a line is due); 10^6 on one
thread runs long enough for lines to be drawn.
"""

import argparse
import os
import pty
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from prefixsum_tools import contract, programs, runner, stats  # noqa: E402
from prefixsum_tools.failure import Failure, OptionParser  # noqa: E402
from prefixsum_tools.report import ReportError, loop_seconds  # noqa: E402


def drain(fd, into):
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the terminal's other end closed
            break
        if not chunk:
            break
        into.append(chunk)


SHOWN, OFF, PIPE = "shown", "off", "pipe"


def run(cmd, how, timeout):
    """(seconds of the timed loop, what reached the terminal)."""
    seen = []
    if how in (SHOWN, OFF):
        env = dict(os.environ, PREFIXSUM_PROGRESS="1" if how == SHOWN else "0")
        master, slave = pty.openpty()
        # a daemon, so that no failure below leaves the tool waiting for it
        reader = threading.Thread(target=drain, args=(master, seen), daemon=True)
        reader.start()
        try:
            out, _ = runner.run(cmd, timeout, env, stderr=slave)
        finally:
            os.close(slave)
            reader.join(runner.GRACE_S)
            os.close(master)
    else:
        out, _ = runner.run(cmd, timeout)
    try:
        return loop_seconds(out), b"".join(seen)
    except ReportError as e:
        raise Failure(1, f"{' '.join(cmd)} failed: {e}") from None


def parse_points(text, c):
    """'1000:1,1000000:4' -> [(1000, 1), (1000000, 4)], within the programs' limits."""
    points = []
    for part in text.split(","):
        n, _, t = part.partition(":")
        if not (n.isdigit() and t.isdigit()):
            raise argparse.ArgumentTypeError(f"{part!r} is not N:T")
        if int(n) > c.max_total_elements or not 1 <= int(t) <= c.max_workers:
            raise argparse.ArgumentTypeError(f"{part!r} is outside 0..{c.max_total_elements} "
                                             f"elements or 1..{c.max_workers} threads")
        points.append((int(n), int(t)))
    return points


def main(argv=None):
    c = contract.load()
    p = OptionParser(prog="progress_cost", description=__doc__.splitlines()[0])
    p.add_argument("--exe", default=programs.default_exe(False), metavar="PATH")
    p.add_argument("--points", default="1000:1,1000000:1", metavar="N:T,...",
                   type=lambda text: parse_points(text, c))
    p.add_argument("--pairs", type=int, default=11, metavar="R",
                   help="rounds of the three runs (default 11)")
    runner.add_timeout(p, 600)
    args = p.parse_args(argv)
    if args.pairs < 1:
        p.error("--pairs must be 1 or more")
    programs.check_program(args.exe, "--exe", "prefixsum")
    # run without arguments it must print the programs' usage line
    programs.check_single(args.exe)
    for n, t in args.points:
        runs, drawn = {SHOWN: [], OFF: [], PIPE: []}, 0
        order = (SHOWN, OFF, PIPE)
        for i in range(args.pairs):
            # turn the order round, so that none always runs warmest
            for how in (order if i % 2 == 0 else order[::-1]):
                seconds, seen = run([args.exe, str(n), str(t)], how, args.timeout)
                runs[how].append(seconds)
                drawn += seen.count(b"\rscans: ")
        per_call = lambda how: stats.median(runs[how]) / c.ntimes * 1e6  # noqa: E731
        print(f"{n} elements, {t} threads, {args.pairs} rounds: progress shown "
              f"{per_call(SHOWN):.2f} us per call ({drawn} lines drawn), turned off on a "
              f"terminal {per_call(OFF):.2f} us per call, ratio "
              f"{stats.median(runs[SHOWN]) / stats.median(runs[OFF]):.3f}; standard error "
              f"on a pipe {per_call(PIPE):.2f} us per call", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(runner.entry("progress_cost", main, contract.ContractError))
