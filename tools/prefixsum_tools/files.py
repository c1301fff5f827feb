"""The sweep's result files: sweep.csv, sweep.json and sweep.md, rewritten
whole after every run."""

import csv
import io
import json
import os

from .model import MODEL_COLUMNS

CSV_COLUMNS = ["elements", "ranks", "threads", "runs", "median_s", "min_s", "max_s",
               "throughput_elements_per_s", "base_ranks", "base_threads", "speedup", "efficiency",
               "call_s"] + MODEL_COLUMNS + ["elements_per_rank"]
DATA_FILES = ("sweep.csv", "sweep.json", "sweep.md")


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


def csv_text(rows):
    text = io.StringIO()
    csv.writer(text, lineterminator="\r\n").writerows(
        [CSV_COLUMNS] + [[r[c] for c in CSV_COLUMNS] for r in rows])
    return text.getvalue()


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", newline="") as f:
        f.write(text)
    os.replace(tmp, path)


class ResultFiles:
    """The data files in the output folder."""

    def __init__(self, out_dir, machine, distributed, with_model, weak=False):
        self.out_dir = out_dir
        self.machine = machine
        self.distributed = distributed
        self.with_model = with_model
        self.weak = weak
        self.rows = []
        self.floors = {}
        self.written = []
        self.flush()

    def update(self, rows, floors):
        self.rows = rows
        self.floors = floors
        self.flush()

    def flush(self):
        write_atomic(os.path.join(self.out_dir, "sweep.csv"), csv_text(self.rows))
        write_atomic(os.path.join(self.out_dir, "sweep.json"),
                     json.dumps({"machine": self.machine, "rows": self.rows,
                                 "floors": self.floors}, indent=2) + "\n")
        write_atomic(os.path.join(self.out_dir, "sweep.md"),
                     markdown(self.rows, self.distributed, self.with_model, self.weak))
        self.written = list(DATA_FILES)
