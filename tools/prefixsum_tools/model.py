"""The model of one call: the thread floor (the scan over 0 elements) plus
the memory-bound time (the suite's limit family of the scan's traffic at the
same N and T), both measured in every round beside the points; where the
program printed where its calls' time went (PREFIXSUM_PHASES=1), the terms
those phases show beyond the two, read from the point's own runs."""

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
# the terms the phases add, in the order of the tables: each seconds per
# call, in the row as NAME_call_s; how each is measured is in TERM_SOURCES
PHASE_TERMS = ("cold", "skew", "wake", "spread", "tail")
RANK_WAIT = "rank_wait"  # over ranks
TERM_SOURCES = {
    "floor": "the thread floor: the program over 0 elements with T threads (an empty call: "
             "creating, meeting and joining T fresh workers)",
    "memory": "the memory-bound time: the suite's limit family at the same N and T, a warm "
              "team that splits the traffic evenly",
    "exchange": "the exchange: prefixsum_exchange_bench with the point's ranks",
    "cold": "the passes of the call's typical worker beyond the memory-bound time: (phase1 + "
            "phase2) x median / slowest worker's phase 1, minus the memory term (fresh "
            "workers on cold caches and TLB; negative where the call's workers went faster "
            "than the suite's team, seconds apart)",
    "skew": "waiting for the slowest worker: (phase1 + phase2) x (1 - median / slowest "
            "worker's phase 1)",
    "wake": "create + barrier + join of the call beyond those of the floor's run (waking "
            "workers and CPUs gone idle)",
    "spread": "the median call beyond the sum of its parts' medians (a delay that lands in a "
              "different part in each call), beyond the floor run's own",
    "tail": "the mean call (the timed loop / NTIMES, what is measured) beyond the median call "
            "of the phases (the few calls a shared machine delays by milliseconds), beyond the "
            "floor run's own (its mean call, the floor term, beyond its median)",
    "rank_wait": "the exchange part of the slowest rank beyond the exchange term (waiting for "
                 "slower ranks)",
}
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


def _median_of(runs, name):
    values = [r[name] for r in runs if r and isinstance(r.get(name), (int, float))]
    return stats.median(values) if values else None


def phase_terms(point_runs, floor_runs, memory_s, exchange_s=None, call_s=None, floor_s=None):
    """{term: seconds per call} of the terms the phases add to a point's
    model, from the phases of the point's runs and of its floor's runs
    (parse results, None for a run that printed none; the median over runs
    of every figure), the memory term and (over ranks) the exchange term; {}
    where the point's runs or the floor's printed no phases. With them the
    model is the call split into its causes: the floor and memory terms are
    measured apart, the rest is read from the call itself, each beyond what
    the floor's run shows of it (the floor term holds that). call_s and
    floor_s: the point's measured call and the floor term (the means of
    their loops), for the tail term. The sum of all terms is then the
    measured call up to the floor's own phases 1 and 2 (and, over ranks, its
    exchange): it closes by construction, and floor_memory_efficiency is the
    check of the terms measured apart."""
    runs = [r for r in point_runs if r]
    floors = [r for r in floor_runs if r]
    if not runs or not floors:
        return {}
    m = {k: _median_of(runs, k) or 0.0 for k in ("create", "phase1", "barrier", "exchange",
                                                 "phase2", "join", "parts", "call",
                                                 "phase1_slowest", "phase1_median")}
    empty = sum(_median_of(floors, k) or 0.0 for k in ("create", "barrier", "join"))
    call0, parts0 = _median_of(floors, "call") or 0.0, _median_of(floors, "parts") or 0.0
    passes = m["phase1"] + m["phase2"]
    even = m["phase1_median"] / m["phase1_slowest"] if m["phase1_slowest"] > 0 else 1.0
    terms = {
        "cold": passes * even - memory_s,
        "skew": passes * (1 - even),
        "wake": m["create"] + m["barrier"] + m["join"] - empty,
        "spread": (m["call"] - m["parts"]) - (call0 - parts0),
    }
    if call_s is not None:
        terms["tail"] = (call_s - m["call"]) - ((floor_s - call0) if floor_s is not None else 0.0)
    if exchange_s is not None:
        terms[RANK_WAIT] = m["exchange"] - exchange_s
    return terms


def term_columns(ranks=False):
    return [f"{t}_call_s" for t in PHASE_TERMS + ((RANK_WAIT,) if ranks else ())]


def row_columns(ranks=False):
    """The model's columns of a row, in order: the terms measured apart, those
    the phases add, the model and model / measured, then (floor + memory
    [+ exchange]) / measured."""
    columns = list(MODEL_COLUMNS)
    if ranks:
        columns.insert(columns.index("memory_call_s") + 1, EXCHANGE_COLUMN)
    at = columns.index("model_call_s")
    return columns[:at] + term_columns(ranks) + columns[at:] + ["floor_memory_efficiency"]


def model_columns(call_s, elements, model, bytes_per_element=BYTES_PER_ELEMENT, ranks=False,
                  extra=None):
    """The model's columns of a row; model is (floor, memory-bound) seconds
    per call, or (floor, memory-bound, exchange) over ranks, where elements
    are those of a host; or None. ranks: the row has the exchange column.
    extra: the terms the phases add ({} or None: the row has none, its
    columns blank); the model is the sum of all."""
    columns = row_columns(ranks)
    if model is None:
        return {c: "" for c in columns}
    floor_s, memory_s = model[:2]
    measured = combine(floor_s, memory_s) if len(model) == 2 else \
        distributed_model.call_s(floor_s, memory_s, model[2])
    extra = extra or {}
    total = measured + sum(extra.values())
    values = {
        "floor_call_s": floor_s,
        "memory_call_s": memory_s,
        "bandwidth_bytes_per_s": bytes_per_element * elements / memory_s if memory_s > 0 else "",
        "model_call_s": total,
        "model_efficiency": total / call_s if call_s > 0 else "",
        # the terms measured apart from the call alone
        "floor_memory_efficiency": measured / call_s if call_s > 0 and extra else "",
    }
    for c in term_columns(ranks):
        name = c[:-len("_call_s")]
        values[c] = extra[name] if name in extra else ""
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
