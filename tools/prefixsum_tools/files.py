"""The sweep's result files: sweep.csv, sweep.json and sweep.md, written
from the first measured point on and rewritten whole after every run, all
three from one state, so that however the sweep ends they describe the same
runs."""

import csv
import io
import json
import os
import tempfile

from . import busy, runner, suite_json
from .failure import Failure
from .model import COMMUNICATION_COLUMN, EXCHANGE_COLUMN, row_columns, shown_term_columns, \
    term_columns
from .scaling import SCAN_NAMES

CSV_COLUMNS = ["elements", "ranks", "threads", "runs", "median_s", "min_s", "max_s",
               "throughput_elements_per_s", "base_ranks", "base_threads", "speedup", "efficiency",
               "call_s"] + row_columns() + ["elements_per_rank", busy.FIELD]
# a sweep over ranks: the model's exchange term beside the memory-bound
# time, the longest exchange wait at the end
RANKS_CSV_COLUMNS = CSV_COLUMNS[:CSV_COLUMNS.index("call_s") + 1] + row_columns(True) + \
    ["elements_per_rank", COMMUNICATION_COLUMN, busy.FIELD]
# a sweep of other designs than the default names each row's first
SCAN_COLUMN = "scan"
DATA_FILES = ("sweep.csv", "sweep.json", "sweep.md")
PICTURES = ("speedup", "model", "phases", "weak")  # each as .svg and .png


class SweepError(Exception):
    """A file that is not a sweep.json of tools/sweep.py."""


# a row's counts, and its columns that are a number or "" (not measured)
ROW_COUNTS = {"elements": 0, "threads": 1, "ranks": 1, "runs": 1, "base_ranks": 1,
              "base_threads": 1, "elements_per_rank": 0}
ROW_REQUIRED = ("elements", "threads", "runs", "median_s")
ROW_TIMES = ("median_s", "min_s", "max_s", "call_s")
MACHINE_TEXT = ("cpu", "date", "host", "executable")


def _count(v, least):
    return isinstance(v, int) and not isinstance(v, bool) and v >= least


def check_row(r, i, source):
    where = f"{source}: rows[{i}]"
    if not isinstance(r, dict):
        raise SweepError(f"{where} is not an object")
    for key in ROW_REQUIRED:
        if key not in r:
            raise SweepError(f"{where} has no {key}")
    for key, least in ROW_COUNTS.items():
        if key in r and not _count(r[key], least):
            raise SweepError(f"{where}.{key} is not a count of {least} or more "
                             f"({json.dumps(r[key])[:40]})")
    if SCAN_COLUMN in r and r[SCAN_COLUMN] not in SCAN_NAMES:
        raise SweepError(f"{where}.scan is not one of {', '.join(SCAN_NAMES)}")
    for key in ROW_TIMES:
        if key in r and not suite_json.positive(r[key]):
            raise SweepError(f"{where}.{key} is not a positive time ({json.dumps(r[key])[:40]})")
    model_s = r.get("model_call_s", "")
    if model_s != "" and not suite_json.positive(model_s):
        raise SweepError(f"{where}.model_call_s is not a positive time "
                         f"({json.dumps(model_s)[:40]})")
    for key in set(CSV_COLUMNS + RANKS_CSV_COLUMNS) - set(ROW_COUNTS) - set(ROW_TIMES):
        v = r.get(key, "")
        if v != "" and not suite_json.finite(v):
            raise SweepError(f"{where}.{key} is not a finite number ({json.dumps(v)[:40]})")
    times = r.get("times_s", [])
    if not isinstance(times, list) or not all(suite_json.positive(t) for t in times):
        raise SweepError(f"{where}.times_s is not a list of positive times")


def parse_sweep(text, source):
    """The parsed sweep.json of text, checked to hold its rows, their counts
    and times and the machine record's fields of their types; raises
    SweepError naming source and the field otherwise."""
    data = suite_json.load_json(text, source, SweepError)
    rows = data.get("rows") if isinstance(data, dict) else None
    if not isinstance(rows, list) or not rows:
        raise SweepError(f"{source} is not a sweep.json of tools/sweep.py (no rows)")
    for i, r in enumerate(rows):
        check_row(r, i, source)
    machine = data.get("machine", {})
    if not isinstance(machine, dict):
        raise SweepError(f"{source} is not a sweep.json of tools/sweep.py (no machine)")
    for key in MACHINE_TEXT:
        if key in machine and not isinstance(machine[key], str):
            raise SweepError(f"{source}: machine.{key} is not text")
    if "cpus_allowed" in machine and not _count(machine["cpus_allowed"], 1):
        raise SweepError(f"{source}: machine.cpus_allowed is not a count of 1 or more")
    for key, kind in (("build", dict), ("arguments", dict), ("command", list)):
        if key in machine and not isinstance(machine[key], kind):
            what = "a list" if kind is list else "an object"
            raise SweepError(f"{source}: machine.{key} is not {what}")
    if not all(isinstance(a, str) for a in machine.get("command", [])):
        raise SweepError(f"{source}: machine.command is not a list of words")
    commit = machine.get("build", {}).get("git_commit")
    if commit is not None and not isinstance(commit, str):
        raise SweepError(f"{source}: machine.build.git_commit is not text")
    if "interrupted" in data and not isinstance(data["interrupted"], bool):
        raise SweepError(f"{source}: interrupted is not true or false")
    if not isinstance(data.get("floors", {}), dict):
        raise SweepError(f"{source}: floors is not an object")
    return data


def read_sweep(path):
    """The checked sweep.json at path."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except UnicodeDecodeError:
        raise SweepError(f"{path} is not UTF-8 text") from None
    except OSError as e:
        raise SweepError(f"cannot read {path}: {e.strerror}") from None
    return parse_sweep(text, path)


def recorded(data):
    """(commit, date) a sweep.json records of what it measured, None where
    it does not (older files)."""
    machine = data.get("machine", {})
    build = machine.get("build", {})
    return build.get("git_commit") or None, machine.get("date") or None


def check_out_dir(out):
    """Refuses (status 2) an output folder that cannot be made or written,
    leaving everything as it was."""
    if not out:
        raise Failure(2, "--out is empty")
    path = os.path.abspath(out)
    if os.path.exists(path) and not os.path.isdir(path):
        raise Failure(2, f"--out {out} is a file, not a folder")
    above = path
    while not os.path.exists(above):
        above = os.path.dirname(above)
    if not os.path.isdir(above):
        raise Failure(2, f"--out {out} is under {above}, which is a file")
    try:
        with tempfile.TemporaryFile(dir=above):
            pass
    except OSError as e:
        raise Failure(2, f"--out {out}: cannot write in {above} ({e.strerror})") from None


def shows_scan(rows):
    return any(SCAN_COLUMN in r for r in rows)


# the prediction's columns as the tables head them
TERM_HEADS = {"floor_call_s": "floor µs", "read_call_s": "read µs", "copy_call_s": "copy µs",
              "first_touch_call_s": "first touch µs", "fresh_call_s": "fresh µs",
              "kernel_call_s": "kernel µs", EXCHANGE_COLUMN: "exchange µs",
              "predicted_call_s": "predicted µs"}


def markdown(rows, distributed, with_model, weak=False):
    """The table of sweep.md: the prediction's terms (measured apart), the
    prediction and predicted/measured; where the rows have one, the
    breakdown's terms (read from the call's phases) and breakdown/measured;
    the CPUs other processes kept busy."""
    if with_model and rows and not any("predicted_call_s" in r for r in rows):
        return older_markdown(rows, distributed, with_model, weak)
    scan = shows_scan(rows)
    ranks = any(COMMUNICATION_COLUMN in r for r in rows)
    cols = (["scan"] if scan else []) + ["elements"] + (["elements per rank"] if weak else []) + \
        (["ranks"] if distributed else []) + ["threads", "median s", "min s",
                                                                "max s", "elements/s", "speedup",
                                                                "efficiency"]
    phases = with_model and any(r.get("cold_call_s", "") != "" for r in rows)
    terms = term_columns(ranks) \
        if phases else []
    predicted = shown_term_columns(rows, ranks) + ["predicted_call_s"]
    if with_model:
        cols += ["µs per call"] + [TERM_HEADS[c] for c in predicted] + ["predicted/measured"]
        if phases:
            cols += [f"breakdown: {t[:-len('_call_s')].replace('_', ' ')} µs" for t in terms] + \
                ["breakdown/measured"]
    if ranks:
        cols.append("communication µs")
    cols.append("others busy (CPUs)")
    out = ["| " + " | ".join(cols) + " |", "|" + " ---: |" * len(cols)]

    def ratio(v):
        return f"{v:.3f}" if v != "" else ""

    for r in rows:
        cells = measured_cells(r, scan, distributed, weak)
        if with_model:
            cells += [f"{v * 1e6:.1f}" if v != "" else "" for v in
                      [r["call_s"]] + [r.get(c, "") for c in predicted]]
            cells.append(ratio(r.get("predicted_over_measured", "")))
            if phases:
                cells += [f"{v * 1e6:.1f}" if v != "" else "" for v in [r.get(t, "") for t in terms]]
                cells.append(ratio(r.get("breakdown_over_measured", "")))
        if ranks:
            v = r[COMMUNICATION_COLUMN]
            cells.append(f"{v * 1e6:.1f}" if v != "" else "")
        v = r.get(busy.FIELD, "")
        cells.append(f"{v:.2f}" if isinstance(v, (int, float)) else "")
        out.append("| " + " | ".join(cells) + " |")
    return "\n".join(out) + "\n"


def measured_cells(r, scan, distributed, weak):
    """A row's cells up to its efficiency, as both tables show them."""
    base_workers = (r["base_ranks"], r["base_threads"])
    base = "" if base_workers == (1, 1) else \
        f" (vs {r['base_ranks']}x{r['base_threads']})" if distributed else f" (vs {r['base_threads']})"
    return ([SCAN_NAMES[r[SCAN_COLUMN]]] if scan else []) + [str(r["elements"])] + \
        ([str(r["elements_per_rank"])] if weak else []) + ([str(r["ranks"])] if distributed else []) + [
        str(r["threads"]), f"{r['median_s']:.6f}", f"{r['min_s']:.6f}", f"{r['max_s']:.6f}",
        f"{r['throughput_elements_per_s']:.4g}", f"{r['speedup']:.3f}{base}",
        f"{r['efficiency']:.3f}"]


def older_markdown(rows, distributed, with_model, weak=False):
    """The table of a sweep.json written before the prediction: its model
    was floor + memory + the phases' terms, and is shown as it was named."""
    scan = shows_scan(rows)
    ranks = any(COMMUNICATION_COLUMN in r for r in rows)
    cols = (["scan"] if scan else []) + ["elements"] + (["elements per rank"] if weak else []) + \
        (["ranks"] if distributed else []) + ["threads", "median s", "min s",
                                                                "max s", "elements/s", "speedup",
                                                                "efficiency"]
    phases = with_model and any(r.get("cold_call_s", "") != "" for r in rows)
    terms = term_columns(ranks) \
        if phases else []
    if with_model:
        cols += ["µs per call", "floor µs", "memory µs"] + (["exchange µs"] if ranks else []) + \
            [f"{t[:-len('_call_s')].replace('_', ' ')} µs" for t in terms] + \
            ["model µs", "model/measured"] + (["(floor + memory)/measured"] if phases else [])
    if ranks:
        cols.append("communication µs")
    out = ["| " + " | ".join(cols) + " |", "|" + " ---: |" * len(cols)]
    for r in rows:
        cells = measured_cells(r, scan, distributed, weak)
        if with_model:
            cells += [f"{v * 1e6:.1f}" if v != "" else "" for v in
                      [r["call_s"], r["floor_call_s"], r["memory_call_s"]] +
                      ([r[EXCHANGE_COLUMN]] if ranks else []) + [r.get(t, "") for t in terms] +
                      [r["model_call_s"]]]
            cells.append(f"{r['model_efficiency']:.3f}" if r["model_efficiency"] != "" else "")
            if phases:
                v = r.get("floor_memory_efficiency", "")
                cells.append(f"{v:.3f}" if v != "" else "")
        if ranks:
            v = r[COMMUNICATION_COLUMN]
            cells.append(f"{v * 1e6:.1f}" if v != "" else "")
        out.append("| " + " | ".join(cells) + " |")
    return "\n".join(out) + "\n"


def csv_text(rows):
    ranks = any(COMMUNICATION_COLUMN in r for r in rows)
    columns = ([SCAN_COLUMN] if shows_scan(rows) else []) + \
        (RANKS_CSV_COLUMNS if ranks else CSV_COLUMNS)
    text = io.StringIO()
    csv.writer(text, lineterminator="\r\n").writerows(
        [columns] + [[r.get(c, "") for c in columns] for r in rows])
    return text.getvalue()


def write_atomic(path, text):
    write_group([(path, text)])


def write_group(items):
    """Writes every (path, text) of items, each through a temporary file
    beside it renamed over it, with stop signals deferred until all are
    written: the files change together, and no temporary file is left."""
    with runner.signals_deferred():
        drafts = []
        try:
            for path, text in items:
                tmp = path + ".tmp"
                drafts.append(tmp)
                with open(tmp, "w", newline="") as f:
                    f.write(text)
            for (path, _), tmp in zip(items, drafts):
                os.replace(tmp, path)
        except OSError as e:
            raise Failure(1, f"cannot write {path}: {e.strerror}") from None
        finally:
            for tmp in drafts:
                try:
                    os.unlink(tmp)
                except OSError:
                    pass


class ResultFiles:
    """The data files in the output folder. Nothing is written before the
    first point is measured, so a run that fails before it leaves the folder
    as it was; then the earlier results are replaced, and their pictures
    removed until new ones are drawn from the new data."""

    def __init__(self, out_dir, machine, distributed, with_model, weak=False):
        self.out_dir = out_dir
        self.machine = machine
        self.distributed = distributed
        self.with_model = with_model
        self.weak = weak
        self.rows = []
        self.floors = {}
        self.more = {}
        self.written = []
        self.interrupted = None

    def update(self, rows, floors, more=None):
        """more: further top-level entries of sweep.json."""
        if not rows:
            return
        # a stop while the state changes acts once the files show it
        with runner.signals_deferred():
            if not self.written:
                self.take_folder()
            self.rows = rows
            self.floors = floors
            self.more = more or {}
            self.flush()

    def take_folder(self):
        try:
            os.makedirs(self.out_dir, exist_ok=True)
            for stem in PICTURES:
                for ext in ("svg", "png"):
                    path = os.path.join(self.out_dir, f"{stem}.{ext}")
                    if os.path.lexists(path):
                        os.unlink(path)
        except OSError as e:
            raise Failure(1, f"cannot prepare {self.out_dir}: {e.strerror}") from None

    def stopped(self, signal_name):
        """Marks the files as those of a sweep stopped by signal_name, where
        any were written; the rows stay those of the runs they hold."""
        if not self.written:
            return
        self.interrupted = signal_name
        self.flush()

    def runs(self):
        """The runs of the points the files hold."""
        return sum(r["runs"] for r in self.rows)

    def flush(self):
        stop = {"interrupted": True, "stopped_by": self.interrupted,
                "runs_by_point": [run_counts(r) for r in self.rows]} if self.interrupted else {}
        text = interrupted_note(stop) + \
            markdown(self.rows, self.distributed, self.with_model, self.weak)
        with runner.signals_deferred():
            self.write(text, stop)

    def write(self, text, stop):
        write_group([
            (os.path.join(self.out_dir, "sweep.csv"), csv_text(self.rows)),
            (os.path.join(self.out_dir, "sweep.json"),
             json.dumps({"machine": self.machine, "rows": self.rows, "floors": self.floors,
                         **self.more, **stop}, indent=2) + "\n"),
            (os.path.join(self.out_dir, "sweep.md"), text)])
        self.written = list(DATA_FILES)


def run_counts(row):
    """A row's point and how many runs it got."""
    point = {k: row[k] for k in ("scan", "elements", "ranks", "threads") if k in row}
    return dict(point, runs=row["runs"])


def interrupted(data):
    """Whether a parsed sweep.json is that of a stopped sweep."""
    return data.get("interrupted") is True


def interrupted_note(data):
    """The line that heads a stopped sweep's table, else nothing."""
    if not interrupted(data):
        return ""
    by = data.get("stopped_by")
    return f"Interrupted{f' by {by}' if isinstance(by, str) else ''}: the runs measured until " \
        f"then (column runs).\n\n"
