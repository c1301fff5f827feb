"""Points of a sweep and their scaling: speedup, efficiency, the model's
columns beside them, and the tables printed per element count."""

from dataclasses import dataclass, field

from . import contract, stats
from .model import BYTES_PER_ELEMENT, COMMUNICATION_COLUMN, EXCHANGE_COLUMN, model_columns, \
    term_columns

# how the tables name each design
SCAN_NAMES = {"two-pass": "two-pass", "chained": "single-pass"}


@dataclass
class Point:
    elements: int
    threads: int
    times_s: list = field(default_factory=list)
    ranks: int = 1

    @property
    def median_s(self):
        return stats.median(self.times_s)


def throughput(point):
    """Elements per second of the median run."""
    ntimes = contract.load().ntimes
    return point.elements * ntimes / point.median_s if point.median_s > 0 else 0.0


def scaling_row(point, base, model=None, bytes_per_element=BYTES_PER_ELEMENT, ranks=False,
                memory_elements=None, extra=None):
    """The table row of point against the base point of its group; model,
    where given, is the point's model.Parts (seconds per call), the memory
    part of a traffic of bytes_per_element a call. Speedup is the
    ratio of elements per second: the ratio of times where both scan the same
    elements, the scaled speedup where each rank brings its own (weak). Over
    ranks (ranks true) the model has its exchange term too, and the
    memory-bound part moves the memory_elements of a host. extra: the
    breakdown's terms ({term: seconds per call})."""
    median = point.median_s
    speedup = throughput(point) / throughput(base) if median > 0 and base.elements > 0 else \
        base.median_s / median if median > 0 else float("nan")
    workers, base_workers = point.ranks * point.threads, base.ranks * base.threads
    row = {
        "elements": point.elements,
        "ranks": point.ranks,
        "threads": point.threads,
        "runs": len(point.times_s),
        "median_s": median,
        "min_s": min(point.times_s),
        "max_s": max(point.times_s),
        "throughput_elements_per_s": throughput(point),
        "base_ranks": base.ranks,
        "base_threads": base.threads,
        "speedup": speedup,
        "efficiency": speedup * base_workers / workers,
        "call_s": median / contract.load().ntimes,
        "elements_per_rank": point.elements // point.ranks,
    }
    row.update(model_columns(row["call_s"], point.elements if memory_elements is None else
                             memory_elements, model, bytes_per_element, ranks, extra))
    return row


def by_elements(rows, weak=False):
    """Rows grouped by element count (per rank, when each rank brings its own)."""
    key = "elements_per_rank" if weak else "elements"
    groups = {}
    for r in rows:
        groups.setdefault(r[key], []).append(r)
    return sorted(groups.items())


def workers_label(r):
    return f"{r['ranks']}x{r['threads']}" if r.get("distributed") else str(r["threads"])


def phase_term_columns(rows):
    """The columns of the breakdown's terms, where a row has them."""
    ranks = any(COMMUNICATION_COLUMN in r for r in rows)
    columns = term_columns(ranks)
    return columns if any(r.get(columns[0], "") != "" for r in rows) else []


def term_label(column):
    return column[:-len("_call_s")].replace("_", " ")


def fmt_table_header(elements, base, distributed, with_model, weak=False, show_scan=False,
                     ranks_columns=False, terms=()):
    """The header of a table: the prediction's terms (measured apart), the
    prediction and predicted/measured, then the breakdown's terms (read from
    the call's phases) and breakdown/measured where terms are given, and the
    CPUs other processes kept busy."""
    if distributed:
        b = f"{base.ranks} rank{'s' if base.ranks > 1 else ''} x {base.threads} thread" + \
            ("s" if base.threads > 1 else "")
        col = "ranks x threads"
    else:
        b = "1 thread" if base.threads == 1 else f"{base.threads} threads"
        col = "threads"
    what = f"{elements} elements per rank (scaled speedup" if weak else f"{elements} elements (speedup"
    of = " of the same scan" if show_scan else ""
    head = (f"\n{what} against {b}{of})\n" + (f"{'scan':>11}  " if show_scan else "") +
            f"{col:>15}  {'median s':>10}  {'min s':>10}  {'max s':>10}"
            f"  {'elements/s':>12}  {'speedup':>7}  {'efficiency':>10}")
    if with_model:
        head += f"  {'call us':>9}  {'floor us':>9}  {'read us':>9}  {'copy us':>9}  {'touch us':>9}"
        head += "" if distributed else f"  {'fresh us':>9}"  # no fresh term over ranks
        head += f"  {'kernel us':>9}"
        head += f"  {'exch. us':>9}" if ranks_columns else ""
        head += f"  {'predict us':>10}  {'predicted/measured':>18}"
        if terms:
            head += "".join(f"  {term_label(c)[:6] + ' us':>9}" for c in terms)
            head += f"  {'breakdown/measured':>18}"
    if ranks_columns:
        head += f"  {'comm. us':>9}"
    head += f"  {'others busy':>11}"
    return head + "\n" + "-" * (len(head.splitlines()[-1]))


def us(v, width=9):
    return f"{v * 1e6:>{width}.1f}" if v != "" else f"{'':>{width}}"


def ratio(v, width):
    return f"{v:>{width}.3f}" if v != "" else f"{'':>{width}}"


def fmt_table_row(r, with_model, terms=()):
    """A row of the table; a row over ranks has the exchange term in its
    prediction and the longest exchange wait after the model; terms: the
    columns of the breakdown's terms."""
    ranks = COMMUNICATION_COLUMN in r
    line = (f"{SCAN_NAMES[r['scan']]:>11}  " if "scan" in r else "") + (
            f"{workers_label(r):>15}  {r['median_s']:>10.6f}  {r['min_s']:>10.6f}  {r['max_s']:>10.6f}"
            f"  {r['throughput_elements_per_s']:>12.4g}  {r['speedup']:>7.3f}  {r['efficiency']:>10.3f}")
    if with_model:
        if r.get("predicted_call_s", "") != "":
            line += "".join(f"  {us(r.get(c, ''))}" for c in
                            ("call_s", "floor_call_s", "read_call_s", "copy_call_s",
                             "first_touch_call_s") + (() if ranks else ("fresh_call_s",)) +
                            ("kernel_call_s",) +
                            ((EXCHANGE_COLUMN,) if ranks else ()))
            line += f"  {us(r['predicted_call_s'], 10)}  {ratio(r['predicted_over_measured'], 18)}"
        else:  # blanks, so that the later columns stay in theirs
            line += f"  {us(r['call_s'])}" + f"  {'':>9}" * 6 + f"  {'':>10}  {'':>18}"
        if terms:
            line += "".join(f"  {us(r.get(c, ''))}" for c in terms)
            line += f"  {ratio(r.get('breakdown_over_measured', ''), 18)}"
    if ranks:
        line += f"  {us(r[COMMUNICATION_COLUMN])}"
    others = r.get("other_cpus_busy", "")
    line += f"  {others:>11.2f}" if isinstance(others, (int, float)) else f"  {'':>11}"
    return line
