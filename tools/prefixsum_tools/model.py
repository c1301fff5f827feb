"""The model of one call, in two parts kept apart.

The prediction: the sum of terms each measured apart, in its own run,
before the point it predicts: the thread floor (the program over 0
elements, which holds the critical path of creating T workers and the
barrier and join of an empty call, read from its phases), the read pass and
the copy limit at the same N and T (the suite's BM_MemReadPass and
BM_CopyLimit), the first touch of the fresh output array the program's
first call pays (BM_FirstTouch), what the two-pass design's fresh workers
pay to move its bytes beyond a warm team (the fresh term:
BM_FreshBesideWarm), the design's own passes on a warm persistent team
beyond that traffic (the kernel term: BM_TwoPhasePersistentTeam,
BM_TeamInclusiveI64 for the tiles) and, over ranks, the exchange
(prefixsum_exchange_bench).

The breakdown: where the program printed where its calls' time went
(PREFIXSUM_PHASES=1), the terms those phases show beyond floor and memory
(cold, skew, wake, spread, tail), read from the point's own runs after they
ran: it explains a point, it predicts nothing."""

from dataclasses import dataclass

from . import contract, distributed_model, stats, suite_json

BYTES_PER_ELEMENT = 24  # two-pass, per call: phase 1 reads, phase 2 reads and writes
COPY_BYTES_PER_ELEMENT = 16  # single pass: one read and one write
READ_FAMILY = "BM_MemReadPass"
COPY_FAMILY = "BM_CopyLimit"
FIRST_TOUCH_FAMILY = "BM_FirstTouch"
# the design's passes on a warm persistent team, its kernels and look-backs
# included: what the read pass and the copy limit (the fastest traffic) leave
# out where the data sit in cache or the kernel is slower than the copy
WARM_TWO_PASS_FAMILY = "BM_TwoPhasePersistentTeam"
WARM_TILES_FAMILY = "BM_TeamInclusiveI64"
# a few fresh arrays are enough: the term is their time / NTIMES, and each
# array maps and unmaps beyond the time counted
FIRST_TOUCH_MIN_TIME_S = 0.05
# fresh workers beside a warm team, call by call: the term is the median of
# its rounds' fresh - floor - warm (a counter, in µs); a round also waits for
# the other's threads to sleep, so a second gives some tens of rounds
FRESH_FAMILY = "BM_FreshBesideWarm"
FRESH_COUNTER = "fresh_term_us"
FRESH_MIN_TIME_S = 1.0
# the prediction's columns, every term measured apart; create and meet_join
# are parts of the floor (shown, not added again)
PREDICTED_COLUMNS = ["floor_call_s", "create_call_s", "meet_join_call_s", "read_call_s",
                     "copy_call_s", "memory_call_s", "bandwidth_bytes_per_s",
                     "first_touch_call_s", "fresh_call_s", "kernel_call_s", "predicted_call_s",
                     "predicted_over_measured"]
# the breakdown's sum and its ratio, after its terms
BREAKDOWN_COLUMNS = ["breakdown_call_s", "breakdown_over_measured"]
# over ranks: the exchange term beside the other two, and the wait the
# program reports for every point
EXCHANGE_COLUMN = "exchange_call_s"
COMMUNICATION_COLUMN = "communication_call_s"
# the breakdown's terms, in the order of the tables: each seconds per call,
# in the row as NAME_call_s; how each is measured is in TERM_SOURCES
PHASE_TERMS = ("cold", "skew", "wake", "spread", "tail")
RANK_WAIT = "rank_wait"  # over ranks
# the prediction's terms, as sweep.json describes them
PREDICTED_SOURCES = {
    "floor": "the thread floor: the program over 0 elements with T threads at the start of "
             "every round (an empty call: creating, meeting and joining T fresh workers, "
             "their fresh stacks touched)",
    "create": "part of the floor: the critical path of creating T workers (the create phase "
              "of the floor's run, PREFIXSUM_PHASES=1: until the last worker started)",
    "meet_join": "part of the floor: the barrier and join of an empty call (the barrier and "
                 "join phases of the floor's run)",
    "read": "the read pass: the suite's BM_MemReadPass at the same N and T (the fastest "
            "way of reading this machine has at the point: every way the scans read, the "
            "team pinned or not), in a process of its own before the point's run",
    "copy": "the copy limit: the suite's BM_CopyLimit at the same N and T (the fastest way "
            "of copying this machine has at the point), in the same process",
    "first_touch": "the page faults of the fresh output array the program's first call "
                   "writes: the suite's BM_FirstTouch at the same N and T (a pinned team "
                   "writing fresh pages, a chunk each) / NTIMES, in a process of its own "
                   "before the point's run (a few arrays: min time 0.05 s)",
    "fresh": "what fresh workers pay to move a call's bytes beyond a warm team (cold caches "
             "and TLBs): the suite's BM_FreshBesideWarm at the same N and T, its counter "
             "fresh_term_us, the median of its rounds' fresh - floor - warm (the two phases' "
             "traffic on workers made for each call as the two-pass scan makes them, the same "
             "on a pinned persistent team, an empty fresh call, in turn), at least 0; in a "
             "process of its own before the point's run (min time 1 s; 0 for the tiles, whose "
             "workers the suite makes otherwise)",
    "kernel": "the design's own passes beyond the read and copy terms: the suite's warm "
              "family of the design (BM_TwoPhasePersistentTeam: the two phases and kernels "
              "on a pinned persistent team; BM_TeamInclusiveI64 for the single-pass tiles: "
              "the same tile engine on the library's persistent team) at the same N and T, "
              "less read + copy, at least 0; in a process of its own before the point's run "
              "(0 where the suite has no such family)",
    "exchange": "the exchange: prefixsum_exchange_bench with the point's ranks, before the "
                "point's run",
}
TERM_SOURCES = {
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
    """What gives a point's prediction: the floor (PROGRAM, or a suite family
    at N = 0 in a suite process per round), the suite's families of its
    traffic at the point's N and T (read pass and copy, or the copy alone),
    whether its calls pay a first touch, and the bytes a call moves per
    element."""
    floor: str
    memory: tuple
    bytes_per_element: int
    first_touch: bool = False
    warm: str = None  # the design's warm family, for the kernel term
    fresh: bool = False  # its workers are made as the two-pass scan makes them

    def families(self, elements):
        """The memory families measured before a point of elements (the first
        touch and the warm family run in processes of their own)."""
        return list(self.memory) if elements > 0 else []


TWO_PASS = Terms(PROGRAM, (READ_FAMILY, COPY_FAMILY), BYTES_PER_ELEMENT, True,
                 WARM_TWO_PASS_FAMILY, fresh=True)
# the single-pass code over no elements creates and joins its own workers
# (256 KiB stacks, pinned); BM_CopyLimit is the least traffic of any scan;
# the suite reuses its arrays, so its calls touch no fresh page
CHAINED = Terms("BM_ChainedNoCutOver", (COPY_FAMILY,), COPY_BYTES_PER_ELEMENT,
                warm=WARM_TILES_FAMILY)
# below the cut-over the single-pass entry runs the two-pass scan: its
# prediction is that scan's, with the floor measured in the suite that times it
CHAINED_BELOW_CUT_OVER = Terms("BM_ThreadFloor", (READ_FAMILY, COPY_FAMILY), BYTES_PER_ELEMENT,
                               warm=WARM_TWO_PASS_FAMILY, fresh=True)


# the suite's context: the most workers on which the single-pass entry cuts
# over to the two-pass scan below chained_min_elements
CUT_OVER_THREADS_KEY = "chained_cut_over_threads"


def cut_over_threads_of(context):
    """The context's chained_cut_over_threads; None (every count of
    workers) from a suite that records none."""
    return suite_json.count_of(context, CUT_OVER_THREADS_KEY)


def runs_two_passes(elements, threads, cut_over, cut_over_threads=None):
    """Whether the single-pass entry runs the two-pass scan at a point:
    below cut_over (the suite's chained_min_elements) on at most
    cut_over_threads workers (chained_cut_over_threads; None, from a suite
    that records none, for every count)."""
    return elements < cut_over and (cut_over_threads is None or threads <= cut_over_threads)


def terms(scan, elements, cut_over, threads=1, cut_over_threads=None):
    """The prediction's terms of a point of scan ("two-pass" or "chained")."""
    if scan == "two-pass":
        return TWO_PASS
    return CHAINED_BELOW_CUT_OVER if runs_two_passes(elements, threads, cut_over,
                                                     cut_over_threads) else CHAINED


@dataclass
class Parts:
    """The terms measured apart of one point, seconds per call (medians over
    rounds); create and meet_join are parts of the floor, None where its runs
    printed no phases; exchange None off ranks."""
    floor: float
    read: float
    copy: float
    first_touch: float = 0.0
    exchange: float = None
    create: float = None
    meet_join: float = None
    kernel: float = 0.0
    fresh: float = 0.0

    @property
    def memory(self):
        return self.read + self.copy

    @property
    def predicted(self):
        """The prediction: floor + read pass + copy limit + first touch +
        fresh + kernel (+ exchange)."""
        if self.exchange is not None:
            return distributed_model.call_s(self.floor, self.memory, self.exchange) + \
                self.first_touch + self.fresh + self.kernel
        return self.floor + self.memory + self.first_touch + self.fresh + self.kernel


def parts(floor_runs_s, memory_runs, elements, terms_of, floor_phases=()):
    """The Parts of a point from the rounds so far, or None while a term has
    no run: the floor's runs each time NTIMES calls; memory_runs holds per
    round {family: seconds per call} of the run before the point (none at N
    = 0, which moves nothing), the first touch per array (so / NTIMES);
    floor_phases: the floor runs' phases, for create and meet_join."""
    if not floor_runs_s or (elements > 0 and not memory_runs):
        return None
    ntimes = contract.load().ntimes
    floor = stats.median(floor_runs_s) / ntimes

    def term(family, scale=1.0):
        values = [r[family] for r in memory_runs if family in r]
        return stats.median(values) * scale if elements > 0 and values else 0.0

    read = term(READ_FAMILY) if READ_FAMILY in terms_of.memory else 0.0
    found = [p for p in floor_phases if p]
    create = _median_of(found, "create") if found else None
    meet_join = (_median_of(found, "barrier") or 0.0) + (_median_of(found, "join") or 0.0) \
        if found else None
    copy = term(COPY_FAMILY)
    # the warm passes hold their own traffic: only what they take beyond it
    # adds; a round without the family (an older suite) gives none
    kernel = max(term(terms_of.warm) - read - copy, 0.0) if terms_of.warm else 0.0
    # a median that noise took below 0 adds nothing; a round without the
    # family (an older suite) gives none
    fresh = max(term(FRESH_FAMILY), 0.0) if terms_of.fresh else 0.0
    return Parts(floor, read, copy,
                 term(FIRST_TOUCH_FAMILY, 1.0 / ntimes) if terms_of.first_touch else 0.0,
                 create=create, meet_join=meet_join, kernel=kernel, fresh=fresh)


def _median_of(runs, name):
    values = [r[name] for r in runs if r and isinstance(r.get(name), (int, float))]
    return stats.median(values) if values else None


def phase_terms(point_runs, floor_runs, memory_s, exchange_s=None, call_s=None, floor_s=None):
    """{term: seconds per call} of the breakdown's terms beyond floor and
    memory, from the phases of the point's runs and of its floor's runs
    (parse results, None for a run that printed none; the median over runs
    of every figure), the memory term and (over ranks) the exchange term; {}
    where the point's runs or the floor's printed no phases. With them the
    breakdown is the call split into its causes: the floor and memory terms are
    measured apart, the rest is read from the call itself, each beyond what
    the floor's run shows of it (the floor term holds that). call_s and
    floor_s: the point's measured call and the floor term (the means of
    their loops), for the tail term. The sum of all terms is then the
    measured call up to the floor's own phases 1 and 2 (and, over ranks, its
    exchange): it closes by construction, and explains a point after it ran;
    the prediction is the check of the terms measured apart."""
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


def shown_term_columns(rows, ranks=False):
    """The prediction's term columns that a table or picture of rows shows,
    in order: the fresh term only where a row has it (a sweep older than the
    term has none) and not over ranks (no term there), the exchange over
    ranks."""
    fresh = not ranks and any(r.get("fresh_call_s", "") != "" for r in rows)
    return ["floor_call_s", "read_call_s", "copy_call_s", "first_touch_call_s"] + \
        (["fresh_call_s"] if fresh else []) + ["kernel_call_s"] + \
        ([EXCHANGE_COLUMN] if ranks else [])


def term_columns(ranks=False):
    return [f"{t}_call_s" for t in PHASE_TERMS + ((RANK_WAIT,) if ranks else ())]


def row_columns(ranks=False):
    """The model's columns of a row, in order: the prediction's terms (all
    measured apart), the prediction and predicted / measured, then the
    breakdown's terms, its sum and breakdown / measured."""
    columns = list(PREDICTED_COLUMNS)
    if ranks:
        columns.insert(columns.index("first_touch_call_s") + 1, EXCHANGE_COLUMN)
    return columns + term_columns(ranks) + BREAKDOWN_COLUMNS


def model_columns(call_s, elements, parts_of, bytes_per_element=BYTES_PER_ELEMENT, ranks=False,
                  extra=None):
    """The model's columns of a row; parts_of is the point's Parts (elements
    those of a host over ranks), or None. ranks: the row has the exchange
    column. extra: the breakdown's terms beyond floor and memory ({} or None:
    the row has no breakdown, its columns blank)."""
    if isinstance(parts_of, tuple):
        return older_columns(call_s, elements, parts_of, bytes_per_element, ranks)
    columns = row_columns(ranks)
    if parts_of is None:
        return {c: "" for c in columns}
    p = parts_of
    predicted = p.predicted
    extra = extra or {}
    # the breakdown: the terms measured apart the call's phases split further
    breakdown = p.floor + p.memory + (p.exchange or 0.0) + sum(extra.values()) if extra else ""

    def blank(v):
        return "" if v is None else v

    values = {
        "floor_call_s": p.floor,
        "create_call_s": blank(p.create),
        "meet_join_call_s": blank(p.meet_join),
        "read_call_s": p.read if p.read or bytes_per_element == BYTES_PER_ELEMENT else "",
        "copy_call_s": p.copy,
        "memory_call_s": p.memory,
        "bandwidth_bytes_per_s": bytes_per_element * elements / p.memory if p.memory > 0 else "",
        "first_touch_call_s": p.first_touch,
        "fresh_call_s": p.fresh,
        "kernel_call_s": p.kernel,
        "predicted_call_s": predicted,
        "predicted_over_measured": predicted / call_s if call_s > 0 else "",
        "breakdown_call_s": breakdown,
        "breakdown_over_measured": breakdown / call_s if call_s > 0 and extra else "",
    }
    for c in term_columns(ranks):
        name = c[:-len("_call_s")]
        values[c] = extra[name] if name in extra else ""
    if ranks:
        values[EXCHANGE_COLUMN] = blank(p.exchange)
    return {c: values[c] for c in columns}


# the columns of a sweep before the prediction: its model was floor +
# memory (BM_MemLimit), model_efficiency model / measured
OLDER_COLUMNS = ["floor_call_s", "memory_call_s", "bandwidth_bytes_per_s", "model_call_s",
                 "model_efficiency"]


def older_columns(call_s, elements, model, bytes_per_element=BYTES_PER_ELEMENT, ranks=False):
    """A row's model columns as a sweep before the prediction wrote them, from
    (floor, memory[, exchange]) seconds per call: the form of the older
    committed files, which the readers of results still meet."""
    floor_s, memory_s = model[:2]
    total = floor_s + memory_s + (model[2] if len(model) > 2 else 0.0)
    values = {"floor_call_s": floor_s, "memory_call_s": memory_s,
              "bandwidth_bytes_per_s": bytes_per_element * elements / memory_s
              if memory_s > 0 else "",
              "model_call_s": total, "model_efficiency": total / call_s if call_s > 0 else ""}
    if ranks:
        values[EXCHANGE_COLUMN] = model[2] if len(model) > 2 else ""
    return values


def row_bytes_per_element(row):
    """The traffic per element of a sweep row's memory term: the copy's (16)
    for the single-pass scan above its cut-over, where the copy limit alone
    is its memory term (memory_families; memory_family in older files),
    else the two-pass scan's (24)."""
    if row.get("scan", "two-pass") == "chained" and (
            row.get("memory_families") == list(CHAINED.memory) or
            row.get("memory_family") == COPY_FAMILY):
        return CHAINED.bytes_per_element
    return BYTES_PER_ELEMENT


def predicted_ratio(row):
    """predicted / measured of a sweep row: the prediction from terms measured
    apart; None where the row has none. Older rows (model_efficiency, when
    the model was floor + memory or the phases' fit) are not a prediction
    and give None."""
    value = row.get("predicted_over_measured") if isinstance(row, dict) else None
    return value if isinstance(value, (int, float)) else None


def breakdown_ratio(row):
    """breakdown / measured of a sweep row (the call's own phases), or None."""
    value = row.get("breakdown_over_measured") if isinstance(row, dict) else None
    return value if isinstance(value, (int, float)) else None


def host_share(elements, ranks, ranks_per_host, cpus, threads, most):
    """(elements, threads, scale) of the memory-bound run of a point over
    ranks: R = the ranks on a host draw on its bandwidth together, so the
    suite's memory terms run over the host's R N/P elements with min(R T,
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
