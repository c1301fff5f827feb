"""The one median of the tools, and the spread of repeated measurements."""

import statistics


def median(values):
    """The middle value; for an even count the mean of the two middle ones."""
    return statistics.median(values)


def spread(values):
    """(smallest, largest) of the values."""
    return min(values), max(values)
