#!/usr/bin/env python3
"""Sets the results of two machines (or two runs) side by side, each figure
as a share of a limit measured in its own run, so that machines of different
bandwidth compare.

    python3 tools/compare.py docs docs/machines/family26-1257cd6 --out DIR

A and B are each a suite JSON file, a sweep.json, or a folder holding the
suite's bench-*.json (in it or in its bench/) and/or a sweep.json (in it or
in its sweep/). Figures, each the limit's time ÷ the figure's time (1: at
the limit):

  the suite, at one T (--threads; default all the CPUs the suite could use),
  against N, each from one file (the scan and its limit in one process):
    two-pass scan ÷ memory limit    BM_MemLimit ÷ BM_ParallelPrefixSumPth
    single-pass scan ÷ copy limit   BM_CopyLimit ÷ BM_ChainedPrefixSum
    two-pass scan ÷ thread floor    BM_ThreadFloor at N = 0 ÷ the scan
  the sweep, every point both measured: model ÷ measured (the point's own
  thread floor + memory-bound time ÷ its time).

Prints a table (--markdown: as Markdown) with A, B and B ÷ A, each headed by
its name (--names A,B; default the last part of each path) and the commits
its files record, and with --out DIR draws DIR/compare.{svg,png}. Status 2 for an input that does not read or
two inputs with no figure in common.
"""

import glob
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import bench_plots  # noqa: E402
from prefixsum_tools import contract, files, plotting, scaling, suite_json  # noqa: E402
from prefixsum_tools.failure import Failure, OptionParser  # noqa: E402

SCAN, CHAINED = bench_plots.SCAN, bench_plots.CHAINED
FLOOR = "BM_ThreadFloor"
# (name, family, limit): the limit's time ÷ the family's at the same N and T
SUITE_FIGURES = (("two-pass scan ÷ memory limit", SCAN, "BM_MemLimit"),
                 ("single-pass scan ÷ copy limit", CHAINED, "BM_CopyLimit"),
                 ("two-pass scan ÷ thread floor", SCAN, FLOOR))
SWEEP_FIGURE = "sweep: model ÷ measured"
COLOURS = ("#d62728", "#008080", "#000000", "#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd",
           "#8c564b")


class Results:
    """What one input holds: the suite's documents and a sweep.json."""

    def __init__(self, path):
        self.path = path
        self.suite_files, self.sweep_file = inputs(path)
        try:
            self.documents = [suite_json.read(p) for p in self.suite_files]
            self.sweep = files.read_sweep(self.sweep_file) if self.sweep_file else None
        except (suite_json.SuiteError, files.SweepError) as e:
            raise Failure(2, str(e)) from None
        commits = {suite_json.recorded(d)[0] for d in self.documents}
        if self.sweep:
            commits.add(files.recorded(self.sweep)[0])
        commits = sorted(c for c in commits if c)
        self.label = os.path.basename(os.path.normpath(path)) or path
        self.commit = ", ".join(commits) if commits else "no commit recorded"
        if self.sweep and files.interrupted(self.sweep):
            self.commit += "; sweep interrupted"

    def context(self):
        context = {}
        for d in self.documents:
            for k, v in d.get("context", {}).items():
                context.setdefault(k, v)
        return context


def inputs(path):
    """(suite files, sweep.json or None) of a file or folder."""
    if os.path.isdir(path):
        suite = sorted(glob.glob(os.path.join(path, "bench-*.json"))) or \
            sorted(glob.glob(os.path.join(path, "bench", "bench-*.json")))
        sweep = next((p for p in (os.path.join(path, "sweep.json"),
                                  os.path.join(path, "sweep", "sweep.json"))
                      if os.path.isfile(p)), None)
        if not suite and not sweep:
            raise Failure(2, f"{path} holds no bench-*.json and no sweep.json (nor in its bench/ "
                             f"or sweep/)")
        return suite, sweep
    if not os.path.exists(path):
        raise Failure(2, f"{path}: no such file or folder")
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise Failure(2, f"cannot read {path}: {getattr(e, 'strerror', None) or e}") from None
    data = None
    try:
        data = suite_json.load_json(text, path, suite_json.SuiteError)
        if isinstance(data, dict) and "rows" in data and "benchmarks" not in data:
            files.parse_sweep(text, path)
            return [], path
        suite_json.parse(text, path)
        return [path], None
    except (suite_json.SuiteError, files.SweepError) as e:
        neither = not isinstance(data, dict) or not {"rows", "benchmarks"} & set(data)
        raise Failure(2, f"{e}, nor a sweep.json" if neither else str(e)) from None


def suite_figures(results):
    """{(figure, N, T): value} of the suite's files, each value from one file."""
    out = {}
    for d in results.documents:
        _, times, _ = suite_json.suite_times([d])
        for name, fam, limit in SUITE_FIGURES:
            for (f, n, t), seconds in times.items():
                if f != fam or n == 0 or seconds <= 0:
                    continue
                bound = times.get((limit, 0 if limit == FLOOR else n, t))
                if bound:
                    out.setdefault((name, n, t), bound / seconds)
    return out


def sweep_figures(results):
    """{(scan, elements, threads, ranks): model ÷ measured} of the sweep."""
    out = {}
    for r in results.sweep["rows"] if results.sweep else []:
        value = r.get("model_efficiency", "")
        if isinstance(value, (int, float)) and value > 0:
            out[(r.get("scan", "two-pass"), r.get("elements"), r.get("threads"),
                 r.get("ranks", 1))] = value
    return out


def suite_threads(a, b, want, context):
    """The T at which the suite's figures are set side by side."""
    common = {k[2] for k in a} & {k[2] for k in b}
    if want is not None:
        if want not in common:
            raise Failure(2, f"--threads {want}: not measured in both (they share "
                             f"{', '.join(map(str, sorted(common))) or 'no T'})")
        return want
    if not common:
        return None
    return bench_plots.all_cores(context, sorted(common))


def rows(a, b, threads=None):
    """[(figure, point text, A, B)] of every figure both inputs have, and the
    suite's T."""
    sa, sb = suite_figures(a), suite_figures(b)
    t = suite_threads(sa, sb, threads, a.context())
    out = []
    for name, _, _ in SUITE_FIGURES:
        for n in sorted({k[1] for k in sa if k[0] == name and k[2] == t} &
                        {k[1] for k in sb if k[0] == name and k[2] == t}):
            out.append((name, f"N = {bench_plots.sci(n)}, T = {t}", sa[(name, n, t)],
                        sb[(name, n, t)], (n, t)))
    wa, wb = sweep_figures(a), sweep_figures(b)
    for key in sorted(set(wa) & set(wb), key=lambda k: (k[0] != "two-pass", k[0], k[3], k[1], k[2])):
        scan, n, threads_, ranks = key
        where = f"{scaling.SCAN_NAMES.get(scan, scan)}, N = {bench_plots.sci(n)}, T = {threads_}" + \
            (f", {ranks} ranks" if ranks != 1 else "")
        out.append((SWEEP_FIGURE, where, wa[key], wb[key], key))
    return out, t


def table(a, b, found, markdown):
    head = ["figure", "point", f"A: {a.label} ({a.commit})", f"B: {b.label} ({b.commit})", "B ÷ A"]
    body = [[name, where, f"{va:.3g}", f"{vb:.3g}", f"{vb / va:.3f}"]
            for name, where, va, vb, _ in found]
    if markdown:
        return "\n".join(["| " + " | ".join(head) + " |", "| --- | --- | ---: | ---: | ---: |"] +
                         ["| " + " | ".join(r) + " |" for r in body]) + "\n"
    widths = [max(len(r[k]) for r in [head] + body) for k in range(len(head))]
    return "\n".join("  ".join(c.ljust(w) if k < 2 else c.rjust(w)
                               for k, (c, w) in enumerate(zip(r, widths))).rstrip()
                     for r in [head] + body) + "\n"


def picture(a, b, found, t, stem):
    """The suite's figures against N at T, the sweep's against threads; A
    solid, B dashed, a colour per figure."""
    panels = []
    suite = [r for r in found if r[0] != SWEEP_FIGURE]
    sweep = [r for r in found if r[0] == SWEEP_FIGURE]
    body = ""

    def curves(groups, x_of, prefix):
        plots = []
        for i, (title, mine) in enumerate(groups):
            colour = COLOURS[i % len(COLOURS)]
            for j, (side, label) in enumerate(((2, a.label), (3, b.label))):
                block = f"{prefix}{i}_{j}"
                nonlocal body
                body += plotting.datablock(block, sorted((x_of(r[4]), r[side]) for r in mine))
                plots.append(f"${block} using 1:2 with linespoints lw 2 pt {5 + 2 * j} "
                             f"dt {1 + 3 * j} lc rgb '{colour}' "
                             f"title {plotting.quote(f'{title}: {label}')}")
        return plots

    if suite:
        groups = [(name, [r for r in suite if r[0] == name])
                  for name in dict.fromkeys(r[0] for r in suite)]
        plots = curves(groups, lambda key: key[0], "s")
        panels.append("set logscale x\nset format x '1e%L'\nset xlabel 'elements N'\n"
                      f"set title {plotting.quote(f'the suite at T = {t}: limit time ÷ time')}\n"
                      "plot " + ", ".join(plots) + "\nunset logscale x\nset format x\n")
    if sweep:
        keys = list(dict.fromkeys((r[4][0], r[4][1], r[4][3]) for r in sweep))
        groups = [(f"{scaling.SCAN_NAMES.get(s, s)}, N = {bench_plots.sci(n)}"
                   + (f", {p} ranks" if p != 1 else ""),
                   [r for r in sweep if (r[4][0], r[4][1], r[4][3]) == (s, n, p)])
                  for s, n, p in keys]
        plots = curves(groups, lambda key: key[2], "w")
        panels.append("set xlabel 'threads T'\n"
                      f"set title {plotting.quote('the sweep: model ÷ measured')}\n"
                      "plot " + ", ".join(plots) + "\n")
    head = (f"set multiplot layout {len(panels)},1 title "
            + plotting.quote(f"A: {a.label} ({a.commit}), solid; B: {b.label} ({b.commit}), "
                             "dashed\neach figure a share of a limit measured in its own run")
            + "\nset grid\nset key outside right top\nset yrange [0:*]\n"
              "set ylabel 'share of the limit'\n")
    return plotting.render(body + head + "".join(panels), stem, size=(1100, 450 * len(panels) + 60))


def main(argv=None):
    p = OptionParser(prog="compare", description=__doc__.splitlines()[0])
    p.add_argument("a", metavar="A", help="a suite JSON file, a sweep.json, or a folder of them")
    p.add_argument("b", metavar="B", help="the same for the other machine")
    p.add_argument("--threads", type=int, default=None, metavar="T",
                   help="the suite's T (default: all the CPUs the suite could use)")
    p.add_argument("--names", default=None, metavar="A,B",
                   help="what to call A and B (default: the last part of each path)")
    p.add_argument("--markdown", action="store_true", help="the table as Markdown")
    p.add_argument("--out", default=None, metavar="DIR", help="draw DIR/compare.{svg,png}")
    args = p.parse_args(argv)
    a, b = Results(args.a), Results(args.b)
    if args.names is not None:
        names = args.names.split(",")
        if len(names) != 2 or not all(n.strip() for n in names):
            raise Failure(2, f"--names {args.names!r}: give two names, A,B")
        a.label, b.label = (n.strip() for n in names)
    found, t = rows(a, b, args.threads)
    if not found:
        raise Failure(2, f"{args.a} and {args.b} have no figure in common")
    sys.stdout.write(table(a, b, found, args.markdown))
    if args.out is None:
        return 0
    files.check_out_dir(args.out)
    if not plotting.have_gnuplot():
        print(f"compare: gnuplot not found; install the Debian package {plotting.GNUPLOT_PACKAGE} "
              f"for the picture", file=sys.stderr)
        return 0
    os.makedirs(args.out, exist_ok=True)
    problem = picture(a, b, found, t, os.path.join(args.out, "compare"))
    if problem:
        print(f"compare: warning: {problem}", file=sys.stderr)
    return 0


def entry():
    try:
        return main()
    except Failure as e:
        print(f"compare: {e.message}", file=sys.stderr)
        return e.status
    except contract.ContractError as e:
        print(f"compare: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(entry())
