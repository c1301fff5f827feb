#!/usr/bin/env python3
"""Plots and tables from the benchmark suite's JSON output.

    tools/bench_suite.sh results --benchmark_repetitions=5 ...
    python3 tools/bench_plots.py results/bench-*.json --out docs

prints a Markdown table (10^9 elements per second; the thread floor in
microseconds per call; cells whose repetitions vary by more than 20 % are
flagged) and the goal ratios, and writes DIR/bench-throughput.{svg,png}
(elements per second against N at T = all the CPUs the suite could use: the
two scans, the strongest peers and both limits) and
DIR/bench-speedup.{svg,png} (speedup against T at the largest N), each
point the median of its repetitions with bars for their spread. DIR is the
folder of the first JSON file unless --out names another; a picture with
nothing to draw is not written, and one already there is replaced only by
one that was rendered.
"""

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from prefixsum_tools import contract, model, plotting, suite_json  # noqa: E402
from prefixsum_tools.failure import Failure, OptionParser  # noqa: E402
from prefixsum_tools.files import check_out_dir  # noqa: E402

# family -> legend, in the order they are drawn and tabulated
FAMILIES = {
    "BM_ParallelPrefixSumPth": "ParallelPrefixSumPth",
    "BM_ParallelPrefixSumPthUnpinned": "ParallelPrefixSumPth, unpinned",
    "BM_ParallelPrefixSumPthSmallStacks": "ParallelPrefixSumPth, 64 KiB stacks",
    "BM_ChainedPrefixSum": "ChainedPrefixSum (single pass)",
    "BM_ChainedPrefixSumUnpinned": "ChainedPrefixSum (single pass), unpinned",
    "BM_ChainedNoCutOver": "ChainedPrefixSum, no cut-over",
    "BM_TwoPhasePersistentTeam": "two-phase, persistent team",
    "BM_StdInclusiveScan": "std::inclusive_scan (sequential)",
    "BM_StdInclusiveScanPar": "std::inclusive_scan(par)",
    "BM_TbbParallelScan": "tbb::parallel_scan",
    "BM_OmpScan": "omp scan",
    "BM_ThreadFloor": "thread floor (µs per call)",
    "BM_ThreadFloorSmallStacks": "thread floor, 64 KiB stacks (µs per call)",
    "BM_MemReadPass": "read pass",
    "BM_MemStreamWritePass": "streaming-write pass",
    # stored as the scan stores: streamed from the threshold on, cached below it
    "BM_MemLimit": "two-pass limit (2 reads + 1 write)",
    "BM_CopyLimit": "copy limit (1 read + 1 write)",
}
SCAN = "BM_ParallelPrefixSumPth"
CHAINED = "BM_ChainedPrefixSum"
FLOORS = ("BM_ThreadFloor", "BM_ThreadFloorSmallStacks")
PEERS = ("BM_StdInclusiveScan", "BM_StdInclusiveScanPar", "BM_TbbParallelScan", "BM_OmpScan")
# the families whose result is a prefix sum, which none can give faster than a copy
SCANS = ("BM_ParallelPrefixSumPth", "BM_ParallelPrefixSumPthUnpinned",
         "BM_ParallelPrefixSumPthSmallStacks", "BM_ChainedPrefixSum",
         "BM_ChainedPrefixSumUnpinned", "BM_ChainedNoCutOver", "BM_TwoPhasePersistentTeam") + PEERS
# colours that stay apart, and a point type of its own for each family drawn
COLORS = {
    "BM_ParallelPrefixSumPth": "#d62728", "BM_ParallelPrefixSumPthUnpinned": "#8c564b",
    "BM_ParallelPrefixSumPthSmallStacks": "#e377c2", "BM_ChainedPrefixSum": "#008080",
    "BM_ChainedPrefixSumUnpinned": "#66c2a5", "BM_ChainedNoCutOver": "#99d8c9",
    "BM_TwoPhasePersistentTeam": "#9467bd", "BM_StdInclusiveScan": "#7f7f7f",
    "BM_StdInclusiveScanPar": "#1f77b4", "BM_TbbParallelScan": "#2ca02c", "BM_OmpScan": "#bcbd22",
    "BM_ThreadFloor": "#000000", "BM_ThreadFloorSmallStacks": "#555555",
    "BM_MemReadPass": "#17becf", "BM_MemStreamWritePass": "#393b79", "BM_MemLimit": "#ff7f0e",
    "BM_CopyLimit": "#c51b7d",
}
POINT_TYPES = {
    "BM_ParallelPrefixSumPth": 5, "BM_ParallelPrefixSumPthUnpinned": 7,
    "BM_ParallelPrefixSumPthSmallStacks": 9, "BM_ChainedPrefixSum": 3,
    "BM_ChainedPrefixSumUnpinned": 2, "BM_ChainedNoCutOver": 14, "BM_TwoPhasePersistentTeam": 11,
    "BM_StdInclusiveScan": 13, "BM_StdInclusiveScanPar": 15, "BM_TbbParallelScan": 4,
    "BM_OmpScan": 6, "BM_ThreadFloor": 8, "BM_ThreadFloorSmallStacks": 10, "BM_MemReadPass": 12,
    "BM_MemStreamWritePass": 14, "BM_MemLimit": 1, "BM_CopyLimit": 12,
}
# memory passes are yardsticks, drawn dashed
YARDSTICKS = ("BM_MemReadPass", "BM_MemStreamWritePass", "BM_MemLimit", "BM_CopyLimit")
NOISY_CV = 0.20  # repetitions varying more than this are flagged


def curve(block, fam):
    dash = "dt 2" if fam in YARDSTICKS else "dt 1"
    width = 3 if fam in (SCAN, CHAINED) else 1.5
    return (f"${block} using 1:2:3:4 with yerrorlines lw {width} pt {POINT_TYPES[fam]} ps 0.8 "
            f"{dash} lc rgb '{COLORS[fam]}' title {plotting.quote(FAMILIES[fam])}")


def sci(n):
    """1000 -> '1e3'; other counts as they are."""
    text = f"{n:.0e}".replace("e+0", "e").replace("e+", "e")
    return text if float(text) == n else str(n)


def all_cores(context, threads):
    """The T that stands for all the CPUs the suite could use: its context's
    count (at most the programs' worker cap) where that was run, else the
    largest T in the file."""
    try:
        cpus = min(int(context["cpus_allowed"]), contract.load().max_workers)
    except (KeyError, ValueError):
        return max(threads)
    return cpus if cpus in threads else max(threads)


def grid(context, times):
    """(the element counts above 0, the thread counts, the T of all cores)
    of the measured points."""
    threads = sorted({k[2] for k in times})
    return sorted({k[1] for k in times if k[1] > 0}), threads, all_cores(context, threads)


def floor_time(times, t, fam="BM_ThreadFloor"):
    return times.get((fam, 0, t))


def rate(times, fam, n, t):
    """Elements per second."""
    s = times.get((fam, n, t))
    if s is None or s <= 0 or n == 0:
        return None
    return n / s


def near(threads, want):
    """want if it was run, else the largest T, with the note that says so."""
    if want in threads:
        return want, ""
    return max(threads), f" ({want} threads not run here: T = {max(threads)})"


def cut_over_of(context):
    """(the size from which the single-pass scan runs its own code, the most
    workers on which it cuts over below it), from the suite's context; None
    for what is not there."""
    size = suite_json.count_of(context, "chained_min_elements")
    return None if size is None else (size, model.cut_over_threads_of(context))


def verdict(value, want):
    """"met" or "not met" of a figure against a goal ">= X" or "<= X"."""
    op, bound = want.split()
    met = value >= float(bound) if op == ">=" else value <= float(bound)
    return "met" if met else "not met"


def goals(times, sizes, threads, tmax, cvs=None, cut_over=None):
    if not sizes:
        return ["- goal ratios: no element count above 0 was measured"]
    nmax = max(sizes)
    out = []

    def ratio(label, a, b, want):
        if a is None or b is None:
            out.append(f"- {label}: not measured")
        else:
            out.append(f"- {label}: {a / b:.3f} (goal {want}: {verdict(round(a / b, 3), want)})")

    ours = lambda n, t: times.get((SCAN, n, t))  # noqa: E731
    rl = rate(times, SCAN, nmax, tmax)
    ratio(f"N = {sci(nmax)}, T = {tmax}: throughput / memory limit", rl,
          rate(times, "BM_MemLimit", nmax, tmax), ">= 0.95")
    ratio(f"N = {sci(nmax)}, T = {tmax}: throughput / tbb::parallel_scan", rl,
          rate(times, "BM_TbbParallelScan", nmax, tmax), ">= 1.05")
    t8, note = near(threads, 8)
    ratio(f"N = 1e3, T = {t8}: time per call / thread floor{note}", ours(1000, t8),
          floor_time(times, t8), "<= 1.05")
    f1, s1 = floor_time(times, 1), times.get(("BM_StdInclusiveScan", 100000, 1))
    ratio("N = 1e5, T = 1: time per call / (thread floor + sequential std::inclusive_scan)",
          ours(100000, 1), None if f1 is None or s1 is None else f1 + s1, "<= 0.9")

    # the single-pass scan's, where the data has it
    if any(k[0] == CHAINED for k in times):
        single = rate(times, CHAINED, nmax, tmax)
        at = f"N = {sci(nmax)}, T = {tmax}"
        ratio(f"{at}: single-pass throughput / copy limit", single,
              rate(times, "BM_CopyLimit", nmax, tmax), ">= 0.95")
        ratio(f"{at}: single-pass / two-pass throughput", single, rl, ">= 1.4")
        ratio(f"{at}: single-pass throughput / tbb::parallel_scan", single,
              rate(times, "BM_TbbParallelScan", nmax, tmax), ">= 1.6")
        t4, note = near(threads, 4)
        ratio(f"N = {sci(nmax)}, T = {t4}: single-pass throughput / copy limit{note}",
              rate(times, CHAINED, nmax, t4), rate(times, "BM_CopyLimit", nmax, t4), ">= 0.9")
        out += worst_against_two_pass(times, sizes, threads, cut_over)
    if any(k[0] == "BM_CopyLimit" for k in times):
        out.append(above_copy_limit(times, cvs or {}))
    return out


def worst_against_two_pass(times, sizes, threads, cut_over=None):
    """Per T, the N of the grid where the single-pass scan does worst against
    the two-pass one; where the worst lies below the cut-over (both run the
    two-pass code there, so the ratio is the runs' noise), also the worst
    from the cut-over on."""
    out = []
    for t in threads:
        pairs = [(rate(times, CHAINED, n, t) / r2, n) for n in sizes
                 if rate(times, CHAINED, n, t) and (r2 := rate(times, SCAN, n, t))]
        label = f"T = {t}: the worst N for single-pass / two-pass throughput"
        if not pairs:
            out.append(f"- {label}: not measured")
            continue
        worst, n = min(pairs)
        line = f"- {label}: N = {sci(n)}, {worst:.3f} (goal >= 0.95: {verdict(round(worst, 3), '>= 0.95')})"
        size, most = cut_over if cut_over else (None, None)
        cuts = size is not None and model.runs_two_passes(n, t, size, most)
        above = [p for p in pairs if p[1] >= size] if cuts else []
        if cuts and above:
            w, m = min(above)
            line += (f"; from the cut-over on (N >= {size}; below it both run the "
                     f"two-pass code): N = {sci(m)}, {w:.3f}")
        out.append(line)
    return out


def cv_text(cv):
    return "one run" if cv is None else f"{cv:.0%}"


def above_copy_limit(times, cvs):
    """The largest ratio of any scan family's elements per second to the copy
    limit's at the same N and T: none should pass it by more than noise."""
    found = [(r / c, fam, n, t) for (fam, n, t) in times if fam in SCANS
             if (r := rate(times, fam, n, t)) and (c := rate(times, "BM_CopyLimit", n, t))]
    label = "the largest scan throughput / copy limit over the grid"
    if not found:
        return f"- {label}: not measured"
    top, fam, n, t = max(found)
    # met: at most 1, or above it by no more than the larger of the two cvs
    noise = max([c for c in (cvs.get((fam, n, t)), cvs.get(("BM_CopyLimit", n, t))) if c] or [0])
    met = "met" if top <= 1 + noise else "not met"
    return (f"- {label}: {top:.3f}, {FAMILIES[fam]} at N = {sci(n)}, T = {t} "
            f"(cv: {cv_text(cvs.get((fam, n, t)))} here, {cv_text(cvs.get(('BM_CopyLimit', n, t)))} "
            f"for the copy limit) (goal: above 1 by no more than noise: {met})")


def cell(value, cv, digits):
    if value is None:
        return ""
    text = f"{value:.{digits}f}"
    if cv is not None and cv > NOISY_CV:
        text += f" (cv {cv:.0%})"
    return text


def table(times, cvs, sizes, threads):
    fams = [f for f in FAMILIES if any(k[0] == f for k in times)]
    head = "| N | T | " + " | ".join(FAMILIES[f] for f in fams) + " |"
    lines = [head, "|" + " ---: |" * (len(fams) + 2)]
    for n in sizes or [0]:  # the floors alone still make a row per T
        for t in threads:
            cells = []
            for f in fams:
                if f == "BM_StdInclusiveScan" and t != 1:
                    cells.append("")
                elif f in FLOORS:
                    s = floor_time(times, t, f)
                    cells.append(cell(None if s is None else s * 1e6, cvs.get((f, 0, t)), 1))
                else:
                    r = rate(times, f, n, t)
                    cells.append(cell(None if r is None else r / 1e9, cvs.get((f, n, t)), 3))
            lines.append(f"| {sci(n)} | {t} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def strongest_peers(times, sizes, tmax, count=2):
    """The peers with the highest geometric mean of elements per second over
    N (sequential std::inclusive_scan at T = 1, the others at tmax)."""
    scores = []
    for fam in PEERS:
        t = 1 if fam == "BM_StdInclusiveScan" else tmax
        rates = [r for n in sizes if (r := rate(times, fam, n, t))]
        if rates:
            scores.append((sum(math.log(r) for r in rates) / len(rates), fam))
    return [fam for _, fam in sorted(scores, reverse=True)[:count]]


def point(x, key, seconds, spreads, value):
    """(x, y, low, high) of a picture: value(seconds) of the key's median,
    with the spread of its repetitions (value falls as the time grows)."""
    low_s, high_s = spreads.get(key, (seconds, seconds))[:2]
    return (x, value(seconds), value(high_s), value(low_s) if low_s > 0 else value(seconds))


def subtitle(context, spreads):
    """The machine and how each point was made: the second line of a title."""
    host = context.get("host_name", "an unnamed host")
    cpus = context.get("cpus_allowed") or context.get("num_cpus", "?")
    counts = sorted({v[2] for v in spreads.values()})
    how = {v[3] for v in spreads.values()}
    if not counts:
        runs = "one run per point"
    else:
        n = str(counts[0]) if len(counts) == 1 else f"{counts[0]}-{counts[-1]}"
        bars = "fastest to slowest" if how == {"min-max"} else \
            "median -/+ standard deviation" if how == {"sd"} else "spread of the repetitions"
        runs = f"median of {n} repetitions, bars {bars}"
    return f"{host} ({cpus} CPUs), {runs}"


def plot_families(header, fams, rows_of, stem, size):
    """One curve per family of fams for which rows_of(family) gives points;
    no picture when none does."""
    body, curves = header, []
    for i, fam in enumerate(fams):
        rows = rows_of(fam)
        if rows:
            body += plotting.datablock(f"f{i}", rows)
            curves.append(curve(f"f{i}", fam))
    if not curves:
        return f"nothing to draw in {os.path.basename(stem)}: none of its families was measured"
    body += "plot " + ", ".join(curves) + "\n"
    return plotting.render(body, stem, size=size)


def plot_throughput(times, spreads, context, sizes, tmax, out_dir):
    """The two scans, the strongest peers and both limits at all cores."""
    shown = [SCAN, CHAINED] + strongest_peers(times, sizes, tmax) + ["BM_MemLimit", "BM_CopyLimit"]

    def rows_of(fam):
        t = 1 if fam == "BM_StdInclusiveScan" else tmax
        return [point(n, (fam, n, t), times[(fam, n, t)], spreads, lambda s, n=n: n / s)
                for n in sizes if rate(times, fam, n, t)]

    fams = [f for f in FAMILIES if f in shown]
    sequential = " (sequential std::inclusive_scan: T = 1)" \
        if "BM_StdInclusiveScan" in fams and rows_of("BM_StdInclusiveScan") else ""
    header = ("set logscale xy\nset grid\nset key below maxrows 3\nset format x '1e%L'\n"
              f"set xrange [{min(sizes) / 1.5}:{max(sizes) * 1.5}]\n"
              "set xlabel 'elements N'\nset ylabel 'elements per second'\n"
              "set title " + plotting.quote(f"Elements per second at T = {tmax} threads{sequential}\n"
                                            + subtitle(context, spreads)) + "\n")
    return plot_families(header, fams, rows_of, os.path.join(out_dir, "bench-throughput"),
                         (1000, 700))


def plot_speedup(times, spreads, context, nmax, threads, out_dir):
    base = times.get(("BM_StdInclusiveScan", nmax, 1))
    if base is None:
        return "no sequential std::inclusive_scan at the largest N"
    header = ("set grid\nset key below maxrows 3\nset xlabel 'threads T'\n"
              "set ylabel 'speedup over sequential std::inclusive_scan'\n"
              f"set xrange [0:{max(threads) + 1}]\nset yrange [0:*]\n"
              "set title " + plotting.quote("Speedup over sequential std::inclusive_scan at "
                                            f"N = {sci(nmax)}\n" + subtitle(context, spreads))
              + "\n")
    fams = [f for f in FAMILIES if f not in ("BM_StdInclusiveScan", "BM_MemReadPass",
                                               "BM_MemStreamWritePass", "BM_ChainedNoCutOver")
            + FLOORS]

    def rows_of(fam):
        return [point(t, (fam, nmax, t), times[(fam, nmax, t)], spreads, lambda s: base / s)
                for t in threads if (fam, nmax, t) in times]

    return plot_families(header, fams, rows_of, os.path.join(out_dir, "bench-speedup"), (1000, 650))


def main(argv=None):
    p = OptionParser(prog="bench_plots", description=__doc__.splitlines()[0])
    p.add_argument("json", nargs="+", help="output of prefixsum_bench --benchmark_format=json "
                   "(several files, as tools/bench_suite.sh writes them, are merged)")
    p.add_argument("--out", default=None, metavar="DIR",
                   help="folder for the pictures (default: the folder of the first JSON file)")
    args = p.parse_args(argv)
    out_dir = args.out if args.out is not None else os.path.dirname(args.json[0]) or "."

    try:
        documents = [suite_json.read(path) for path in args.json]
    except suite_json.SuiteError as e:
        raise Failure(2, str(e)) from None
    context, times, cvs = suite_json.suite_times(documents)
    spreads = suite_json.suite_spreads(documents)
    if not times:
        raise Failure(2, f"no results of prefixsum_bench in {' '.join(args.json)} (no benchmark "
                         f"named BM_Family/N:n/T:t/real_time)")
    check_out_dir(out_dir)
    sizes, threads, tmax = grid(context, times)
    print(table(times, cvs, sizes, threads))
    print("\n".join(goals(times, sizes, threads, tmax, cvs, cut_over_of(context))))

    if not plotting.have_gnuplot():
        print(f"bench_plots: gnuplot not found; install the Debian package "
              f"{plotting.GNUPLOT_PACKAGE} for the pictures", file=sys.stderr)
        return 0
    if not sizes:
        print("bench_plots: no pictures: only the thread floor (N = 0) was measured",
              file=sys.stderr)
        return 0
    os.makedirs(out_dir, exist_ok=True)
    for problem in (plot_throughput(times, spreads, context, sizes, tmax, out_dir),
                    plot_speedup(times, spreads, context, max(sizes), threads, out_dir)):
        if problem:
            print(f"bench_plots: warning: {problem}", file=sys.stderr)
    return 0


def entry():
    try:
        return main()
    except Failure as e:
        print(f"bench_plots: {e.message}", file=sys.stderr)
        return e.status
    except contract.ContractError as e:
        print(f"bench_plots: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(entry())
