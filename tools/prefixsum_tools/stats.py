"""The one median of the tools, and the spread of repeated measurements."""

import statistics


def median(values):
    """The middle value; for an even count the mean of the two middle ones."""
    return statistics.median(values)


def spread(values):
    """(smallest, largest) of the values."""
    return min(values), max(values)


# Fewer repetitions than this and a best is no limit: one burst of other
# work on a loaded machine can hold back every one of a few.
BEST_OF = 10


def best_and_spread(values):
    """(best, spread) of repeated times: the fastest, and how far the median
    lies above it as a fraction of it (0 for a single value)."""
    best = min(values)
    return best, (median(values) - best) / best if best > 0 else 0.0


def ratio_spread(*spreads):
    """The spread of a ratio of bests: the sum of its terms' spreads (None
    where one is not known)."""
    return None if any(s is None for s in spreads) else sum(spreads)
