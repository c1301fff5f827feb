"""The sweep's steps: check the programs, measure the model's parts, run
the points round after round, write the files after every run, print the
tables and draw the pictures."""

import datetime
import os
import shlex
import sys

from . import contract, machine, model, options, plotting, programs, runner
from .failure import Failure
from .files import ResultFiles
from .plots import SweepPictures
from .report import ReportError, parse_report
from .scaling import Point, by_elements, fmt_table_header, fmt_table_row, scaling_row


def run_once(cmd, what, timeout):
    status, out, err = runner.run_command(cmd, timeout)
    try:
        if status is None:
            raise ReportError(f"no result within {timeout:g} s (--timeout)")
        if status != 0:
            raise ReportError(f"exit status {status}")
        return parse_report(out) / 1e9
    except ReportError as e:
        raise Failure(1, f"the run with {what} failed: {e}\n"
                         f"--- standard output ---\n{out}--- standard error ---\n{err}") from None


def main(argv=None, installed_bin=None):
    args = options.parse_args(argv, installed_bin)
    ntimes = contract.load().ntimes
    exe = os.path.abspath(args.exe)
    distributed = args.ranks is not None
    mpirun = shlex.split(args.mpirun)

    def launcher(ranks):
        return mpirun + ["-np", str(ranks)] if distributed else []

    programs.check_executable(exe, launcher)
    with_model = not args.no_model
    bench = args.bench or programs.find_suite(exe)
    if with_model and distributed:
        print("sweep: the model is drawn for prefixsum only; --ranks sweeps without it",
              file=sys.stderr)
        with_model = False
    if with_model and (bench is None or not os.access(bench, os.X_OK)):
        print(f"sweep: warning: no benchmark suite at {bench or 'prefixsum_bench beside ' + exe} "
              f"for the memory-bound time (build it, or pass --bench); sweeping without the "
              f"model", file=sys.stderr)
        with_model = False
    os.makedirs(args.out, exist_ok=True)

    configs = [(p, t) for p in (args.ranks or [1]) for t in args.threads]
    base_config = configs[0]
    if base_config != (1, 1):
        print(f"sweep: 1 {'rank x 1 thread' if distributed else 'thread'} is not swept; speedup "
              f"is against {base_config[0]} x {base_config[1]}" if distributed else
              f"sweep: 1 thread is not among the thread counts; speedup is against "
              f"{base_config[1]} threads", file=sys.stderr)

    about = {
        "cpu": machine.cpu_model(),
        "cpus_allowed": machine.allowed_cpus(),
        "cpus_online": os.cpu_count(),
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "executable": exe,
        "arguments": {"elements": args.elements, "threads": args.threads, "ranks": args.ranks,
                      "repeat": args.repeat, "timeout": args.timeout, "model": with_model},
        "command": [os.path.basename(sys.argv[0])] + (sys.argv[1:] if argv is None else list(argv)),
    }
    if distributed:
        about["launcher"] = mpirun
    if with_model:
        about["model"] = {"floor": f"{exe} 0 T, time per call",
                          "memory": f"BM_MemLimit of {os.path.abspath(bench)} at the same N and T",
                          "combined": "floor + memory-bound time"}
    results = ResultFiles(args.out, about, distributed, with_model, args.weak)

    scale = (lambda p: p) if args.weak else (lambda p: 1)
    points = {(n, p, t): Point(n * scale(p), t, ranks=p) for n in args.elements
              for (p, t) in configs}
    floors = {t: Point(0, t) for t in args.threads} if with_model else {}
    memory = model.measure_memory(bench, args.elements, args.threads, args.timeout) \
        if with_model else {}

    def rows_now():
        rows = []
        for n in args.elements:
            base = points[(n, *base_config)]
            if not base.times_s:
                continue
            for (p, t) in configs:
                point = points[(n, p, t)]
                if not point.times_s:
                    continue
                parts = None
                if with_model and floors[t].times_s and (n, t) in memory:
                    parts = (floors[t].median_s / ntimes, memory[(n, t)])
                elif with_model and n == 0 and floors[t].times_s:
                    parts = (floors[t].median_s / ntimes, 0.0)
                rows.append(dict(scaling_row(point, base, parts), distributed=distributed,
                                 times_s=list(point.times_s)))
        return rows

    def floors_now():
        return {str(t): {"runs_s": f.times_s, "call_s": f.median_s / ntimes}
                for t, f in floors.items() if f.times_s}

    runs = [(n, p, t) for n in args.elements for (p, t) in configs]
    total = (len(runs) + len(floors)) * args.repeat
    done = 0
    for rep in range(1, args.repeat + 1):
        for t, f in floors.items():
            print(f"[{done + 1}/{total}] thread floor, {t} threads, run {rep}/{args.repeat}",
                  file=sys.stderr, flush=True)
            f.times_s.append(run_once([exe, "0", str(t)], f"0 elements and {t} threads",
                                      args.timeout))
            done += 1
        for (n, p, t) in runs:
            who = f"{p} ranks x {t} threads" if distributed else f"{t} threads"
            total_n = points[(n, p, t)].elements
            print(f"[{done + 1}/{total}] {total_n} elements, {who}, run {rep}/{args.repeat} "
                  f"({total - done} to go)", file=sys.stderr, flush=True)
            points[(n, p, t)].times_s.append(
                run_once(launcher(p) + [exe, str(total_n), str(t)],
                         f"{total_n} elements and {who}", args.timeout))
            done += 1
            results.update(rows_now(), floors_now())

    for n, rows in by_elements(results.rows, args.weak):
        base = points[(n, *base_config)]
        print(fmt_table_header(n, base, distributed, with_model, args.weak))
        for r in rows:
            print(fmt_table_row(r, with_model))
    sys.stdout.flush()

    written = list(results.written)
    if not plotting.have_gnuplot():
        print(f"sweep: warning: gnuplot not found, so no plot was drawn; install the Debian "
              f"package {plotting.GNUPLOT_PACKAGE}", file=sys.stderr)
    else:
        pictures = SweepPictures(args.out, about, results.rows, distributed, with_model, args.weak)
        for problem in pictures.plot():
            print(f"sweep: warning: a plot failed: {problem}", file=sys.stderr)
        written += pictures.written
    print(f"\nresults in {args.out}/: {' '.join(written)}", file=sys.stderr)
    return 0


def entry(installed_bin=None):
    """The command: main with its failures as one line on standard error."""
    try:
        return main(installed_bin=installed_bin)
    except Failure as e:
        print(f"sweep: {e.message}", file=sys.stderr)
        return e.status
    except contract.ContractError as e:
        print(f"sweep: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("\nsweep: interrupted; the runs measured so far are written", file=sys.stderr)
        return 130
