"""What the recipe tests (slurm_recipes.py, mpi_recipes.py) check of a run:
the ranks' workers on CPUs of their own, from the placement lines a run
prints or a sweep records, and the verdict. Needs tools/ on sys.path."""

import json


def placement_problem(records, ranks, allowed=None, held=frozenset()):
    """What is wrong with one run's placement records, or None: one a rank,
    no CPU shared between ranks, none outside allowed (None: any) and none
    of held (another job's)."""
    from prefixsum_tools import machine
    if len(records) != ranks:
        return f"{len(records)} placement lines for {ranks} ranks"
    taken = {}
    for r in records:
        cpus = machine.cpu_list(r["cpus"]) or set()
        if allowed is not None and not cpus <= allowed:
            return f"rank {r['rank']}'s workers on CPUs {r['cpus']}, outside {sorted(allowed)}"
        if cpus & held:
            return f"rank {r['rank']}'s workers on CPUs {r['cpus']}, some of the other job's"
        for cpu in cpus:
            if taken.setdefault(cpu, r["rank"]) != r["rank"]:
                return f"ranks {taken[cpu]} and {r['rank']} both on CPU {cpu}"
    return None


def sweep_problem(path, **where):
    """What is wrong with the placement a sweep recorded in path, or None."""
    with open(path) as f:
        rows = json.load(f)["rows"]
    for row in rows:
        if not row.get("placement_runs"):
            return f"the sweep recorded no placement at {row['ranks']} ranks"
        for records in row["placement_runs"]:
            problem = placement_problem(records, row["ranks"], **where)
            if problem:
                return f"at {row['ranks']} ranks: {problem}"
    return None if rows else "the sweep wrote no row"


def report_problem(out, err, ranks, **where):
    """What is wrong with a program run: its verdict on standard output,
    its placement lines on standard error; or None."""
    from prefixsum_tools import contract
    c = contract.load()
    if c.verified_line not in out.splitlines():
        return f"no verdict in {out[-800:]!r}"
    records = [{"rank": int(m[0]), "host": m[1], "cpus": m[2]}
               for m in c.placement_re.findall(err + "\n")]
    return placement_problem(records, ranks, **where)
