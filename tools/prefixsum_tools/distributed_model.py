#!/usr/bin/env python3
"""The model of one call of prefixsum_mpi, P ranks x T threads over N
elements, each term measured:

    call = floor(T) + memory(ranks on the host) + exchange(P)

floor(T)  the rank's thread floor: the per-call time of one rank over 0
          elements with T threads (`mpirun -np 1 prefixsum_mpi 0 T`, the
          launcher's binding).
memory    the block's traffic over the rank's share of its host's bandwidth:
          24 bytes an element, n = N/P elements a rank, R ranks on the host
          drawing together, i.e. 24 n / (B / R) with B what the host moves with
          R x T threads. Measured as the suite's memory-limit family over the
          host's R n elements with min(R T, cores) threads (BM_MemLimit), the
          sweep's memory term for one process.
exchange  what the exclusive scan adds to a call in a loop of calls:
          prefixsum_exchange_bench's `work` mode with P ranks under the same
          launcher (hosts, binding, transport), its --work-us set to the
          call's other two terms. Beside it the bench gives one hop
          (ping-pong) and the critical path of one call (`path`).

For ranks the measurements do not reach, exchange(P) follows the algorithm:
a chain of P-1 hops (Open MPI's linear exscan, its default for one word)
overlaps from call to call, so a loop pays the per-call message cost m and
the chain once, m + (P-1) hop / calls; recursive doubling waits for its
ceil(log2 P) rounds in every call, ceil(log2 P) x round.

    distributed_model.py terms EXCHANGE_FILE...
        the exchange terms of prefixsum_exchange_bench output, by ranks, hosts
        and algorithm (medians over rounds), with path/hop and path/rounds
    distributed_model.py table --floor-us F --bandwidth-gbs B --cached-gbs C
            --llc-mib L --ranks-per-host R --hop-us H --message-us M
            --round-us D [--ranks 64,256,1024,4096] [--elements 1e9,1e10,1e11]
        the model's prediction for ranks beyond the measurements (Markdown)

Standard library only, so that the sweep can import it (call_s,
exchange_predicted, parse_exchange, memory_share_s).
"""

import argparse
import math
import re
import statistics
import sys

BYTES_PER_ELEMENT = 24  # per call: phase 1 reads, phase 2 reads and writes
CACHED_BYTES_PER_ELEMENT = 16  # input and output that must stay in cache between calls
NTIMES = 1000  # calls a run times (contract.h)

_FIELD = re.compile(r"(\w+)=(\S+)")


def call_s(floor_s, memory_s, exchange_s):
    """One distributed call."""
    return floor_s + memory_s + exchange_s


def memory_share_s(elements_per_rank, ranks_per_host, host_bandwidth_bytes_per_s):
    """The block's traffic over the rank's share of what its host moves."""
    return BYTES_PER_ELEMENT * elements_per_rank * ranks_per_host / host_bandwidth_bytes_per_s


# the exchange bench's work mode: as many calls as a run makes, fewer where
# the work before each would hold a launch for long (a large block, or terms
# measured on a busy machine); the exchange is then a small part of a call
EXCHANGE_WORK_S = 1.0  # work of one repetition, at most
EXCHANGE_MIN_CALLS = 20


def exchange_calls(work_s):
    """Calls of one repetition of the exchange bench with work_s seconds of
    work before each: NTIMES, or fewer so that they work EXCHANGE_WORK_S."""
    if not work_s > 0:
        return NTIMES
    return max(EXCHANGE_MIN_CALLS, min(NTIMES, int(EXCHANGE_WORK_S / work_s)))


def exchange_predicted(ranks, algorithm, hop_s, message_s, round_s, calls=NTIMES):
    """exchange(P) beyond the measured ranks: the chain overlaps from call to
    call, recursive doubling waits its rounds in each."""
    if ranks <= 1:
        return 0.0
    if algorithm == "recursive_doubling":
        return math.ceil(math.log2(ranks)) * round_s
    return message_s + (ranks - 1) * hop_s / calls


def parse_exchange(text):
    """The measurement lines of prefixsum_exchange_bench (and of the scripts
    that lead them with their own fields) as dicts of their key=value fields,
    with `kind` the first word after the leading fields (hop, exscan,
    program). Numbers become floats where they read as such."""
    rows = []
    for line in text.splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        kind = next((w for w in line.split() if "=" not in w), None)
        if kind is None:
            continue
        row = {"kind": kind}
        for key, value in _FIELD.findall(line):
            try:
                row[key] = float(value)
            except ValueError:
                row[key] = value
        rows.append(row)
    return rows


def exchange_terms(rows):
    """{(ranks, hosts, algorithm): {hop_us, path_us, loop_us, work_us,
    program_us...}} medians over the rounds; the program entries are per
    call (loop_ns / NTIMES) by elements."""
    groups = {}
    hops = {}
    for r in rows:
        if r["kind"] == "hop":
            hops.setdefault((r["ranks"], r["hosts"]), []).append(r["median_us"])
    for r in rows:
        if r["kind"] == "exscan":
            key = (int(r["ranks"]), int(r["hosts"]), r["algorithm"])
            groups.setdefault(key, {}).setdefault(r["mode"] + "_us", []).append(r["median_us"])
        elif r["kind"] == "program" and isinstance(r.get("loop_ns"), float):
            h = int(r.get("hosts", 1))
            key = (h, h, r["algorithm"])
            name = f"program_{int(r['elements'])}_us"
            groups.setdefault(key, {}).setdefault(name, []).append(r["loop_ns"] / NTIMES / 1e3)
    terms = {}
    for (p, h, a), values in groups.items():
        t = {k: statistics.median(v) for k, v in values.items()}
        hop = hops.get((float(p), float(h)))
        if hop:
            t["hop_us"] = statistics.median(hop)
        terms[(p, h, a)] = t
    return terms


def print_terms(terms, out=sys.stdout):
    programs = sorted({k for t in terms.values() for k in t if k.startswith("program_")},
                      key=lambda k: int(k.split("_")[1]))
    head = ["ranks", "hosts", "algorithm", "hop_us", "path_us", "loop_us", "work_us",
            "path/hop", "rounds", "path/(rounds x hop)", "work/hop"] + programs
    print("| " + " | ".join(head) + " |", file=out)
    print("| " + " | ".join("---:" if h not in ("algorithm",) else "---" for h in head) + " |",
          file=out)
    for (p, h, a) in sorted(terms):
        t = terms[(p, h, a)]
        hop = t.get("hop_us")
        rounds = math.ceil(math.log2(p)) if p > 1 else 0

        def f(v):
            return "" if v is None else f"{v:.1f}"

        def ratio(v, d):
            return "" if v is None or not d else f"{v / d:.2f}"
        cells = [str(p), str(h), a, f(hop), f(t.get("path_us")), f(t.get("loop_us")),
                 f(t.get("work_us")), ratio(t.get("path_us"), hop), str(rounds),
                 ratio(t.get("path_us"), (hop or 0) * rounds), ratio(t.get("work_us"), hop)]
        cells += [f(t.get(k)) for k in programs]
        print("| " + " | ".join(cells) + " |", file=out)


def numbers(text, kind=float):
    try:
        return [kind(float(x)) for x in text.split(",") if x]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a list of numbers") from None


def table(args, out=sys.stdout):
    """The model's prediction for ranks beyond the measurements."""
    print("Model (not measured): one call of prefixsum_mpi with one thread a rank, "
          f"{args.ranks_per_host} ranks a host; floor {args.floor_us} us, host bandwidth "
          f"{args.bandwidth_gbs} GB/s streamed, {args.cached_gbs} GB/s while the host's blocks "
          f"fit its {args.llc_mib} MiB cache; hop {args.hop_us} us, message {args.message_us} us, "
          f"round {args.round_us} us.", file=out)
    print("", file=out)
    print("| elements | ranks | hosts | elements a rank | floor us | memory us | exchange us "
          "(linear, default) | call us | elements/s | exchange us (recursive doubling) | "
          "call us | elements/s |", file=out)
    print("| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
          file=out)
    for n in args.elements:
        for p in args.ranks:
            per_rank = n / p
            if per_rank > 500000000:
                continue  # more than a rank holds
            hosts = math.ceil(p / args.ranks_per_host)
            r = min(args.ranks_per_host, p)
            cached = CACHED_BYTES_PER_ELEMENT * per_rank * r <= args.llc_mib * 2 ** 20
            bandwidth = (args.cached_gbs if cached else args.bandwidth_gbs) * 1e9
            floor = args.floor_us * 1e-6
            memory = memory_share_s(per_rank, r, bandwidth)
            cells = [f"{n:.0e}", str(p), str(hosts), f"{per_rank:.3g}", f"{floor * 1e6:.1f}",
                     f"{memory * 1e6:.1f}"]
            for algorithm in ("linear", "recursive_doubling"):
                ex = exchange_predicted(p, algorithm, args.hop_us * 1e-6, args.message_us * 1e-6,
                                        args.round_us * 1e-6)
                total = call_s(floor, memory, ex)
                cells += [f"{ex * 1e6:.1f}", f"{total * 1e6:.1f}", f"{n / total:.3g}"]
            print("| " + " | ".join(cells) + " |", file=out)


def main(argv=None):
    p = argparse.ArgumentParser(prog="distributed_model", description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="command", required=True)
    t = sub.add_parser("terms", help="exchange terms of prefixsum_exchange_bench output")
    t.add_argument("files", nargs="+")
    m = sub.add_parser("table", help="the model's prediction beyond the measurements")
    for name in ("floor-us", "bandwidth-gbs", "cached-gbs", "llc-mib", "hop-us", "message-us",
                 "round-us"):
        m.add_argument("--" + name, type=float, required=True)
    m.add_argument("--ranks-per-host", type=int, required=True)
    m.add_argument("--ranks", type=lambda s: numbers(s, int), default=[64, 256, 1024, 4096])
    m.add_argument("--elements", type=numbers, default=[1e9, 1e10, 1e11])
    args = p.parse_args(argv)
    if args.command == "terms":
        rows = []
        for path in args.files:
            try:
                with open(path, encoding="utf-8") as f:
                    rows += parse_exchange(f.read())
            except OSError as e:
                print(f"distributed_model: cannot read {path}: {e.strerror}", file=sys.stderr)
                return 1
        print_terms(exchange_terms(rows))
    else:
        table(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
