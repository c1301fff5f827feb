"""The model of one call: the thread floor (the scan over 0 elements) plus
the memory-bound time (the suite's limit family of the scan's traffic at the
same N and T), both measured in every round beside the points."""

from dataclasses import dataclass

from . import contract, distributed_model, stats

BYTES_PER_ELEMENT = 24  # two-pass, per call: phase 1 reads, phase 2 reads and writes
COPY_BYTES_PER_ELEMENT = 16  # single pass: one read and one write
MODEL_COLUMNS = ["floor_call_s", "memory_call_s", "bandwidth_bytes_per_s", "model_call_s",
                 "model_efficiency"]
# over ranks: the exchange term beside the other two, and the wait the
# program reports for every point
EXCHANGE_COLUMN = "exchange_call_s"
COMMUNICATION_COLUMN = "communication_call_s"
PROGRAM = "program"  # the floor of the two-pass design: the program over 0 elements


@dataclass(frozen=True)
class Terms:
    """What gives a point's model: the floor (PROGRAM, or a suite family at
    N = 0 in a suite process per round), the suite's limit family at the
    point's N and T, and the bytes a call moves per element."""
    floor: str
    memory: str
    bytes_per_element: int


TWO_PASS = Terms(PROGRAM, "BM_MemLimit", BYTES_PER_ELEMENT)
# the single-pass code over no elements creates and joins its own workers
# (256 KiB stacks, pinned); BM_CopyLimit is the least traffic of any scan
CHAINED = Terms("BM_ChainedNoCutOver", "BM_CopyLimit", COPY_BYTES_PER_ELEMENT)
# below the cut-over the single-pass entry runs the two-pass scan: its model
# is that scan's, with the floor measured in the suite that times it
CHAINED_BELOW_CUT_OVER = Terms("BM_ThreadFloor", "BM_MemLimit", BYTES_PER_ELEMENT)


def terms(scan, elements, cut_over):
    """The model's terms of a point of scan ("two-pass" or "chained"); cut_over
    is the suite's chained_min_elements."""
    if scan == "two-pass":
        return TWO_PASS
    return CHAINED if elements >= cut_over else CHAINED_BELOW_CUT_OVER


def parts(floor_runs_s, memory_runs_s, elements):
    """(floor, memory-bound) seconds per call from the rounds, or None while a
    term has no run: the floor's runs each time NTIMES calls, the memory term
    is the median over rounds of the limit run beside the point (none at
    N = 0, which moves nothing)."""
    if not floor_runs_s or (elements > 0 and not memory_runs_s):
        return None
    floor = stats.median(floor_runs_s) / contract.load().ntimes
    return floor, stats.median(memory_runs_s) if elements > 0 else 0.0


def combine(floor_s, memory_s):
    """The model of one call from its parts.

    The sum: the workers start scanning only as they are created and the
    caller joins them only after the scan, so creation and scanning overlap
    little; measured on the machine of record the sum tracks the calls more
    closely than the larger part alone (see the README)."""
    return floor_s + memory_s


def model_columns(call_s, elements, model, bytes_per_element=BYTES_PER_ELEMENT, ranks=False):
    """The model's columns of a row; model is (floor, memory-bound) seconds
    per call, or (floor, memory-bound, exchange) over ranks, where elements
    are those of a host; or None. ranks: the row has the exchange column."""
    columns = list(MODEL_COLUMNS)
    if ranks:
        columns.insert(columns.index("memory_call_s") + 1, EXCHANGE_COLUMN)
    if model is None:
        return {c: "" for c in columns}
    floor_s, memory_s = model[:2]
    total = combine(floor_s, memory_s) if len(model) == 2 else \
        distributed_model.call_s(floor_s, memory_s, model[2])
    values = {
        "floor_call_s": floor_s,
        "memory_call_s": memory_s,
        "bandwidth_bytes_per_s": bytes_per_element * elements / memory_s if memory_s > 0 else "",
        "model_call_s": total,
        "model_efficiency": total / call_s if call_s > 0 else "",
    }
    if ranks:
        values[EXCHANGE_COLUMN] = model[2] if len(model) > 2 else ""
    return {c: values[c] for c in columns}


def host_share(elements, ranks, ranks_per_host, cpus, threads, most):
    """(elements, threads, scale) of the memory-bound run of a point over
    ranks: R = the ranks on a host draw on its bandwidth together, so the
    suite's BM_MemLimit runs over the host's R N/P elements with min(R T,
    CPUs) threads. Beyond the most elements the suite takes it runs over
    that many, its time scaled by the host's share (streaming is linear)."""
    r = min(ranks_per_host or ranks, ranks)
    host = r * (elements // ranks)
    measured = min(host, most)
    return measured, max(1, min(r * threads, cpus)), host / measured if measured else 1.0


def exchange_s(rows):
    """The exchange term of prefixsum_exchange_bench's work lines: the median
    of their median_us in seconds, at least 0; None without a work line."""
    values = [r["median_us"] for r in rows if r.get("kind") == "exscan" and
              r.get("mode") == "work" and isinstance(r.get("median_us"), float)]
    return max(stats.median(values), 0.0) * 1e-6 if values else None
