#!/bin/sh
# Stands in for prefixsum_exchange_bench under a stand-in launcher: notes
# "exchange ARGS" in $SWEEP_LOG and prints the work line of $SWEEP_RANKS
# ranks, 2.5 us a call; with SWEEP_WARN set it first warns on stderr.
[ -n "${SWEEP_LOG:-}" ] && echo "exchange $*" >> "$SWEEP_LOG"
[ -n "${SWEEP_WARN:-}" ] && echo "prefixsum_exchange_bench: warning: $SWEEP_WARN" >&2
echo "exscan ranks=${SWEEP_RANKS:-1} hosts=1 algorithm=fixed mode=work work_us=1 jitter_us=0" \
     "calls=1000 repeat=3 median_us=2.500 min_us=2.000 max_us=3.000"
