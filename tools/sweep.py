#!/usr/bin/env python3
"""Strong-scaling sweep of the prefixsum benchmark.

Runs the benchmark once per element count, thread count and repetition, reads
the program's own elapsed time from its report, and gives speedup and
efficiency per thread count as a table, CSV, JSON, Markdown and a plot.
"""

import argparse
import csv
import datetime
import json
import os
import platform
import re
import statistics
import subprocess
import sys
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plotting  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_EXE = os.path.join(ROOT, "build", "prefixsum")
MAX_THREADS = 63
MAX_ELEMENTS = 500000000
NTIMES = 1000  # scans per run of the benchmark
VERIFIED = "Prefix Sum verified correctly."
REPORT_RE = re.compile(r"^parallelPrefixSumTime deltaT\(ns\): (\d+) ns for (\d+) ops $", re.M)
CSV_COLUMNS = ["elements", "threads", "runs", "median_s", "min_s", "max_s",
               "throughput_elements_per_s", "base_threads", "speedup", "efficiency"]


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

    @property
    def median_s(self):
        return statistics.median(self.times_s)


def scaling_row(point, base):
    """The table row of point against the base point of the same element count."""
    median = point.median_s
    speedup = base.median_s / median if median > 0 else float("nan")
    return {
        "elements": point.elements,
        "threads": point.threads,
        "runs": len(point.times_s),
        "median_s": median,
        "min_s": min(point.times_s),
        "max_s": max(point.times_s),
        "throughput_elements_per_s": point.elements * NTIMES / median if median > 0 else 0.0,
        "base_threads": base.threads,
        "speedup": speedup,
        "efficiency": speedup * base.threads / point.threads,
    }


def parse_counts(text, lo, hi):
    """'1-4,8' -> [1, 2, 3, 4, 8], each within lo..hi."""
    counts = []
    for part in text.split(","):
        part = part.strip()
        m = re.fullmatch(r"(\d+)(?:-(\d+))?", part)
        if m is None:
            raise argparse.ArgumentTypeError(f"{part!r} is not a count or a range A-B")
        a = int(m.group(1))
        b = int(m.group(2)) if m.group(2) else a
        if a > b:
            raise argparse.ArgumentTypeError(f"range {part!r} runs backwards")
        for v in (a, b):
            if not lo <= v <= hi:
                raise argparse.ArgumentTypeError(f"{v} is outside {lo}..{hi}")
        counts.extend(range(a, b + 1))
    return sorted(set(counts))


def default_threads():
    cores = min(len(os.sched_getaffinity(0)), MAX_THREADS)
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


def fmt_table_header(elements, base_threads):
    base = "1 thread" if base_threads == 1 else f"{base_threads} threads"
    head = (f"\n{elements} elements (speedup against {base})\n"
            f"{'threads':>7}  {'median s':>10}  {'min s':>10}  {'max s':>10}"
            f"  {'elements/s':>12}  {'speedup':>7}  {'efficiency':>10}")
    return head + "\n" + "-" * (len(head.splitlines()[-1]))


def fmt_table_row(r):
    return (f"{r['threads']:>7}  {r['median_s']:>10.6f}  {r['min_s']:>10.6f}  {r['max_s']:>10.6f}"
            f"  {r['throughput_elements_per_s']:>12.4g}  {r['speedup']:>7.3f}  {r['efficiency']:>10.3f}")


def markdown(rows):
    out = ["| elements | threads | median s | min s | max s | elements/s | speedup | efficiency |",
           "| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for r in rows:
        base = "" if r["base_threads"] == 1 else f" (vs {r['base_threads']})"
        out.append(f"| {r['elements']} | {r['threads']} | {r['median_s']:.6f} | {r['min_s']:.6f} "
                   f"| {r['max_s']:.6f} | {r['throughput_elements_per_s']:.4g} "
                   f"| {r['speedup']:.3f}{base} | {r['efficiency']:.3f} |")
    return "\n".join(out) + "\n"


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


class Results:
    """The files in the output folder, brought up to date after every point."""

    def __init__(self, out_dir, machine):
        self.out_dir = out_dir
        self.machine = machine
        self.rows = []
        self.csv_path = os.path.join(out_dir, "sweep.csv")
        with open(self.csv_path, "w", newline="") as f:
            csv.writer(f).writerow(CSV_COLUMNS)
        self.flush()

    def add(self, row, times_s):
        self.rows.append(dict(row, times_s=list(times_s)))
        with open(self.csv_path, "a", newline="") as f:
            csv.writer(f).writerow([row[c] for c in CSV_COLUMNS])
        self.flush()

    def flush(self):
        write_atomic(os.path.join(self.out_dir, "sweep.json"),
                     json.dumps({"machine": self.machine, "rows": self.rows}, indent=2) + "\n")
        write_atomic(os.path.join(self.out_dir, "sweep.md"), markdown(self.rows))

    def plot(self):
        by_elements = {}
        for r in self.rows:
            by_elements.setdefault(r["elements"], []).append(r)
        if not by_elements:
            return None
        max_t = max(r["threads"] for r in self.rows)
        body = "set multiplot layout 2,1 title " + plotting.quote(
            f"prefixsum strong scaling, {self.machine['cpu']} ({self.machine['cores']} cores)") + "\n"
        curves_s, curves_e = [], []
        for i, (n, rows) in enumerate(sorted(by_elements.items())):
            body += plotting.datablock(f"d{i}", [(r["threads"], r["speedup"], r["efficiency"])
                                                 for r in rows])
            base = "" if rows[0]["base_threads"] == 1 else f" (vs {rows[0]['base_threads']} threads)"
            title = plotting.quote(f"{n:,} elements{base}")
            curves_s.append(f"$d{i} using 1:2 with linespoints lw 2 pt 7 title {title}")
            curves_e.append(f"$d{i} using 1:3 with linespoints lw 2 pt 7 title {title}")
        body += (f"set key top left\nset grid\nset xrange [0:{max_t + 1}]\nset yrange [0:*]\n"
                 "set xlabel 'threads'\nset ylabel 'speedup'\n"
                 "plot x with lines dt 2 lc rgb 'gray40' title 'ideal', " + ", ".join(curves_s) + "\n"
                 "set ylabel 'efficiency'\nset yrange [0:1.2]\nset key top right\n"
                 "plot 1 with lines dt 2 lc rgb 'gray40' title 'ideal', " + ", ".join(curves_e) + "\n")
        return plotting.render(body, os.path.join(self.out_dir, "speedup"))


def fail(status, message):
    print(f"sweep: {message}", file=sys.stderr)
    sys.exit(status)


def check_executable(exe):
    if not os.path.isfile(exe):
        fail(2, f"executable {exe} not found (build it first: cmake -S . -B build && cmake --build build -j)")
    if not os.access(exe, os.X_OK):
        fail(2, f"{exe} is not executable")
    try:
        probe = subprocess.run([exe], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError) as e:
        fail(2, f"cannot run {exe}: {e}")
    if not probe.stdout.startswith("usage:"):
        fail(2, f"{exe} does not look like prefixsum (run without arguments it printed "
                f"{(probe.stdout + probe.stderr).strip()[:200]!r})")


def run_once(exe, elements, threads):
    proc = subprocess.run([exe, str(elements), str(threads)], capture_output=True, text=True)
    try:
        if proc.returncode != 0:
            raise ReportError(f"exit status {proc.returncode}")
        return parse_report(proc.stdout) / 1e9
    except ReportError as e:
        fail(1, f"the run with {elements} elements and {threads} threads failed: {e}\n"
                f"--- standard output ---\n{proc.stdout}--- standard error ---\n{proc.stderr}")


def parse_args(argv):
    p = argparse.ArgumentParser(
        description="Strong-scaling sweep of prefixsum: runs it per element count and thread "
                    "count, and reports speedup and efficiency with plots.")
    p.add_argument("--exe", default=DEFAULT_EXE, metavar="PATH",
                   help=f"the prefixsum executable (default: {os.path.relpath(DEFAULT_EXE)}, the default build)")
    p.add_argument("--elements", default=[10000000], metavar="N[,N...]",
                   type=lambda s: parse_counts(s, 0, MAX_ELEMENTS),
                   help="element counts, comma-separated, each at most 500000000 (default 10000000)")
    p.add_argument("--threads", default=None, metavar="LIST",
                   type=lambda s: parse_counts(s, 1, MAX_THREADS),
                   help="thread counts, comma-separated counts and ranges such as 1-4,8, each in "
                        "1..63 (default: 1, 2, 4, ... below the core count, and the core count)")
    p.add_argument("--repeat", default=3, type=int, metavar="R",
                   help="runs per point; the median time counts (default 3)")
    p.add_argument("--out", default="sweep-results", metavar="DIR",
                   help="folder for sweep.csv, sweep.json, sweep.md, speedup.svg and speedup.png "
                        "(default sweep-results)")
    args = p.parse_args(argv)
    if args.repeat < 1:
        p.error("--repeat must be 1 or more")
    if args.threads is None:
        args.threads = default_threads()
    return args


def main(argv=None):
    args = parse_args(argv)
    exe = os.path.abspath(args.exe)
    check_executable(exe)
    os.makedirs(args.out, exist_ok=True)

    base_threads = args.threads[0]
    if base_threads != 1:
        print(f"sweep: 1 thread is not among the thread counts; speedup is against "
              f"{base_threads} threads", file=sys.stderr)

    machine = {
        "cpu": cpu_model(),
        "cores": os.cpu_count(),
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "executable": exe,
        "arguments": {"elements": args.elements, "threads": args.threads, "repeat": args.repeat},
        "command": [os.path.basename(sys.argv[0])] + (sys.argv[1:] if argv is None else list(argv)),
    }
    results = Results(args.out, machine)

    total = len(args.elements) * len(args.threads) * args.repeat
    done = 0
    for n in args.elements:
        print(fmt_table_header(n, base_threads), flush=True)
        base = None
        for t in args.threads:
            point = Point(n, t)
            for rep in range(1, args.repeat + 1):
                print(f"[{done + 1}/{total}] {n} elements, {t} threads, run {rep}/{args.repeat} "
                      f"({total - done} to go)", file=sys.stderr, flush=True)
                point.times_s.append(run_once(exe, n, t))
                done += 1
            base = base or point
            row = scaling_row(point, base)
            results.add(row, point.times_s)
            print(fmt_table_row(row), flush=True)

    if not plotting.have_gnuplot():
        print(f"sweep: warning: gnuplot not found, so no plot was drawn; install the Debian "
              f"package {plotting.GNUPLOT_PACKAGE}", file=sys.stderr)
    else:
        problem = results.plot()
        if problem:
            print(f"sweep: warning: the plot failed: {problem}", file=sys.stderr)
    print(f"\nresults in {args.out}/: sweep.csv sweep.json sweep.md speedup.svg speedup.png",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("\nsweep: interrupted; the rows measured so far are written", file=sys.stderr)
        sys.exit(130)
