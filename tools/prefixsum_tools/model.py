"""The model of one call: the thread floor (the scan over 0 elements) plus
the memory-bound time (the suite's limit family of the scan's traffic at the
same N and T), both measured in every round beside the points."""

from dataclasses import dataclass

from . import contract, stats

BYTES_PER_ELEMENT = 24  # two-pass, per call: phase 1 reads, phase 2 reads and writes
COPY_BYTES_PER_ELEMENT = 16  # single pass: one read and one write
MODEL_COLUMNS = ["floor_call_s", "memory_call_s", "bandwidth_bytes_per_s", "model_call_s",
                 "model_efficiency"]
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


def model_columns(call_s, elements, model, bytes_per_element=BYTES_PER_ELEMENT):
    """The model's columns of a row; model is (floor, memory-bound) seconds
    per call, or None."""
    if model is None:
        return {c: "" for c in MODEL_COLUMNS}
    floor_s, memory_s = model
    total = combine(floor_s, memory_s)
    return {
        "floor_call_s": floor_s,
        "memory_call_s": memory_s,
        "bandwidth_bytes_per_s": bytes_per_element * elements / memory_s if memory_s > 0 else "",
        "model_call_s": total,
        "model_efficiency": total / call_s if call_s > 0 else "",
    }
