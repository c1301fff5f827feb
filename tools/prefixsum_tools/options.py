"""The sweep's command line."""

import argparse
import math
import os
import re
import shlex

from . import busy, contract, machine, programs
from .failure import OptionParser

MAX_RANKS = 4096
SCANS = ("two-pass", "chained", "both")


def parse_counts(text, lo, hi, ranges=True):
    """'1-4,8' -> [1, 2, 3, 4, 8], each within lo..hi; ranges only if allowed."""
    counts = []
    for part in text.split(","):
        part = part.strip()
        m = re.fullmatch(r"(\d+)(?:-(\d+))?", part)
        if m is None or (m.group(2) and not ranges):
            what = "a count or a range A-B" if ranges else "a count"
            raise argparse.ArgumentTypeError(f"{part!r} is not {what}")
        a = int(m.group(1))
        b = int(m.group(2)) if m.group(2) else a
        if a > b:
            raise argparse.ArgumentTypeError(f"range {part!r} runs backwards")
        for v in (a, b):
            if not lo <= v <= hi:
                raise argparse.ArgumentTypeError(f"{v} is outside {lo}..{hi}")
        counts.extend(range(a, b + 1))
    return sorted(set(counts))


def parse_args(argv, installed_bin=None):
    c = contract.load()
    max_elements, max_workers = c.max_total_elements, c.max_workers
    default_exe, default_mpi_exe = (programs.default_exe(d, installed_bin) for d in (False, True))
    p = OptionParser(
        prog="sweep",
        description="Strong-scaling sweep of prefixsum: runs it per element count and thread "
                    "count (and rank count, for prefixsum_mpi), and reports speedup and "
                    "efficiency beside a prediction of each call from terms measured apart "
                    "and a breakdown of it from its phases, with plots.")
    p.add_argument("--exe", default=None, metavar="PATH",
                   help=f"the executable (default: {os.path.relpath(default_exe)}, or "
                        f"{os.path.relpath(default_mpi_exe)} with --ranks)")
    p.add_argument("--elements", default=[10000000], metavar="N[,N...]",
                   type=lambda s: parse_counts(s, 0, max_elements * MAX_RANKS, ranges=False),
                   help=f"element counts, comma-separated, each at most {max_elements} per rank "
                        "(default 10000000)")
    p.add_argument("--threads", default=None, metavar="LIST",
                   type=lambda s: parse_counts(s, 1, max_workers),
                   help=f"thread counts, comma-separated counts and ranges such as 1-4,8, each in "
                        f"1..{max_workers} (default: 1, 2, 4, ... below the number of CPUs this "
                        "process may use, and that number; in a Slurm job the job's CPUs on "
                        "this node, and with --ranks the CPUs a task)")
    p.add_argument("--ranks", default=None, metavar="LIST",
                   type=lambda s: parse_counts(s, 1, MAX_RANKS),
                   help="rank counts of the distributed benchmark, as for --threads; each point "
                        "is then P ranks x T threads, and speedup is against the smallest "
                        "(default, in a Slurm job of several tasks given --launcher or --mpirun: "
                        "1, 2, 4, ... up to its tasks)")
    p.add_argument("--mpirun", default=None, metavar="COMMAND",
                   help="the launcher with its flags, with --ranks (default mpirun); "
                        "-np P is added (the template COMMAND -np {ranks})")
    p.add_argument("--launcher", default=None, metavar="TEMPLATE",
                   help="with --ranks, instead of --mpirun: the launcher's command, {ranks} "
                        "(required) and {threads} filled in for each run and the program with "
                        "its arguments added, e.g. 'srun -n {ranks} -c {threads}' or 'mpirun -np "
                        "{ranks} --map-by slot:PE={threads}'; {{ and }} for braces")
    p.add_argument("--ranks-per-host", default=None, type=int, metavar="R",
                   help="with --ranks: the ranks the launcher puts on one host, for the model's "
                        "memory-bound time (default: all on one host)")
    p.add_argument("--exchange-bench", default=None, metavar="PATH",
                   help="with --ranks: the exchange microbenchmark that gives the model's "
                        "exchange time (default: prefixsum_exchange_bench beside the executable, "
                        "or in bench/mpi/ beside it as in the build tree)")
    p.add_argument("--weak", action="store_true",
                   help="with --ranks: the element counts are per rank, so P ranks scan P times "
                        "as many (weak scaling; speedup is then the ratio of elements per second)")
    p.add_argument("--repeat", default=3, type=int, metavar="R",
                   help="runs per point, interleaved across the points; the median counts "
                        "(default 3)")
    p.add_argument("--timeout", default=3600.0, type=float, metavar="SECONDS",
                   help="longest a single run may take before the sweep stops (default 3600)")
    p.add_argument("--scan", default="two-pass", choices=SCANS,
                   help="the design swept: two-pass (the program, the default), chained (the "
                        "single-pass scan, timed by the suite's BM_ChainedPrefixSum) or both, "
                        "each with speedup against its own base")
    p.add_argument("--no-model", action="store_true",
                   help="skip the runs of the terms the prediction needs (thread floor, read "
                        "pass, copy limit, first touch, fresh workers, kernel and, with "
                        "--ranks, the exchange)")
    p.add_argument("--bench", default=None, metavar="PATH",
                   help="the benchmark suite that gives the prediction's memory terms "
                        "(BM_MemReadPass, BM_CopyLimit, BM_FirstTouch), the fresh workers' "
                        "(BM_FreshBesideWarm), the kernel's and times the single-pass "
                        "scan (default: prefixsum_bench "
                        "beside the executable, or in bench/ beside it as in the build tree)")
    p.add_argument("--wait-quiet", nargs="?", const=busy.QUIET_LIMIT_S, default=None,
                   type=float, metavar="LIMIT_S",
                   help=f"before each point, wait until other processes keep less than "
                        f"{busy.BUSY_LIMIT} CPUs busy over a {busy.QUIET_SAMPLE_S:g} s sample, "
                        f"for at most LIMIT_S seconds (default {busy.QUIET_LIMIT_S:g}); past it "
                        f"the point runs anyway, with a warning")
    p.add_argument("--out", default="sweep-results", metavar="DIR",
                   help="folder for sweep.csv, sweep.json, sweep.md and the pictures "
                        "(default sweep-results)")
    args = p.parse_args(argv)
    if args.wait_quiet is not None and (not math.isfinite(args.wait_quiet) or
                                        args.wait_quiet < 0):
        p.error(f"--wait-quiet must be 0 or more seconds, not {args.wait_quiet:g}")
    if args.repeat < 1:
        p.error("--repeat must be 1 or more")
    if not math.isfinite(args.timeout) or args.timeout <= 0:
        p.error(f"--timeout must be a positive number of seconds, not {args.timeout:g}")
    # inside a Slurm job its tasks and CPUs, not this process's, give the
    # defaults: the ranks up to the job's tasks (where a launcher is given),
    # the threads a task's CPUs
    job = machine.slurm_job()
    args.slurm_job = job
    if (args.ranks is None and job and job["tasks"] and job["tasks"] > 1
            and (args.launcher is not None or args.mpirun is not None)):
        args.ranks = machine.powers_up_to(min(job["tasks"], MAX_RANKS))
    if args.threads is None:
        if job is None:
            args.threads = machine.default_threads(max_workers)
        elif args.ranks:
            args.threads = [min(machine.job_threads(job) or 1, max_workers)]
        else:
            args.threads = machine.powers_up_to(min(job["cpus_on_node"] or
                                                    machine.allowed_cpus(), max_workers))
    if args.weak and not args.ranks:
        p.error("--weak needs --ranks")
    if args.ranks and args.scan != "two-pass":
        p.error(f"--scan {args.scan} cannot go with --ranks: the distributed program has only "
                f"the two-pass scan")
    for name in ("launcher", "ranks_per_host", "exchange_bench"):
        if getattr(args, name) is not None and not args.ranks:
            p.error(f"--{name.replace('_', '-')} needs --ranks")
    if args.ranks_per_host is not None and args.ranks_per_host < 1:
        p.error("--ranks-per-host must be 1 or more")
    if args.launcher is not None and args.mpirun is not None:
        p.error("--launcher and --mpirun cannot go together (the template says it all)")
    if args.launcher is None:
        command = "mpirun" if args.mpirun is None else args.mpirun
        try:
            if not shlex.split(command):
                p.error("argument --mpirun: the launcher is empty")
        except ValueError as e:
            p.error(f"argument --mpirun: {e} in {command!r}")
        # COMMAND -np {ranks}, its own braces kept as they are
        args.launcher = command.replace("{", "{{").replace("}", "}}") + " -np {ranks}"
        args.launcher_option = "--mpirun"
    else:
        args.launcher_option = "--launcher"
        problem = programs.template_problem(args.launcher)
        if problem:
            p.error(f"argument --launcher: {problem}")
    # every point must fit the program: P ranks take at most P times the
    # per-rank limit, so the fewest ranks swept set the cap
    fewest = 1 if args.weak or not args.ranks else min(args.ranks)
    limit = max_elements * fewest
    for n in args.elements:
        if n > limit:
            p.error(f"argument --elements: {n} is more than {limit}"
                    + (f" ({max_elements} per rank, and the fewest ranks swept are {fewest})"
                       if args.ranks and not args.weak else
                       f" ({max_elements} per rank)" if args.ranks else ""))
    if args.exe is None:
        args.exe = default_mpi_exe if args.ranks else default_exe
    return args
