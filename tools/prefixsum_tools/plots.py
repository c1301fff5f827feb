"""The sweep's pictures: speedup and efficiency with the speedup the
prediction allows, the prediction (terms measured apart) beside the measured
time per call with predicted/measured, the breakdown of each call read from
its phases, and (weak scaling) time per call against ranks.
Every point is the median of its runs, with bars from the fastest to the
slowest run."""

import os

from . import phases, plotting, stats
from .model import COMMUNICATION_COLUMN, EXCHANGE_COLUMN, shown_term_columns
from .scaling import SCAN_NAMES, by_elements

# colours that stay apart on screen and in print, one per series
PALETTE = ("#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2",
           "#17becf", "#bcbd22", "#7f7f7f")
POINTS = (7, 5, 9, 11, 13, 15)
# the single-pass scan's curves beside the two-pass ones: dashed
CHAINED_DASH = "dt 4"
# the model picture's colours per design: measured, model, floor, memory-bound
MODEL_COLOURS = {None: (PALETTE[1], PALETTE[0], "#000000", PALETTE[3]),
                 "two-pass": (PALETTE[1], PALETTE[0], "#000000", PALETTE[3]),
                 "chained": (PALETTE[2], PALETTE[7], PALETTE[9], PALETTE[4])}


def style(i):
    return f"lc rgb '{PALETTE[i % len(PALETTE)]}' pt {POINTS[i % len(POINTS)]}"


def y_top(values, least):
    """The top of a y axis that shows the data, not an ideal line far above it."""
    return max([least] + [1.2 * v for v in values if v == v])


# the prediction's terms as the pictures name them
MODEL_TERM_WORDS = {"floor_call_s": "thread floor", "read_call_s": "read pass",
                    "copy_call_s": "copy limit", "first_touch_call_s": "first touch",
                    "fresh_call_s": "fresh workers", "kernel_call_s": "kernel",
                    EXCHANGE_COLUMN: "exchange"}


class SweepPictures:
    """Draws the pictures of the rows into the output folder."""

    def __init__(self, out_dir, machine, rows, distributed, with_model, weak=False):
        self.out_dir = out_dir
        self.machine = machine
        self.rows = rows
        self.distributed = distributed
        self.with_model = with_model
        self.weak = weak
        self.written = []
        # the designs of the rows, None for rows that name none (the default)
        self.scans = list(dict.fromkeys(r.get("scan") for r in rows))

    def by_elements(self):
        return by_elements(self.rows, self.weak)

    def by_design(self, rows):
        """(scan or None where the rows name none, its rows) of a group."""
        scans = list(dict.fromkeys(r.get("scan") for r in rows))
        return [(s, [r for r in rows if r.get("scan") == s]) for s in scans]

    def by_threads(self, rows):
        """(threads per rank or None, rows) of a design's rows: over ranks a
        curve per thread count, so that P x T points of one worker count
        (1x2, 2x1) lie on curves of their own."""
        if not self.distributed:
            return [(None, rows)]
        return [(t, [r for r in rows if r["threads"] == t])
                for t in sorted({r["threads"] for r in rows})]

    def series(self):
        """(N, scan, threads per rank or None, rows) of each curve: per element
        count, per design, over ranks per thread count."""
        return [(n, scan, t, part) for n, rows in self.by_elements()
                for scan, mine in self.by_design(rows) for t, part in self.by_threads(mine)]

    def threads_label(self, t):
        return "" if t is None else f", {t} thread{'s' if t > 1 else ''} a rank"

    def designs(self):
        """The designs drawn, a line of the title: nothing for the default."""
        if self.scans == [None]:
            return ""
        names = [SCAN_NAMES[s] for s in self.scans]
        return f"\nthe {names[0]} scan" if len(names) == 1 else f"\nthe {' and '.join(names)} scans"

    def runs(self):
        counts = sorted({r["runs"] for r in self.rows})
        what = str(counts[0]) if len(counts) == 1 else f"{counts[0]}-{counts[-1]}"
        return f"median of {what} run{'s' if counts[-1] > 1 else ''}" + \
            (", bars from the fastest to the slowest" if counts[-1] > 1 else "")

    def title(self, what="", runs=None):
        m = self.machine
        kind = "weak" if self.weak else "strong"
        return (f"prefixsum {kind} scaling{what}{self.designs()}\n{m.get('host', 'an unnamed host')}: "
                f"{m['cpu']} ({m['cpus_allowed']} CPUs), {runs or self.runs()}")

    def x_of(self, r):
        return r["ranks"] * r["threads"]

    def elements_label(self, n):
        return f"{n:,} elements per rank" if self.weak else f"{n:,} elements"

    def plot(self):
        """Draws the pictures; returns gnuplot's complaints."""
        if not self.rows:
            return []
        problems = [self.plot_speedup()]
        if self.with_model:
            problems.append(self.plot_model())
            problems.append(self.plot_phases())
        if self.weak:
            problems.append(self.plot_weak())
        return [p for p in problems if p]

    def plot_speedup(self):
        max_x = max(self.x_of(r) for r in self.rows)
        xlabel = "ranks x threads" if self.distributed else "threads"
        # with the prediction a third panel: predicted/measured of every point
        panels = 3 if self.with_model else 2
        body = f"set multiplot layout {panels},1 title " + plotting.quote(self.title()) + "\n"
        curves_s, curves_e, curves_r, tops_s, tops_e, tops_r = [], [], [], [], [], []
        for i, (n, scan, t, rows) in enumerate(self.series()):
            base = rows[0]
            # the predicted speedup: the prediction of the sweep's base point over the point's
            model_base = next((r.get("predicted_call_s", "") for r in self.rows
                               if r["elements"] == n and r.get("scan") == scan and
                               (r["ranks"], r["threads"]) == (r["base_ranks"], r["base_threads"])),
                              base.get("predicted_call_s", ""))
            data = []
            for r in rows:
                predicted = r.get("predicted_call_s", "")
                model_speedup = (model_base / predicted if self.with_model and
                                 predicted not in ("", 0) and model_base not in ("", 0)
                                 else "NaN")
                # speedup goes as 1 / time at the point: the slowest run gives the low end
                lo, hi = (r["median_s"] / r["max_s"], r["median_s"] / r["min_s"]) \
                    if r["min_s"] > 0 else (1.0, 1.0)
                ratio = r.get("predicted_over_measured", "")
                ratio = ratio if self.with_model and ratio != "" else "NaN"
                tops_r += [ratio] if ratio != "NaN" else []
                data.append((self.x_of(r), r["speedup"], r["efficiency"], model_speedup,
                             r["speedup"] * lo, r["speedup"] * hi,
                             r["efficiency"] * lo, r["efficiency"] * hi, ratio))
                tops_s += [r["speedup"] * hi] + ([model_speedup] if model_speedup != "NaN" else [])
                tops_e.append(r["efficiency"] * hi)
            body += plotting.datablock(f"d{i}", data)
            vs = "" if (base["base_ranks"], base["base_threads"]) == (1, 1) else \
                f" (vs {base['base_ranks'] * base['base_threads']} workers)"
            design = f", {SCAN_NAMES[scan]}" if scan else ""
            dash = f" {CHAINED_DASH}" if scan == "chained" else ""
            title = plotting.quote(f"{self.elements_label(n)}{vs}{design}{self.threads_label(t)}")
            curves_s.append(f"$d{i} using 1:2:5:6 with yerrorlines lw 2{dash} {style(i)} "
                            f"title {title}")
            if self.with_model:
                # in its series' colour; one key line says what dotted means
                curves_s.append(f"$d{i} using 1:4 with lines dt 3 lw 2 {style(i)} notitle")
            curves_e.append(f"$d{i} using 1:3:7:8 with yerrorlines lw 2{dash} {style(i)} "
                            f"title {title}")
            curves_r.append(f"$d{i} using 1:9 with linespoints lw 2{dash} {style(i)} "
                            f"title {title}")
        # the axis covers the data with its bars and the model; the ideal line
        # is drawn to the top, and said so where it runs past it
        top_s, top_e = y_top(tops_s, 1.2), y_top(tops_e, 1.2)
        ideal = "ideal" if top_s >= max_x else f"ideal (past the top from {top_s:.3g} on)"
        if self.with_model:
            curves_s.append("NaN with lines dt 3 lw 2 lc rgb 'gray40' "
                            "title 'speedup the prediction allows'")
        body += (f"set key below maxrows 3\nset grid\nset xrange [0:{max_x + 1}]\n"
                 f"set yrange [0:{top_s}]\n"
                 f"set xlabel '{xlabel}'\nset ylabel 'speedup'\n"
                 f"plot x with lines dt 2 lc rgb 'gray40' title '{ideal}', " + ", ".join(curves_s) +
                 "\n"
                 f"set ylabel 'efficiency'\nset yrange [0:{top_e}]\n"
                 "plot 1 with lines dt 2 lc rgb 'gray40' title 'ideal', " + ", ".join(curves_e) + "\n")
        if self.with_model:
            body += (f"set ylabel 'predicted/measured'\nset yrange [0:{y_top(tops_r, 1.5)}]\n"
                     "plot 1 with lines dt 2 lc rgb 'gray40' title 'the call costs its terms', "
                     "0.8 with lines dt 3 lc rgb 'gray60' title '0.8 and 1.25', 1.25 with lines "
                     "dt 3 lc rgb 'gray60' notitle, " + ", ".join(curves_r) + "\n")
        return self.render(body, "speedup", (900, 1250 if self.with_model else 900))

    def plot_model(self):
        groups = self.by_elements()
        max_x = max(self.x_of(r) for r in self.rows)
        terms = " + ".join(MODEL_TERM_WORDS[c]
                           for c in shown_term_columns(self.rows, self.distributed))
        xlabel = "ranks x threads" if self.distributed else "threads"
        body = (f"set multiplot layout {len(groups)},1 title "
                + plotting.quote(self.title(f": time per call beside the prediction\n({terms}, "
                                            f"each measured apart before the point)")) + "\n"
                "set grid\nset logscale y\nset key outside right top\n"
                "set y2range [0:2]\nset y2tics 0.25\nset ytics nomirror\n"
                "set y2label 'predicted/measured'\n"
                f"set xrange [0:{max_x + 1}]\nset xlabel '{xlabel}'\nset ylabel 'µs per call'\n")
        for i, (n, rows) in enumerate(groups):
            curves = []
            j = 0
            for scan, mine in self.by_design(rows):
                for t, part in self.by_threads(mine):
                    block = f"m{i}_{j}"
                    body += plotting.datablock(block, self.model_data(part))
                    curves += self.model_curves(block, scan, j, t)
                    j += 1
            body += (f"set title {plotting.quote(self.elements_label(n))}\n"
                     "plot " + ", ".join(curves) + "\n")
        return self.render(body, "model", (900, 320 * len(groups) + (100 if self.designs() else 80)))

    def model_data(self, rows):
        """x, measured, predicted, floor, memory (read + copy), fastest,
        slowest, predicted/measured; over ranks then exchange and the longest
        wait (none drawn where 0, as the axis is logarithmic)."""
        per_call = 1e6 * rows[0]["call_s"] / rows[0]["median_s"] if rows[0]["median_s"] else 0
        extra = (EXCHANGE_COLUMN, COMMUNICATION_COLUMN) if self.distributed else ()

        def us(v):
            return v * 1e6 if v != "" and v > 0 else "NaN"
        def ratio(v):
            return v if v != "" else "NaN"
        return [(self.x_of(r), r["call_s"] * 1e6,
                 *(r.get(c, "") * 1e6 if r.get(c, "") != "" else "NaN"
                   for c in ("predicted_call_s", "floor_call_s", "memory_call_s")),
                 r["min_s"] * per_call, r["max_s"] * per_call,
                 ratio(r.get("predicted_over_measured", "")),
                 *(us(r.get(c, "")) for c in extra))
                for r in rows]

    def model_curves(self, block, scan, j, threads=None):
        """Measured, predicted, floor and memory time of one design (over
        ranks, of one thread count a rank), and predicted/measured on the
        right axis; where the picture shows two, each named and in colours of
        its own."""
        measured, modelled, floor, memory = MODEL_COLOURS[scan]
        name = f"{SCAN_NAMES[scan]}: " if len(self.scans) > 1 else ""
        if threads is not None:
            name += f"{threads} thread{'s' if threads > 1 else ''} a rank: "
            if j > 0:  # a curve per thread count: the point shape and the dashes tell them apart
                measured, modelled = PALETTE[(2 * j) % len(PALETTE)], PALETTE[(2 * j + 1) % len(PALETTE)]
        point = f"pt {POINTS[min(j, len(POINTS) - 2) + 1]} "
        return [f"${block} using 1:2:6:7 with yerrorlines lw 3 lc rgb '{measured}' {point}"
                f"title '{name}measured'",
                f"${block} using 1:3 with linespoints lw 2 pt {6 if j == 0 else 8} dt 2 "
                f"lc rgb '{modelled}' title '{name}predicted'",
                f"${block} using 1:4 with lines lw 2 dt 3 lc rgb '{floor}' title '{name}thread floor'",
                f"${block} using 1:5 with lines lw 2 dt 4 lc rgb '{memory}' "
                f"title '{name}read pass + copy limit'",
                f"${block} using 1:8 axes x1y2 with points pt {4 + 2 * (j % 3)} ps 1.2 "
                f"lc rgb '{modelled}' title '{name}predicted/measured (right axis)'"] + ([
                f"${block} using 1:9 with linespoints lw 2 dt 5 pt 4 lc rgb '{PALETTE[2]}' "
                f"title 'exchange'",
                f"${block} using 1:10 with points pt 12 ps 1.5 lc rgb '{PALETTE[4]}' "
                f"title 'longest exchange wait (measured)'"] if self.distributed else [])

    def phase_rows(self):
        """(N, rows) of the rows whose runs printed their phases."""
        groups = []
        for n, rows in self.by_elements():
            mine = [r for r in rows if any(r.get("phases_runs") or [])]
            if mine:
                groups.append((n, mine))
        return groups

    def plot_phases(self):
        """Per element count, a pair of stacked bars per thread count: the
        breakdown, where the call's time went (the phases' medians, then the
        median call beyond their sum and the mean beyond the median up to the
        measured call), and the prediction's terms measured apart (floor,
        read pass, copy limit, first touch, exchange), predicted/measured
        above it; the measured call a mark above both."""
        groups = self.phase_rows()
        if not groups:
            return None
        parts = [p for p in phases.PARTS if self.distributed or p != "exchange"]
        stack = parts + ["spread", "tail"]
        names = {"create": "create", "phase1": "phase 1", "barrier": "barrier",
                 "exchange": "exchange", "phase2": "phase 2", "join": "join",
                 "spread": "median call beyond its parts", "tail": "mean call beyond the median"}
        colours = dict(zip(stack, PALETTE))
        model_stack = shown_term_columns(self.rows, self.distributed)
        model_names = {c: f"predicted: {MODEL_TERM_WORDS[c]}" for c in model_stack}
        model_colours = {"floor_call_s": "#444444", "read_call_s": "#888888",
                         "copy_call_s": "#aaaaaa", "first_touch_call_s": "#cccccc",
                         "fresh_call_s": "#d4d4d4", "kernel_call_s": "#dddddd",
                         EXCHANGE_COLUMN: "#eeeeee"}
        body = (f"set multiplot layout {len(groups)},1 title " + plotting.quote(self.title(
                    ": where the time goes, per call\nleft: the breakdown (the call's phases, "
                    "PREFIXSUM_PHASES=1); right: the prediction (terms measured apart)\nthe "
                    "number: predicted/measured; the mark: the measured call",
                    self.runs().split(",")[0] + ", each part's median over them")) +
                "\nset grid ytics\nset key outside right top\nset style fill solid 1.0 border "
                "rgb 'black'\nset boxwidth 0.38\nset ylabel 'µs per call'\n"
                f"set xlabel '{'ranks x threads' if self.distributed else 'threads'}'\n")
        for i, (n, rows) in enumerate(groups):
            data, tics = [], []
            for k, r in enumerate(rows):
                runs = [p for p in r["phases_runs"] if p]
                med = {p: stats.median([x.get(p, 0.0) for x in runs]) * 1e6
                       for p in parts + ["parts", "call"]}
                med["spread"] = max(med["call"] - med["parts"], 0.0)
                med["tail"] = max(r["call_s"] * 1e6 - med["call"], 0.0)
                tops, total = [], 0.0
                for p in stack:
                    total += max(med.get(p, 0.0), 0.0)
                    tops.append(total)
                mtops, total = [], 0.0
                for c in model_stack:
                    total += r[c] * 1e6 if r.get(c, "") not in ("", None) else 0.0
                    mtops.append(total)
                ratio = r.get("predicted_over_measured", "")
                data.append((k, *tops, *mtops, r["call_s"] * 1e6,
                             ratio if ratio != "" else "NaN"))
                label = f"{r['ranks']}x{r['threads']}" if self.distributed else str(r["threads"])
                tics.append(f'"{label}" {k}')
            block = f"p{i}"
            body += plotting.datablock(block, data)
            curves = []
            # the tallest first, each over the one below it
            for j in reversed(range(len(stack))):
                curves.append(f"${block} using ($1-0.2):{2 + j} with boxes lc rgb "
                              f"'{colours[stack[j]]}' title {plotting.quote(names[stack[j]])}")
            base = 2 + len(stack)
            for j in reversed(range(len(model_stack))):
                c = model_stack[j]
                curves.append(f"${block} using ($1+0.2):{base + j} with boxes lc rgb "
                              f"'{model_colours[c]}' title {plotting.quote(model_names[c])}")
            curves.append(f"${block} using 1:{base + len(model_stack)} with points pt 7 ps 1.3 "
                          f"lc rgb 'black' title 'measured call'")
            curves.append(f"${block} using ($1+0.2):{base + len(model_stack) - 1}:"
                          f"(sprintf('%.2f', ${base + len(model_stack) + 1})) with labels "
                          f"offset 0,0.7 notitle")
            top = max(max(v for v in d[1:-1]) for d in data)
            body += (f"set title {plotting.quote(self.elements_label(n))}\n"
                     f"set xtics ({', '.join(tics)})\nset xrange [-0.6:{len(rows) - 0.4}]\n"
                     f"set yrange [0:{y_top([top], 1.0)}]\n" + "plot " + ", ".join(curves) + "\n")
        return self.render(body, "phases", (1000, 340 * len(groups) + 100))

    def plot_weak(self):
        """Time per call against the rank count, per count of elements per rank,
        beside the prediction: flat is ideal."""
        curves, tops, i = [], [], 0
        body = ""
        for n, rows in self.by_elements():
            for t in sorted({r["threads"] for r in rows}):
                mine = [r for r in rows if r["threads"] == t]
                per_call = 1e3 * mine[0]["call_s"] / mine[0]["median_s"] if mine[0]["median_s"] else 0
                data = [(r["ranks"], r["call_s"] * 1e3, r["min_s"] * per_call,
                         r["max_s"] * per_call,
                         r["predicted_call_s"] * 1e3 if r.get("predicted_call_s", "") != ""
                         else "NaN") for r in mine]
                tops += [d[1] for d in data] + [d[4] for d in data if d[4] != "NaN"]
                block = f"w{i}"
                body += plotting.datablock(block, data)
                label = f"{n:,} elements per rank, {t} thread{'s' if t > 1 else ''} per rank"
                curves.append(f"${block} using 1:2:3:4 with yerrorlines lw 2 {style(i)} "
                              f"title {plotting.quote(label)}")
                curves.append(f"{data[0][1]} with lines dt 2 {style(i)} notitle")
                if self.with_model and any(d[4] != "NaN" for d in data):
                    curves.append(f"${block} using 1:5 with linespoints dt 3 lw 2 {style(i)} "
                                  f"title {plotting.quote(label + ': predicted')}")
                i += 1
        body = ("set grid\nset key top left\nset xlabel 'ranks'\nset ylabel 'ms per call'\n"
                f"set xrange [0:{max(r['ranks'] for r in self.rows) + 1}]\n"
                f"set yrange [0:{y_top(tops, 0)}]\n"
                "set title " + plotting.quote(self.title(": time per call, flat is ideal")) + "\n"
                + body + "plot " + ", ".join(curves) + "\n")
        return self.render(body, "weak", (900, 550))

    def render(self, body, stem, size):
        problem = plotting.render(body, os.path.join(self.out_dir, stem), size=size)
        if problem is None:
            self.written += [f"{stem}.svg", f"{stem}.png"]
        return problem
