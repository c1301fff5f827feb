#!/usr/bin/env python3
"""Sets the results of two machines (or two runs) side by side, each figure
a ratio of two times measured in one run of one machine, so that machines
of different bandwidth compare.

    python3 tools/compare.py docs docs/machines/family26-b47b58a --out DIR

A and B are each a suite JSON file, a sweep.json, or a folder holding the
suite's JSON files (bench-*.json, goals.json: in it or in its bench/) and/or
a sweep.json (in it or in its sweep/). Each row names its ratio, which time
is divided by which, and what its value means:

  the suite, at one T (--threads; default all the CPUs the suite could use),
  against N, each from one file (of a folder's, the goals run where it
  holds both, else the first of the grid's):
    memory limit ÷ two-pass scan    BM_MemLimit's time ÷ BM_ParallelPrefixSumPth's
    copy limit ÷ single-pass scan   BM_CopyLimit's time ÷ BM_ChainedPrefixSum's
    thread floor ÷ two-pass scan    BM_ThreadFloor's at N = 0 ÷ the scan's
  (1: the scan takes the limit's time; below 1: it is slower than its limit)
  the sweep, every point both measured: a model's time ÷ the measured time
  (1: the model's time; below 1: the call took longer), for each model a
  sweep records, by the name its rows give it:
    predicted    the prediction from terms measured apart (predicted_call_s)
    floor+memory the thread floor + the memory-bound time
                 (floor_memory_efficiency; model_efficiency where the rows
                 add no other term)
    breakdown    floor + memory + the terms read from the call's own phases
                 (breakdown_call_s; model_efficiency where model_terms names
                 more than floor, memory and exchange)

A sweep's model is set only against the same model of the other sweep, and
at a point only where both rows name the same terms for it (predicted_terms,
breakdown_terms; model_terms in older files). An older sweep has no
prediction: against a newer one only a breakdown both record compares, and
two sweeps that share no model are refused (status 2) unless --model none
leaves the sweep out. Every figure, model or point that only one input
holds, or that the two hold with other terms, is named
on standard error, never dropped silently.

Prints a table (--markdown: as Markdown) with A, B and B ÷ A (above 1: B's
ratio is the higher), each headed by its name (--names A,B; default the last
part of each path), the commits its files record and, where they record it,
how many CPUs other processes kept busy while it ran; with --out DIR draws
DIR/compare.{svg,png}. Status 2 for an input that does not read, for two
inputs with no figure in common, and for two sweeps with no model in common.
"""

import argparse
import glob
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import bench_plots  # noqa: E402
from prefixsum_tools import contract, files, plotting, scaling, suite_json  # noqa: E402
from prefixsum_tools.failure import Failure, OptionParser  # noqa: E402

SCAN, CHAINED = bench_plots.SCAN, bench_plots.CHAINED
FLOOR = "BM_ThreadFloor"
SUITE_READS = "1: at the limit; below 1: slower than it"
FLOOR_READS = "1: the call is all floor; below 1: longer than it"
# (name, family, limit, how it reads): the limit's time ÷ the family's at the same N and T
SUITE_FIGURES = (("memory limit ÷ two-pass scan, time a call", SCAN, "BM_MemLimit", SUITE_READS),
                 ("copy limit ÷ single-pass scan, time a call", CHAINED, "BM_CopyLimit",
                  SUITE_READS),
                 ("thread floor ÷ two-pass scan, time a call", SCAN, FLOOR, FLOOR_READS))
SWEEP_READS = "1: as the model; below 1: the call took longer"
# the sweep's models, by the name --model takes: (what the rows call it, the row's model ÷ measured)
BASE_TERMS = {"floor", "memory", "exchange"}


def _positive(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x) and x > 0


def _over_call(row, column):
    value, call = row.get(column), row.get("call_s")
    return value / call if _positive(value) and _positive(call) else None


def _efficiency(row, column):
    value = row.get(column)
    return value if _positive(value) else None


def _adds_phases(row):
    """Whether the row's model_efficiency adds the terms of its own phases."""
    terms = row.get("model_terms")
    return isinstance(terms, list) and not set(terms) <= BASE_TERMS


def _floor_memory(row):
    # blank where the row's model adds nothing to floor + memory
    value = _efficiency(row, "floor_memory_efficiency")
    if value is not None or _adds_phases(row):
        return value
    return _efficiency(row, "model_efficiency")


def _breakdown(row):
    if "breakdown_call_s" in row:
        return _over_call(row, "breakdown_call_s")
    return _efficiency(row, "model_efficiency") if _adds_phases(row) else None


def terms_of(row, model):
    """The terms a row names for a model (predicted_terms, breakdown_terms;
    an older row's model_terms), () where it names none."""
    column = {"predicted": "predicted_terms",
              "breakdown": "breakdown_terms" if "breakdown_terms" in row else "model_terms"}
    terms = row.get(column.get(model, ""))
    return tuple(terms) if isinstance(terms, list) else ()


MODELS = {
    "predicted": ("predicted ÷ measured", lambda r: _over_call(r, "predicted_call_s")),
    "floor+memory": ("floor + memory ÷ measured", _floor_memory),
    "breakdown": ("phases' breakdown ÷ measured", _breakdown),
}
COLOURS = ("#d62728", "#008080", "#000000", "#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd",
           "#8c564b")


def sweep_figure(model):
    return f"sweep: {MODELS[model][0]}, time a call"


def is_sweep(name):
    return name.startswith("sweep: ")


def busy_of(value):
    # a suite's context may keep it as text
    if isinstance(value, str):
        try:
            value = float(value)
        except ValueError:
            return None
    ok = isinstance(value, (int, float)) and not isinstance(value, bool) and \
        math.isfinite(value) and value >= 0
    return value if ok else None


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

    def busy(self):
        """The most CPUs other processes kept busy over the runs, where the
        files record it (the suite's context, the sweep's rows or machine)."""
        found = [busy_of(d.get("context", {}).get("other_cpus_busy")) for d in self.documents]
        if self.sweep:
            found.append(busy_of(self.sweep.get("machine", {}).get("other_cpus_busy")))
            found += [busy_of(r.get("other_cpus_busy")) for r in self.sweep["rows"]]
        found = [b for b in found if b is not None]
        return max(found) if found else None

    def heading(self):
        busy = self.busy()
        return f"{self.label} ({self.commit}" + \
            (f"; other CPUs busy up to {busy:.2f}" if busy is not None else "") + ")"


def inputs(path):
    """(suite files, sweep.json or None) of a file or folder."""
    if os.path.isdir(path):
        suite = folder_suite(path) or folder_suite(os.path.join(path, "bench"))
        sweep = next((p for p in (os.path.join(path, "sweep.json"),
                                  os.path.join(path, "sweep", "sweep.json"))
                      if os.path.isfile(p)), None)
        if not suite and not sweep:
            raise Failure(2, f"{path} holds no bench-*.json, goals.json nor sweep.json (nor in "
                             f"its bench/ or sweep/)")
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


def folder_suite(folder):
    """The suite's files of a folder: the goals runs (goals*.json: their
    points ran side by side, with more repetitions), then the grid's
    bench-*.json for the points they lack."""
    goals = sorted(glob.glob(os.path.join(folder, "goals*.json")))
    return goals + sorted(glob.glob(os.path.join(folder, "bench-*.json")))


def suite_figures(results):
    """{(figure, N, T): value} of the suite's files, each value from one file."""
    out = {}
    for d in results.documents:
        _, times, _ = suite_json.suite_times([d])
        for name, fam, limit, _ in SUITE_FIGURES:
            for (f, n, t), seconds in times.items():
                if f != fam or n == 0 or seconds <= 0:
                    continue
                bound = times.get((limit, 0 if limit == FLOOR else n, t))
                if bound:
                    out.setdefault((name, n, t), bound / seconds)
    return out


def sweep_models(results, terms=None):
    """{model: {(scan, elements, threads, ranks): model ÷ measured}} of the
    sweep, each model the rows record; terms, where given, gets the terms
    each point names for it."""
    out = {}
    for r in results.sweep["rows"] if results.sweep else []:
        key = (r.get("scan", "two-pass"), r.get("elements"), r.get("threads"), r.get("ranks", 1))
        for model, (_, value_of) in MODELS.items():
            value = value_of(r)
            if value is not None:
                out.setdefault(model, {})[key] = value
                if terms is not None:
                    terms.setdefault(model, {})[key] = terms_of(r, model)
    return out


def models_compared(ma, mb, a, b, want, dropped, refuse=True):
    """The models both sweeps record (or want alone); refuses two sweeps with
    models but none in common (refuse False: names them left out)."""
    def named(m):
        return ", ".join(sorted(m)) or "no model"
    if want == "none":
        return []
    if want is not None:
        missing = [r.label for r, m in ((a, ma), (b, mb)) if want not in m]
        if missing:
            raise Failure(2, f"--model {want}: not recorded by {' and '.join(missing)} (A records "
                             f"{named(ma)}; B records {named(mb)})")
        return [want]
    common = [m for m in MODELS if m in ma and m in mb]
    if ma and mb and not common:
        why = (f"two different models, not set against each other: A ({a.label}) "
               f"records {named(ma)}, B ({b.label}) records {named(mb)}")
        if refuse:
            raise Failure(2, f"{why} (--model none compares the suite alone)")
        dropped.append(f"the sweep: {why}; left out")
        return []
    for r, mine, other in ((a, ma, mb), (b, mb, ma)):
        if mine and not other:
            dropped.append(f"the sweep: only {r.label} has one with a model; left out")
            continue
        for m in mine:
            if m not in other:
                dropped.append(f"{sweep_figure(m)}: only {r.label}'s sweep records "
                               f"this model; left out")
    return common


def points_text(points):
    return ", ".join(points[:6]) + (f" and {len(points) - 6} more" if len(points) > 6 else "")


def note_dropped(name, only_a, only_b, a, b, where, dropped):
    for r, only in ((a, only_a), (b, only_b)):
        if only:
            dropped.append(f"{name}: only {r.label} has {points_text(only)}{where}; left out")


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


def rows(a, b, threads=None, model=None, dropped=None, refuse=True):
    """[(figure, point text, A, B, key, how it reads)] of every figure both
    inputs have, and the suite's T; what only one has goes to dropped (and
    two sweeps of different models, where refuse is False)."""
    dropped = [] if dropped is None else dropped
    sa, sb = suite_figures(a), suite_figures(b)
    t = suite_threads(sa, sb, threads, a.context())
    out = []
    for name, fam, limit, reads in SUITE_FIGURES:
        na = {k[1] for k in sa if k[0] == name and k[2] == t}
        nb = {k[1] for k in sb if k[0] == name and k[2] == t}
        for n in sorted(na & nb):
            out.append((name, f"N = {bench_plots.sci(n)}, T = {t}", sa[(name, n, t)],
                        sb[(name, n, t)], (n, t), reads))
        if t is not None:
            note_dropped(name, [f"N = {bench_plots.sci(n)}" for n in sorted(na - nb)],
                         [f"N = {bench_plots.sci(n)}" for n in sorted(nb - na)], a, b,
                         f" at T = {t} ({fam} and {limit} in one file)", dropped)
        elif any(k[0] == name for k in list(sa) + list(sb)):
            dropped.append(f"{name}: no T measured in both; left out")
    ta, tb = {}, {}
    ma, mb = sweep_models(a, ta), sweep_models(b, tb)
    for m in models_compared(ma, mb, a, b, model, dropped, refuse):
        wa, wb = ma[m], mb[m]
        name = sweep_figure(m)
        differ = []
        for key in sorted(set(wa) & set(wb), key=point_order):
            # one name, other terms (a term added or left out): not the same model
            if ta[m][key] and tb[m][key] and ta[m][key] != tb[m][key]:
                differ.append((key, ta[m][key], tb[m][key]))
                continue
            out.append((name, sweep_point(key), wa[key], wb[key], key, SWEEP_READS))
        for key, terms_a, terms_b in differ:
            dropped.append(f"{name}: {sweep_point(key)}: A adds {' + '.join(terms_a)}, B adds "
                           f"{' + '.join(terms_b)}: not the same model; left out")
        note_dropped(name, [sweep_point(k) for k in sorted(set(wa) - set(wb), key=point_order)],
                     [sweep_point(k) for k in sorted(set(wb) - set(wa), key=point_order)],
                     a, b, "", dropped)
    return out, t


def point_order(key):
    return (key[0] != "two-pass", key[0], key[3], key[1], key[2])


def sweep_point(key):
    scan, n, threads, ranks = key
    return f"{scaling.SCAN_NAMES.get(scan, scan)}, N = {bench_plots.sci(n)}, T = {threads}" + \
        (f", {ranks} ranks" if ranks != 1 else "")


def table(a, b, found, markdown):
    head = ["figure", "point", "reads", f"A: {a.heading()}", f"B: {b.heading()}", "B ÷ A"]
    body = [[name, where, reads, f"{va:.3g}", f"{vb:.3g}", f"{vb / va:.3f}"]
            for name, where, va, vb, _, reads in found]
    if markdown:
        return "\n".join(["| " + " | ".join(head) + " |",
                          "| --- | --- | --- | ---: | ---: | ---: |"] +
                         ["| " + " | ".join(r) + " |" for r in body]) + "\n"
    widths = [max(len(r[k]) for r in [head] + body) for k in range(len(head))]
    return "\n".join("  ".join(c.ljust(w) if k < 3 else c.rjust(w)
                               for k, (c, w) in enumerate(zip(r, widths))).rstrip()
                     for r in [head] + body) + "\n"


def picture(a, b, found, t, stem):
    """The suite's figures against N at T, the sweep's against threads; A
    solid, B dashed, a colour per figure."""
    panels = []
    suite = [r for r in found if not is_sweep(r[0])]
    sweep = [r for r in found if is_sweep(r[0])]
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
        suite_title = f"the suite at T = {t}: a limit's time ÷ the scan's time"
        panels.append("set logscale x\nset format x '1e%L'\nset xlabel 'elements N'\n"
                      "set ylabel \"the limit's time ÷ the scan's (1: at the limit)\"\n"
                      f"set title {plotting.quote(suite_title)}\n"
                      "plot " + ", ".join(plots) + "\nunset logscale x\nset format x\n")
    if sweep:
        keys = list(dict.fromkeys((r[0], r[4][0], r[4][1], r[4][3]) for r in sweep))
        models = list(dict.fromkeys(r[0] for r in sweep))
        groups = [((f"{name[len('sweep: '):].split(',')[0]}, " if len(models) > 1 else "")
                   + f"{scaling.SCAN_NAMES.get(s, s)}, N = {bench_plots.sci(n)}"
                   + (f", {p} ranks" if p != 1 else ""),
                   [r for r in sweep if (r[0], r[4][0], r[4][1], r[4][3]) == (name, s, n, p)])
                  for name, s, n, p in keys]
        plots = curves(groups, lambda key: key[2], "w")
        which = " and ".join(m[len("sweep: "):].split(",")[0] for m in models)
        panels.append("set xlabel 'threads T'\n"
                      "set ylabel \"the model's time ÷ the measured (1: as the model)\"\n"
                      f"set title {plotting.quote(f'the sweep: {which}, time a call')}\n"
                      "plot " + ", ".join(plots) + "\n")
    head = (f"set multiplot layout {len(panels)},1 title "
            + plotting.quote(f"A: {a.heading()}, solid; B: {b.heading()}, "
                             "dashed\neach figure a ratio of two times of one run")
            + "\nset grid\nset key outside right top\nset yrange [0:*]\n")
    return plotting.render(body + head + "".join(panels), stem, size=(1100, 450 * len(panels) + 60))


def main(argv=None):
    p = OptionParser(prog="compare", description=__doc__,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("a", metavar="A", help="a suite JSON file, a sweep.json, or a folder of them")
    p.add_argument("b", metavar="B", help="the same for the other machine")
    p.add_argument("--threads", type=int, default=None, metavar="T",
                   help="the suite's T (default: all the CPUs the suite could use)")
    p.add_argument("--model", default=None, choices=list(MODELS) + ["none"],
                   help="the sweep's model to set side by side (default: every model both "
                        "sweeps record; none: leave the sweep out)")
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
    dropped = []
    found, t = rows(a, b, args.threads, args.model, dropped)
    for line in dropped:
        print(f"compare: {line}", file=sys.stderr)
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
