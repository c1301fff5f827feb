"""One run's report: the elapsed time of the timed loop and the verdict."""

from . import contract


class ReportError(Exception):
    pass


def parse_report(text):
    """Elapsed nanoseconds of one run from its standard output; raises
    ReportError when the report is missing or the result did not verify."""
    c = contract.load()
    m = c.report_re.search(text)
    if m is None:
        raise ReportError("no timing report in the output")
    lines = [line for line in text.splitlines() if line.strip()]
    if not lines or lines[-1] != c.verified_line:
        last = lines[-1] if lines else "(nothing)"
        raise ReportError(f"the result was not verified (last line: {last!r})")
    return int(m.group(1))


def loop_seconds(text):
    """Seconds of the timed loop of one run's report; a loop that took no
    time is refused too: no speed or ratio can be drawn from it."""
    ns = parse_report(text)
    if ns <= 0:
        raise ReportError("the report's timed loop took 0 ns")
    return ns / 1e9
