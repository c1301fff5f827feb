"""The sweep's pictures: speedup and efficiency, the model beside the
measured time per call, and (weak scaling) time per call against ranks."""

import os

from . import plotting
from .scaling import by_elements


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

    def by_elements(self):
        return by_elements(self.rows, self.weak)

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
