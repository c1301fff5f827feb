"""Where a call's time went: the lines the programs print on standard error
with PREFIXSUM_PHASES=1 (the formats in the contract), read into seconds
per call."""

from . import contract

ENV = {"PREFIXSUM_PHASES": "1"}
# the parts of a call in the order the programs print them; exchange only
# from prefixsum_mpi
PARTS = ("create", "phase1", "barrier", "exchange", "phase2", "join")
TOTALS = ("parts", "call")


def _match(pattern, line):
    # the patterns end with the format's newline, which a line has lost
    return pattern.match(line.lstrip("\n") + "\n")


def _matches(line):
    c = contract.load()
    return any(_match(p, line) for p in (c.phases_header_re, c.phase_re, c.phase1_workers_re))


def is_phase_line(line):
    """Whether a line of standard error is one of the phase lines (kept
    parsed, not as text)."""
    return bool(line.strip()) and _matches(line)


def parse(lines):
    """{"calls": n, "create": s, ..., "parts": s, "call": s,
    "phase1_slowest": s, "phase1_median": s} of a run's standard error lines,
    or None where the run printed no phases (an older build). A part the
    program does not print (exchange from prefixsum) is absent."""
    c = contract.load()
    found, calls = {}, None
    for line in lines:
        if m := _match(c.phases_header_re, line):
            calls, found = int(m.group(1)), {}  # the last block counts
        elif calls is None:
            continue
        elif m := _match(c.phase_re, line):
            if m.group(1) in PARTS + TOTALS:
                found[m.group(1)] = round(float(m.group(2)) * 1e-6, 8)
        elif m := _match(c.phase1_workers_re, line):
            found["phase1_slowest"] = round(float(m.group(1)) * 1e-6, 8)
            found["phase1_median"] = round(float(m.group(2)) * 1e-6, 8)
    if calls is None or "call" not in found:
        return None
    return {"calls": calls, **found}


def split(lines):
    """(the phases or None, the other lines of standard error: without the
    phase lines and, where there were phases, without blank lines)."""
    found = parse(lines)
    return found, [line for line in lines if not is_phase_line(line) and
                   (found is None or line.strip())]
