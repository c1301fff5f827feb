#!/usr/bin/env python3
"""The programs' contract, read from the header the C++ builds from: their
limits, the scans a run times and the report lines the tools read.

    python3 tools/prefixsum_tools/contract.py NAME...

prints each value on a line of its own (for shell scripts). Every definition
in the header is one line, `constexpr int32_t NAME = NUMBER;` or
`constexpr char NAME[] = "TEXT";` with the C escapes \\n, \\" and \\\\.
"""

import functools
import os
import re
import sys

HEADER = "contract.h"
_HERE = os.path.dirname(os.path.realpath(__file__))
# installed beside this file; in the source tree where the C++ includes it
_SEARCH = (os.path.join(_HERE, HEADER),
           os.path.join(os.path.dirname(os.path.dirname(_HERE)),
                        "src", "bench_core", "include", "prefixsum", HEADER))

_INT = re.compile(r"^\s*constexpr\s+int32_t\s+([A-Z_][A-Z0-9_]*)\s*=\s*(-?\d+)\s*;")
_TEXT = re.compile(r'^\s*constexpr\s+char\s+([A-Z_][A-Z0-9_]*)\s*\[\]\s*=\s*"((?:[^"\\]|\\.)*)"\s*;')
_ESCAPE = re.compile(r"\\(.)")
_ESCAPES = {"n": "\n", '"': '"', "\\": "\\", "t": "\t"}
# printf conversions the report formats use, with flags, width and precision;
# %% is a literal percent sign
_CONVERSION = re.compile(r"%%|%[-+ 0#]*(\d*)(?:\.\d+)?(?:ll|l)?[dsf]")


class ContractError(Exception):
    pass


def header_path():
    for path in _SEARCH:
        if os.path.isfile(path):
            return path
    raise ContractError(f"the programs' contract {HEADER} is neither beside {_HERE} nor in "
                        f"the source tree ({_SEARCH[1]})")


def _unescape(text, path, name):
    def one(m):
        if m.group(1) not in _ESCAPES:
            raise ContractError(f"{path}: {name} has an escape \\{m.group(1)} the tools do not read")
        return _ESCAPES[m.group(1)]
    return _ESCAPE.sub(one, text)


def read_definitions(path):
    """{NAME: int or str} of every one-line definition in the header."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        raise ContractError(f"cannot read the programs' contract {path}: "
                            f"{getattr(e, 'strerror', None) or e}") from None
    values = {}
    for line in lines:
        if m := _INT.match(line):
            values[m.group(1)] = int(m.group(2))
        elif m := _TEXT.match(line):
            values[m.group(1)] = _unescape(m.group(2), path, m.group(1))
    return values


def printf_pattern(fmt, **strings):
    """A regex matching what printf(fmt, ...) prints, anchored at a line
    start: %s takes the next of the given strings' values (in the order of
    the keywords), past them a group of one word; each number conversion
    becomes a group."""
    fixed = iter(strings.values())
    parts, pos = [], 0
    body = fmt.lstrip("\n")
    for m in _CONVERSION.finditer(body):
        parts.append(re.escape(body[pos:m.start()]))
        pos = m.end()
        if m.group() == "%%":
            parts.append("%")
            continue
        if m.group(1):  # a width pads with blanks on either side
            parts.append(r" *")
        if m.group().endswith("s"):
            value = next(fixed, None)
            parts.append(r"(\S+)" if value is None else re.escape(value))
        elif m.group().endswith("f"):
            parts.append(r"(-?\d+(?:\.\d*)?)")
        else:
            parts.append(r"(-?\d+)")
        if m.group(1):
            parts.append(r" *")
    parts.append(re.escape(body[pos:]))
    return re.compile("^" + "".join(parts), re.M)


class Contract:
    """The header's values under the names the tools use."""

    REQUIRED = ("MAX_THREADS", "MAX_TOTAL_ELEMENTS", "NTIMES", "USAGE_FORMAT", "REPORT_FORMAT",
                "REPORT_LABEL", "ANNOUNCE_FORMAT", "SECONDS_FORMAT", "THROUGHPUT_FORMAT",
                "VERIFIED_LINE",
                "NOT_VERIFIED_LINE", "PHASES_HEADER_FORMAT", "PHASE_FORMAT",
                "PHASE1_WORKERS_FORMAT")

    def __init__(self, values, path):
        missing = [n for n in self.REQUIRED if n not in values]
        if missing:
            raise ContractError(f"{path} does not define {', '.join(missing)}")
        self.path = path
        self.values = values
        self.max_workers = values["MAX_THREADS"] - 1  # worker ids start at 1
        self.max_total_elements = values["MAX_TOTAL_ELEMENTS"]
        self.ntimes = values["NTIMES"]
        self.verified_line = values["VERIFIED_LINE"]
        self.not_verified_line = values["NOT_VERIFIED_LINE"]
        self.usage_start = values["USAGE_FORMAT"].split("%", 1)[0]
        # group 1: total ns of the timed loop, group 2: its op count
        self.report_re = printf_pattern(values["REPORT_FORMAT"], label=values["REPORT_LABEL"])
        # prefixsum_mpi's longest wait in the exchange: group 3 its ns per call
        wait = values.get("EXCHANGE_WAIT_FORMAT")
        self.exchange_wait_re = printf_pattern(wait) if wait else None
        # what a run announces: group 1 threads, 2 elements; over ranks group
        # 1 ranks, 2 threads, 3 elements
        self.announce_re = printf_pattern(values["ANNOUNCE_FORMAT"])
        ranks = values.get("ANNOUNCE_RANKS_FORMAT")
        self.announce_ranks_re = printf_pattern(ranks) if ranks else None
        # PREFIXSUM_PLACEMENT=1: groups rank, host, workers' CPUs, start CPUs
        placement = values.get("PLACEMENT_FORMAT")
        self.placement_re = printf_pattern(placement) if placement else None
        # PREFIXSUM_PHASES=1: the header (group 1: calls), one line a part
        # (group 1: its name, 2: us a call, 3: per cent of the call) and the
        # phase-1 spread over workers (groups 1, 2: slowest, median us)
        self.phases_header_re = printf_pattern(values["PHASES_HEADER_FORMAT"])
        self.phase_re = printf_pattern(values["PHASE_FORMAT"])
        self.phase1_workers_re = printf_pattern(values["PHASE1_WORKERS_FORMAT"])


@functools.lru_cache(maxsize=None)
def load(path=None):
    """The contract of the header at path (default: the one the tools find)."""
    path = path or header_path()
    return Contract(read_definitions(path), path)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] in ("-h", "--help"):
        print(f"usage: {os.path.basename(sys.argv[0])} NAME...   (the values of the programs' "
              f"contract, one a line)", file=sys.stderr if not argv else sys.stdout)
        return 2 if not argv else 0
    try:
        path = header_path()
        values = read_definitions(path)
    except ContractError as e:
        print(f"contract: {e}", file=sys.stderr)
        return 1
    unknown = [n for n in argv if n not in values]
    if unknown:
        print(f"contract: {path} defines no {', '.join(unknown)}", file=sys.stderr)
        return 2
    for name in argv:
        print(values[name])
    return 0


if __name__ == "__main__":
    sys.exit(main())
