#!/usr/bin/env python3
"""Plots and tables from the benchmark suite's JSON output.

    build/bench/prefixsum_bench --benchmark_format=json > bench.json
    python3 tools/bench_plots.py bench.json --out docs

writes DIR/bench-throughput.{svg,png} (elements per second against N for every
family at the largest thread count) and DIR/bench-speedup.{svg,png} (speedup
against T at the largest N), and prints a Markdown table with the goal ratios.
"""

import argparse
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plotting  # noqa: E402

# family -> legend, in the order they are drawn and tabulated
FAMILIES = {
    "BM_ParallelPrefixSumPth": "ParallelPrefixSumPth",
    "BM_ParallelPrefixSumPthUnpinned": "ParallelPrefixSumPth, unpinned",
    "BM_TwoPhasePersistentTeam": "two-phase, persistent team",
    "BM_StdInclusiveScan": "std::inclusive_scan (sequential)",
    "BM_StdInclusiveScanPar": "std::inclusive_scan(par)",
    "BM_TbbParallelScan": "tbb::parallel_scan",
    "BM_OmpScan": "omp scan",
    "BM_ThreadFloor": "thread floor (N / its time)",
    "BM_MemReadPass": "read pass",
    "BM_MemStreamWritePass": "streaming-write pass",
    "BM_MemLimit": "memory limit (2 reads + 1 stream write)",
}
COLORS = {
    "BM_ParallelPrefixSumPth": "#d62728", "BM_ParallelPrefixSumPthUnpinned": "#ff9896",
    "BM_TwoPhasePersistentTeam": "#9467bd", "BM_StdInclusiveScan": "#7f7f7f",
    "BM_StdInclusiveScanPar": "#1f77b4", "BM_TbbParallelScan": "#2ca02c", "BM_OmpScan": "#bcbd22",
    "BM_ThreadFloor": "#000000", "BM_MemReadPass": "#17becf", "BM_MemStreamWritePass": "#8c564b",
    "BM_MemLimit": "#ff7f0e",
}
# memory passes and the floor are yardsticks, drawn dashed
YARDSTICKS = ("BM_ThreadFloor", "BM_MemReadPass", "BM_MemStreamWritePass", "BM_MemLimit")


def curve(block, fam):
    dash = "dt 2" if fam in YARDSTICKS else "dt 1"
    width = 3 if fam == "BM_ParallelPrefixSumPth" else 1.5
    return (f"${block} using 1:2 with linespoints lw {width} pt 7 ps 0.6 {dash} "
            f"lc rgb '{COLORS[fam]}' title {plotting.quote(FAMILIES[fam])}")
NAME_RE = re.compile(r"^(BM_\w+)/N:(\d+)/T:(\d+)/real_time$")


def load(path):
    """{(family, N, T): seconds per call}, medians where the run repeated."""
    with open(path) as f:
        data = json.load(f)
    plain, medians = {}, {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        m = NAME_RE.match(b.get("run_name", b["name"]))
        if not m:
            continue
        key = (m.group(1), int(m.group(2)), int(m.group(3)))
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        seconds = b["real_time"] * scale
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[key] = seconds
        else:
            plain.setdefault(key, []).append(seconds)
    times = {k: sorted(v)[len(v) // 2] for k, v in plain.items()}
    times.update(medians)
    return data.get("context", {}), times


def sci(n):
    """1000 -> '1e3'; other counts as they are."""
    text = f"{n:.0e}".replace("e+0", "e").replace("e+", "e")
    return text if float(text) == n else str(n)


def floor_time(times, t):
    return times.get(("BM_ThreadFloor", 0, t))


def rate(times, fam, n, t):
    """Elements per second; for the floor, N over its time at T."""
    s = floor_time(times, t) if fam == "BM_ThreadFloor" else times.get((fam, n, t))
    if s is None or s <= 0 or n == 0:
        return None
    return n / s


def goals(times, sizes, threads):
    tmax, nmax = max(threads), max(sizes)
    out = []

    def ratio(label, a, b, want):
        if a is None or b is None:
            out.append(f"- {label}: not measured")
        else:
            out.append(f"- {label}: {a / b:.3f} (goal {want})")

    ours = lambda n, t: times.get(("BM_ParallelPrefixSumPth", n, t))  # noqa: E731
    rl = rate(times, "BM_ParallelPrefixSumPth", nmax, tmax)
    ratio(f"N = {sci(nmax)}, T = {tmax}: throughput / memory limit", rl,
          rate(times, "BM_MemLimit", nmax, tmax), ">= 0.95")
    ratio(f"N = {sci(nmax)}, T = {tmax}: throughput / tbb::parallel_scan", rl,
          rate(times, "BM_TbbParallelScan", nmax, tmax), ">= 1.05")
    if 8 in threads:
        ratio("N = 1e3, T = 8: time per call / thread floor", ours(1000, 8), floor_time(times, 8),
              "<= 1.05")
    f1, s1 = floor_time(times, 1), times.get(("BM_StdInclusiveScan", 100000, 1))
    ratio("N = 1e5, T = 1: time per call / (thread floor + sequential std::inclusive_scan)",
          ours(100000, 1), None if f1 is None or s1 is None else f1 + s1, "<= 1")
    return out


def fmt_rate(r):
    return "" if r is None else f"{r / 1e9:.3f}"


def table(times, sizes, threads):
    fams = [f for f in FAMILIES if any(k[0] == f for k in times)]
    head = "| N | T | " + " | ".join(FAMILIES[f] for f in fams) + " |"
    lines = [head, "|" + " ---: |" * (len(fams) + 2)]
    for n in sizes:
        for t in threads:
            cells = []
            for f in fams:
                if f == "BM_StdInclusiveScan" and t != 1:
                    cells.append("")
                    continue
                cells.append(fmt_rate(rate(times, f, n, t)))
            lines.append(f"| {sci(n)} | {t} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def plot_families(header, rows_of, stem, size):
    """One curve per family for which rows_of(family) gives points."""
    body, curves = header, []
    for i, fam in enumerate(FAMILIES):
        rows = rows_of(fam)
        if rows:
            body += plotting.datablock(f"f{i}", rows)
            curves.append(curve(f"f{i}", fam))
    body += "plot " + ", ".join(curves) + "\n"
    return plotting.render(body, stem, size=size)


def plot_throughput(times, sizes, tmax, out_dir):
    header = ("set logscale xy\nset grid\nset key below maxrows 4\nset format x '1e%L'\n"
              f"set xrange [{min(sizes) / 1.5}:{max(sizes) * 1.5}]\n"
              "set xlabel 'elements N'\nset ylabel 'elements per second'\n"
              "set title " + plotting.quote(f"Elements per second at T = {tmax} threads "
                                            "(sequential std::inclusive_scan: T = 1)") + "\n")

    def rows_of(fam):
        t = 1 if fam == "BM_StdInclusiveScan" else tmax
        return [(n, r) for n in sizes if (r := rate(times, fam, n, t))]

    return plot_families(header, rows_of, os.path.join(out_dir, "bench-throughput"), (1000, 750))


def plot_speedup(times, nmax, threads, out_dir):
    base = times.get(("BM_StdInclusiveScan", nmax, 1))
    if base is None:
        return "no sequential std::inclusive_scan at the largest N"
    header = ("set grid\nset key below maxrows 3\nset xlabel 'threads T'\n"
              "set ylabel 'speedup over sequential std::inclusive_scan'\n"
              f"set xrange [0:{max(threads) + 1}]\nset yrange [0:*]\n"
              "set title " + plotting.quote("Speedup over sequential std::inclusive_scan at "
                                            f"N = {sci(nmax)}") + "\n")
    unscaled = ("BM_StdInclusiveScan", "BM_ThreadFloor", "BM_MemReadPass", "BM_MemStreamWritePass")

    def rows_of(fam):
        if fam in unscaled:
            return None
        return [(t, base / times[(fam, nmax, t)]) for t in threads if (fam, nmax, t) in times]

    return plot_families(header, rows_of, os.path.join(out_dir, "bench-speedup"), (1000, 650))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("json", help="output of prefixsum_bench --benchmark_format=json")
    p.add_argument("--out", default="docs", help="folder for the pictures (default docs)")
    args = p.parse_args(argv)

    context, times = load(args.json)
    if not times:
        print(f"bench_plots: no benchmark results in {args.json}", file=sys.stderr)
        return 1
    sizes = sorted({k[1] for k in times if k[1] > 0})
    threads = sorted({k[2] for k in times})
    print(table(times, sizes, threads))
    print("\n".join(goals(times, sizes, threads)))

    if not plotting.have_gnuplot():
        print(f"bench_plots: gnuplot not found; install the Debian package "
              f"{plotting.GNUPLOT_PACKAGE} for the pictures", file=sys.stderr)
        return 0
    os.makedirs(args.out, exist_ok=True)
    for problem in (plot_throughput(times, sizes, max(threads), args.out),
                    plot_speedup(times, max(sizes), threads, args.out)):
        if problem:
            print(f"bench_plots: warning: {problem}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
