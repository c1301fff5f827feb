#!/usr/bin/env python3
"""Strong-scaling sweep of the prefixsum benchmark.

Runs the benchmark for every element count, thread count (and, for the
distributed benchmark, rank count) and repetition, the repetitions of all
points interleaved, reads the program's own elapsed time from its report, and
gives speedup and efficiency as a table, CSV, JSON, Markdown and plots. Beside
every point it sets a model of the call: the thread floor (the program over 0
elements) plus the memory-bound time (the suite's memory-limit family at the
same N and T).
"""

import argparse
import csv
import datetime
import json
import os
import platform
import re
import shlex
import signal
import statistics
import subprocess
import sys
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.realpath(__file__))
# beside this file in the source tree, under lib/prefixsum when installed
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lib", "prefixsum")]
import bench_plots  # noqa: E402
import plotting  # noqa: E402

ROOT = os.path.dirname(HERE)


def default_path(name, build_subdir=""):
    """An installed program beside this script, else the default build's."""
    installed = os.path.join(HERE, name)
    if os.path.isfile(installed) and os.access(installed, os.X_OK):
        return installed
    return os.path.join(ROOT, "build", build_subdir, name)


DEFAULT_EXE = default_path("prefixsum")
DEFAULT_MPI_EXE = default_path("prefixsum_mpi")
DEFAULT_BENCH = default_path("prefixsum_bench", "bench")
MAX_THREADS = 63
MAX_ELEMENTS = 500000000  # per process
NTIMES = 1000  # scans per run of the benchmark
VERIFIED = "Prefix Sum verified correctly."
REPORT_RE = re.compile(r"^parallelPrefixSumTime deltaT\(ns\): (\d+) ns for (\d+) ops $", re.M)
CSV_COLUMNS = ["elements", "ranks", "threads", "runs", "median_s", "min_s", "max_s",
               "throughput_elements_per_s", "base_ranks", "base_threads", "speedup", "efficiency",
               "call_s", "floor_call_s", "memory_call_s", "bandwidth_bytes_per_s", "model_call_s",
               "model_efficiency", "elements_per_rank"]
BYTES_PER_ELEMENT = 24  # per call: phase 1 reads, phase 2 reads and writes
MODEL_COLUMNS = CSV_COLUMNS[CSV_COLUMNS.index("floor_call_s"):CSV_COLUMNS.index("model_efficiency") + 1]


def combine(floor_s, memory_s):
    """The model of one call from its parts.

    The sum: the workers start scanning only as they are created and the
    caller joins them only after the scan, so creation and scanning overlap
    little; measured on the machine of record the sum tracks the calls more
    closely than the larger part alone (see the README)."""
    return floor_s + memory_s


class ReportError(Exception):
    pass


def parse_report(text):
    """Elapsed nanoseconds of one run from its standard output; raises
    ReportError when the report is missing or the result did not verify."""
    m = REPORT_RE.search(text)
    if m is None:
        raise ReportError("no timing report in the output")
    lines = [line for line in text.splitlines() if line.strip()]
    if not lines or lines[-1] != VERIFIED:
        last = lines[-1] if lines else "(nothing)"
        raise ReportError(f"the result was not verified (last line: {last!r})")
    return int(m.group(1))


@dataclass
class Point:
    elements: int
    threads: int
    times_s: list = field(default_factory=list)
    ranks: int = 1

    @property
    def median_s(self):
        return statistics.median(self.times_s)


def throughput(point):
    return point.elements * NTIMES / point.median_s if point.median_s > 0 else 0.0


def scaling_row(point, base, model=None):
    """The table row of point against the base point of its group; model,
    where given, is (floor, memory-bound) seconds per call. Speedup is the
    ratio of elements per second: the ratio of times where both scan the same
    elements, the scaled speedup where each rank brings its own (weak)."""
    median = point.median_s
    speedup = throughput(point) / throughput(base) if median > 0 and base.elements > 0 else \
        base.median_s / median if median > 0 else float("nan")
    workers, base_workers = point.ranks * point.threads, base.ranks * base.threads
    row = {
        "elements": point.elements,
        "ranks": point.ranks,
        "threads": point.threads,
        "runs": len(point.times_s),
        "median_s": median,
        "min_s": min(point.times_s),
        "max_s": max(point.times_s),
        "throughput_elements_per_s": throughput(point),
        "base_ranks": base.ranks,
        "base_threads": base.threads,
        "speedup": speedup,
        "efficiency": speedup * base_workers / workers,
        "call_s": median / NTIMES,
        "elements_per_rank": point.elements // point.ranks,
    }
    row.update(model_columns(row["call_s"], point.elements, model))
    return row


def model_columns(call_s, elements, model):
    if model is None:
        return {c: "" for c in MODEL_COLUMNS}
    floor_s, memory_s = model
    total = combine(floor_s, memory_s)
    return {
        "floor_call_s": floor_s,
        "memory_call_s": memory_s,
        "bandwidth_bytes_per_s": BYTES_PER_ELEMENT * elements / memory_s if memory_s > 0 else "",
        "model_call_s": total,
        "model_efficiency": total / call_s if call_s > 0 else "",
    }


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


def allowed_cpus():
    return len(os.sched_getaffinity(0))


def default_threads():
    cores = min(allowed_cpus(), MAX_THREADS)
    counts, t = [], 1
    while t < cores:
        counts.append(t)
        t *= 2
    counts.append(cores)
    return counts


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def workers_label(r):
    return f"{r['ranks']}x{r['threads']}" if r.get("distributed") else str(r["threads"])


def fmt_table_header(elements, base, distributed, with_model, weak=False):
    if distributed:
        b = f"{base.ranks} rank{'s' if base.ranks > 1 else ''} x {base.threads} thread" + \
            ("s" if base.threads > 1 else "")
        col = "ranks x threads"
    else:
        b = "1 thread" if base.threads == 1 else f"{base.threads} threads"
        col = "threads"
    what = f"{elements} elements per rank (scaled speedup" if weak else f"{elements} elements (speedup"
    head = (f"\n{what} against {b})\n"
            f"{col:>15}  {'median s':>10}  {'min s':>10}  {'max s':>10}"
            f"  {'elements/s':>12}  {'speedup':>7}  {'efficiency':>10}")
    if with_model:
        head += f"  {'call us':>9}  {'floor us':>9}  {'memory us':>9}  {'model us':>9}  {'vs model':>8}"
    return head + "\n" + "-" * (len(head.splitlines()[-1]))


def us(v):
    return f"{v * 1e6:>9.1f}" if v != "" else f"{'':>9}"


def fmt_table_row(r, with_model):
    line = (f"{workers_label(r):>15}  {r['median_s']:>10.6f}  {r['min_s']:>10.6f}  {r['max_s']:>10.6f}"
            f"  {r['throughput_elements_per_s']:>12.4g}  {r['speedup']:>7.3f}  {r['efficiency']:>10.3f}")
    if with_model:
        eff = r["model_efficiency"]
        line += (f"  {us(r['call_s'])}  {us(r['floor_call_s'])}  {us(r['memory_call_s'])}"
                 f"  {us(r['model_call_s'])}  {eff:>8.3f}" if eff != "" else "")
    return line


def markdown(rows, distributed, with_model, weak=False):
    cols = ["elements"] + (["elements per rank"] if weak else []) + \
        (["ranks"] if distributed else []) + ["threads", "median s", "min s",
                                                                "max s", "elements/s", "speedup",
                                                                "efficiency"]
    if with_model:
        cols += ["µs per call", "floor µs", "memory µs", "model µs", "model ÷ measured"]
    out = ["| " + " | ".join(cols) + " |", "|" + " ---: |" * len(cols)]
    for r in rows:
        base_workers = (r["base_ranks"], r["base_threads"])
        base = "" if base_workers == (1, 1) else \
            f" (vs {r['base_ranks']}x{r['base_threads']})" if distributed else f" (vs {r['base_threads']})"
        cells = [str(r["elements"])] + ([str(r["elements_per_rank"])] if weak else []) + \
            ([str(r["ranks"])] if distributed else []) + [
            str(r["threads"]), f"{r['median_s']:.6f}", f"{r['min_s']:.6f}", f"{r['max_s']:.6f}",
            f"{r['throughput_elements_per_s']:.4g}", f"{r['speedup']:.3f}{base}",
            f"{r['efficiency']:.3f}"]
        if with_model:
            cells += [f"{v * 1e6:.1f}" if v != "" else "" for v in
                      (r["call_s"], r["floor_call_s"], r["memory_call_s"], r["model_call_s"])]
            cells.append(f"{r['model_efficiency']:.3f}" if r["model_efficiency"] != "" else "")
        out.append("| " + " | ".join(cells) + " |")
    return "\n".join(out) + "\n"


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


class Results:
    """The files in the output folder, rewritten whole after every run."""

    def __init__(self, out_dir, machine, distributed, with_model, weak=False):
        self.weak = weak
        self.out_dir = out_dir
        self.machine = machine
        self.distributed = distributed
        self.with_model = with_model
        self.rows = []
        self.floors = {}
        self.written = []
        self.flush()

    def update(self, rows, floors):
        self.rows = rows
        self.floors = floors
        self.flush()

    def flush(self):
        lines = [CSV_COLUMNS] + [[r[c] for c in CSV_COLUMNS] for r in self.rows]
        tmp = os.path.join(self.out_dir, "sweep.csv.tmp")
        with open(tmp, "w", newline="") as f:
            csv.writer(f).writerows(lines)
        os.replace(tmp, os.path.join(self.out_dir, "sweep.csv"))
        write_atomic(os.path.join(self.out_dir, "sweep.json"),
                     json.dumps({"machine": self.machine, "rows": self.rows,
                                 "floors": self.floors}, indent=2) + "\n")
        write_atomic(os.path.join(self.out_dir, "sweep.md"),
                     markdown(self.rows, self.distributed, self.with_model, self.weak))
        self.written = ["sweep.csv", "sweep.json", "sweep.md"]

    def by_elements(self):
        """Rows grouped by element count (per rank, when each rank brings its own)."""
        key = "elements_per_rank" if self.weak else "elements"
        groups = {}
        for r in self.rows:
            groups.setdefault(r[key], []).append(r)
        return sorted(groups.items())

    def title(self):
        m = self.machine
        kind = "weak" if self.weak else "strong"
        return f"prefixsum {kind} scaling, {m['cpu']} ({m['cpus_allowed']} CPUs)"

    def x_of(self, r):
        return r["ranks"] * r["threads"]

    def plot(self):
        """Draws the pictures; returns gnuplot's complaints."""
        if not self.rows:
            return []
        problems = [self.plot_speedup()]
        if self.with_model:
            problems.append(self.plot_model())
        if self.weak:
            problems.append(self.plot_weak())
        return [p for p in problems if p]

    def plot_speedup(self):
        max_x = max(self.x_of(r) for r in self.rows)
        xlabel = "ranks x threads" if self.distributed else "threads"
        body = "set multiplot layout 2,1 title " + plotting.quote(self.title()) + "\n"
        curves_s, curves_e = [], []
        for i, (n, rows) in enumerate(self.by_elements()):
            base = rows[0]
            model_base = base["model_call_s"]
            data = []
            for r in rows:
                model_speedup = (model_base / r["model_call_s"]
                                 if self.with_model and r["model_call_s"] not in ("", 0) else "NaN")
                data.append((self.x_of(r), r["speedup"], r["efficiency"], model_speedup))
            body += plotting.datablock(f"d{i}", data)
            vs = "" if (base["base_ranks"], base["base_threads"]) == (1, 1) else \
                f" (vs {base['base_ranks'] * base['base_threads']} workers)"
            title = plotting.quote(f"{n:,} elements{vs}")
            color = f"lc {i + 1}"
            curves_s.append(f"$d{i} using 1:2 with linespoints lw 2 pt 7 {color} title {title}")
            if self.with_model:
                curves_s.append(f"$d{i} using 1:4 with lines dt 3 lw 2 {color} "
                                f"title {plotting.quote(f'{n:,}: speedup the model allows')}")
            curves_e.append(f"$d{i} using 1:3 with linespoints lw 2 pt 7 {color} title {title}")
        body += (f"set key top left\nset grid\nset xrange [0:{max_x + 1}]\nset yrange [0:*]\n"
                 f"set xlabel '{xlabel}'\nset ylabel 'speedup'\n"
                 "plot x with lines dt 2 lc rgb 'gray40' title 'ideal', " + ", ".join(curves_s) + "\n"
                 "set ylabel 'efficiency'\nset yrange [0:1.2]\nset key top right\n"
                 "plot 1 with lines dt 2 lc rgb 'gray40' title 'ideal', " + ", ".join(curves_e) + "\n")
        return self.render(body, "speedup", (900, 800))

    def plot_model(self):
        groups = self.by_elements()
        max_x = max(self.x_of(r) for r in self.rows)
        body = (f"set multiplot layout {len(groups)},1 title "
                + plotting.quote("Time per call: measured beside the model "
                                 "(thread floor + memory-bound time)") + "\n"
                "set grid\nset logscale y\nset key outside right top\n"
                f"set xrange [0:{max_x + 1}]\nset xlabel 'threads'\nset ylabel 'µs per call'\n")
        for i, (n, rows) in enumerate(groups):
            data = [(self.x_of(r), r["call_s"] * 1e6,
                     *(r[c] * 1e6 if r[c] != "" else "NaN"
                       for c in ("model_call_s", "floor_call_s", "memory_call_s")))
                    for r in rows]
            body += plotting.datablock(f"m{i}", data)
            body += (f"set title {plotting.quote(f'{n:,} elements')}\n"
                     f"plot $m{i} using 1:2 with linespoints lw 3 pt 7 lc rgb '#d62728' title 'measured', "
                     f"$m{i} using 1:3 with linespoints lw 2 pt 6 dt 2 lc rgb '#1f77b4' title 'model', "
                     f"$m{i} using 1:4 with lines lw 2 dt 3 lc rgb '#000000' title 'thread floor', "
                     f"$m{i} using 1:5 with lines lw 2 dt 4 lc rgb '#ff7f0e' title 'memory-bound'\n")
        return self.render(body, "model", (900, 320 * len(groups) + 80))

    def plot_weak(self):
        """Time per call against the rank count, per count of elements per rank:
        flat is ideal."""
        body = ("set grid\nset key top left\nset xlabel 'ranks'\nset ylabel 'ms per call'\n"
                f"set xrange [0:{max(r['ranks'] for r in self.rows) + 1}]\nset yrange [0:*]\n"
                "set title " + plotting.quote(self.title() + ": time per call, flat is ideal") + "\n")
        curves = []
        for i, (n, rows) in enumerate(self.by_elements()):
            for t in sorted({r["threads"] for r in rows}):
                data = [(r["ranks"], r["call_s"] * 1e3) for r in rows if r["threads"] == t]
                block = f"w{i}t{t}"
                body += plotting.datablock(block, data)
                label = f"{n:,} elements per rank, {t} thread{'s' if t > 1 else ''} each"
                curves.append(f"${block} using 1:2 with linespoints lw 2 pt 7 title {plotting.quote(label)}")
                curves.append(f"{data[0][1]} with lines dt 2 lc rgb 'gray40' notitle")
        body += "plot " + ", ".join(curves) + "\n"
        return self.render(body, "weak", (900, 550))

    def render(self, body, stem, size):
        problem = plotting.render(body, os.path.join(self.out_dir, stem), size=size)
        if problem is None:
            self.written += [f"{stem}.svg", f"{stem}.png"]
        return problem


def fail(status, message):
    print(f"sweep: {message}", file=sys.stderr)
    sys.exit(status)


def run_command(cmd, timeout):
    """(status, stdout, stderr) of cmd; status None if it ran past timeout
    seconds, after which it and every process it started are ended."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out, err
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return None, out, err
    except KeyboardInterrupt:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise


def check_executable(exe, launcher):
    if not os.path.isfile(exe):
        fail(2, f"executable {exe} not found (build it first: cmake -S . -B build && cmake --build build -j)")
    if not os.access(exe, os.X_OK):
        fail(2, f"{exe} is not executable")
    try:
        status, out, err = run_command(launcher(1) + [exe], 60)
    except OSError as e:
        fail(2, f"cannot run {' '.join(launcher(1) + [exe])}: {e}")
    if status is None or "usage:" not in out:
        fail(2, f"{exe} does not look like prefixsum (run without arguments it printed "
                f"{(out + err).strip()[:300]!r})")


def run_once(cmd, what, timeout):
    status, out, err = run_command(cmd, timeout)
    try:
        if status is None:
            raise ReportError(f"no result within {timeout:g} s (--timeout)")
        if status != 0:
            raise ReportError(f"exit status {status}")
        return parse_report(out) / 1e9
    except ReportError as e:
        fail(1, f"the run with {what} failed: {e}\n"
                f"--- standard output ---\n{out}--- standard error ---\n{err}")


def measure_memory(bench, elements, threads, timeout):
    """{(N, T): seconds per call} of the suite's memory-limit family."""
    sizes = ",".join(str(n) for n in elements if n > 0)
    if not sizes:
        return {}
    cmd = [bench, f"--sizes={sizes}", f"--threads={','.join(map(str, threads))}",
           "--benchmark_filter=^BM_MemLimit/", "--benchmark_format=json",
           "--benchmark_min_time=0.2", "--benchmark_repetitions=3",
           "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true"]
    print(f"sweep: memory-bound times from {' '.join(cmd)}", file=sys.stderr, flush=True)
    status, out, err = run_command(cmd, timeout)
    if status != 0:
        fail(1, f"the memory-limit run failed (status {status}):\n{err}")
    _, times, _ = bench_plots.suite_times([json.loads(out)])
    return {(n, t): s for (family, n, t), s in times.items() if family == "BM_MemLimit"}


def parse_args(argv):
    p = argparse.ArgumentParser(
        description="Strong-scaling sweep of prefixsum: runs it per element count and thread "
                    "count (and rank count, for prefixsum_mpi), and reports speedup and "
                    "efficiency beside a model of each call, with plots.")
    p.add_argument("--exe", default=None, metavar="PATH",
                   help=f"the executable (default: {os.path.relpath(DEFAULT_EXE)}, or "
                        f"{os.path.relpath(DEFAULT_MPI_EXE)} with --ranks)")
    p.add_argument("--elements", default=[10000000], metavar="N[,N...]",
                   type=lambda s: parse_counts(s, 0, 64 * MAX_ELEMENTS, ranges=False),
                   help="element counts, comma-separated, each at most 500000000 per rank "
                        "(default 10000000)")
    p.add_argument("--threads", default=None, metavar="LIST",
                   type=lambda s: parse_counts(s, 1, MAX_THREADS),
                   help="thread counts, comma-separated counts and ranges such as 1-4,8, each in "
                        "1..63 (default: 1, 2, 4, ... below the number of CPUs this process may "
                        "use, and that number)")
    p.add_argument("--ranks", default=None, metavar="LIST",
                   type=lambda s: parse_counts(s, 1, 4096),
                   help="rank counts of the distributed benchmark, as for --threads; each point "
                        "is then P ranks x T threads, and speedup is against the smallest")
    p.add_argument("--mpirun", default="mpirun", metavar="COMMAND",
                   help="the launcher with its flags, with --ranks (default mpirun); "
                        "-np P is added")
    p.add_argument("--weak", action="store_true",
                   help="with --ranks: the element counts are per rank, so P ranks scan P times "
                        "as many (weak scaling; speedup is then the ratio of elements per second)")
    p.add_argument("--repeat", default=3, type=int, metavar="R",
                   help="runs per point, interleaved across the points; the median counts "
                        "(default 3)")
    p.add_argument("--timeout", default=3600.0, type=float, metavar="SECONDS",
                   help="longest a single run may take before the sweep stops (default 3600)")
    p.add_argument("--no-model", action="store_true",
                   help="skip the runs over 0 elements and the memory-limit run that the "
                        "model needs")
    p.add_argument("--bench", default=DEFAULT_BENCH, metavar="PATH",
                   help=f"the benchmark suite whose BM_MemLimit family gives the memory-bound "
                        f"time (default {os.path.relpath(DEFAULT_BENCH)})")
    p.add_argument("--out", default="sweep-results", metavar="DIR",
                   help="folder for sweep.csv, sweep.json, sweep.md and the pictures "
                        "(default sweep-results)")
    args = p.parse_args(argv)
    if args.repeat < 1:
        p.error("--repeat must be 1 or more")
    if args.timeout <= 0:
        p.error("--timeout must be positive")
    if args.threads is None:
        args.threads = default_threads()
    if args.weak and not args.ranks:
        p.error("--weak needs --ranks")
    limit = MAX_ELEMENTS * (1 if args.weak or not args.ranks else max(args.ranks))
    for n in args.elements:
        if n > limit:
            p.error(f"argument --elements: {n} is more than {limit}"
                    + (f" ({MAX_ELEMENTS} per rank)" if args.ranks else ""))
    if args.exe is None:
        args.exe = DEFAULT_MPI_EXE if args.ranks else DEFAULT_EXE
    return args


def main(argv=None):
    args = parse_args(argv)
    exe = os.path.abspath(args.exe)
    distributed = args.ranks is not None
    mpirun = shlex.split(args.mpirun)

    def launcher(ranks):
        return mpirun + ["-np", str(ranks)] if distributed else []

    check_executable(exe, launcher)
    with_model = not args.no_model
    if with_model and distributed:
        print("sweep: the model is drawn for prefixsum only; --ranks sweeps without it",
              file=sys.stderr)
        with_model = False
    if with_model and not os.access(args.bench, os.X_OK):
        print(f"sweep: warning: no benchmark suite at {args.bench} for the memory-bound time "
              f"(build it, or pass --bench); sweeping without the model", file=sys.stderr)
        with_model = False
    os.makedirs(args.out, exist_ok=True)

    configs = [(p, t) for p in (args.ranks or [1]) for t in args.threads]
    base_config = configs[0]
    if base_config != (1, 1):
        print(f"sweep: 1 {'rank x 1 thread' if distributed else 'thread'} is not swept; speedup "
              f"is against {base_config[0]} x {base_config[1]}" if distributed else
              f"sweep: 1 thread is not among the thread counts; speedup is against "
              f"{base_config[1]} threads", file=sys.stderr)

    machine = {
        "cpu": cpu_model(),
        "cpus_allowed": allowed_cpus(),
        "cpus_online": os.cpu_count(),
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "executable": exe,
        "arguments": {"elements": args.elements, "threads": args.threads, "ranks": args.ranks,
                      "repeat": args.repeat, "timeout": args.timeout, "model": with_model},
        "command": [os.path.basename(sys.argv[0])] + (sys.argv[1:] if argv is None else list(argv)),
    }
    if distributed:
        machine["launcher"] = mpirun
    if with_model:
        machine["model"] = {"floor": f"{exe} 0 T, time per call",
                            "memory": f"BM_MemLimit of {os.path.abspath(args.bench)} at the same N and T",
                            "combined": "floor + memory-bound time"}
    results = Results(args.out, machine, distributed, with_model, args.weak)

    scale = (lambda p: p) if args.weak else (lambda p: 1)
    points = {(n, p, t): Point(n * scale(p), t, ranks=p) for n in args.elements
              for (p, t) in configs}
    floors = {t: Point(0, t) for t in args.threads} if with_model else {}
    memory = measure_memory(args.bench, args.elements, args.threads, args.timeout) \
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
                model = None
                if with_model and floors[t].times_s and (n, t) in memory:
                    model = (floors[t].median_s / NTIMES, memory[(n, t)])
                elif with_model and n == 0 and floors[t].times_s:
                    model = (floors[t].median_s / NTIMES, 0.0)
                rows.append(dict(scaling_row(point, base, model), distributed=distributed,
                                 times_s=list(point.times_s)))
        return rows

    def floors_now():
        return {str(t): {"runs_s": f.times_s, "call_s": f.median_s / NTIMES}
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

    for n, rows in results.by_elements():
        base = points[(n, *base_config)]
        print(fmt_table_header(n, base, distributed, with_model, args.weak))
        for r in rows:
            print(fmt_table_row(r, with_model))
    sys.stdout.flush()

    if not plotting.have_gnuplot():
        print(f"sweep: warning: gnuplot not found, so no plot was drawn; install the Debian "
              f"package {plotting.GNUPLOT_PACKAGE}", file=sys.stderr)
    else:
        for problem in results.plot():
            print(f"sweep: warning: a plot failed: {problem}", file=sys.stderr)
    print(f"\nresults in {args.out}/: {' '.join(results.written)}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("\nsweep: interrupted; the runs measured so far are written", file=sys.stderr)
        sys.exit(130)
