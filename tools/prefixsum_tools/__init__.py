"""The tools around the prefixsum benchmarks: the scaling sweep, the suite's
JSON, the distributed goals. Standard library only."""
