#!/usr/bin/env python3
"""prefixsum with all cores beside prefixsum_mpi with the same cores split
into ranks, side by side in one run, the repetitions interleaved; prints the
elements per second (for N = 0, the time per call) of each and their ratio,
after a line "# host ..., git_commit ..." of what produced them.

    tools/mpi_goals.py [REPEAT] [--sizes N,...] [--mpirun COMMAND] [--build DIR]
                       [--timeout SECONDS]

The environment's SIZES, MPIRUN and BUILD give the defaults of --sizes,
--mpirun and --build (tools/mpi_goals.sh runs this with them).
"""

import argparse
import os
import re
import shlex
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from prefixsum_tools import busy, contract, machine, programs, provenance, runner, stats  # noqa: E402
from prefixsum_tools.failure import Failure, OptionParser  # noqa: E402
from prefixsum_tools.report import ReportError, loop_seconds  # noqa: E402

DEFAULT_SIZES = "100000000 20000000 0"


def parse_sizes(text, most):
    """Element counts separated by spaces or commas, each a plain decimal
    count in 0..most (the programs read counts with strtol, so 1e3 is 1)."""
    parts = [s for s in re.split(r"[\s,]+", text.strip()) if s]
    if not parts:
        raise argparse.ArgumentTypeError("no element count given")
    sizes = []
    for s in parts:
        if not re.fullmatch(r"[0-9]+", s):
            raise argparse.ArgumentTypeError(f"{s!r} is not a count of elements written as "
                                             f"decimal digits")
        if int(s) > most:
            raise argparse.ArgumentTypeError(f"{s} is more than {most} elements")
        sizes.append(int(s))
    return sizes


def parse_repeat(text):
    if not re.fullmatch(r"[0-9]+", text) or int(text) < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a count of runs (1 or more)")
    return int(text)


def parse_launcher(text):
    try:
        words = shlex.split(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(f"{text!r}: {e}") from None
    if not words:
        raise argparse.ArgumentTypeError("the launcher is empty")
    return words


def parse_args(argv):
    c = contract.load()
    p = OptionParser(prog="mpi_goals", description=__doc__.splitlines()[0])
    p.add_argument("repeat", nargs="?", default="5", type=parse_repeat, metavar="REPEAT",
                   help="runs of each program per element count (default 5)")
    p.add_argument("--sizes", default=None, metavar="N,...",
                   type=lambda s: parse_sizes(s, c.max_total_elements),
                   help=f"element counts, separated by commas or spaces (default: $SIZES, else "
                        f"{DEFAULT_SIZES!r})")
    p.add_argument("--mpirun", default=None, metavar="COMMAND",
                   type=parse_launcher, help="the launcher and its flags (default: $MPIRUN, else "
                                             "mpirun)")
    p.add_argument("--build", default=os.environ.get("BUILD", programs.BUILD), metavar="DIR",
                   help="the folder with prefixsum and prefixsum_mpi (default: $BUILD, else the "
                        "source tree's build/)")
    runner.add_timeout(p, 900)
    args = p.parse_args(argv)
    # the defaults from the environment pass the same checks
    for dest, var, parse, fallback in (
            ("sizes", "SIZES", lambda s: parse_sizes(s, c.max_total_elements), DEFAULT_SIZES),
            ("mpirun", "MPIRUN", parse_launcher, "mpirun")):
        if getattr(args, dest) is None:
            text = os.environ.get(var, fallback)
            try:
                setattr(args, dest, parse(text))
            except argparse.ArgumentTypeError as e:
                p.error(f"{var}={text!r}: {e}")
    for name in ("prefixsum", "prefixsum_mpi"):
        path = os.path.join(args.build, name)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            p.error(f"no {name} in {args.build} (build it, or pass --build)")
    return args


def cores_split(cores):
    """(P, T) with P x T = cores, T the divisor nearest the square root from below."""
    t = max(d for d in range(1, cores + 1) if cores % d == 0 and d * d <= cores)
    return cores // t, t


def run_seconds(cmd, timeout, seen=None):
    """The timed loop's seconds of one run; seen, where given, gets
    other_cpus_busy over it."""
    with busy.Watch() as w:
        out, _ = runner.run(cmd, timeout)
    if seen is not None:
        seen.append(w.value)
    try:
        return loop_seconds(out)
    except ReportError as e:
        raise Failure(1, f"{' '.join(cmd)} failed: {e}\n--- standard output ---\n{out}") from None


def main(argv=None):
    args = parse_args(argv)
    ntimes = contract.load().ntimes
    cores = min(machine.allowed_cpus(), contract.load().max_workers)
    p, t = cores_split(cores)
    single = os.path.join(args.build, "prefixsum")
    mpi = os.path.join(args.build, "prefixsum_mpi")
    if os.geteuid() == 0:
        os.environ.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")

    # the suite's context tells the kernel variant the programs' library chose
    context = provenance.suite_context(mpi)
    print(f"# {provenance.one_line(provenance.describe(mpi, context)[0])}", flush=True)
    print(f"cores {cores}: prefixsum with T = {cores}; prefixsum_mpi with {p} x {t} and "
          f"{cores} x 1", flush=True)
    disturbed = []
    for n in args.sizes:
        runs = {"single": [], "pxt": [], "px1": []}
        seen = []
        for _ in range(args.repeat):
            runs["single"].append(run_seconds([single, str(n), str(cores)], args.timeout, seen))
            runs["pxt"].append(run_seconds(args.mpirun + ["-np", str(p), "--map-by", f"slot:PE={t}",
                                                          mpi, str(n), str(t)], args.timeout, seen))
            runs["px1"].append(run_seconds(args.mpirun + ["-np", str(cores), "--map-by", "core",
                                                          "--bind-to", "core", mpi, str(n), "1"],
                                           args.timeout, seen))
        disturbed.append((n, busy.most(seen)))
        s = stats.median(runs["single"])
        for label, what in (("pxt", f"{p} ranks x {t} threads"), ("px1", f"{cores} ranks x 1 thread")):
            m = stats.median(runs[label])
            if n == 0:
                print(f"N = 0, {what}: {m / ntimes * 1e6:.1f} us per call, prefixsum 0 {cores}: "
                      f"{s / ntimes * 1e6:.1f} us per call, ratio {m / s:.3f}", flush=True)
            else:
                print(f"N = {n}, {what}: {n * ntimes / m:.3g} elements/s, prefixsum T = {cores}: "
                      f"{n * ntimes / s:.3g} elements/s, ratio {s / m:.3f}", flush=True)
    # how busy others kept the machine, after the figures
    for n, most in disturbed:
        print(f"# N = {n}: {busy.FIELD} {most} at most over its runs", flush=True)
        busy.warn(most, f"the runs at N = {n}", "mpi_goals")
    return 0


def entry():
    return runner.entry("mpi_goals", main, contract.ContractError)


if __name__ == "__main__":
    sys.exit(entry())
