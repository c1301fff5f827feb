"""The sweep's pictures: speedup and efficiency, the model beside the
measured time per call, and (weak scaling) time per call against ranks.
Every point is the median of its runs, with bars from the fastest to the
slowest run."""

import os

from . import plotting
from .model import COMMUNICATION_COLUMN, EXCHANGE_COLUMN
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

    def series(self):
        """(N, scan, rows) of each curve: per element count, per design."""
        return [(n, scan, mine) for n, rows in self.by_elements()
                for scan, mine in self.by_design(rows)]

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

    def title(self, what=""):
        m = self.machine
        kind = "weak" if self.weak else "strong"
        return (f"prefixsum {kind} scaling{what}{self.designs()}\n{m.get('host', 'an unnamed host')}: "
                f"{m['cpu']} ({m['cpus_allowed']} CPUs), {self.runs()}")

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
        if self.weak:
            problems.append(self.plot_weak())
        return [p for p in problems if p]

    def plot_speedup(self):
        max_x = max(self.x_of(r) for r in self.rows)
        xlabel = "ranks x threads" if self.distributed else "threads"
        body = "set multiplot layout 2,1 title " + plotting.quote(self.title()) + "\n"
        curves_s, curves_e, tops_s, tops_e = [], [], [], []
        for i, (n, scan, rows) in enumerate(self.series()):
            base = rows[0]
            model_base = base["model_call_s"]
            data = []
            for r in rows:
                model_speedup = (model_base / r["model_call_s"]
                                 if self.with_model and r["model_call_s"] not in ("", 0) else "NaN")
                # speedup goes as 1 / time at the point: the slowest run gives the low end
                lo, hi = (r["median_s"] / r["max_s"], r["median_s"] / r["min_s"]) \
                    if r["min_s"] > 0 else (1.0, 1.0)
                data.append((self.x_of(r), r["speedup"], r["efficiency"], model_speedup,
                             r["speedup"] * lo, r["speedup"] * hi,
                             r["efficiency"] * lo, r["efficiency"] * hi))
                tops_s.append(r["speedup"])
                tops_e.append(r["efficiency"])
            body += plotting.datablock(f"d{i}", data)
            vs = "" if (base["base_ranks"], base["base_threads"]) == (1, 1) else \
                f" (vs {base['base_ranks'] * base['base_threads']} workers)"
            design = f", {SCAN_NAMES[scan]}" if scan else ""
            dash = f" {CHAINED_DASH}" if scan == "chained" else ""
            title = plotting.quote(f"{self.elements_label(n)}{vs}{design}")
            curves_s.append(f"$d{i} using 1:2:5:6 with yerrorlines lw 2{dash} {style(i)} "
                            f"title {title}")
            if self.with_model:
                curves_s.append(f"$d{i} using 1:4 with lines dt 3 lw 2 {style(i)} title "
                                f"{plotting.quote(f'{n:,}{design}: speedup the model allows')}")
            curves_e.append(f"$d{i} using 1:3:7:8 with yerrorlines lw 2{dash} {style(i)} "
                            f"title {title}")
        body += (f"set key below maxrows 3\nset grid\nset xrange [0:{max_x + 1}]\n"
                 f"set yrange [0:{y_top(tops_s, 1.2)}]\n"
                 f"set xlabel '{xlabel}'\nset ylabel 'speedup'\n"
                 "plot x with lines dt 2 lc rgb 'gray40' title 'ideal', " + ", ".join(curves_s) + "\n"
                 f"set ylabel 'efficiency'\nset yrange [0:{y_top(tops_e, 1.2)}]\n"
                 "plot 1 with lines dt 2 lc rgb 'gray40' title 'ideal', " + ", ".join(curves_e) + "\n")
        return self.render(body, "speedup", (900, 900))

    def plot_model(self):
        groups = self.by_elements()
        max_x = max(self.x_of(r) for r in self.rows)
        terms = "\nthread floor + memory-bound time + exchange" if self.distributed else \
            "thread floor + memory-bound time"
        xlabel = "ranks x threads" if self.distributed else "threads"
        body = (f"set multiplot layout {len(groups)},1 title "
                + plotting.quote(self.title(f": time per call, measured beside the model "
                                            f"({terms})" if not self.distributed else
                                            f": time per call beside the model{terms}")) + "\n"
                "set grid\nset logscale y\nset key outside right top\n"
                f"set xrange [0:{max_x + 1}]\nset xlabel '{xlabel}'\nset ylabel 'µs per call'\n")
        for i, (n, rows) in enumerate(groups):
            curves = []
            for j, (scan, mine) in enumerate(self.by_design(rows)):
                block = f"m{i}_{j}"
                body += plotting.datablock(block, self.model_data(mine))
                curves += self.model_curves(block, scan, j)
            body += (f"set title {plotting.quote(self.elements_label(n))}\n"
                     "plot " + ", ".join(curves) + "\n")
        return self.render(body, "model", (900, 320 * len(groups) + (100 if self.designs() else 80)))

    def model_data(self, rows):
        """x, measured, model, floor, memory-bound, fastest, slowest; over
        ranks then exchange and the longest wait (none drawn where 0, as the
        axis is logarithmic)."""
        per_call = 1e6 * rows[0]["call_s"] / rows[0]["median_s"] if rows[0]["median_s"] else 0
        extra = (EXCHANGE_COLUMN, COMMUNICATION_COLUMN) if self.distributed else ()

        def us(v):
            return v * 1e6 if v != "" and v > 0 else "NaN"
        return [(self.x_of(r), r["call_s"] * 1e6,
                 *(r[c] * 1e6 if r[c] != "" else "NaN"
                   for c in ("model_call_s", "floor_call_s", "memory_call_s")),
                 r["min_s"] * per_call, r["max_s"] * per_call, *(us(r.get(c, "")) for c in extra))
                for r in rows]

    def model_curves(self, block, scan, j):
        """Measured, model, floor and memory-bound time of one design; where
        the picture shows two, each named and in colours of its own."""
        measured, modelled, floor, memory = MODEL_COLOURS[scan]
        name = f"{SCAN_NAMES[scan]}: " if len(self.scans) > 1 else ""
        point = f"pt {POINTS[1]} " if j == 0 else f"pt {POINTS[2]} "
        return [f"${block} using 1:2:6:7 with yerrorlines lw 3 lc rgb '{measured}' {point}"
                f"title '{name}measured'",
                f"${block} using 1:3 with linespoints lw 2 pt {6 if j == 0 else 8} dt 2 "
                f"lc rgb '{modelled}' title '{name}model'",
                f"${block} using 1:4 with lines lw 2 dt 3 lc rgb '{floor}' title '{name}thread floor'",
                f"${block} using 1:5 with lines lw 2 dt 4 lc rgb '{memory}' "
                f"title '{name}memory-bound'"] + ([
                f"${block} using 1:8 with linespoints lw 2 dt 5 pt 4 lc rgb '{PALETTE[2]}' "
                f"title 'exchange'",
                f"${block} using 1:9 with points pt 12 ps 1.5 lc rgb '{PALETTE[4]}' "
                f"title 'longest exchange wait (measured)'"] if self.distributed else [])

    def plot_weak(self):
        """Time per call against the rank count, per count of elements per rank:
        flat is ideal."""
        curves, tops, i = [], [], 0
        body = ""
        for n, rows in self.by_elements():
            for t in sorted({r["threads"] for r in rows}):
                mine = [r for r in rows if r["threads"] == t]
                per_call = 1e3 * mine[0]["call_s"] / mine[0]["median_s"] if mine[0]["median_s"] else 0
                data = [(r["ranks"], r["call_s"] * 1e3, r["min_s"] * per_call,
                         r["max_s"] * per_call) for r in mine]
                tops += [d[1] for d in data]
                block = f"w{i}"
                body += plotting.datablock(block, data)
                label = f"{n:,} elements per rank, {t} thread{'s' if t > 1 else ''} per rank"
                curves.append(f"${block} using 1:2:3:4 with yerrorlines lw 2 {style(i)} "
                              f"title {plotting.quote(label)}")
                curves.append(f"{data[0][1]} with lines dt 2 {style(i)} notitle")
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
