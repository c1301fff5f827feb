"""The sweep's steps: check the options and programs, measure the model's
parts, run the points round after round with the files rewritten after every
run, then print the tables and draw the pictures."""

import datetime
import os
import sys

from . import contract, machine, model, options, plotting, programs, provenance, runner
from .failure import Failure
from .files import ResultFiles, check_out_dir
from .plots import SweepPictures
from .report import ReportError, parse_report
from .runner import Interrupted
from .scaling import Point, by_elements, fmt_table_header, fmt_table_row, scaling_row


def say(text):
    """A line on standard error, which may be gone after a hang-up."""
    try:
        print(text, file=sys.stderr, flush=True)
    except OSError:
        pass


def run_once(cmd, what, timeout):
    try:
        status, out, err = runner.run_command(cmd, timeout)
    except OSError as e:
        raise Failure(1, f"cannot run {cmd[0]} for {what}: {e.strerror}") from None
    try:
        if status is None:
            raise ReportError(f"no result within {timeout:g} s (--timeout)")
        if status != 0:
            raise ReportError(f"exit status {status}")
        return parse_report(out) / 1e9
    except ReportError as e:
        raise Failure(1, f"the run with {what} failed: {e}\n"
                         f"--- standard output ---\n{out}--- standard error ---\n{err}") from None


class Sweep:
    """The points of one sweep, their floors and memory-bound times, and the
    files they are written to."""

    def __init__(self, args, exe, launcher, with_model, memory, results):
        self.args = args
        self.exe = exe
        self.launcher = launcher
        self.distributed = args.ranks is not None
        self.with_model = with_model
        self.memory = memory
        self.results = results
        self.configs = [(p, t) for p in (args.ranks or [1]) for t in args.threads]
        self.base_config = self.configs[0]
        scale = (lambda p: p) if args.weak else (lambda p: 1)
        self.points = {(n, p, t): Point(n * scale(p), t, ranks=p) for n in args.elements
                       for (p, t) in self.configs}
        self.floors = {t: Point(0, t) for t in args.threads} if with_model else {}

    def rows(self):
        ntimes = contract.load().ntimes
        rows = []
        for n in self.args.elements:
            base = self.points[(n, *self.base_config)]
            if not base.times_s:
                continue
            for (p, t) in self.configs:
                point = self.points[(n, p, t)]
                if not point.times_s:
                    continue
                parts = None
                floor = self.floors.get(t)
                if self.with_model and floor.times_s and (n, t) in self.memory:
                    parts = (floor.median_s / ntimes, self.memory[(n, t)])
                elif self.with_model and n == 0 and floor.times_s:
                    parts = (floor.median_s / ntimes, 0.0)
                rows.append(dict(scaling_row(point, base, parts), distributed=self.distributed,
                                 times_s=list(point.times_s)))
        return rows

    def floor_runs(self):
        ntimes = contract.load().ntimes
        return {str(t): {"runs_s": f.times_s, "call_s": f.median_s / ntimes}
                for t, f in self.floors.items() if f.times_s}

    def measured(self):
        return sum(len(p.times_s) for p in self.points.values())

    def run(self):
        """The rounds: every floor and point once per round, the files
        rewritten after each point."""
        args = self.args
        runs = [(n, p, t) for n in args.elements for (p, t) in self.configs]
        total = (len(runs) + len(self.floors)) * args.repeat
        done = 0
        for rep in range(1, args.repeat + 1):
            for t, f in self.floors.items():
                say(f"[{done + 1}/{total}] thread floor, {t} threads, run {rep}/{args.repeat}")
                f.times_s.append(run_once([self.exe, "0", str(t)], f"0 elements and {t} threads",
                                          args.timeout))
                done += 1
            for (n, p, t) in runs:
                who = f"{p} ranks x {t} threads" if self.distributed else f"{t} threads"
                point = self.points[(n, p, t)]
                say(f"[{done + 1}/{total}] {point.elements} elements, {who}, run {rep}/{args.repeat} "
                    f"({total - done} to go)")
                point.times_s.append(
                    run_once(self.launcher(p) + [self.exe, str(point.elements), str(t)],
                             f"{point.elements} elements and {who}", args.timeout))
                done += 1
                self.results.update(self.rows(), self.floor_runs())

    def print_tables(self):
        for n, rows in by_elements(self.results.rows, self.args.weak):
            base = self.points[(n, *self.base_config)]
            print(fmt_table_header(n, base, self.distributed, self.with_model, self.args.weak))
            for r in rows:
                print(fmt_table_row(r, self.with_model))
        sys.stdout.flush()


def choose_suite(args, exe, distributed):
    """The suite for the memory-bound time, or None to sweep without the model."""
    if args.no_model:
        return None
    if distributed:
        say("sweep: the model is drawn for prefixsum only; --ranks sweeps without it")
        return None
    if args.bench is not None:
        programs.check_program(args.bench, "--bench", "the benchmark suite")
        return os.path.abspath(args.bench)
    bench = programs.find_suite(exe)
    if bench is None:
        say(f"sweep: warning: no benchmark suite prefixsum_bench beside {exe} or in bench/ beside "
            f"it for the memory-bound time (build it, or pass --bench); sweeping without the model")
    return bench


def describe(args, argv, exe, bench, launcher):
    """What sweep.json records of the machine and the run."""
    about = {
        "cpu": machine.cpu_model(),
        "cpus_allowed": machine.allowed_cpus(),
        "cpus_online": os.cpu_count(),
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "executable": exe,
        "arguments": {"elements": args.elements, "threads": args.threads, "ranks": args.ranks,
                      "repeat": args.repeat, "timeout": args.timeout, "model": bench is not None},
        "command": [os.path.basename(sys.argv[0])] + (sys.argv[1:] if argv is None else list(argv)),
    }
    if args.ranks is not None:
        about["launcher"] = launcher
    if bench is not None:
        about["model"] = {"floor": f"{exe} 0 T, time per call",
                          "memory": f"BM_MemLimit of {bench} at the same N and T",
                          "combined": "floor + memory-bound time"}
    record_build(about, exe)
    return about


def record_build(about, exe, context=None):
    """The host and what built the programs, from the suite's context where
    a suite run gave one."""
    values, sources = provenance.describe(exe, context)
    about["host"] = values.pop("host")
    about["build"] = values
    about["build_sources"] = {k: v for k, v in sources.items() if k != "host"}


def main(argv=None, installed_bin=None):
    args = options.parse_args(argv, installed_bin)
    distributed = args.ranks is not None

    def launcher(ranks):
        return args.launcher + ["-np", str(ranks)] if distributed else []

    check_out_dir(args.out)
    programs.check_program(args.exe, "--exe", "the program",
                           " (build it first: cmake -S . -B build && cmake --build build -j)")
    exe = os.path.abspath(args.exe)
    if distributed:
        programs.check_distributed(exe, args.launcher)
    else:
        programs.check_single(exe)
    bench = choose_suite(args, exe, distributed)
    with_model = bench is not None
    about = describe(args, argv, exe, bench, args.launcher)
    results = ResultFiles(args.out, about, distributed, with_model, args.weak)
    memory, context = model.measure_memory(bench, args.elements, args.threads, args.timeout) \
        if with_model else ({}, {})
    if context:
        record_build(about, exe, context)

    sweep = Sweep(args, exe, launcher, with_model, memory, results)
    if sweep.base_config != (1, 1):
        say(f"sweep: 1 rank x 1 thread is not swept; speedup is against {sweep.base_config[0]} x "
            f"{sweep.base_config[1]}" if distributed else
            f"sweep: 1 thread is not among the thread counts; speedup is against "
            f"{sweep.base_config[1]} threads")
    try:
        sweep.run()
    except Interrupted as e:
        kept = (f"the {sweep.measured()} runs measured so far are in {args.out}/: "
                f"{' '.join(results.written)} (no pictures drawn)" if results.written else
                f"no point was measured, so {args.out} is as it was")
        say(f"sweep: stopped by {e.name}; {kept}")
        return 128 + e.signum

    sweep.print_tables()
    written = list(results.written)
    if not plotting.have_gnuplot():
        say(f"sweep: warning: gnuplot not found, so no plot was drawn; install the Debian "
            f"package {plotting.GNUPLOT_PACKAGE}")
    else:
        pictures = SweepPictures(args.out, about, results.rows, distributed, with_model, args.weak)
        for problem in pictures.plot():
            say(f"sweep: warning: a plot failed: {problem}")
        written += pictures.written
    say(f"\nresults in {args.out}/: {' '.join(written)}")
    return 0


def entry(installed_bin=None):
    """The command: main with its failures as one line on standard error;
    SIGINT, SIGTERM and SIGHUP end the running program with its group."""
    runner.stop_on_signals()
    try:
        return main(installed_bin=installed_bin)
    except Failure as e:
        say(f"sweep: {e.message}")
        return e.status
    except contract.ContractError as e:
        say(f"sweep: {e}")
        return 1
    except Interrupted as e:
        say(f"sweep: stopped by {e.name} before the first point; nothing was written")
        return 128 + e.signum
