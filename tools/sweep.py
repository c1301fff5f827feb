#!/usr/bin/env python3
"""Strong-scaling sweep of the prefixsum benchmark.

Runs the benchmark for every element count, thread count (and, for the
distributed benchmark, rank count) and repetition, the repetitions of all
points interleaved, reads the program's own elapsed time from its report (or,
for the single-pass scan, --scan chained or both, the suite's time of
BM_ChainedPrefixSum), and gives speedup and efficiency as a table, CSV, JSON,
Markdown and plots. Beside every point it sets a model of the call, measured
in the same rounds: the thread floor (the scan over 0 elements) plus the
memory-bound time (the suite's limit family of the scan's traffic at the same
N and T); over ranks also the exchange (prefixsum_exchange_bench under the
same launcher). The parts live in prefixsum_tools/ beside this file.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from prefixsum_tools import sweep  # noqa: E402

if __name__ == "__main__":
    sys.exit(sweep.entry())
